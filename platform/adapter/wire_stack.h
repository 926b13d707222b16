// Sending on the loopback through the host's own IPv4 output path. A frame put on the loopback
// by a packet socket carries no route: the stack takes it for one from outside, a 127.0.0.1
// source for a martian and a source of the host's own for a spoof, and no socket of the host
// ever sees it. Handed to a raw IP socket with the header included, the same datagram is the
// host's own traffic: the stack delivers it as it delivers any program's, multicast to the
// sockets that joined the group on the loopback, unicast to the socket bound to its port, and
// every packet socket on the loopback still sees the frame. The Ethernet header (and a VLAN
// tag), which the loopback does not carry, stays behind.
//
// A system call a datagram caps a stream near 300,000 datagrams a second. Consecutive datagrams
// of one UDP flow and one size therefore leave together, as one send of a UDP socket bound to
// their source with segmentation offload: the stack cuts them into the same datagrams (it
// writes their IPv4 identification and checksums itself), sockets get each one as before, and
// a packet socket on the loopback, which cuts nothing, sees one frame a send (see GsoSplitter).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/adapter/engine_formats.h"
#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

// What the stack output needs to know of a queued frame's IPv4 datagram.
struct StackDatagram {
    uint32_t at = 0;    // where the datagram starts in its frame
    uint32_t bytes = 0; // its length
    // A UDP datagram that may leave in a segmented send: no IPv4 options, not a fragment, a
    // source port and a TTL, a payload, and a UDP checksum that is right or none (the stack
    // writes its own, which would make a wrong one right).
    bool segmentable = false;
    bool df = false;
    uint8_t ttl = 0;
    uint8_t tos = 0;
    uint16_t payload = 0;                // UDP payload bytes
    uint32_t src = 0, dst = 0;           // addresses, in network order
    uint16_t src_port = 0, dst_port = 0; // in network order
};

// The datagram a frame carries; false when it carries no whole IPv4 datagram. Padding after
// the datagram is left behind, as a receiving stack does. `udp_sum_right`: the UDP checksum is
// known to be right (the engine wrote it), and is not summed again.
KSWA_API bool describe_datagram(const uint8_t* frame, uint32_t len, StackDatagram& out,
                                bool udp_sum_right = false);

// How many of the `count` datagrams from `d` on leave in one segmented send: those of one flow
// (addresses, ports, TTL, TOS and the don't-fragment bit) with the first one's payload size,
// the last of them possibly smaller, up to the largest IPv4 datagram and the segments one send
// may have. 1 when the first leaves alone.
KSWA_API size_t segment_run(const StackDatagram* d, size_t count);

class KSWA_API StackOutput {
public:
    // Frames a pass hands over in one system call.
    static constexpr size_t batch = 64;

    // The most segments one send carries: what every kernel with segmentation offload takes.
    static constexpr size_t max_segments = 64;
    // Flows that get a UDP socket of their own; those beyond go through the raw socket. A flow
    // that sent nothing for a second gives its socket (and its source port) back.
    static constexpr size_t max_flows = 64;

    // A raw IPv4 socket bound to the interface, so that nothing it sends can take a route off
    // it; null with the reason when the process may not open one. What the stack takes and
    // what it refuses are counted in `sent` and `refused`, a datagram at a time.
    static std::unique_ptr<StackOutput> open(const std::string& ifname, int ifindex,
                                             std::atomic<uint64_t>& sent,
                                             std::atomic<uint64_t>& refused, std::string& why);
    ~StackOutput();
    StackOutput(const StackOutput&) = delete;
    StackOutput& operator=(const StackOutput&) = delete;

    // Room for the next frame, of up to the largest frame size: the batch's next slot, sent
    // first when the batch is full.
    uint8_t* room();
    // Queues the frame built in the room. False when it carries no whole IPv4 datagram: the
    // caller sends it its own way, from the room, before asking for another.
    // `udp_sum_right` as for describe_datagram.
    bool commit(uint32_t len, bool udp_sum_right = false);
    // Sends the queued frames.
    void flush();
    // Datagrams that left in segmented sends, of those counted in `sent`.
    uint64_t segmented() const { return m_segmented; }
    // Whether runs of a flow's equal datagrams leave as one segmented send (the default) or
    // every datagram on its own, a system call each: a packet socket on the interface (a
    // capture) then sees each datagram as a frame of its own, as it was sent.
    void set_segmenting(bool on) { m_segmenting = on; }

private:
    StackOutput(int fd, const std::string& ifname, int ifindex, std::atomic<uint64_t>& sent,
                std::atomic<uint64_t>& refused);

    // A flow's UDP socket: bound to its source on the interface, connected to its destination,
    // so that it takes no datagram meant for another socket of the host. -1 when the flow goes
    // through the raw socket (no socket could be bound to its source).
    struct Flow {
        uint32_t src, dst;
        uint16_t src_port, dst_port;
        int fd;
        int df;          // the don't-fragment choice the socket has now; -1 none yet
        int64_t used_ns; // when a send last looked it up (coarse monotonic)
    };
    Flow* flow_of(const StackDatagram& d, int64_t now);
    // Closes the sockets of flows that sent nothing for a while.
    void forget_idle_flows(int64_t now);
    int open_flow(const StackDatagram& d, std::string& why) const;
    // Sends queued datagrams [from, to) through the raw socket.
    void send_raw(size_t from, size_t to);
    // Sends the `count` queued datagrams from `first` on as one segmented send; through the raw
    // socket when the flow's socket refuses them.
    void send_segmented(Flow& flow, size_t first, size_t count);

    // Each datagram's route is looked up with its own source address (IP_PKTINFO): the host
    // delivers a group's datagrams to the sockets that joined it for that source only when the
    // route knows the source, not when the stack picks one of its own for it.
    struct Control {
        alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };

    int m_fd;
    std::string m_ifname;
    int m_ifindex;
    std::vector<uint8_t> m_arena; // `batch` slots of the largest frame
    std::array<StackDatagram, batch> m_datagrams{};
    std::array<iovec, batch> m_payloads{}; // each datagram's UDP payload
    std::vector<Flow> m_flows;
    size_t m_last_flow = 0;
    int64_t m_swept_ns = 0;
    std::array<mmsghdr, batch> m_msgs{};
    std::array<iovec, batch> m_iovs{};
    std::array<sockaddr_in, batch> m_to{};
    std::array<Control, batch> m_control{};
    size_t m_queued = 0;
    bool m_segmenting = true;
    uint64_t m_segmented = 0;
    std::atomic<uint64_t>& m_sent;
    std::atomic<uint64_t>& m_refused;
};

} // namespace kestavox::swa
