// The counters of an adapter's port, where an adapter keeps them in sysfs
// (ports/1/hw_counters/<name>): each a file of fixed width, mapped once and rewritten in place,
// so that a reader in any process always reads the current count.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

enum class PortCounter : uint8_t {
    out_of_buffer,   // packets a receive ring had no room for
    rx_discards,     // frames dropped before the adapter took them: by the host, or the
                     // adapter's passes fell behind the arrivals
    rx_too_long,     // frames beyond the largest the port takes
    tx_late_packets, // packets the engine handed to the wire after their departure
    tx_late_max_ns,  // the latest of them: by how much, in ns
    count_
};

class KSWA_API PortCounters {
public:
    static const char* name(PortCounter c);

    PortCounters() = default;
    ~PortCounters();
    PortCounters(const PortCounters&) = delete;
    PortCounters& operator=(const PortCounters&) = delete;

    // Keeps every counter in a file of its name in `dir` from now on; false when one cannot be
    // written.
    bool publish(const std::string& dir);
    void set(PortCounter c, uint64_t value);
    uint64_t get(PortCounter c) const;

private:
    static constexpr size_t count = static_cast<size_t>(PortCounter::count_);
    void write_locked(size_t i);

    mutable std::mutex m_mutex; // guards m_values and m_text
    std::array<uint64_t, count> m_values{};
    std::array<char*, count> m_text{}; // the mapped files, null until published
};

} // namespace kestavox::swa
