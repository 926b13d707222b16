#include "platform/adapter/wire_packet.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/adapter/adapter_clock.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_checksum.h"
#include "platform/adapter/engine_formats.h"
#include "platform/adapter/interface_probe.h"
#include "platform/adapter/swa_debug.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif
#ifndef TP_STATUS_VLAN_TPID_VALID
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
#endif
#ifndef PACKET_VNET_HDR
#define PACKET_VNET_HDR 15
#endif

namespace kestavox::swa {

namespace {
// Transmit ring: slots large enough for the largest frame after the slot header, 128 of them.
constexpr uint32_t slot_bytes = 16384;
constexpr uint32_t block_bytes = 65536;
constexpr uint32_t block_count = 32;
// A transmit slot's frame starts right after its aligned header.
constexpr uint32_t slot_data = TPACKET_ALIGN(sizeof(tpacket2_hdr));
static_assert(max_frame <= slot_bytes - slot_data, "a slot holds the largest frame");
// Times the transmitter lets the kernel drain a full ring before it drops a frame.
constexpr int full_ring_retries = 64;
// An IEEE 802.1Q tag: TPID and TCI.
constexpr uint32_t vlan_tag_bytes = 4;
// Receive buffer: some 10 ms of 1500-byte frames at 10 Gbit/s, kernel overhead included.
constexpr int rx_buffer_bytes = 32 << 20;
// The receive ring holds as much: 128 blocks of 256 KiB, each some 190 frames of 1300 bytes
// (frames take their length, not a fixed slot), handed over once full or 1 ms after their
// first frame, whichever comes first.
constexpr uint32_t rx_block_bytes = 256 * 1024;
constexpr uint32_t rx_block_count = rx_buffer_bytes / rx_block_bytes;
constexpr uint32_t rx_block_ms = 1;
// The kernel keeps a frame whole up to what a block holds, and only checks that a block holds
// whole frames of this size: one frame of a segmented send, the largest IPv4 datagram with its
// headers, must fit.
constexpr uint32_t rx_frame_bytes = 128 * 1024;
constexpr uint32_t largest_datagram = 65535;
static_assert(rx_frame_bytes >= 128 + largest_datagram && rx_block_bytes % rx_frame_bytes == 0,
              "a block keeps the frame of a whole segmented send");
// What the kernel puts before each received frame with PACKET_VNET_HDR: how a segmented send
// is cut (a virtio-net header; legacy layout, in the host's byte order).
constexpr uint32_t vnet_bytes = 10;
constexpr uint32_t vnet_gso_type = 1;
constexpr uint32_t vnet_gso_size = 4;
constexpr uint8_t vnet_gso_udp = 5;    // UDP segmentation (VIRTIO_NET_HDR_GSO_UDP_L4)
constexpr uint8_t vnet_gso_ecn = 0x80; // a flag beside the type
// The host counts its drops at the receive socket anew after each reading; one every few
// milliseconds keeps the cost off the pass.
constexpr int64_t statistics_period_ns = 2'000'000;
// A flow's datagrams counted in order before a gap in their numbers is taken for the host's
// drops, not for a sender that numbers otherwise; a larger gap than this is no loss but a
// sender that started anew. Flows kept at most (beyond, they are forgotten and learnt again).
constexpr uint16_t numbered_in_order = 4;
constexpr uint16_t largest_gap = 0x8000;
constexpr size_t numbered_flows = 1024;
// The split frames of at least one whole segmented send: the host sends at most 128 segments.
constexpr size_t split_arena_bytes = 256 * 1024;
constexpr uint32_t split_frame_align = 64;

std::string error_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

uint32_t aligned_split(uint32_t bytes) {
    return (bytes + split_frame_align - 1) / split_frame_align * split_frame_align;
}

// How long a frame of `len` bytes takes on a link of `mbps`, in ns (rounded up).
uint64_t link_ns(uint32_t len, uint32_t mbps) {
    return (wire_bytes(len) * 8000 + mbps - 1) / mbps;
}

// Where the headers and the payload of a UDP/IPv4 frame lie, when its lengths agree.
bool udp_layout(const uint8_t* f, uint32_t len, FrameLayout& h) {
    return parse_frame(f, len, h) && h.l4 != 0 &&
           h.l4 + h.l4_len == h.l3 + uint32_t{load_be16(f + h.l3 + 2)};
}
} // namespace

GsoSplitter::GsoSplitter() : m_arena(split_arena_bytes) {}

bool GsoSplitter::fits(uint32_t len, uint32_t segment) const {
    if (segment == 0)
        return false;
    // Every split frame has at most 128 bytes of headers, and there are fewer of them than
    // segments of the whole frame's length.
    const uint64_t frames = (uint64_t{len} + segment - 1) / segment;
    return m_used + frames * aligned_split(128 + segment) <= m_arena.size();
}

bool GsoSplitter::split(const uint8_t* f, uint32_t len, uint32_t segment, uint64_t stamp_ns,
                        uint32_t link_mbps, std::vector<FrameView>& out) {
    FrameLayout h;
    if (segment == 0 || !udp_layout(f, len, h))
        return false;
    const uint32_t head = h.l4 + 8; // Ethernet (and tag), IPv4 and UDP headers
    const uint32_t payload = h.l4_len - 8;
    if (payload <= segment)
        return false; // one datagram: nothing to cut
    // Every datagram but the last carries `segment` bytes.
    const uint32_t frames = (payload + segment - 1) / segment;
    const uint32_t last = payload - (frames - 1) * segment;
    if (m_used + size_t{frames - 1} * aligned_split(head + segment) + aligned_split(head + last) >
        m_arena.size())
        return false;
    uint16_t id = load_be16(f + h.l3 + 4);
    // The host stamped the whole when the last datagram had arrived: each one before it
    // arrived the link times of those after it earlier.
    const uint64_t full_ns = link_mbps != 0 ? link_ns(head + segment, link_mbps) : 0;
    const uint64_t last_ns = link_mbps != 0 ? link_ns(head + last, link_mbps) : 0;
    const uint64_t ahead_ns = uint64_t{frames - 2} * full_ns + last_ns;
    uint64_t at_ns = stamp_ns - std::min(stamp_ns, ahead_ns);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t bytes = i + 1 < frames ? segment : last;
        uint8_t* o = m_arena.data() + m_used;
        std::memcpy(o, f, head);
        // The headers are whole 16-bit words: the payload's sum adds to theirs as it is.
        const uint32_t payload_sum = csum_copy(o + head, f + head + i * segment, bytes);
        uint8_t* ip = o + h.l3;
        store_be16(ip + 2, static_cast<uint16_t>(h.l3_len + 8 + bytes));
        store_be16(ip + 4, id++);
        store_be16(o + h.l4 + 4, static_cast<uint16_t>(8 + bytes));
        // Both checksums as the engine finishes a frame it built, from the frame's sum.
        finish_checksums(o, head + bytes, wqe::cs_l3 | wqe::cs_l4, csum_add(o, head, payload_sum));
        out.push_back({o, head + bytes, at_ns, true});
        at_ns += i + 2 < frames ? full_ns : last_ns; // the next one's link time
        m_used += aligned_split(head + bytes);
    }
    return true;
}

