#include "core/time/signal_handler.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/kestavox_envs.h"
#include "core/library_init.h"
#include "core/library_state.h"
#include "utils/logger/kesta_logger.h"
#include "utils/stat/timer_stat.h"

namespace kestavox {

namespace {

constexpr int k_first_flag = 0x1;
constexpr int k_last_flag = 0x20;
constexpr int k_max_signal = 64; // one bit of the pending mask each

// What the signal handler touches: lock-free atomics, a buffer it alone writes, and a pipe.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<int> s_active_flags{0};
std::atomic<uint64_t> s_caught{0};  // bit n: signal n caught; never cleared
std::atomic<uint64_t> s_pending{0}; // bit n: signal n caught, its reaction not finished
std::array<siginfo_t, k_max_signal> s_info{};
// Made once and never closed: a handler running on another thread may still write to it.
int s_wake_pipe[2] = {-1, -1};
std::atomic<int> s_wake_fd{-1}; // the write end, as the signal handler reads it
std::once_flag s_pipe_once;
thread_local bool t_on_reactor = false;

// What the reactors share. Never destroyed: a reactor may still run while the process exits
// (an application handler that calls exit() runs the static destructors on it), and a waiting
// thread would block the destruction of the condition variable.
struct ReactorState {
    std::mutex saved_mutex; // guards saved_actions
    // Actions in force before the library installed its handler; kept across handlers.
    std::map<int, struct sigaction> saved_actions;
    std::mutex reaction_mutex; // guards the clearing of pending bits, for wait_for_reactions
    std::condition_variable reaction_done;
};

ReactorState& reactor_state() {
    static ReactorState* state = new ReactorState;
    return *state;
}

void catch_signal(int signal, const siginfo_t* info);

void linux_handle_signal_info(int signal, siginfo_t* info, void* /*context*/) {
    catch_signal(signal, info);
}

bool is_library_handler(const struct sigaction& action) {
    if (action.sa_flags & SA_SIGINFO)
        return action.sa_sigaction == &linux_handle_signal_info;
    return action.sa_handler == &linux_handle_signal;
}

// Only a function can be called later. The kernel reads SIG_DFL and SIG_IGN from the one handler
// field whatever the flags say, so an action with SA_SIGINFO may hold them too.
bool is_callable(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void set_disposition(int signal, void (*disposition)(int)) {
    struct sigaction action {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

template <typename Visit> void for_each_signal(int flags, Visit&& visit) {
    for (int bit = k_first_flag; bit <= k_last_flag; bit <<= 1)
        if (flags & bit)
            visit(bit, linux_logical_to_physical(bit));
}

void make_wake_pipe() {
    if (pipe2(s_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        s_wake_pipe[0] = s_wake_pipe[1] = -1;
    s_wake_fd.store(s_wake_pipe[1]);
}

void drain_fd(int fd) {
    char buf[64];
    while (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) {
    }
}

// The signal handler proper, for either form it is installed in.
void catch_signal(int signal, const siginfo_t* info) {
    if (signal <= 0 || signal >= k_max_signal)
        return;
    const int saved_errno = errno;
    const uint64_t bit = uint64_t{1} << signal;
    // A delivery that raced the ignored disposition below changes nothing.
    if (s_caught.fetch_or(bit) != 0) {
        errno = saved_errno;
        return;
    }
    // Only the first delivery keeps its information: later ones, racing the ignored disposition
    // on other threads, would overwrite it while the reactor reads it. The reactor reads it
    // once the pending bit below is set.
    if (info)
        s_info[signal] = *info;
    // sigaction, atomics and write are async-signal-safe; nothing else happens here.
    for_each_signal(s_active_flags.load(), [](int, int library_signal) {
        if (library_signal > 0)
            set_disposition(library_signal, SIG_IGN);
    });
    s_pending.fetch_or(bit);
    g_b_kestavox_exit.store(true);
    if (const int fd = s_wake_fd.load(); fd >= 0) {
        const char byte = 1;
        (void)!write(fd, &byte, 1); // a full pipe already holds a wake-up
    }
    errno = saved_errno;
}

// Calls the application's earlier handler. The interrupted context is gone by now, so a
// three-argument handler gets the signal's information and no context.
void call_saved(int signal, const struct sigaction& saved) {
    if (saved.sa_flags & SA_SIGINFO) {
        siginfo_t info = s_info[signal];
        saved.sa_sigaction(signal, &info, nullptr);
    } else {
        saved.sa_handler(signal);
    }
}

} // namespace

std::unique_ptr<SignalHandler> g_sig_handler;

int linux_logical_to_physical(int logical) {
    switch (logical) {
    case KVOX_SIGNAL_INTERRUPT:
        return SIGINT;
    case KVOX_SIGNAL_TERMINATE:
    case KVOX_SIGNAL_TERMINATE2:
        return SIGTERM;
    case KVOX_SIGNAL_HANGUP:
        return SIGHUP;
    default:
        return -1;
    }
}

int linux_physical_to_logical(int signal) {
    switch (signal) {
    case SIGHUP:
        return KVOX_SIGNAL_HANGUP;
    case SIGINT:
        return KVOX_SIGNAL_INTERRUPT;
    case SIGTERM:
        return KVOX_SIGNAL_TERMINATE;
    default:
        return 0;
    }
}

void clear_exit_state() {
    // The signal handler marks the signal caught before it sets the flag: either it is seen
    // here and the flag set again, or its own store comes after this one.
    g_b_kestavox_exit.store(false);
    if (s_caught.load() != 0)
        g_b_kestavox_exit.store(true);
}

bool handle_event(int signal) {
    KLOG_DEBUG("handling event {}", signal);
    if (g_kestavox_lib.enable_stat)
        if (auto* publisher = dynamic_cast<timer_statistics*>(g_kestavox_lib.p_stat.get()))
            publisher->on_exit(KVOX_ERR_SIGNAL_EXIT);
    g_b_kestavox_exit.store(true);
    return true;
}

SignalHandler::SignalHandler(int logical_flags) : m_flags(logical_flags) {
    std::call_once(s_pipe_once, make_wake_pipe);
    m_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_wake_pipe[0] < 0 || m_stop_fd < 0) {
        if (m_stop_fd >= 0)
            close(m_stop_fd);
        throw std::system_error(errno, std::generic_category(), "signal reactor descriptors");
    }
    // The reactor blocks every signal, so none is delivered to it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        m_reactor = std::thread([this] { reactor_loop(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(m_stop_fd);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    install();
}

void SignalHandler::install() {
    if (s_caught.load() != 0)
        return;
    s_active_flags.store(m_flags);
    for_each_signal(m_flags, [](int, int signal) {
        struct sigaction action {};
        if (signal < 0 || sigemptyset(&action.sa_mask) != 0) {
            KLOG_DEBUG("sigemptyset failed");
            return;
        }
        action.sa_sigaction = &linux_handle_signal_info;
        action.sa_flags = SA_SIGINFO;
        struct sigaction old {};
        if (const int rc = sigaction(signal, &action, &old); rc != 0) {
            KLOG_DEBUG("failed registering for {} signal err {}", signal, rc);
            return;
        }
        KLOG_DEBUG("Successfully registered for signal {}", signal);
        // How the application installed its handler (SA_RESTART, SA_SIGINFO or no flag at all)
        // says nothing about whether it wants to hear of the signal: every handler is kept.
        if (!is_library_handler(old) && is_callable(old)) {
            ReactorState& state = reactor_state();
            std::lock_guard<std::mutex> lock(state.saved_mutex);
            state.saved_actions[signal] = old;
            KLOG_DEBUG("saving old user signal function for signal {} at address {}", signal,
                       (old.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(old.sa_sigaction)
                                                   : reinterpret_cast<void*>(old.sa_handler));
        }
    });
}

SignalHandler::~SignalHandler() {
    for_each_signal(m_flags, [](int, int signal) {
        if (signal > 0)
            set_disposition(signal, SIG_DFL);
    });
    int flags = m_flags;
    s_active_flags.compare_exchange_strong(flags, 0);
    m_stop.store(true);
    const uint64_t one = 1;
    (void)!write(m_stop_fd, &one, sizeof(one));
    if (m_reactor.joinable()) {
        // An earlier handler that calls exit() runs the static destructors on the reactor.
        if (m_reactor.get_id() == std::this_thread::get_id())
            m_reactor.detach();
        else
            m_reactor.join();
    }
    close(m_stop_fd);
}

bool SignalHandler::signal_caught() {
    return s_caught.load() != 0;
}

bool SignalHandler::wait_for_reactions(std::chrono::milliseconds limit) {
    if (s_pending.load() == 0)
        return true;
    if (t_on_reactor)
        return false;
    ReactorState& state = reactor_state();
    std::unique_lock<std::mutex> lock(state.reaction_mutex);
    return state.reaction_done.wait_for(lock, limit, [] { return s_pending.load() == 0; });
}

bool SignalHandler::lock_library() {
    while (!g_init_mutex.try_lock()) {
        if (m_stop.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SignalHandler::reactor_loop() {
    t_on_reactor = true;
    pollfd fds[2] = {{s_wake_pipe[0], POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
    while (!m_stop.load()) {
        // Signals caught before this reactor started (or left by an earlier one) come first.
        react_to_pending();
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        drain_fd(s_wake_pipe[0]);
    }
}

void SignalHandler::react_to_pending() {
    ReactorState& state = reactor_state();
    for (uint64_t pending = s_pending.load(); pending != 0; pending = s_pending.load()) {
        const int signal = __builtin_ctzll(pending);
        if (!lock_library())
            return; // stays pending for the next handler
        KLOG_DEBUG("got signal {}", signal);
        handle_event(signal);
        struct sigaction saved {};
        bool has_saved = false;
        {
            std::lock_guard<std::mutex> lock(state.saved_mutex);
            if (auto it = state.saved_actions.find(signal); it != state.saved_actions.end()) {
                saved = it->second;
                has_saved = true;
            }
        }
        if (has_saved)
            KLOG_DEBUG("calling old for signal {}", signal);
        g_init_mutex.unlock();
        // Outside the mutex: the application's handler may well shut the library down.
        if (has_saved)
            call_saved(signal, saved);
        std::lock_guard<std::mutex> lock(state.reaction_mutex);
        s_pending.fetch_and(~(uint64_t{1} << signal));
        state.reaction_done.notify_all();
    }
}

} // namespace kestavox

void linux_handle_signal(int signal) {
    kestavox::catch_signal(signal, nullptr);
}
