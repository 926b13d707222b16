// The counters of an adapter's port, where an adapter keeps them in sysfs (ports/1/hw_counters/
// <name>), and the drops it can attribute to one destination of its receive rules (ports/1/
// flows/<a.b.c.d>:<port>/<name>): each a file of fixed width, mapped once and rewritten in
// place, so that a reader in any process always reads the current count.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

enum class PortCounter : uint8_t {
    out_of_buffer,   // packets a receive ring had no room for
    rx_discards,     // frames dropped before the adapter took them: by the host, or the
                     // adapter's passes fell behind the arrivals
    rx_too_long,     // frames beyond the largest the port takes that a rule could have taken
    rx_host_drops,   // datagrams the host dropped before the port took them, as far as the port
                     // could tell them by their flow (rx_discards counts the host's frames)
    tx_late_packets, // packets the engine handed to the wire after their departure
    tx_late_max_ns,  // the latest of them: by how much, in ns
    tx_late_ns,      // how late each of them left, summed, in ns
    count_
};

// Why a received frame was not placed in a receive queue.
enum class RxDrop : uint8_t {
    inbox_full,    // frames arrived faster than the engine's passes took them
    no_rule,       // no regular rule matched and steering is not in use (a frame beyond the
                   // largest the port takes, too, when no rule would have taken it; a frame
                   // with two VLAN tags, whose headers the port does not read past them)
    root_miss,     // steering: no rule of the root table matched
    table_miss,    // steering: no rule of a later table matched and it has no miss table
    no_forward,    // steering: the matching rule forwards nowhere (or a reformat failed)
    steering_loop, // steering: the tables forward in a circle
    no_queue,      // the rule's TIR or receive queue is gone
    queue_not_ready,
    no_wqe,      // striding queue without a posted work request
    too_long,    // frame beyond the largest the port takes, that a rule would have taken
    key_fault,   // the work request's key is unknown or the stride lies outside it
    cq_full,     // the completion queue has no free entry
    no_sequence, // placement order: the frame carries no sequence value
    malformed,   // IPv4 or UDP lengths the frame cannot have, or an IPv4 header that cannot be
    fragment,    // an IPv4 fragment: the port takes whole datagrams only
    count_
};

// Whether a drop of this reason can be told to be of one destination: one a rule took, or
// would have taken by its headers. Frames the port could not take at all, or that no rule
// takes, are counted for the port only.
constexpr bool for_destination(RxDrop why) {
    return why != RxDrop::inbox_full && why != RxDrop::no_rule && why != RxDrop::root_miss &&
           why != RxDrop::count_;
}

// What the port dropped of the frames to one destination of its regular receive rules.
enum class FlowCounter : uint8_t {
    out_of_buffer, // frames to it that a rule took and whose receive queue had no room
    rx_too_long,   // frames to it beyond the largest the port takes that a rule could take
    rx_host_drops, // datagrams to it the host dropped before the port took them
    count_
};

// A destination of receive rules: IPv4 address and UDP port, in host order.
struct Destination {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator<(const Destination& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

class KSWA_API PortCounters {
public:
    static const char* name(PortCounter c);
    static const char* name(FlowCounter c);
    // "rx_drop_<reason>": the file of a drop reason, for the port and for a destination.
    static std::string name(RxDrop why);
    // The folder of a destination's counters: "a.b.c.d:port".
    static std::string folder(const Destination& d);

    PortCounters() = default;
    ~PortCounters();
    PortCounters(const PortCounters&) = delete;
    PortCounters& operator=(const PortCounters&) = delete;

    // Keeps every counter in a file of its name in `port_dir`/hw_counters, and those of each
    // destination in `port_dir`/flows/<destination>, from now on; false when one cannot be
    // written.
    bool publish(const std::string& port_dir);
    void set(PortCounter c, uint64_t value);
    uint64_t get(PortCounter c) const;
    // The port's drops by reason, all at once.
    static constexpr size_t drop_count_of = static_cast<size_t>(RxDrop::count_);
    void set_drops(const std::array<uint64_t, drop_count_of>& values);
    uint64_t get(RxDrop why) const;

    // Keeps counters for `d` from now on, for as long as the port lives (a reader that comes
    // after the stream still finds them); nothing when they are kept already.
    void add_destination(const Destination& d);
    // Adds `n` to the destination's counter; false (nothing counted) for a destination the
    // port keeps no counters for.
    bool count(const Destination& d, FlowCounter c, uint64_t n = 1);
    // The same for a drop reason that can be of one destination (for_destination).
    bool count(const Destination& d, RxDrop why, uint64_t n = 1);
    // A destination's count; 0 for one the port keeps no counters for.
    uint64_t get(const Destination& d, FlowCounter c) const;
    uint64_t get(const Destination& d, RxDrop why) const;

private:
    // The port's counters: the PortCounter ones, then one per drop reason.
    static constexpr size_t count_of = static_cast<size_t>(PortCounter::count_) + drop_count_of;
    // A destination's: the FlowCounter ones, then one per drop reason (those never of one
    // destination stay 0 and have no file).
    static constexpr size_t flow_count_of =
        static_cast<size_t>(FlowCounter::count_) + drop_count_of;
    static size_t slot(RxDrop why) {
        return static_cast<size_t>(PortCounter::count_) + static_cast<size_t>(why);
    }
    static size_t flow_slot(RxDrop why) {
        return static_cast<size_t>(FlowCounter::count_) + static_cast<size_t>(why);
    }
    // The counts of one destination and their mapped files (null until published).
    struct Flow {
        std::array<uint64_t, flow_count_of> values{};
        std::array<char*, flow_count_of> text{};
    };
    static const std::array<std::string, count_of>& port_names();
    static const std::array<std::string, flow_count_of>& flow_names();
    bool publish_flow_locked(const Destination& d, Flow& f);
    bool count_locked(const Destination& d, size_t slot, uint64_t n);
    void set_locked(size_t slot, uint64_t value);

    mutable std::mutex m_mutex; // guards every member below
    std::array<uint64_t, count_of> m_values{};
    std::array<char*, count_of> m_text{}; // the mapped files, null until published
    std::map<Destination, Flow> m_flows;
    std::string m_flows_dir; // empty until published
};

} // namespace kestavox::swa