std::unique_ptr<PacketPort> PacketPort::open(const AdapterIdentity& identity, bool allow_external,
                                             ReceiveHook& hook, std::string& why,
                                             PacketReceive receive, uint32_t link_mbps,
                                             bool udp_segment) {
    // The interface is checked again now: it may have been replaced, or have gained a route or
    // an address, since the adapter was made.
    InterfaceInfo info;
    if (!probe_interface(identity.ifname, info) || info.ifindex != identity.ifindex) {
        why = identity.ifname + " is not the interface the adapter was made for";
        return nullptr;
    }
    std::string refusal = refusal_reason(info, allow_external);
    if (!refusal.empty()) {
        why = refusal;
        return nullptr;
    }
    std::unique_ptr<PacketPort> port(new PacketPort(info.ifindex, hook, receive, link_mbps));
    if (!port->setup_tx(info, why))
        return nullptr;
    if (port->m_stack)
        port->m_stack->set_segmenting(udp_segment);
    return port;
}

bool PacketPort::may_open(std::string& why) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = error_text("packet socket");
        return false;
    }
    close(fd);
    return true;
}

PacketPort::PacketPort(int ifindex, ReceiveHook& hook, PacketReceive receive, uint32_t link_mbps)
    : m_ifindex(ifindex), m_hook(hook), m_receive(receive), m_scratch(max_frame),
      m_link_mbps(link_mbps) {}

