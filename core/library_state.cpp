#include "core/library_state.h"

#include <kestavox.h>

static_assert(std::atomic<bool>::is_always_lock_free, "the exit flag is written from a signal");

std::atomic<int> g_library_state{kestavox::LIBRARY_NOT_INITIALIZED};

namespace kestavox {
std::atomic<bool> g_b_kestavox_exit{false};
ThreadGate g_api_gate{false};
} // namespace kestavox

bool kvox_is_initialized() {
    return kvox_library_ready();
}

// Start-up calls this as its last step; there is nothing to enable on this platform.
int gpu_enable_etbl() {
    return 0;
}
