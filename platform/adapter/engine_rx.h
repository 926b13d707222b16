// The receive half of an adapter's engine: frames that reach the adapter's port are parsed,
// matched against the regular flow rules and written into the receive queue a rule leads to,
// with a completion for each. Frames are queued by whatever thread the wire delivers them on
// and handled in the adapter's own engine pass, so the receive queues, completion queues and
// keys are only ever touched by that pass.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/adapter/adapter_clock.h"
#include "platform/adapter/engine_keys.h"
#include "platform/adapter/engine_rx_steering.h"
#include "platform/adapter/port_counters.h"
#include "platform/adapter/swa_api.h"
#include "platform/adapter/wire.h"

namespace qfab {
class flow_rule;
class rq;
} // namespace qfab

namespace kestavox::swa {

class AdapterModel;
class CompletionQueue;

// The IPv4 address a regular rule's record holds in a field pair: its 32-bit field, or, when
// that is 0, the first four bytes of its 16-byte field.
uint32_t rule_ipv4(uint32_t plain, const uint8_t (&wide)[16]);
// The destination a regular rule names whole: its address and UDP port both matched in full.
// False for a rule that leaves either open.
bool rule_destination(const qfab::flow_rule& rule, Destination& out);

struct RxCounters {
    uint64_t received = 0;  // frames taken off the wire
    uint64_t completed = 0; // completions written
    uint64_t host_lost = 0; // datagrams the host dropped before the port took them (as told)
    std::array<uint64_t, static_cast<size_t>(RxDrop::count_)> dropped{};
    uint64_t drops(RxDrop why) const { return dropped[static_cast<size_t>(why)]; }
    // Packets a receive queue had no room for (no posted work request, or a completion queue
    // the application had not emptied): an adapter's out-of-buffer count.
    uint64_t out_of_buffer() const { return drops(RxDrop::no_wqe) + drops(RxDrop::cq_full); }
    // Frames the adapter could not take off the wire: its passes fell behind the arrivals.
    // (What the host dropped before the adapter saw it, the wire counts.)
    uint64_t discards() const { return drops(RxDrop::inbox_full); }
    uint64_t too_long() const { return drops(RxDrop::too_long); }
};

class KSWA_API RxEngine : public FrameReceiver {
public:
    explicit RxEngine(AdapterModel& adapter);
    ~RxEngine() override;
    RxEngine(const RxEngine&) = delete;
    RxEngine& operator=(const RxEngine&) = delete;

    // Wire side: copies the frames into the inbox (any thread).
    void receive(const FrameView* frames, size_t count) override;
    // Wire side, inside the engine's pass: handles the frames at once, each copied only into
    // the stride it goes to. Completion events wait for process().
    void receive_in_pass(const FrameView* frames, size_t count) override;
    // Engine side: handles the frames queued so far and posts the events of armed completion
    // queues; the frames handled.
    size_t process();
    // Engine side: forgets the state of receive queues that no longer exist.
    void prune();

    // The VLANs that interfaces stacked on the port carry (the library counts a tag in the
    // network headers of a stream on one of them): a frame of such a VLAN keeps its tag in a
    // receive queue; any other tag comes off. The platform's at the adapter's making, unless
    // set.
    void set_port_vlans(std::vector<uint16_t> vlans);

    RxCounters counters() const;
    // How far the free-running stamps of the last pass may lie from what the counter read at
    // their arrivals (see AdapterClock::Instant).
    uint32_t stamp_uncertainty_ns() const;
    // Frames the adapter could not take: what discards() of counters() says, without a lock.
    uint64_t discards() const { return m_discards.load(std::memory_order_relaxed); }
    // Keeps the receive counters of the port in `port` as they change (engine side).
    void report_to(PortCounters* port);

private:
    struct Inbox {
        std::vector<uint8_t> arena;
        size_t used = 0;
        std::vector<FrameView> frames;
    };
    // What the engine keeps of one receive queue between frames.
    struct QueueState {
        uint32_t wqe_counter = 0;  // striding: work requests consumed
        uint32_t stride = 0;       // striding: next stride of the current work request
        uint32_t bytes_placed = 0; // placement order: cumulative byte count
        uint64_t last_ns = 0;      // the latest arrival stamped: a queue's stamps never go back
        uint64_t last_ticks = 0;   // the latest free-running stamp: the counter never goes back
    };
    using Parsed = RxHeaders;

