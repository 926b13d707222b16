#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace kestavox {

// The signals the library names by logical flags.
enum kvox_signal_flag : int {
    KVOX_SIGNAL_INTERRUPT = 0x2,  // SIGINT
    KVOX_SIGNAL_TERMINATE = 0x4,  // SIGTERM
    KVOX_SIGNAL_TERMINATE2 = 0x8, // SIGTERM again
    KVOX_SIGNAL_HANGUP = 0x10,    // SIGHUP
};

// What start-up installs with KVOX_INIT_FLAG_HANDLE_SIGNALS: SIGINT and SIGTERM.
constexpr int k_library_signal_flags =
    KVOX_SIGNAL_INTERRUPT | KVOX_SIGNAL_TERMINATE | KVOX_SIGNAL_TERMINATE2;

// The platform's signal for a logical flag, -1 for none; and back, 0 for none.
int linux_logical_to_physical(int logical);
int linux_physical_to_logical(int signal);

// The library's reaction to a caught signal, on a normal thread while the caller holds the
// initialisation mutex: the final statistics records, then the exit flag. Returns true.
bool handle_event(int signal);

// A start-up clears the exit flag, unless a signal has been caught: that one ends the library
// for the rest of the process, whenever it landed.
void clear_exit_state();

// Catches the signals named by its flags. The handler itself only does what is safe in signal
// context: it records the signal, sets the exit flag and wakes a reactor thread. The first signal
// caught is the only one the library reacts to in the life of the process; the reactor runs the
// reaction on a normal thread, in the order the application sees: the exit flag is set, then the
// final statistics are written, then the handler the application had before is called, as a
// delivery of that signal would have run it. Then each signal has its earlier disposition back
// (the application's handler, an ignored signal, or the default action), and a signal that came
// while the reaction ran, held off until then, is sent again to reach it.
class SignalHandler {
public:
    // Starts the reactor and installs the handler.
    explicit SignalHandler(int logical_flags);
    // Puts back the dispositions the handler's signals had before it, where the handler is
    // still the library's. A reaction not yet run stays pending for the next handler.
    virtual ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    int flags() const { return m_flags; }

    // Puts the library's handler on its signals again (a later start-up keeps the handler it
    // finds), saving the disposition the application gave a signal meanwhile. Each signal goes
    // straight from one handler to the other, never through its default action. Does nothing
    // once a signal has been caught: the library has reacted for good.
    void install();

    // True once a library signal has been caught in this process.
    static bool signal_caught();
    // Waits until the reaction to the signal caught has run (the application's own handler
    // included); false after `limit`. On the reactor thread itself (an application handler that
    // shuts the library down) it cannot wait and answers at once. Either way, once a signal has
    // been caught, each signal has its earlier disposition back when this returns.
    static bool wait_for_reactions(std::chrono::milliseconds limit);

private:
    void reactor_loop();
    void react_to_pending();
    // Calls the application's earlier handler as the kernel would have: with the signal mask of
    // the application's thread, the handler's own mask and, unless SA_NODEFER, its signal
    // blocked; what the handler raised on this thread arrives when it returns.
    void call_earlier(int signal, const struct sigaction& earlier) const;
    // Takes the initialisation mutex; false when this handler is asked to stop meanwhile (the
    // mutex may be held by a start-up that is destroying this very handler).
    bool lock_library();

    int m_flags;
    int m_stop_fd = -1; // eventfd that ends the reactor
    std::atomic<bool> m_stop{false};
    sigset_t m_app_mask; // the signal mask of the thread that made the handler
    std::thread m_reactor;
};

extern std::unique_ptr<SignalHandler> g_sig_handler;

// In a process forked from one whose library handles signals. The child has no reactor, so the
// library's handler would take SIGINT and SIGTERM and nothing would ever act on them: each signal
// gets back the disposition it had before the library's, and the handler, should it still run,
// no longer wakes the parent's reactor through the pipe the two processes share.
void release_signals_in_forked_child() noexcept;

} // namespace kestavox

// The handler installed for every selected signal.
void linux_handle_signal(int signal);
