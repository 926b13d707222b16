#include "platform/adapter/wire_stack.h"

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/adapter/engine_checksum.h"

namespace kestavox::swa {

namespace {
// Times a batch waits for the socket's send buffer to drain before a frame is dropped.
constexpr int full_buffer_retries = 64;
// Send buffer: a few batches of the largest frames. The loopback frees each datagram as it
// delivers it, so this is room for bursts, not a queue.
constexpr int send_buffer_bytes = 4 << 20;

// Where the IPv4 datagram a frame carries starts and how long it is; false when the frame
// carries no whole one. Padding after the datagram is left behind, as a receiving stack does.
bool datagram_of(const uint8_t* f, uint32_t len, uint32_t& at, uint32_t& bytes) {
    FrameLayout h;
    if (!parse_frame(f, len, h))
        return false;
    at = h.l3;
    bytes = load_be16(f + at + 2);
    return bytes >= h.l3_len && at + bytes <= len;
}
} // namespace

std::unique_ptr<StackOutput> StackOutput::open(const std::string& ifname, int ifindex,
                                               std::atomic<uint64_t>& sent,
                                               std::atomic<uint64_t>& refused, std::string& why) {
    // IPPROTO_RAW: the header comes with every datagram (IP_HDRINCL), and the socket never
    // receives.
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) {
        why = std::string("raw IP socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Bound to the device, a datagram to an address beyond the host finds no route off it.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                   static_cast<socklen_t>(ifname.size())) != 0) {
        why = std::string("binding the raw IP socket to ") + ifname + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    const int buffer = send_buffer_bytes;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    return std::unique_ptr<StackOutput>(new StackOutput(fd, ifindex, sent, refused));
}

StackOutput::StackOutput(int fd, int ifindex, std::atomic<uint64_t>& sent,
                         std::atomic<uint64_t>& refused)
    : m_fd(fd), m_arena(batch * size_t{max_frame}), m_sent(sent), m_refused(refused) {
    for (size_t i = 0; i < batch; ++i) {
        msghdr& h = m_msgs[i].msg_hdr;
        h.msg_name = &m_to[i];
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_iov = &m_iovs[i];
        h.msg_iovlen = 1;
        h.msg_control = m_control[i].bytes;
        h.msg_controllen = sizeof(m_control[i].bytes);
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // The interface again: a zero here would undo the socket's binding for the datagram.
        in_pktinfo info{};
        info.ipi_ifindex = ifindex;
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
        m_to[i].sin_family = AF_INET;
    }
}

StackOutput::~StackOutput() {
    close(m_fd);
}

uint8_t* StackOutput::room() {
    if (m_queued == batch)
        flush();
    return m_arena.data() + m_queued * size_t{max_frame};
}

bool StackOutput::commit(uint32_t len) {
    uint8_t* frame = m_arena.data() + m_queued * size_t{max_frame};
    uint32_t at = 0, bytes = 0;
    if (!datagram_of(frame, len, at, bytes))
        return false;
    m_iovs[m_queued] = {frame + at, bytes};
    std::memcpy(&m_to[m_queued].sin_addr, frame + at + 16, 4);
    cmsghdr* c = CMSG_FIRSTHDR(&m_msgs[m_queued].msg_hdr);
    std::memcpy(CMSG_DATA(c) + offsetof(in_pktinfo, ipi_spec_dst), frame + at + 12, 4);
    ++m_queued;
    return true;
}

void StackOutput::flush() {
    size_t done = 0;
    int retries = 0;
    while (done < m_queued) {
        const int n = sendmmsg(m_fd, m_msgs.data() + done, static_cast<unsigned>(m_queued - done),
                               MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            m_sent.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == ENOBUFS) && retries++ < full_buffer_retries) {
            sched_yield();
            continue;
        }
        // The stack refuses the first datagram left (no route to its destination, a header it
        // will not send): it is skipped, as a wire drops what it cannot carry.
        ++done;
        m_refused.fetch_add(1, std::memory_order_relaxed);
    }
    m_queued = 0;
}

} // namespace kestavox::swa