    // Handles frames with the rules and steering tables as they are now; m_counters_mutex held.
    void handle_locked(const FrameView* frames, size_t count);
    void handle(const FrameView& arrived);
    // A frame the port does not read whole (`why`: too long, malformed, a fragment), dropped
    // and counted for its destination when a rule would have taken it by its headers; a
    // too-long frame no rule would have taken is a frame for nobody.
    void drop_unread(const FrameView& arrived, RxDrop why);
    FrameView plain_packet(const FrameView& frame, Parsed& p);
    // The frame as a striding queue takes it: without its VLAN tag, unless the tag is of a VLAN
    // the port carries.
    FrameView as_placed(const FrameView& frame);
    // `ignore_macs`: the frame is matched from its IP header up.
    const qfab::flow_rule* match(const Parsed& p, bool ignore_macs) const;
    void deliver_to_tir(const FrameView& frame, const Parsed& p, uint32_t tirn, uint32_t flow_tag);
    // Places the frame in the queue of m_route.
    void deliver(const FrameView& frame, const Parsed& p, uint32_t flow_tag);
    bool place_striding(const FrameView& frame, const Parsed& p, qfab::rq& q, QueueState& st,
                        CompletionQueue& cq, uint32_t flow_tag);
    bool place_ordered(const FrameView& frame, const Parsed& p, qfab::rq& q, QueueState& st,
                       CompletionQueue& cq, uint32_t flow_tag);
    // Writes `len` bytes at `addr` of key `lkey`; false (nothing written) on a key fault.
    bool write(uint32_t lkey, uint64_t addr, const uint8_t* src, uint32_t len);
    uint64_t timestamp(const qfab::rq& q, QueueState& st, uint64_t arrival_ns);
    void post_events();
    // Counted for the port, and for the frame's destination when a rule took it.
    void drop(RxDrop why);
    // A frame a rule took whose queue had no room: counted for its destination too.
    void drop_without_room(RxDrop why);
    // A frame a rule took, after datagrams of its flow that the host dropped: they were its
    // destination's.
    void count_host_lost(const FrameView& arrived);

    AdapterModel& m_adapter;
    const bool m_device_without_macs;
    KeyCache m_keys;
    RxSteering m_steering;
    RxSteering::Result m_steered;
    std::vector<HostSegment> m_segments;
    std::vector<uint8_t> m_plain;           // a packet whose IP options were taken out
    std::vector<uint8_t> m_untagged;        // a frame placed without its VLAN tag
    std::vector<uint16_t> m_port_vlans;     // see set_port_vlans
    std::vector<qfab::flow_rule*> m_rules;  // snapshot of the applied rules, per pass
    AdapterClock::Instant m_pass_instant{}; // where free-running stamps of a pass are placed from
    // The IPv4/UDP destination of the frame being handled, as it arrived (steering may rewrite
    // its port); m_to_destination false for a frame that names none, or that no rule took.
    Destination m_destination{};
    bool m_to_destination = false;
    std::unordered_map<uint32_t, QueueState> m_queues;
    // The TIR the last frame of this batch went to, and its queues (null: none yet).
    struct Route {
        uint32_t tirn = 0;
        qfab::rq* rq = nullptr;
        CompletionQueue* cq = nullptr; // null when the queue's CQ is gone
        QueueState* state = nullptr;
    };
    Route m_route;
    Inbox m_work;

    mutable std::mutex m_inbox_mutex; // guards m_inbox and m_inbox_drops
    Inbox m_inbox;
    uint64_t m_inbox_drops = 0;
    std::atomic<uint64_t> m_discards{0};

    void publish_counters();

    mutable std::mutex m_counters_mutex; // guards m_counters and m_port for readers off the engine
    RxCounters m_counters;
    PortCounters* m_port = nullptr;
};

} // namespace kestavox::swa