PacketPort::~PacketPort() {
    if (m_rx >= 0 && debug_enabled()) {
        // What the kernel could not hand over: the ring (or socket buffer) was full.
        read_statistics();
        SWA_DEBUG("packet wire on ifindex %d: %llu frame(s) received, %llu dropped by the host",
                  m_ifindex, static_cast<unsigned long long>(m_kernel_packets),
                  static_cast<unsigned long long>(m_host_drops.load()));
    }
    if (m_ring)
        munmap(m_ring, m_ring_bytes);
    if (m_rx_ring)
        munmap(m_rx_ring, m_rx_ring_bytes);
    if (m_tx >= 0)
        close(m_tx);
    if (m_rx >= 0)
        close(m_rx);
}

bool PacketPort::setup_tx(const InterfaceInfo& info, std::string& why) {
    // Protocol 0: this socket only sends; it never queues received frames.
    m_tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (m_tx < 0) {
        why = error_text("packet socket");
        return false;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = m_ifindex;
    if (bind(m_tx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        why = error_text("bind");
        return false;
    }
    if (!info.loopback) {
        setup_tx_ring();
        return true;
    }
    // The packet socket stays for what is not IPv4, which the loopback carries as it comes.
    m_stack = StackOutput::open(info.name, info.ifindex, m_sent, m_dropped, why);
    return m_stack != nullptr;
}

void PacketPort::setup_tx_ring() {
    int version = TPACKET_V2;
    int loss = 1; // a frame the interface refuses is skipped, not left blocking the ring
    tpacket_req req{};
    req.tp_block_size = block_bytes;
    req.tp_block_nr = block_count;
    req.tp_frame_size = slot_bytes;
    req.tp_frame_nr = block_bytes / slot_bytes * block_count;
    if (setsockopt(m_tx, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
        setsockopt(m_tx, SOL_PACKET, PACKET_LOSS, &loss, sizeof(loss)) != 0 ||
        setsockopt(m_tx, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req)) != 0)
        return; // plain sends still work
    size_t bytes = static_cast<size_t>(block_bytes) * block_count;
    void* ring = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_tx, 0);
    if (ring == MAP_FAILED)
        return;
    m_ring = static_cast<uint8_t*>(ring);
    m_ring_bytes = bytes;
    m_slots = req.tp_frame_nr;
}

uint8_t* PacketPort::free_slot() const {
    uint8_t* slot = m_ring + static_cast<size_t>(m_head) * slot_bytes;
    auto* hdr = reinterpret_cast<tpacket2_hdr*>(slot);
    uint32_t status = __atomic_load_n(&hdr->tp_status, __ATOMIC_ACQUIRE);
    return status == TP_STATUS_AVAILABLE ? slot : nullptr;
}

void PacketPort::kick() {
    handing(m_queued);
    ssize_t rc = send(m_tx, nullptr, 0, MSG_DONTWAIT);
    (void)rc; // a refused frame is skipped by the kernel (PACKET_LOSS)
    m_sent.fetch_add(m_queued, std::memory_order_relaxed);
    m_queued = 0;
}

uint8_t* PacketPort::frame_room() {
    if (m_room)
        return m_room;
    if (m_stack)
        return m_room = m_stack->room();
    m_room = m_scratch.data();
    if (!m_ring)
        return m_room;
    uint8_t* slot = free_slot();
    for (int retry = 0; !slot && retry < full_ring_retries; ++retry) {
        // The ring is full: the kernel sends what waits in it and gives the slots back.
        kick();
        slot = free_slot();
        if (!slot)
            sched_yield();
    }
    if (slot)
        m_room = slot + slot_data;
    return m_room;
}

void PacketPort::commit(uint32_t len, uint64_t, bool udp_sum_right, uint8_t finish) {
    uint8_t* room = std::exchange(m_room, nullptr);
    if (!room)
        return; // no frame was built
    if (m_stack && m_stack->commit(len, udp_sum_right, finish))
        return;
    if (finish != 0)
        offload_checksums(room, len, finish);
    if (m_stack) {
        // Not for the host's IPv4 output: it leaves after the frames queued before it.
        m_stack->flush();
        send_one(room, len);
        return;
    }
    if (room != m_scratch.data()) {
        auto* hdr = reinterpret_cast<tpacket2_hdr*>(room - slot_data);
        hdr->tp_len = len;
        __atomic_store_n(&hdr->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
        m_head = m_head + 1 == m_slots ? 0 : m_head + 1;
        ++m_queued;
    } else if (!m_ring) {
        send_one(room, len);
    } else {
        // No slot came free in time.
        handing(1);
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void PacketPort::send_one(const uint8_t* frame, uint32_t len) {
    handing(1);
    if (send(m_tx, frame, len, MSG_DONTWAIT) == static_cast<ssize_t>(len))
        m_sent.fetch_add(1, std::memory_order_relaxed);
    else
        m_dropped.fetch_add(1, std::memory_order_relaxed); // the socket refused it
}

void PacketPort::flush() {
    if (m_stack)
        m_stack->flush();
    if (m_queued != 0)
        kick();
}

void PacketPort::set_hand_off(HandOff* hand_off) {
    WirePort::set_hand_off(hand_off);
    if (m_stack)
        m_stack->set_hand_off(hand_off);
}

bool PacketPort::enable_receive() {
    if (m_rx >= 0)
        return true;
    // Made with protocol 0 and bound with ETH_P_ALL, the socket hears only its interface.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    // Frames are stamped as they arrive, not as they are put in the ring or read.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
    // A host's segmented UDP send crosses the loopback (or a veth) as one frame: the kernel
    // says how it was cut only in this header, which must be asked for before the ring.
    m_rx_vnet = setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) == 0;
    if (!m_rx_vnet)
        SWA_DEBUG("packet wire on ifindex %d: no virtio-net headers (%s); a segmented send "
                  "arrives as one frame",
                  m_ifindex, std::strerror(errno));
    if (!(m_receive == PacketReceive::ring && setup_rx_ring(fd)) && !setup_rx_socket(fd)) {
        close(fd);
        return false;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = m_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return false;
    }
    m_rx = fd;
    return true;
}

bool PacketPort::setup_rx_ring(int fd) {
    int version = TPACKET_V3;
    tpacket_req3 req{};
    req.tp_block_size = rx_block_bytes;
    req.tp_block_nr = rx_block_count;
    req.tp_frame_size = rx_frame_bytes;
    req.tp_frame_nr = rx_block_bytes / rx_frame_bytes * rx_block_count;
    req.tp_retire_blk_tov = rx_block_ms;
    // Room before every frame for the VLAN tag that goes back in (see restore).
    const int reserve = vlan_tag_bytes;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof(reserve)) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
        return false;
    const size_t bytes = size_t{rx_block_bytes} * rx_block_count;
    void* ring = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) {
        // A ring the process cannot see would take every frame: it goes again.
        tpacket_req3 none{};
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none));
        return false;
    }
    m_rx_ring = static_cast<uint8_t*>(ring);
    m_rx_ring_bytes = bytes;
    m_rx_batch.reserve(rx_block_bytes / 64);
    return true;
}

