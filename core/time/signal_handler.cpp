#include "core/time/signal_handler.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <system_error>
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
constexpr int k_max_signal = 64; // one bit of a mask each

// What the signal handler touches: lock-free atomics, records it alone writes, and a pipe.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<int> s_active_flags{0};
std::atomic<uint64_t> s_caught{0}; // bit n: signal n caught; never cleared
// The signal the library reacts to, the first one caught; 0 until then. Its information is
// written before the reaction is marked pending, and read by the reactor after.
std::atomic<int> s_reacted{0};
siginfo_t s_reacted_info{};
std::atomic<bool> s_reaction_pending{false};
// Deliveries that came while the reaction ran, one a signal as the kernel keeps one pending: a
// delivery claims its signal's record, writes it, then marks it held; sending it again clears
// both marks.
std::atomic<uint64_t> s_held_claimed{0};
std::atomic<uint64_t> s_held{0};
siginfo_t s_held_info[k_max_signal]{};
// Set once the earlier dispositions are back after a caught signal: held deliveries then reach
// them, never the library's handler again.
std::atomic<bool> s_released{false};
// Made once and never closed: a handler running on another thread may still write to it.
int s_wake_pipe[2] = {-1, -1};
std::atomic<int> s_wake_fd{-1}; // the write end, as the signal handler reads it
std::once_flag s_pipe_once;
thread_local bool t_on_reactor = false;

