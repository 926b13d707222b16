#include "platform/adapter/wire_stack.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/adapter/adapter_clock.h"
#include "platform/adapter/engine_checksum.h"
#include "platform/adapter/swa_debug.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kestavox::swa {

namespace {
// An IPv4 socket address; both in network order.
sockaddr_in ipv4_address(uint32_t addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    return a;
}

// Times a batch waits for the socket's send buffer to drain before a frame is dropped.
constexpr int full_buffer_retries = 64;
// Send buffer: a few batches of the largest frames. The loopback frees each datagram as it
// delivers it, so this is room for bursts, not a queue.
constexpr int send_buffer_bytes = 4 << 20;
// The most UDP payload one IPv4 datagram holds: what one segmented send may carry in all.
constexpr uint32_t max_send_payload = 65535 - 20 - 8;
// A connected UDP socket reports an earlier datagram's ICMP error (a port nobody bound, on the
// host itself) on the next send, which then sends nothing: it is sent again.
constexpr int reported_error_retries = 4;
// A flow's socket holds its source port: one that sent nothing for this long gives it back.
constexpr int64_t idle_flow_ns = 1'000'000'000;

std::string address_text(uint32_t addr, uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(port));
}

bool same_flow(const StackDatagram& a, const StackDatagram& b) {
    return a.src == b.src && a.dst == b.dst && a.src_port == b.src_port &&
           a.dst_port == b.dst_port && a.ttl == b.ttl && a.tos == b.tos && a.df == b.df;
}
} // namespace

bool describe_datagram(const uint8_t* f, uint32_t len, StackDatagram& d, bool udp_sum_right) {
    FrameLayout h;
    if (!parse_frame(f, len, h))
        return false;
    d = StackDatagram{};
    d.at = h.l3;
    d.bytes = load_be16(f + h.l3 + 2);
    if (d.bytes < h.l3_len || d.at + d.bytes > len)
        return false;
    const uint8_t* ip = f + h.l3;
    const uint8_t* udp = f + h.l4;
    // parse_frame finds no UDP header in a fragment. Of the flags only don't-fragment is the
    // UDP socket's to set.
    if (h.l4 == 0 || h.l3_len != 20 || h.l4 + h.l4_len != h.l3 + d.bytes || h.l4_len <= 8 ||
        (ip[6] & 0x80) != 0 || ip[8] == 0 || load_be16(udp) == 0)
        return true;
    uint16_t check;
    std::memcpy(&check, udp + 6, 2);
    if (check != 0 && !udp_sum_right) {
        const uint64_t sum = uint64_t{csum_add(udp, h.l4_len, 0)} + csum_add(ip + 12, 8, 0) +
                             htons(IPPROTO_UDP) + htons(static_cast<uint16_t>(h.l4_len));
        if (csum_fold(sum) != 0xffff)
            return true; // a wrong checksum stays wrong: receivers drop the datagram
    }
    d.segmentable = true;
    d.df = (ip[6] & 0x40) != 0;
    d.tos = ip[1];
    d.ttl = ip[8];
    d.payload = static_cast<uint16_t>(h.l4_len - 8);
    std::memcpy(&d.src, ip + 12, 4);
    std::memcpy(&d.dst, ip + 16, 4);
    std::memcpy(&d.src_port, udp, 2);
    std::memcpy(&d.dst_port, udp + 2, 2);
    return true;
}

size_t segment_run(const StackDatagram* d, size_t count) {
    if (count == 0 || !d[0].segmentable)
        return 1;
    size_t n = 1;
    uint32_t total = d[0].payload;
    while (n < count && n < StackOutput::max_segments) {
        const StackDatagram& next = d[n];
        if (!next.segmentable || !same_flow(d[0], next) || next.payload > d[0].payload ||
            total + next.payload > max_send_payload)
            break;
        total += next.payload;
        ++n;
        // Only the last segment may be short.
        if (next.payload < d[0].payload)
            break;
    }
    return n;
}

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
    return std::unique_ptr<StackOutput>(new StackOutput(fd, ifname, ifindex, sent, refused));
}

StackOutput::StackOutput(int fd, const std::string& ifname, int ifindex,
                         std::atomic<uint64_t>& sent, std::atomic<uint64_t>& refused)
    : m_fd(fd), m_ifname(ifname), m_ifindex(ifindex), m_arena(batch * size_t{max_frame}),
      m_sent(sent), m_refused(refused) {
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
    m_flows.reserve(max_flows);
}

StackOutput::~StackOutput() {
    for (const Flow& f : m_flows)
        if (f.fd >= 0)
            close(f.fd);
    close(m_fd);
}

uint8_t* StackOutput::room() {
    if (m_queued == batch)
        flush();
    return m_arena.data() + m_queued * size_t{max_frame};
}

bool StackOutput::commit(uint32_t len, bool udp_sum_right) {
    uint8_t* frame = m_arena.data() + m_queued * size_t{max_frame};
    StackDatagram& d = m_datagrams[m_queued];
    if (!describe_datagram(frame, len, d, udp_sum_right))
        return false;
    m_iovs[m_queued] = {frame + d.at, d.bytes};
    m_payloads[m_queued] = {frame + d.at + 28, d.payload};
    std::memcpy(&m_to[m_queued].sin_addr, frame + d.at + 16, 4);
    cmsghdr* c = CMSG_FIRSTHDR(&m_msgs[m_queued].msg_hdr);
    std::memcpy(CMSG_DATA(c) + offsetof(in_pktinfo, ipi_spec_dst), frame + d.at + 12, 4);
    ++m_queued;
    return true;
}

