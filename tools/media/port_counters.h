// The counters an adapter keeps of its port in sysfs (under SYSFS_PATH, else /sys), at
// class/infiniband/<adapter>/ports/<port>/hw_counters/<name>, one decimal number a file: what the
// machine lost or held up, which a stream's own check cannot tell from a fault of the library.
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
};
constexpr size_t port_counter_count = 5;

// The counters at one moment, by PortCounter.
struct PortCounts {
    std::array<uint64_t, port_counter_count> value{};
    uint64_t operator[](PortCounter c) const { return value[static_cast<size_t>(c)]; }
};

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

private:
    std::array<std::vector<int>, port_counter_count> m_files;
    bool m_found = false;
};

// The interface of the device that has the address `ip`, through the library's device list;
// "" when none has it.
std::string interface_of(const in_addr& ip);

// A stream's loss beside the growth of its adapter's receive counters over the run: what the
// port counted is the machine's (no room, discarded before the adapter took it, too long);
// only a loss beyond it is nobody's but the library's.
struct LossSplit {
    uint64_t counted = 0;     // lost, and counted by the port
    uint64_t unexplained = 0; // lost beyond what the port counted: a fault
};
LossSplit split_loss(uint64_t lost, const PortCounts& start, const PortCounts& end);

// The growth of a counter between two readings (a counter that went back, as one made anew
// does, grew by what it reads now).
uint64_t growth(const PortCounts& start, const PortCounts& end, PortCounter c);

// "out_of_buffer N, rx_discards N, rx_too_long N": the receive counters' growth, as printed.
std::string receive_growth_text(const PortCounts& start, const PortCounts& end);

// "N packets left up to X µs late": what a sending adapter's engine counted late between two
// readings, as printed; "" when it counted none.
std::string late_text(const PortCounts& start, const PortCounts& end);

} // namespace kestavox::media
