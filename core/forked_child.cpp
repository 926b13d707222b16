#include "core/forked_child.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/device/device_collection.h"
#include "core/device/device_resource_collection.h"
#include "core/kestavox_envs.h"
#include "core/library_init.h"
#include "core/library_state.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/event_handler_manager.h"
#include "core/time/signal_handler.h"
#include "utils/logger/kesta_logger.h"
#include "utils/stat/statistics.h"

namespace kestavox {

namespace forked_child_detail {
std::atomic<bool> g_forked_child{false};
} // namespace forked_child_detail

using forked_child_detail::g_forked_child;

namespace {

// Set by the first start-up and never cleared: what a start-up leaves behind after shut-down
// (the statistics segments, the signal handler, the adapters' engines) is the process's too.
std::atomic<bool> s_started{false};
std::atomic<pid_t> s_owner{0};
std::atomic<bool> s_told{false};

// What the parent's library held, kept in a forked child and never released there: releasing
// it would join threads the child does not have, take locks they may have held at the fork,
// unlink the parent's statistics segments and write the parent's log. It stays reachable, so
// that a leak checker at the child's exit does not count it.
struct ParentLibrary {
    std::unique_ptr<DeviceCollection> devices;
    std::unique_ptr<DeviceResourceCollection> resources;
    std::unique_ptr<SignalHandler> signals;
    std::unique_ptr<statistics> stat;
    std::shared_ptr<EventHandlerManager> high_events;
    std::shared_ptr<EventHandlerManager> low_events;
    std::shared_ptr<Clock> clock;
    SessionCollection<SessionTX>* tx_streams;
    SessionCollection<SessionRX>* rx_streams;
    KestaLogger* logger;
};
alignas(ParentLibrary) unsigned char s_parent_library[sizeof(ParentLibrary)];

// In the parent, before the fork: the log's buffered lines go to the file now, or the child's
// exit would write them there a second time.
void before_fork() {
    GatePass pass(g_logger_gate);
    if (spdlog::logger* l = pass && klogger ? klogger->logger() : nullptr)
        l->flush();
}

// In the child, on the forking thread, the only one it has.
void in_child() {
    // Each process says once whose the library is.
    s_told.store(false, std::memory_order_relaxed);
    // A child of a child: what the first child kept is kept here too.
    if (g_forked_child.load(std::memory_order_relaxed))
        return;
    if (!s_started.load(std::memory_order_relaxed)) {
        // Never started, and no start-up under way on another thread: the child is a process
        // like any other and may start the library itself.
        if (g_init_mutex.try_lock()) {
            g_init_mutex.unlock();
            return;
        }
    }
    g_forked_child.store(true, std::memory_order_relaxed);
    if (s_owner.load(std::memory_order_relaxed) == 0) // forked while the first start-up began
        s_owner.store(getppid(), std::memory_order_relaxed);
    // Every entry point finds the gate shut and asks is_forked_child(); kvox_is_initialized
    // answers false. Neither the parent's exit state nor its argument checks stand before
    // that answer.
    g_api_gate.shut_without_waiting();
    g_library_state.store(LIBRARY_NOT_INITIALIZED);
    g_b_kestavox_exit.store(false);
    g_is_api_verification_enabled.store(false);
    g_log_threshold.store(spdlog::level::off);
    if (g_sig_handler)
        release_signals_in_forked_child();

    new (s_parent_library) ParentLibrary{
        .devices = std::move(g_p_device_collection),
        .resources = std::move(g_p_device_resource_collection),
        .signals = std::move(g_sig_handler),
        .stat = std::move(g_kestavox_lib.p_stat),
        .high_events = g_p_event_handler_manager_high.take_in_forked_child(),
        .low_events = g_p_event_handler_manager_low.take_in_forked_child(),
        .clock = g_clock.take_in_forked_child(),
        .tx_streams = g_p_tx_session_collection.exchange(nullptr),
        .rx_streams = g_p_rx_session_collection.exchange(nullptr),
        .logger = klogger,
    };
    klogger = nullptr;
}

[[maybe_unused]] const int s_fork_handlers = pthread_atfork(&before_fork, nullptr, &in_child);

} // namespace

void note_library_started() noexcept {
    s_owner.store(getpid(), std::memory_order_relaxed);
    s_started.store(true, std::memory_order_relaxed);
}

bool library_ever_started() noexcept {
    return s_started.load(std::memory_order_relaxed);
}

kvox_status_t refuse_in_forked_child(const char* function) noexcept {
    if (!s_told.exchange(true)) {
        char line[320];
        const int n = std::snprintf(
            line, sizeof(line),
            "kestavox: %s: the library belongs to process %d, which started it; this process "
            "was forked from it and cannot use it: every call answers KVOX_ERR_NOT_INITIALIZED\n",
            function, static_cast<int>(s_owner.load(std::memory_order_relaxed)));
        if (n > 0)
            (void)!write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
    }
    return KVOX_ERR_NOT_INITIALIZED;
}

} // namespace kestavox
