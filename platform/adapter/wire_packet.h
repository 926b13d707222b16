// The packet wire: frames go out on the adapter's served Linux interface through a packet
// socket, built by the engine straight in the slots of a memory-mapped transmit ring, so that
// one system call sends a whole pass. Received frames (only once someone listens) are taken
// from a memory-mapped receive ring a block at a time, without a system call, with the
// kernel's time stamps, made again what they were on the wire in place and handed over from
// there; the copies of our own outgoing frames that a packet socket also sees are ignored. On the
// loopback, IPv4 frames leave through the host's own output path instead (see StackOutput), so that
// the host's sockets get them.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/adapter/wire.h"
#include "platform/adapter/wire_stack.h"

namespace kestavox::swa {

struct InterfaceInfo;

// How a packet port takes received frames: from its memory-mapped ring, or (to compare, or
// where the kernel has no such ring) with one system call a frame.
enum class PacketReceive { ring, per_frame };

// The datagrams of a frame that a host's UDP socket sent with segmentation offload (one send,
// many datagrams of one size but the last). A device that segments nothing (the loopback)
// delivers such a send whole, as one frame whose IPv4 and UDP lengths cover every segment; a
// wire would have carried each datagram as a frame of its own, and so the adapter hears them.
class KSWA_API GsoSplitter {
public:
    // Room for the split frames of at least one whole frame of the largest IPv4 datagram.
    GsoSplitter();
    // Appends to `out` the frames `frame` was cut into, `segment` payload bytes each but the
    // last, each with its own IPv4 and UDP lengths, IPv4 identification (the first one's,
    // counted up as the host's own segmentation does) and both checksums whole. `stamp_ns` is
    // when the host stamped the whole frame, by which time every datagram had arrived: the last
    // one gets it, each one before it the stamp of the one after it less the time that one
    // takes on a link of `link_mbps` (0: all the same stamp), as they would have arrived from a
    // wire. False, with nothing appended, when the frame is no such UDP/IPv4 datagram or its
    // split frames do not fit in what is left of the room (see clear).
    bool split(const uint8_t* frame, uint32_t len, uint32_t segment, uint64_t stamp_ns,
               uint32_t link_mbps, std::vector<FrameView>& out);
    // Whether the frames of any frame of `len` bytes cut into segments of `segment` bytes fit
    // in what is left of the room.
    bool fits(uint32_t len, uint32_t segment) const;
    // Frees the room: the frames appended before are no longer valid.
    void clear() { m_used = 0; }

private:
    std::vector<uint8_t> m_arena;
    size_t m_used = 0;
};

class KSWA_API PacketPort : public WirePort {
public:
    // Opens the port on the adapter's interface, which must still be the interface the adapter
    // was made for and must still pass the safety rule; null with the reason otherwise.
    // `link_mbps` spaces the stamps of the datagrams of a segmented send (see GsoSplitter);
    // `udp_segment` false sends every datagram through the host's output path on its own
    // (see StackOutput::set_segmenting).
    static std::unique_ptr<PacketPort> open(const AdapterIdentity& identity, bool allow_external,
                                            ReceiveHook& hook, std::string& why,
                                            PacketReceive receive = PacketReceive::ring,
                                            uint32_t link_mbps = 100'000, bool udp_segment = true);
    // False, with the reason, when the process may not open packet sockets.
    static bool may_open(std::string& why);
    ~PacketPort() override;
    PacketPort(const PacketPort&) = delete;
    PacketPort& operator=(const PacketPort&) = delete;

    const char* kind() const override { return "packet"; }
    uint8_t* frame_room() override;
    void commit(uint32_t len, uint64_t departure_ns, bool udp_sum_right,
                uint8_t finish = 0) override;
    // Through the host's output path in segmented sends: their datagrams get their checksums
    // from the host, and the port sums only those that leave otherwise.
    bool finishes_checksums() const override { return m_stack && m_stack->segmenting(); }
    void flush() override;
    void set_hand_off(HandOff* hand_off) override;
    bool enable_receive() override;
    size_t poll_receive(size_t budget) override;
    int receive_fd() const override { return m_rx; }
    uint64_t host_drops() override;
    // Through the host's output path every send is a system call, one segmented send takes a
    // run of a flow's datagrams, and on the loopback the host delivers them inside the call,
    // which now and then takes some hundreds of microseconds (as does the machine, taking the
    // thread away): frames go up to this long ahead of their departures, so that the runs of a
    // paced stream form and a send held up that long leaves the next one still in time. The
    // engine sleeps towards each run, and what is left of this when the run may go is all that
    // covers a late wake. A receiver on the loopback stamps them then, up to this much before
    // their departures.
    static constexpr uint64_t stack_send_ahead_ns = 2'000'000;
    uint64_t send_ahead_ns() const override { return m_stack ? stack_send_ahead_ns : 0; }
    bool has_tx_ring() const { return m_ring != nullptr; }
    bool has_rx_ring() const { return m_rx_ring != nullptr; }
    // The kernel says how each received frame of a segmented send was cut (its segment size),
    // so that the port hands over the datagrams that were sent.
    bool splits_segmented_sends() const { return m_rx_vnet; }
    // IPv4 frames go through the host's output path (the loopback).
    bool sends_through_stack() const { return m_stack != nullptr; }

private:
    PacketPort(int ifindex, ReceiveHook& hook, PacketReceive receive, uint32_t link_mbps);
    bool setup_tx(const InterfaceInfo& info, std::string& why);
    void setup_tx_ring();
    // The head slot of the transmit ring when the kernel has given it back; null otherwise.
    uint8_t* free_slot() const;
    // Has the kernel send every slot marked for sending; the slots come back as it frees them.
    void kick();
    // Sends one frame with a system call of its own, without the ring.
    void send_one(const uint8_t* frame, uint32_t len);
    bool setup_rx_ring(int fd);
    bool setup_rx_socket(int fd);
    size_t poll_ring(size_t budget);
    size_t poll_socket(size_t budget);
    // Makes a received frame what it was on the wire, from what the kernel says of it (its
    // status bits and VLAN tag); the frame may start earlier afterwards.
    static void restore(uint32_t status, uint16_t tci, uint16_t tpid, uint8_t*& frame,
                        uint32_t& len);
    // Adds a received frame to m_rx_batch, made what it was on the wire, its datagrams apart
    // when it is a segmented send (`vnet`: the header the kernel put before it, or null). The
    // batch is handed over first when the datagrams would not fit beside it.
    void take(uint8_t* frame, uint32_t len, uint32_t status, uint16_t tci, uint16_t tpid,
              const uint8_t* vnet, uint64_t stamp);
    // The frames of m_rx_batch from `first` on are stamped no earlier than the frame handed
    // over before them: a wire delivers in order.
    void keep_stamps_in_order(size_t first);
    // Tells a received datagram how many of its flow the host dropped right before it
    // (FrameView::host_lost). `losing`: the kernel marked the frame as coming after drops it has
    // not yet reported; else the host must have been seen dropping since the flow's datagram
    // before. `segmented`: the first datagram of a segmented send, whose numbers count sends.
    void count_gaps(FrameView& v, bool losing, bool segmented);
    // Hands the batch to the hook and empties it; how many frames it held.
    size_t hand_over();
    // Adds what the kernel counted since the last reading (it counts anew after each).
    void read_statistics();

    int m_ifindex;
    ReceiveHook& m_hook;
    const PacketReceive m_receive;
    int m_tx = -1;
    int m_rx = -1;
    uint8_t* m_ring = nullptr;
    size_t m_ring_bytes = 0;
    uint32_t m_slots = 0;
    uint32_t m_head = 0;
    uint32_t m_queued = 0;          // slots marked for sending since the last kick
    uint8_t* m_room = nullptr;      // what frame_room gave: the head slot's frame, or m_scratch
    std::vector<uint8_t> m_scratch; // frames for a socket without a ring, or a full ring's drop
    std::unique_ptr<StackOutput> m_stack;
    uint8_t* m_rx_ring = nullptr;
    size_t m_rx_ring_bytes = 0;
    uint32_t m_rx_block = 0;           // the next block the kernel hands over
    std::vector<FrameView> m_rx_batch; // the frames of one block
    std::vector<uint8_t> m_rx_buf;     // without a ring: the frame being read
    bool m_rx_vnet = false;            // each received frame comes after a virtio-net header
    uint32_t m_link_mbps;
    GsoSplitter m_split;
    uint64_t m_last_stamp = 0; // of the last frame taken
    // Written by the engine's thread alone; read by anyone.
    std::atomic<uint64_t> m_host_drops{0};
    uint64_t m_kernel_packets = 0; // what the kernel counted as handed to the socket
    int64_t m_statistics_at = 0;   // coarse monotonic ns of the last reading
    // The host counts the frames it drops, not the datagrams, and not whose they were. A
    // sender that numbers a flow's datagrams one after another in their IPv4 identification
    // (a connected UDP socket does) shows both: after the host dropped frames, the gap in the
    // flow's numbers is what it lost of that flow. Per flow (addresses and ports), the number
    // expected next and how many came in order before it.
    struct FlowKey {
        uint32_t src = 0, dst = 0;
        uint16_t src_port = 0, dst_port = 0;
        bool operator==(const FlowKey&) const = default;
    };
    struct FlowKeyHash {
        size_t operator()(const FlowKey& k) const {
            return std::hash<uint64_t>()(uint64_t{k.src} << 32 ^ k.dst ^
                                         uint64_t{k.src_port} << 16 ^ k.dst_port);
        }
    };
    struct FlowIds {
        uint16_t next = 0;
        uint16_t in_order = 0;
        uint64_t last_ns = 0; // the stamp of the flow's last datagram
    };
    std::unordered_map<FlowKey, FlowIds, FlowKeyHash> m_flow_ids;
    // When the host was last seen to have dropped what this port should have had (TAI ns, as
    // the frames' stamps): a statistics reading that found drops, or a frame kept in part.
    uint64_t m_loss_seen_ns = 0;
    void saw_loss(uint64_t at_ns) { m_loss_seen_ns = std::max(m_loss_seen_ns, at_ns); }
};

} // namespace kestavox::swa
