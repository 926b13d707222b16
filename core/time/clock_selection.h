#pragma once

#include <memory>

#include <kestavox.h>

namespace kestavox {

class Clock;

// The application's choice of library clock; the caller has checked that no stream exists.
// 0, 51 for a bad record, 41 when the PTP clock cannot be set up (the clock stays as it was).
kvox_status_t set_clock_configurations(kvox_clock_t* clock);

// Installs the adapter real-time clock of `clock` with its own low-priority event thread.
// 0 at once for any other clock type.
kvox_status_t set_clock(kvox_clock_t* clock);

// Makes `clock` the global clock. A replaced adapter clock stops its calibration here, on the
// selecting thread, before its last reference can be dropped on an event thread.
void install_clock(std::shared_ptr<Clock> clock);

} // namespace kestavox