bool PacketPort::setup_rx_socket(int fd) {
    // What arrives while the engine is between passes waits here, as in an adapter's receive
    // ring of thousands of descriptors: the kernel's default (some 200 KiB, about a hundred
    // full frames) drops the rest of a burst a peer sends at once. Beyond the system's limit
    // only with CAP_NET_ADMIN, which a process opening packet sockets mostly has.
    const int buffer = rx_buffer_bytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    // Without the auxiliary data, tags would be lost and the kernel's own frames read as bad.
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) != 0)
        return false;
    m_rx_buf.resize(vlan_tag_bytes + vnet_bytes + rx_frame_bytes);
    return true;
}

void PacketPort::restore(uint32_t status, uint16_t tci, uint16_t tpid, uint8_t*& frame,
                         uint32_t& len) {
    // The kernel takes the VLAN tag of a received frame out into the frame's status (as an
    // adapter strips it into its descriptor); the adapter's rules and steering match on it, so
    // it goes back after the source address (IEEE 802.1Q 9.3), into the room kept before the
    // frame.
    if ((status & TP_STATUS_VLAN_VALID) && len >= 2 * ETH_ALEN) {
        if (!(status & TP_STATUS_VLAN_TPID_VALID))
            tpid = ETH_P_8021Q;
        std::memmove(frame - vlan_tag_bytes, frame, 2 * ETH_ALEN);
        frame -= vlan_tag_bytes;
        len += vlan_tag_bytes;
        store_be16(frame + 2 * ETH_ALEN, tpid);
        store_be16(frame + 2 * ETH_ALEN + 2, tci);
    }
    // A frame the kernel itself sent (veth, lo) carries only the pseudo-header's part of its
    // UDP checksum: the kernel trusts it, and an adapter would have put the whole sum on the
    // wire. It gets the whole sum here, so that it reads as the good frame it is.
    if (status & TP_STATUS_CSUMNOTREADY)
        offload_checksums(frame, len, wqe::cs_l4);
}

