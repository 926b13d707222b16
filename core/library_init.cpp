#include "core/library_init.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <sys/stat.h>

#include "core/device/device_collection.h"
#include "core/device/device_resource_collection.h"
#include "core/kestavox_envs.h"
#include "core/library_state.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/event_handler_threads.h"
#include "core/time/signal_handler.h"
#include "utils/logger/kesta_logger.h"
#include "utils/logger/log_notes.h"
#include "utils/os_helpers.h"
#include "utils/qsa_library.h"
#include "utils/stat/timer_stat.h"

namespace kestavox {

std::mutex g_init_mutex;

namespace {

constexpr int k_log_file_size_mb = 20;
constexpr int k_log_files = 1;

std::string default_log_path() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32] = {};
    strftime(stamp, sizeof(stamp), "%m%d_%H%M%S_", &local);
    return std::string("/tmp/") + "kestavox_" + stamp + std::to_string(get_process_id()) + ".log";
}

} // namespace

kvox_status_t init_logging() {
    // A console switch that is no number leaves the console on, so its own warning is printed.
    const bool console = read_log_setting(KestaVoxEnvs::disable_stdout_log, 0, true) == 0;
    const std::string default_path = default_log_path();
    const int level = read_log_setting(KestaVoxEnvs::log_level, KestaVoxEnvs::def_log_verbose,
                                       console, KestaVoxEnvs::log_level_range);

    std::string path;
    if (level <= spdlog::level::critical) {
        const std::string wanted = kestavox_getenv(KestaVoxEnvs::kestavox_log_file);
        if (!wanted.empty()) {
            path = wanted;
            // A symbolic link is no file to replace: it stays, and the logger refuses to
            // follow it.
            struct stat st {};
            if (lstat(wanted.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                std::remove(wanted.c_str()) != 0) {
                log_note(console, KLOG_HERE, spdlog::level::warn,
                         "Cannot overwrite log file: " + wanted);
                path.clear();
            }
        }
        if (path.empty()) {
            log_note(console, KLOG_HERE, spdlog::level::info,
                     "Writing log to default location: " + default_path);
            path = default_path;
        }
    }
    const auto spd_level = static_cast<spdlog::level::level_enum>(
        std::clamp(level, 0, static_cast<int>(spdlog::level::off)));
    return KestaLogger::InitLogger(path, default_path, k_log_file_size_mb, k_log_files, console,
                                   spd_level)
               ? KVOX_OK
               : KVOX_ERR_NO_MEMORY;
}

kvox_status_t init_globals(const kvox_init_config* init_config) {
    g_clock.store(std::make_shared<SysClock>());

    g_kestavox_lib.read_startup_settings();
    if (!g_is_sdp_parser_enable_logging)
        kestavox_set_enviroment_variable("SDP_PARSER_DISABLE_LOGGING", "1");

    g_p_device_collection = std::make_unique<DeviceCollection>();
    // Before a handler is installed; a signal caught at any moment is never forgotten.
    clear_exit_state();
    if (init_config->flags & KVOX_INIT_FLAG_HANDLE_SIGNALS) {
        // The handler of an earlier start-up stays: replacing it would leave the signals at
        // their default action for a moment, and a signal then would end the process.
        if (g_sig_handler)
            g_sig_handler->install();
        else
            g_sig_handler = std::make_unique<SignalHandler>(k_library_signal_flags);
    }

    g_p_tx_session_collection.store(new SessionCollection<SessionTX>());
    g_p_rx_session_collection.store(new SessionCollection<SessionRX>());
    g_p_device_resource_collection = std::make_unique<DeviceResourceCollection>();

    const kvox_cpu_set_t* cpu_set =
        (init_config->flags & KVOX_INIT_FLAG_CPU_AFFINITY) ? &init_config->cpu_set : nullptr;
    g_p_event_handler_manager_high.store(std::make_shared<EventHandlerManagerHigh>(cpu_set));

    stat_init_globals(static_cast<uint32_t>(KestaVoxEnvs::process_id));

    KLOG_DEBUG("Time now is {}", clock_handler_now());
    return KVOX_OK;
}

kvox_status_t cleanup_locked() {
    const int state = g_library_state.load();
    if (state == LIBRARY_NOT_INITIALIZED)
        return KVOX_ERR_NOT_INITIALIZED;
    // Both registries stop taking streams before anything is torn down; a creation already
    // under way finishes first, and then counts.
    SessionCollection<SessionTX>* tx = g_p_tx_session_collection.load();
    SessionCollection<SessionRX>* rx = g_p_rx_session_collection.load();
    if (tx && !tx->close_if_empty())
        return KVOX_ERR_BUSY;
    if (rx && !rx->close_if_empty()) {
        if (tx)
            tx->reopen();
        return KVOX_ERR_BUSY;
    }

    // Entry points called from now on answer "not initialised"; the calls already inside
    // finish before anything they may use is torn down.
    g_library_state.store(state >= LIBRARY_LOGGER_READY ? LIBRARY_LOGGER_READY : state);
    g_api_gate.close();
    if (state < LIBRARY_LOGGER_READY)
        console_line("Cleanup called");
    else
        KLOG_INFO("Cleanup called");

    // The statistics drain walks the registries: it stops first. Its publisher stays for the
    // next start-up, which replaces it.
    stat_stop();
    g_p_device_resource_collection.reset();
    // The event threads go before what their timers walk (the registries, the clock).
    g_p_event_handler_manager_low.store(nullptr);
    g_p_event_handler_manager_high.store(nullptr);
    delete g_p_tx_session_collection.exchange(nullptr);
    delete g_p_rx_session_collection.exchange(nullptr);
    g_clock.store(nullptr);
    g_p_device_collection.reset();
    const kvox_status_t status = os_close_library();

    delete klogger; // takes itself out of `klogger` once no thread is logging through it
    g_library_state.store(LIBRARY_NOT_INITIALIZED);
    return status;
}

} // namespace kestavox
