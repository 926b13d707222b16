#pragma once

#include <mutex>

#include <kestavox.h>

namespace kestavox {

// Serialises start-up and shut-down.
extern std::mutex g_init_mutex;

// The log set-up of start-up: 0, or 5 when no logger could be made.
kvox_status_t init_logging();
// Creates the process-wide objects of start-up; 0, or 5 / 13 when one cannot be made.
kvox_status_t init_globals(const kvox_init_config* init_config);
// Releases what start-up made; the caller holds g_init_mutex. 6 when the library was down.
kvox_status_t cleanup_locked();

} // namespace kestavox
