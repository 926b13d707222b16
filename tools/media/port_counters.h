// The counters an adapter keeps of its port in sysfs (under SYSFS_PATH, else /sys), at
// class/infiniband/<adapter>/ports/<port>/hw_counters/<name>, and of each destination its
// receive rules take, at .../ports/<port>/flows/<a.b.c.d>:<port>/<name>, one decimal number a
// file: what the machine lost or held up, which a stream's own check cannot tell from a fault
// of the library.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestavox::media {

enum class PortCounter {
    out_of_buffer,   // packets a receive ring had no room for
    rx_discards,     // frames dropped before the adapter took them, or that it could not take
    rx_too_long,     // frames longer than the adapter takes
    tx_late_packets, // packets handed to the wire after their departure time
    tx_late_max_ns,  // the latest of them
    tx_late_ns,      // how late they left, summed
    rx_host_drops,   // datagrams the host dropped before the adapter took them, told by flow
};
constexpr size_t port_counter_count = 7;

// The reasons the adapter counts its receive drops by, each a counter "rx_drop_<reason>" of the
// port and, for those it can tell of one destination, of the destination.
constexpr size_t drop_reason_count = 15;
extern const char* const k_drop_reasons[drop_reason_count];

// Drops by reason at one moment, by their place in k_drop_reasons.
using DropCounts = std::array<uint64_t, drop_reason_count>;

// The counters at one moment, by PortCounter.
struct PortCounts {
    std::array<uint64_t, port_counter_count> value{};
    DropCounts drops{};
    uint64_t operator[](PortCounter c) const { return value[static_cast<size_t>(c)]; }
};

// A sending port's count of packets it handed to the wire late, at one moment.
struct LateReading {
    uint64_t packets = 0;
    uint64_t sum_ns = 0; // how late they left, summed (0: the adapter keeps no sum)
    uint64_t max_ns = 0;
    uint64_t read_ns = 0; // the library clock once it was read (0: not known)
};

// The adapter counts a packet late only when it left more than this after its departure (its
// engine takes up to that between two looks at its queues): a packet it did not count was no
// later than this.
constexpr uint64_t uncounted_late_ns = 20'000;

// The counters of one adapter's ports, read as often as wanted: each file is opened once and
// read in place. A counter the adapter does not keep reads 0.
class PortCounters {
public:
    // The adapter serving the interface `if_name`; every adapter when it is "" or no adapter
    // names it.
    explicit PortCounters(const std::string& if_name = "");
    ~PortCounters();
    PortCounters(const PortCounters&) = delete;
    PortCounters& operator=(const PortCounters&) = delete;

    // Whether any adapter keeps any of the counters.
    bool found() const { return m_found; }
    // The counter summed over the ports (tx_late_max_ns: the largest).
    uint64_t read(PortCounter c) const;
    PortCounts read_all() const;
    // The late counts, and the library clock after them (when the library runs).
    LateReading read_late() const;

private:
    std::array<std::vector<int>, port_counter_count> m_files;
    std::array<std::vector<int>, drop_reason_count> m_drop_files;
    bool m_found = false;
};

// What the adapter dropped that it could tell was for one destination (IPv4 address and UDP
// port) of its receive rules.
struct FlowCounts {
    uint64_t out_of_buffer = 0; // matched a rule of the destination; its queue had no room
    uint64_t rx_too_long = 0;   // too long for the port, its headers naming the destination
    uint64_t rx_host_drops = 0; // dropped by the host before the adapter took them
    DropCounts drops{};         // every drop of the destination, by reason
};

// The adapter's counters of one destination, kept from the first rule for it that is installed
// on: make it once the stream's flow is attached. Counters the adapter does not keep read 0.
class FlowCounters {
public:
    FlowCounters(const std::string& if_name, const sockaddr_in& destination);
    ~FlowCounters();
    FlowCounters(const FlowCounters&) = delete;
    FlowCounters& operator=(const FlowCounters&) = delete;

    bool found() const { return m_found; }
    FlowCounts read() const;

private:
    std::vector<int> m_out_of_buffer, m_too_long, m_host_drops;
    std::array<std::vector<int>, drop_reason_count> m_drop_files;
    bool m_found = false;
};

// Reads a small file (a sysfs or /proc figure) from its start into `text` (`size` bytes with the
// terminating zero); false when it reads nothing.
bool read_small_file(int fd, char* text, size_t size);

// The interface of the device that has the address `ip`, through the library's device list;
// "" when none has it.
std::string interface_of(const in_addr& ip);

// A stream's loss beside what the adapter counted dropped of the stream's own destination over
// the run: those are the machine's (no room in the ring, too long for the port); only a loss
// beyond them is nobody's but the library's. Drops the adapter cannot tell the destination of
// (the host's, other flows' too-long frames) explain nothing: they are shown beside.
struct LossSplit {
    uint64_t counted = 0;     // lost, and counted for the stream's destination
    uint64_t host = 0;        // of those, as many as the host dropped before the adapter took them
    uint64_t unexplained = 0; // lost beyond that: a fault
};
LossSplit split_loss(uint64_t lost, const FlowCounts& start, const FlowCounts& end);

// The growth of a counter between two readings (a counter that went back, as one made anew
// does, grew by what it reads now).
uint64_t growth(uint64_t start, uint64_t end);
uint64_t growth(const PortCounts& start, const PortCounts& end, PortCounter c);

// The most any one packet counted late between two readings can have been late: the sum's
// growth (never below its largest term), and no more than the latest the port ever counted;
// 0 when it counted none.
uint64_t late_bound(const LateReading& start, const LateReading& end);

// "out_of_buffer N, rx_discards N (frames), rx_host_drops N, rx_too_long N": the receive
// counters' growth, as printed, and after them every drop reason that grew ("rx_drop_no_rule
// N, ...").
std::string receive_growth_text(const PortCounts& start, const PortCounts& end);
// "out_of_buffer N, rx_too_long N, rx_host_drops N": a destination's, as printed, and every
// other drop reason of it that grew.
std::string flow_growth_text(const FlowCounts& start, const FlowCounts& end);

// "N packets left up to X µs late (Y ms in all)": what a sending adapter's engine counted late
// between two readings, as printed; "" when it counted none.
std::string late_text(const PortCounts& start, const PortCounts& end);

} // namespace kestavox::media
