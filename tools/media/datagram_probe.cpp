#include "tools/media/datagram_probe.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestavox::media {

namespace {
// Room for the datagrams that arrive while the reading thread waits for a core: lengths are all
// it reads, but the host charges each datagram whole against the buffer.
constexpr int probe_buffer_bytes = 64 << 20;
constexpr unsigned batch = 64;
constexpr int wait_ms = 20; // how soon a stop is seen

bool is_multicast(in_addr a) {
    return (ntohl(a.s_addr) >> 28) == 0xe;
}
} // namespace

bool address_in_use(const sockaddr_in& destination) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const bool in_use =
        bind(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) != 0 &&
        errno == EADDRINUSE;
    close(fd);
    return in_use;
}

DatagramProbe::~DatagramProbe() {
    if (m_fd >= 0)
        close(m_fd);
}

bool DatagramProbe::open(const sockaddr_in& local, const sockaddr_in& destination,
                         const sockaddr_in& source, uint32_t longest_taken, std::string& error) {
    m_longest_taken = longest_taken;
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Beyond the host's limit only with CAP_NET_ADMIN; else as much as it allows.
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &probe_buffer_bytes,
                   sizeof(probe_buffer_bytes)) != 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &probe_buffer_bytes, sizeof(probe_buffer_bytes));
    // Only the datagrams longer than the stream takes are queued: the host drops the others
    // before they cost this socket anything but a look at their length (a UDP socket's filter
    // sees the datagram from its UDP header on). Without the filter, each is read and looked at.
    sock_filter longer_only[] = {
        {BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
        {BPF_JMP | BPF_JGT | BPF_K, 0, 1, longest_taken + 8},
        {BPF_RET | BPF_K, 0, 0, 0xffffffffu},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    const sock_fprog program{sizeof(longer_only) / sizeof(longer_only[0]), longer_only};
    setsockopt(m_fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        return false;
    }
    if (!is_multicast(destination.sin_addr))
        return true;
    int rc;
    if (source.sin_addr.s_addr != 0) {
        ip_mreq_source m{};
        m.imr_multiaddr = destination.sin_addr;
        m.imr_interface = local.sin_addr;
        m.imr_sourceaddr = source.sin_addr;
        rc = setsockopt(m_fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof(m));
    } else {
        ip_mreq m{};
        m.imr_multiaddr = destination.sin_addr;
        m.imr_interface = local.sin_addr;
        rc = setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
    }
    if (rc != 0) {
        error = std::string("joining the group: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void DatagramProbe::run(const std::atomic<bool>& stop) {
    // One byte of each is read; MSG_TRUNC has the host tell each datagram's whole length.
    char byte[batch];
    iovec iov[batch];
    mmsghdr msgs[batch];
    for (unsigned i = 0; i < batch; ++i) {
        iov[i] = {&byte[i], 1};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd p{m_fd, POLLIN, 0};
    // What is in the buffer when told to stop has arrived too: the last round takes it.
    for (bool last = false; !last;) {
        last = stop.load(std::memory_order_acquire);
        if (!last && poll(&p, 1, wait_ms) <= 0)
            continue;
        int n;
        while ((n = recvmmsg(m_fd, msgs, batch, MSG_TRUNC | MSG_DONTWAIT, nullptr)) > 0) {
            for (int i = 0; i < n; ++i) {
                const uint32_t len = msgs[i].msg_len;
                if (len > m_longest_taken)
                    m_longer.fetch_add(1, std::memory_order_relaxed);
                if (len > m_longest.load(std::memory_order_relaxed))
                    m_longest.store(len, std::memory_order_relaxed);
            }
        }
    }
}

} // namespace kestavox::media