size_t PacketPort::poll_receive(size_t budget) {
    if (m_rx < 0)
        return 0;
    return m_rx_ring ? poll_ring(budget) : poll_socket(budget);
}

void PacketPort::take(uint8_t* frame, uint32_t len, uint32_t status, uint16_t tci, uint16_t tpid,
                      const uint8_t* vnet, uint64_t stamp) {
    uint16_t segment = 0;
    if (vnet && (vnet[vnet_gso_type] & ~vnet_gso_ecn) == vnet_gso_udp)
        std::memcpy(&segment, vnet + vnet_gso_size, 2);
    const bool losing = (status & TP_STATUS_LOSING) != 0;
    if (segment == 0) {
        restore(status, tci, tpid, frame, len);
        m_rx_batch.push_back({frame, len, stamp});
        count_gaps(m_rx_batch.back(), losing, false);
        return keep_stamps_in_order(m_rx_batch.size() - 1);
    }
    // The tag goes back first (it moves the frame into the header just read); the checksums
    // are made whole in each datagram as it is cut out.
    restore(status & ~TP_STATUS_CSUMNOTREADY, tci, tpid, frame, len);
    if (!m_split.fits(len, segment))
        hand_over();
    const size_t first = m_rx_batch.size();
    if (!m_split.split(frame, len, segment, stamp, m_link_mbps, m_rx_batch)) {
        // Not a UDP/IPv4 datagram the port can cut: it arrives as the host made it.
        if (status & TP_STATUS_CSUMNOTREADY)
            offload_checksums(frame, len, wqe::cs_l4);
        m_rx_batch.push_back({frame, len, stamp});
    }
    if (first < m_rx_batch.size())
        count_gaps(m_rx_batch[first], losing, true);
    keep_stamps_in_order(first);
}

