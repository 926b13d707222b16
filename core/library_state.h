#pragma once

#include <atomic>

#include "utils/thread_gate.h"

namespace kestavox {

// Library state: start-up and shut-down write it under the initialisation mutex; entry points
// read it without a lock, so it is atomic.
enum library_state : int {
    LIBRARY_NOT_INITIALIZED = 0,
    LIBRARY_INITIALIZING = 1,
    LIBRARY_LOGGER_READY = 2,
    LIBRARY_READY = 3,
};

// Set from signal context once a handled signal arrives; cleared at start-up.
extern std::atomic<bool> g_b_kestavox_exit;

inline bool is_exiting() {
    return g_b_kestavox_exit.load(std::memory_order_relaxed);
}

// Open exactly while the library is ready. Every entry point that uses what start-up makes
// (devices, memory keys, the clock, the registries, a stream) passes it for the whole of its
// work, the stream data paths included, so that shut-down, which shuts it and waits for the
// calls inside, never frees anything under them, nor unloads a library that a stream's last
// reference still needs.
extern ThreadGate g_api_gate;

} // namespace kestavox

extern std::atomic<int> g_library_state;

inline bool kvox_library_ready() {
    return g_library_state.load(std::memory_order_acquire) == kestavox::LIBRARY_READY;
}
