// Library start-up and shut-down.

#include <chrono>
#include <iostream>
#include <string>

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/forked_child.h"
#include "core/kestavox_envs.h"
#include "core/library_init.h"
#include "core/library_state.h"
#include "core/time/signal_handler.h"
#include "utils/logger/kesta_logger.h"
#include "utils/logger/log_notes.h"
#include "utils/qsa_library.h"
#include "utils/stat/timer_stat.h"

using namespace kestavox;

namespace {

// Start-up from the log set-up on; the caller holds g_init_mutex. On failure the caller tears
// down whatever was made.
kvox_status_t start_locked(kvox_init_config* init_config) {
    note_library_started();
    KestaVoxEnvs::process_id = get_process_id();
    g_library_state.store(LIBRARY_INITIALIZING);
    if (const kvox_status_t rc = init_logging(); rc != KVOX_OK)
        return rc;
    g_library_state.store(LIBRARY_LOGGER_READY);
    KLOG_INFO("starting Kestavox version {}", kvox_get_version_string());

    if (const kvox_status_t rc = os_init_library_pre_globals_init(); rc != KVOX_OK)
        return rc;
    kvox_status_t rc = init_globals(init_config);
    if (rc != KVOX_OK)
        return rc;
    if (rc = os_init_library_post_globals_init(); rc != KVOX_OK)
        return rc;
    stat_start();
    if (rc = static_cast<kvox_status_t>(gpu_enable_etbl()); rc != KVOX_OK)
        return rc;
    // A signal caught during start-up ends it like any failure: the library is down, and the
    // application, told so, shuts down.
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    g_library_state.store(LIBRARY_READY, std::memory_order_release);
    g_api_gate.open();
    return KVOX_OK;
}

// How long shut-down waits for the reaction to a caught signal, the application's own handler
// included: long enough for any handler that returns, short enough not to hang on one that
// does not.
constexpr std::chrono::seconds k_signal_reaction_wait{10};

} // namespace

extern "C" kvox_status_t kvox_init_version(unsigned api_major, unsigned api_minor,
                                           kvox_init_config* init_config) {
    // The parent's library cannot be used here, nor can another be started: what this one
    // would make (the adapters' engines, the event threads) and what the parent's still holds
    // are the parent's.
    if (is_forked_child()) [[unlikely]]
        return refuse_in_forked_child(__func__);
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    // Before the lock and before any logger: the switch is the one the previous start-up read.
    if (const kvox_status_t rc = verifier::kvox_init_verify(init_config); rc != KVOX_OK) {
        std::cout << "Bad argument param, ret = " << static_cast<int>(rc) << std::endl;
        return rc;
    }

    std::lock_guard lock(g_init_mutex);
    if (!init_config) {
        // Refused with the first argument's status, as ever, though it is the third.
        std::cout << "init_config (the third argument) must be provided" << std::endl;
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (kvox_library_ready()) {
        KLOG_DEBUG("library already initialized");
        return KVOX_OK;
    }
    if (api_major != 14 || api_minor != 1) {
        // No logger exists yet, and none will.
        console_line("kvox_init_version: API version " + std::to_string(api_major) + "." +
                     std::to_string(api_minor) + " asked; this library serves 14.1");
        return KVOX_ERR_BAD_PARAM_3;
    }

    // An exception on the way (an allocation, an event thread that cannot start) is a failed
    // start-up like any other: 5 for memory, 13 for the rest.
    const kvox_status_t rc =
        api::guarded(KLOG_HERE, api::entry_kind::plain, [&] { return start_locked(init_config); });
    if (rc != KVOX_OK) {
        // Torn down under the same lock, so a concurrent start-up cannot slip in between.
        cleanup_locked();
        g_library_state.store(LIBRARY_NOT_INITIALIZED);
    }
    return rc;
}

extern "C" kvox_status_t kvox_cleanup(void) {
    // Releases nothing of the parent's.
    if (is_forked_child()) [[unlikely]]
        return refuse_in_forked_child(__func__);
    // The application that shuts down after a 70 finds the reaction done: the final statistics
    // written and its own earlier handler called. Waited for before the mutex, which the
    // reaction needs.
    SignalHandler::wait_for_reactions(k_signal_reaction_wait);
    std::lock_guard lock(g_init_mutex);
    return cleanup_locked();
}