// What the reactors share. Never destroyed: a reactor may still run while the process exits
// (an application handler that calls exit() runs the static destructors on it), and a waiting
// thread would block the destruction of the condition variable.
struct ReactorState {
    // Guards `earlier` and `one_shot_spent`, and serialises giving the signals back.
    std::mutex actions_mutex;
    // The action each library signal had before the library installed its handler; kept
    // across handlers.
    std::map<int, struct sigaction> earlier;
    // The reacted signal's earlier handler was installed with SA_RESETHAND and has been called:
    // as after a real delivery, its signal's action is the default from then on.
    bool one_shot_spent = false;
    std::mutex reaction_mutex; // guards the end of the reaction, for wait_for_reactions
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

siginfo_t info_of(int signal, const siginfo_t* info) {
    if (info)
        return *info;
    siginfo_t made{};
    made.si_signo = signal;
    made.si_code = SI_USER;
    return made;
}

// The signal handler proper, for either form it is installed in.
void catch_signal(int signal, const siginfo_t* info) {
    if (signal <= 0 || signal >= k_max_signal)
        return;
    const int saved_errno = errno;
    const uint64_t bit = uint64_t{1} << signal;
    // Marked caught before the exit flag is set (clear_exit_state relies on it).
    s_caught.fetch_or(bit);
    // Atomics, plain stores and write are async-signal-safe; nothing else happens here.
    if (int none = 0; s_reacted.compare_exchange_strong(none, signal)) {
        s_reacted_info = info_of(signal, info);
        s_reaction_pending.store(true);
        g_b_kestavox_exit.store(true);
    } else if ((s_held_claimed.fetch_or(bit) & bit) == 0) {
        s_held_info[signal] = info_of(signal, info);
        s_held.fetch_or(bit);
    }
    if (const int fd = s_wake_fd.load(); fd >= 0) {
        const char byte = 1;
        (void)!write(fd, &byte, 1); // a full pipe already holds a wake-up
    }
    errno = saved_errno;
}

// A held delivery, sent to the process again. A queued signal keeps its value and sender; the
// kernel lets a thread queue the other kinds only under its own id, so they go as kill() sends.
void send_again(int signal, siginfo_t info) {
    info.si_signo = signal;
    if (info.si_code < 0 && info.si_code != SI_TKILL &&
        syscall(SYS_rt_sigqueueinfo, getpid(), signal, &info) == 0)
        return;
    kill(getpid(), signal);
}

// Sends the held deliveries again once the earlier dispositions are back. The caller holds the
// actions mutex, so that each delivery is sent once.
void send_held_locked() {
    if (!s_released.load())
        return;
    for (uint64_t held = s_held.load(); held != 0; held = s_held.load()) {
        const int signal = __builtin_ctzll(held);
        const uint64_t bit = uint64_t{1} << signal;
        const siginfo_t info = s_held_info[signal];
        s_held.fetch_and(~bit);
        s_held_claimed.fetch_and(~bit);
        send_again(signal, info);
    }
}

void send_held() {
    std::lock_guard<std::mutex> lock(reactor_state().actions_mutex);
    send_held_locked();
}

// Puts back, on each signal that still has the library's handler, the action it had before.
// The caller holds the actions mutex.
void restore_earlier_locked(const ReactorState& state) {
    for (const auto& [signal, earlier] : state.earlier) {
        struct sigaction current {};
        // A signal the application has given another action since is the application's.
        if (sigaction(signal, nullptr, &current) != 0 || !is_library_handler(current))
            continue;
        struct sigaction back = earlier;
        if (state.one_shot_spent && signal == s_reacted.load()) {
            back = {};
            back.sa_handler = SIG_DFL;
            sigemptyset(&back.sa_mask);
        }
        sigaction(signal, &back, nullptr);
    }
}

// After a caught signal: the earlier dispositions back, then the deliveries held off meanwhile
// sent again, which now reach them. Idempotent.
void give_back_signals() {
    ReactorState& state = reactor_state();
    std::lock_guard<std::mutex> lock(state.actions_mutex);
    restore_earlier_locked(state);
    s_released.store(true);
    send_held_locked();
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

void release_signals_in_forked_child() noexcept {
    s_wake_fd.store(-1);
    ReactorState& state = reactor_state();
    // Taken at the fork by a thread the child does not have: the saved actions may be half
    // written, and the child keeps the library's handler rather than install them.
    if (!state.actions_mutex.try_lock())
        return;
    restore_earlier_locked(state);
    state.actions_mutex.unlock();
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
    // The reactor blocks every signal, so none is delivered to it but while it stands in for
    // the application's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &m_app_mask);
    try {
        m_reactor = std::thread([this] { reactor_loop(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &m_app_mask, nullptr);
        close(m_stop_fd);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &m_app_mask, nullptr);
    install();
}

void SignalHandler::install() {
    if (s_caught.load() != 0)
        return;
    s_active_flags.store(m_flags);
    ReactorState& state = reactor_state();
    // Held while the handler goes in and the earlier action is saved: a signal that comes in
    // between finds the saved action when the reactor looks for it.
    std::lock_guard<std::mutex> lock(state.actions_mutex);
    for_each_signal(m_flags, [&state](int, int signal) {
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
        // SIGTERM is named twice: its second installation finds the library's own handler.
        if (is_library_handler(old))
            return;
        // Every earlier action is kept, to be put back; how the application installed its
        // handler (SA_RESTART, SA_SIGINFO or no flag at all) says nothing about whether it
        // wants to hear of the signal, so every handler is also called.
        state.earlier[signal] = old;
        if (is_callable(old))
            KLOG_DEBUG("saving old user signal function for signal {} at address {}", signal,
                       (old.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(old.sa_sigaction)
                                                   : reinterpret_cast<void*>(old.sa_handler));
    });
}

SignalHandler::~SignalHandler() {
    if (signal_caught()) {
        give_back_signals();
    } else {
        ReactorState& state = reactor_state();
        std::lock_guard<std::mutex> lock(state.actions_mutex);
        restore_earlier_locked(state);
    }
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
    bool done = !s_reaction_pending.load();
    if (!done && !t_on_reactor) {
        ReactorState& state = reactor_state();
        std::unique_lock<std::mutex> lock(state.reaction_mutex);
        done = state.reaction_done.wait_for(lock, limit, [] { return !s_reaction_pending.load(); });
    }
    // A reaction that outlasts the wait (an application handler that does not return) keeps
    // the library's signals no longer.
    if (signal_caught())
        give_back_signals();
    return done;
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
        // A signal caught before this reactor started (or left by an earlier one) comes first.
        react_to_pending();
        // A delivery held off by a handler that was entered just before the signals were given
        // back is sent again now.
        send_held();
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        drain_fd(s_wake_pipe[0]);
    }
}

void SignalHandler::react_to_pending() {
    if (!s_reaction_pending.load())
        return;
    const int signal = s_reacted.load();
    if (!lock_library())
        return; // stays pending for the next handler
    KLOG_DEBUG("got signal {}", signal);
    handle_event(signal);
    ReactorState& state = reactor_state();
    struct sigaction earlier {};
    bool call = false;
    {
        std::lock_guard<std::mutex> lock(state.actions_mutex);
        if (auto it = state.earlier.find(signal); it != state.earlier.end()) {
            earlier = it->second;
            call = is_callable(earlier);
            state.one_shot_spent = call && (earlier.sa_flags & SA_RESETHAND) != 0;
        }
    }
    if (call)
        KLOG_DEBUG("calling old for signal {}", signal);
    g_init_mutex.unlock();
    // Outside the mutex: the application's handler may well shut the library down.
    if (call)
        call_earlier(signal, earlier);
    give_back_signals();
    std::lock_guard<std::mutex> lock(state.reaction_mutex);
    s_reaction_pending.store(false);
    state.reaction_done.notify_all();
}

void SignalHandler::call_earlier(int signal, const struct sigaction& earlier) const {
    sigset_t during;
    sigorset(&during, &m_app_mask, &earlier.sa_mask);
    if (!(earlier.sa_flags & SA_NODEFER))
        sigaddset(&during, signal);
    sigset_t after = m_app_mask;
    sigdelset(&after, signal);
    sigset_t reactor;
    pthread_sigmask(SIG_SETMASK, &during, &reactor);
    // The interrupted context is gone by now: a three-argument handler gets the signal's
    // information and no context.
    if (earlier.sa_flags & SA_SIGINFO) {
        siginfo_t info = s_reacted_info;
        earlier.sa_sigaction(signal, &info, nullptr);
    } else {
        earlier.sa_handler(signal);
    }
    // The usual last words of a handler, its default action back and raise(), take effect here,
    // as on its return from a delivery.
    pthread_sigmask(SIG_SETMASK, &after, nullptr);
    pthread_sigmask(SIG_SETMASK, &reactor, nullptr);
}

} // namespace kestavox

void linux_handle_signal(int signal) {
    kestavox::catch_signal(signal, nullptr);
}