void PacketPort::count_gaps(FrameView& v, bool losing, bool segmented) {
    FrameLayout h;
    if (!parse_frame(v.data, v.len, h) || h.l4 == 0)
        return;
    const uint8_t* ip = v.data + h.l3;
    const uint16_t id = load_be16(ip + 4);
    const FlowKey key{load_be32(ip + 12), load_be32(ip + 16), load_be16(v.data + h.l4),
                      load_be16(v.data + h.l4 + 2)};
    auto found = m_flow_ids.find(key);
    // A sender that numbers nothing (an unconnected socket's don't-fragment datagrams) sends 0
    // each time; one that numbers them passes through 0 as it wraps.
    if (id == 0 && (found == m_flow_ids.end() || found->second.next != 0))
        return;
    if (found == m_flow_ids.end()) {
        if (m_flow_ids.size() >= numbered_flows)
            m_flow_ids.clear();
        m_flow_ids[key] = FlowIds{static_cast<uint16_t>(id + 1), 0, v.time_ns};
        return;
    }
    FlowIds& ids = found->second;
    const auto gap = static_cast<uint16_t>(id - ids.next);
    // The host numbers a segmented send once, whatever the datagrams it holds: a gap around
    // one says how many sends went, not how many datagrams.
    const bool host_lost = !segmented && gap != 0 && gap < largest_gap &&
                           ids.in_order >= numbered_in_order &&
                           (losing || m_loss_seen_ns >= ids.last_ns);
    if (host_lost)
        v.host_lost = gap;
    if (segmented || (gap != 0 && !host_lost))
        ids.in_order = 0;
    else if (gap == 0)
        ids.in_order = std::min<uint16_t>(ids.in_order + 1, numbered_in_order);
    ids.next = static_cast<uint16_t>(id + 1);
    ids.last_ns = v.time_ns;
}

void PacketPort::keep_stamps_in_order(size_t first) {
    for (size_t i = first; i < m_rx_batch.size(); ++i)
        m_last_stamp = m_rx_batch[i].time_ns = std::max(m_rx_batch[i].time_ns, m_last_stamp);
}

size_t PacketPort::hand_over() {
    const size_t count = m_rx_batch.size();
    if (count != 0) {
        m_hook.receive_in_pass(m_rx_batch.data(), count);
        m_received.fetch_add(count, std::memory_order_relaxed);
    }
    m_rx_batch.clear();
    m_split.clear();
    return count;
}

