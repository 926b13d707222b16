#pragma once

#include <cstdint>

#include "core/time/rtc_clock.h"

struct ibv_context;

namespace kestavox {

// The real-time clock of the adapter that carries one local IPv4 address. Valid only when that
// adapter exists, reports its core clock and is a model with a PTP hardware clock.
class LinuxClock : public RTCClock {
public:
    LinuxClock(const in_addr& address, uint8_t domain);
    LinuxClock(const in_addr& address, uint8_t domain, std::weak_ptr<EventHandlerManager> manager);
    ~LinuxClock() override;

    // Type 0: library time interpolated from the calibration (no offset: the adapter keeps
    // TAI). Type 1: the adapter's free-running counter in ns. Type 2: the counter in ticks.
    kvox_status_t get_time(kvox_time_type_t type, uint64_t* out) override;

    uint64_t frequency_mhz() const { return m_frequency_mhz; }
    uint64_t frequency_khz() const { return m_frequency_khz; }

    // The core clock as the extended device query reports it, in kHz; a value of 1000 or less
    // is taken to be MHz already.
    static uint64_t core_clock_khz(uint64_t reported);
    // Counter ticks in ns, exact for frequencies that are no whole number of MHz; saturates.
    static uint64_t ticks_to_ns(uint64_t ticks, uint64_t frequency_khz);

private:
    void bind(const in_addr& address);

    uint64_t m_frequency_mhz = 0;
    uint64_t m_frequency_khz = 0;
    ibv_context* m_context = nullptr;
};

} // namespace kestavox
