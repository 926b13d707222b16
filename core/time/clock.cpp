/*
 * Holds the global clock slot and the two concrete clocks. `clock_handler_now` reads through a
 * counted copy of `g_clock`, so a clock replaced meanwhile stays alive for the call. `SysClock`
 * reads the system clock as ns and copies the TAI offset into its library offset, so its
 * `get_time` answers library time. `ExternalClock` checks its handler before the base is built,
 * and its `get_time` gives the raw handler reading.
 */
#include "core/time/clock.h"

#include <chrono>
#include <stdexcept>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

AtomicSharedPtr<Clock> g_clock;

uint64_t clock_handler_now() {
    const std::shared_ptr<Clock> clock = current_clock();
    return clock ? clock->now() : 0;
}

uint64_t steady_clock_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

Clock::Clock(clock_handler_t handler, void* context) : m_handler(handler), m_context(context) {
    KLOG_DEBUG("");
}

Clock::~Clock() {
    KLOG_DEBUG("");
}

SysClock::SysClock() : Clock(&SysClock::sys_clock_time_handler, nullptr) {
    // `m_offset` already holds the TAI offset from Clock's member initialiser. Copying it makes
    // `to_library_time` add it: a handler reading of 1'000 ns answers 37'000'001'000.
    m_library_offset = static_cast<uint64_t>(m_offset);
    KLOG_DEBUG("");
}

SysClock::~SysClock() {
    KLOG_DEBUG("");
}

uint64_t SysClock::sys_clock_time_handler(void* /*context*/) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

kvox_status_t SysClock::get_time(kvox_time_type_t type, uint64_t* out) {
    if (!out)
        return KVOX_ERR_BAD_PARAM_2;
    *out = 0;
    switch (type) {
    case KVOX_TIME_LIBRARY_CLOCK:
        *out = to_library_time(now());
        return KVOX_OK;
    case KVOX_TIME_DEVICE_NS:
    case KVOX_TIME_DEVICE_TICKS:
        return KVOX_ERR_NOT_SUPPORTED;
    default:
        return KVOX_ERR_BAD_PARAM_1;
    }
}

// Runs in ExternalClock's initialiser list, before the Clock base exists, so a null handler throws
// before any object is built.
static clock_handler_t checked_handler(clock_handler_t handler) {
    if (!handler)
        throw std::invalid_argument("clock handler is null");
    return handler;
}

ExternalClock::ExternalClock(clock_handler_t handler, void* context)
    : Clock(checked_handler(handler), context) {
    KLOG_DEBUG("");
}

ExternalClock::~ExternalClock() {
    KLOG_DEBUG("");
}

// Every time type gets the same answer, with no offset added: `m_library_offset` stays 0 for this
// clock.
kvox_status_t ExternalClock::get_time(kvox_time_type_t /*type*/, uint64_t* out) {
    if (!out)
        return KVOX_ERR_BAD_PARAM_2;
    *out = now();
    return KVOX_OK;
}

} // namespace kestavox