void PacketPort::read_statistics() {
    tpacket_stats_v3 st{};
    socklen_t len = sizeof(st);
    if (getsockopt(m_rx, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
        return;
    m_kernel_packets += st.tp_packets;
    if (st.tp_drops != 0) {
        m_host_drops.fetch_add(st.tp_drops, std::memory_order_relaxed);
        saw_loss(static_cast<uint64_t>(realtime_ns() + AdapterClock::tai_offset_ns));
    }
}

uint64_t PacketPort::host_drops() {
    if (m_rx >= 0) {
        const int64_t now = coarse_monotonic_ns();
        if (m_statistics_at == 0 || now - m_statistics_at >= statistics_period_ns) {
            m_statistics_at = now;
            read_statistics();
        }
    }
    return m_host_drops.load(std::memory_order_relaxed);
}

size_t PacketPort::poll_ring(size_t budget) {
    // Whole blocks the kernel has closed, in its order, until the budget is spent: each goes
    // to the hook in one batch, straight from the ring (the datagrams of a segmented send cut
    // apart beside it), and back to the kernel after it.
    size_t handed = 0;
    while (handed < budget) {
        auto* block =
            reinterpret_cast<tpacket_block_desc*>(m_rx_ring + size_t{m_rx_block} * rx_block_bytes);
        tpacket_hdr_v1& bh = block->hdr.bh1;
        if ((__atomic_load_n(&bh.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0)
            break;
        auto* at = reinterpret_cast<uint8_t*>(block) + bh.offset_to_first_pkt;
        for (uint32_t i = 0; i < bh.num_pkts; ++i) {
            auto* h = reinterpret_cast<tpacket3_hdr*>(at);
            at += h->tp_next_offset;
            const auto* from = reinterpret_cast<const sockaddr_ll*>(
                reinterpret_cast<uint8_t*>(h) + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
            // Kernels without the ignore option still hand over our own frames, as outgoing.
            if (from->sll_pkttype == PACKET_OUTGOING)
                continue;
            // A frame larger than what the ring keeps of it is lost to the adapter as surely as
            // one the host dropped.
            if (h->tp_snaplen < h->tp_len) {
                m_host_drops.fetch_add(1, std::memory_order_relaxed);
                saw_loss(uint64_t{h->tp_sec} * 1'000'000'000u + h->tp_nsec +
                         static_cast<uint64_t>(AdapterClock::tai_offset_ns));
                continue;
            }
            uint8_t* frame = reinterpret_cast<uint8_t*>(h) + h->tp_mac;
            // The kernel stamps in UTC; the adapter's clock counts TAI.
            const uint64_t stamp = uint64_t{h->tp_sec} * 1'000'000'000u + h->tp_nsec +
                                   static_cast<uint64_t>(AdapterClock::tai_offset_ns);
            take(frame, h->tp_snaplen, h->tp_status, static_cast<uint16_t>(h->hv1.tp_vlan_tci),
                 h->hv1.tp_vlan_tpid, m_rx_vnet ? frame - vnet_bytes : nullptr, stamp);
        }
        handed += hand_over();
        __atomic_store_n(&bh.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        m_rx_block = m_rx_block + 1 == rx_block_count ? 0 : m_rx_block + 1;
    }
    return handed;
}

size_t PacketPort::poll_socket(size_t budget) {
    size_t handed = 0;
    const uint32_t before = m_rx_vnet ? vnet_bytes : 0;
    for (size_t i = 0; i < budget; ++i) {
        sockaddr_ll from{};
        alignas(cmsghdr) char
            control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(tpacket_auxdata))];
        uint8_t* read_at = m_rx_buf.data() + vlan_tag_bytes;
        iovec iov{read_at, m_rx_buf.size() - vlan_tag_bytes};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(m_rx, &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINVAL) {
            // A frame of a segmentation the header cannot describe: the kernel drops it.
            m_host_drops.fetch_add(1, std::memory_order_relaxed);
            saw_loss(static_cast<uint64_t>(realtime_ns() + AdapterClock::tai_offset_ns));
            continue;
        }
        if (n < 0)
            break;
        // Kernels without the ignore option still mark our own frames as outgoing.
        if (from.sll_pkttype == PACKET_OUTGOING || from.sll_ifindex != m_ifindex)
            continue;
        if ((msg.msg_flags & MSG_TRUNC) || n < static_cast<ssize_t>(before)) {
            m_host_drops.fetch_add(1, std::memory_order_relaxed);
            saw_loss(static_cast<uint64_t>(realtime_ns() + AdapterClock::tai_offset_ns));
            continue;
        }
        uint8_t* frame = read_at + before;
        auto len = static_cast<uint32_t>(n) - before;
        uint64_t stamp = 0;
        tpacket_auxdata aux{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                stamp = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + ts.tv_nsec;
            } else if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            }
        }
        if (stamp == 0)
            stamp = static_cast<uint64_t>(realtime_ns());
        take(frame, len, aux.tp_status, aux.tp_vlan_tci, aux.tp_vlan_tpid,
             m_rx_vnet ? read_at : nullptr,
             stamp + static_cast<uint64_t>(AdapterClock::tai_offset_ns));
        handed += hand_over();
    }
    return handed;
}

} // namespace kestavox::swa