void StackOutput::flush() {
    const int64_t now = m_queued != 0 || !m_flows.empty() ? coarse_monotonic_ns() : 0;
    if (now - m_swept_ns >= idle_flow_ns)
        forget_idle_flows(now);
    size_t i = 0, raw_from = 0;
    while (i < m_queued) {
        const size_t n = m_segmenting ? segment_run(&m_datagrams[i], m_queued - i) : 1;
        Flow* flow = n > 1 ? flow_of(m_datagrams[i], now) : nullptr;
        if (flow && flow->fd >= 0) {
            send_raw(raw_from, i);
            send_segmented(*flow, i, n);
            raw_from = i + n;
        }
        i += n;
    }
    send_raw(raw_from, m_queued);
    m_queued = 0;
}

void StackOutput::send_raw(size_t done, size_t to) {
    int retries = 0;
    while (done < to) {
        const int n =
            sendmmsg(m_fd, m_msgs.data() + done, static_cast<unsigned>(to - done), MSG_DONTWAIT);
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
}

void StackOutput::send_segmented(Flow& flow, size_t first, size_t count) {
    const StackDatagram& d = m_datagrams[first];
    if (flow.df != static_cast<int>(d.df)) {
        const int pmtu = d.df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        if (setsockopt(flow.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0) {
            send_raw(first, first + count);
            return;
        }
        flow.df = d.df;
    }
    // The segment size, and the TTL and TOS each datagram carries, go with the send.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t)) + 2 * CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof(control));
    msghdr h{};
    h.msg_iov = &m_payloads[first];
    h.msg_iovlen = count;
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &d.payload, sizeof(uint16_t));
    const int ttl = d.ttl, tos = d.tos;
    c = CMSG_NXTHDR(&h, c);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &ttl, sizeof(int));
    c = CMSG_NXTHDR(&h, c);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &tos, sizeof(int));
    int full = 0, reported = 0;
    for (;;) {
        if (sendmsg(flow.fd, &h, MSG_DONTWAIT) >= 0) {
            m_sent.fetch_add(count, std::memory_order_relaxed);
            m_segmented += count;
            return;
        }
        if (errno == EINTR || (errno == ECONNREFUSED && reported++ < reported_error_retries))
            continue;
        if ((errno == EAGAIN || errno == ENOBUFS) && full++ < full_buffer_retries) {
            sched_yield();
            continue;
        }
        break;
    }
    // What the UDP socket would not send goes as the raw socket sends it, and is counted there.
    send_raw(first, first + count);
}

void StackOutput::forget_idle_flows(int64_t now) {
    m_swept_ns = now;
    size_t kept = 0;
    for (Flow& f : m_flows) {
        if (now - f.used_ns < idle_flow_ns) {
            m_flows[kept++] = f;
        } else if (f.fd >= 0) {
            close(f.fd);
        }
    }
    m_flows.resize(kept);
    m_last_flow = 0;
}

StackOutput::Flow* StackOutput::flow_of(const StackDatagram& d, int64_t now) {
    auto matches = [&](const Flow& f) {
        return f.src == d.src && f.dst == d.dst && f.src_port == d.src_port &&
               f.dst_port == d.dst_port;
    };
    if (m_last_flow < m_flows.size() && matches(m_flows[m_last_flow])) {
        m_flows[m_last_flow].used_ns = now;
        return &m_flows[m_last_flow];
    }
    for (size_t i = 0; i < m_flows.size(); ++i) {
        if (matches(m_flows[i])) {
            m_last_flow = i;
            m_flows[i].used_ns = now;
            return &m_flows[i];
        }
    }
    if (m_flows.size() == max_flows)
        return nullptr;
    std::string why;
    const int fd = open_flow(d, why);
    if (fd < 0)
        SWA_DEBUG("%s: datagrams from %s to %s go through the raw socket, a system call each "
                  "(%s)",
                  m_ifname.c_str(), address_text(d.src, d.src_port).c_str(),
                  address_text(d.dst, d.dst_port).c_str(), why.c_str());
    m_flows.push_back({d.src, d.dst, d.src_port, d.dst_port, fd, -1, now});
    if (m_flows.size() == max_flows)
        SWA_DEBUG("%s: %zu flows have a UDP socket each; the datagrams of further ones go "
                  "through the raw socket, a system call each",
                  m_ifname.c_str(), max_flows);
    m_last_flow = m_flows.size() - 1;
    return &m_flows.back();
}

int StackOutput::open_flow(const StackDatagram& d, std::string& why) const {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("UDP socket: ") + std::strerror(errno);
        return -1;
    }
    auto fail = [&](const char* what) {
        why = std::string(what) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    };
    // Shared with the host's other sockets of the same source that allow it; never taking a
    // datagram from them: connected, it matches only what its destination sends to its
    // source, and a filter that passes nothing keeps even that out of its buffer.
    const int one = 1, tiny = 1;
    sock_filter nothing = BPF_STMT(BPF_RET | BPF_K, 0);
    sock_fprog filter{1, &nothing};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0)
        return fail("socket options");
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, m_ifname.c_str(),
                   static_cast<socklen_t>(m_ifname.size())) != 0)
        return fail("binding to the device");
    const sockaddr_in at = ipv4_address(d.src, d.src_port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0)
        return fail("binding to the source");
    // Groups as the raw socket's datagrams go: out of the interface, looped back to the host's
    // members.
    ip_mreqn interface {};
    interface.imr_address.s_addr = d.src;
    interface.imr_ifindex = m_ifindex;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof(one)) != 0)
        return fail("multicast options");
    const int buffer = send_buffer_bytes;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    const sockaddr_in to = ipv4_address(d.dst, d.dst_port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
        return fail("connecting to the destination");
    return fd;
}

} // namespace kestavox::swa
