#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <kestavox.h>

#include "child_process.h"
#include "core/library_state.h"
#include "core/time/signal_handler.h"
#include "memory/log_capture.h"
#include "stat/fake_stat_sessions.h"

using namespace kestavox;
using namespace std::chrono_literals;

namespace {

bool disposition_is(int signal, void (*want)(int)) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == want;
}

void install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Whether `done` comes true: what the handler of a signal this thread raised does has happened
// by the time raise() returns, or, where a sanitizer holds handlers back until its next safe
// point, soon after. The patience only bounds a failure.
bool soon(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the application's own handler saw.
std::atomic<int> s_calls{0};
std::atomic<bool> s_exit_seen{false};
std::atomic<int> s_info_signal{0};

void app_handler(int) {
    s_calls.fetch_add(1);
    s_exit_seen.store(g_b_kestavox_exit.load());
}

void app_info_handler(int, siginfo_t* info, void* context) {
    s_calls.fetch_add(1);
    s_exit_seen.store(g_b_kestavox_exit.load());
    s_info_signal.store(info && !context ? info->si_signo : -1);
}

} // namespace

TEST(SignalHandler, LogicalFlagsTranslate) {
    struct Case {
        int logical, physical;
    };
    for (const Case c : {Case{0x1, -1}, Case{0x2, SIGINT}, Case{0x4, SIGTERM}, Case{0x8, SIGTERM},
                         Case{0x10, SIGHUP}, Case{0x20, -1}, Case{0x40, -1}, Case{0, -1}}) {
        SCOPED_TRACE(c.logical);
        EXPECT_EQ(linux_logical_to_physical(c.logical), c.physical);
    }
    for (const Case c : {Case{0x10, SIGHUP}, Case{0x2, SIGINT}, Case{0x4, SIGTERM},
                         Case{0, SIGUSR1}, Case{0, 0}}) {
        SCOPED_TRACE(c.physical);
        EXPECT_EQ(linux_physical_to_logical(c.physical), c.logical);
    }
}

TEST(SignalHandler, FlagsWithoutASignalInstallNothing) {
    LogCapture log;
    {
        SignalHandler handler(0x1 | 0x20);
        EXPECT_TRUE(disposition_is(SIGINT, SIG_DFL));
        EXPECT_TRUE(disposition_is(SIGTERM, SIG_DFL));
    }
    EXPECT_EQ(log.count("sigemptyset failed"), 2u);
}

// Start-up's flags catch SIGINT and SIGTERM only; once destroyed, each has the action it had
// before back, the application's handlers included.
TEST(SignalHandler, CatchesTheNamedSignalsAndGivesThemBack) {
    test::expect_in_child([] {
        install(SIGHUP, SIG_IGN, 0);
        install(SIGINT, app_handler, SA_RESTART);
        install(SIGTERM, app_handler, 0);
        {
            SignalHandler handler(k_library_signal_flags);
            CHILD_CHECK(!disposition_is(SIGINT, app_handler) && !disposition_is(SIGINT, SIG_DFL));
            CHILD_CHECK(!disposition_is(SIGTERM, app_handler) && !disposition_is(SIGTERM, SIG_DFL));
            CHILD_CHECK(disposition_is(SIGHUP, SIG_IGN));
        }
        struct sigaction back {};
        sigaction(SIGINT, nullptr, &back);
        CHILD_CHECK(back.sa_handler == app_handler && (back.sa_flags & SA_RESTART));
        CHILD_CHECK(disposition_is(SIGTERM, app_handler));
        CHILD_CHECK(disposition_is(SIGHUP, SIG_IGN));
    });
}

// The application's earlier handler is called once after the library's reaction, however it
// was installed, and never when it cannot be called; the same signal later reaches the
// earlier action itself: the handler, or the ignored or default action.
TEST(SignalHandler, EarlierHandlersAndRepeatedSignals) {
    struct Case {
        const char* what;
        int signal;
        std::function<void()> arrange;
        int calls;     // by the library's reaction
        int killed_by; // the signal raised again ends the child; 0: it lives on
    };
    const auto install_info = [](int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO | flags;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    };
    const Case cases[] = {
        {"handler with SA_RESTART", SIGINT, [] { install(SIGINT, app_handler, SA_RESTART); }, 1, 0},
        {"handler with flags 0", SIGINT, [] { install(SIGINT, app_handler, 0); }, 1, 0},
        // SIGTERM is named twice in the library's flags: its handler is still called once.
        {"SIGTERM handler with flags 0", SIGTERM, [] { install(SIGTERM, app_handler, 0); }, 1, 0},
        {"handler installed with signal()", SIGINT, [] { signal(SIGINT, app_handler); }, 1, 0},
        {"three-argument handler", SIGINT,
         [&] { install_info(SIGINT, app_info_handler, SA_RESTART); }, 1, 0},
        {"three-argument handler without other flags", SIGTERM,
         [&] { install_info(SIGTERM, app_info_handler, 0); }, 1, 0},
        // Spent once called, as a delivery spends it: the default action comes next.
        {"one-shot handler", SIGINT, [] { install(SIGINT, app_handler, SA_RESETHAND); }, 1, SIGINT},
        {"ignored with SA_RESTART", SIGINT, [] { install(SIGINT, SIG_IGN, SA_RESTART); }, 0, 0},
        {"default with flags 0", SIGINT, [] { install(SIGINT, SIG_DFL, 0); }, 0, SIGINT},
        {"default SIGTERM", SIGTERM, [] {}, 0, SIGTERM},
        // The kernel ignores such a signal: there is no function to call.
        {"ignored with SA_SIGINFO", SIGINT,
         [&] {
             install_info(SIGINT, reinterpret_cast<void (*)(int, siginfo_t*, void*)>(SIG_IGN), 0);
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::expect_child_end(c.killed_by, [&c] {
            c.arrange();
            SignalHandler handler(k_library_signal_flags);
            raise(c.signal);
            CHILD_CHECK(soon([] { return g_b_kestavox_exit.load(); })); // set by the handler
            CHILD_CHECK(SignalHandler::wait_for_reactions(30s));
            CHILD_CHECK(s_calls.load() == c.calls);
            if (c.calls)
                CHILD_CHECK(s_exit_seen.load());
            if (s_info_signal.load() != 0)
                CHILD_CHECK(s_info_signal.load() == c.signal);
            // Delivered by the kernel now, straight to the earlier action.
            raise(c.signal);
            CHILD_CHECK(soon([&c] { return s_calls.load() == 2 * c.calls; }));
        });
    }
}

// An application handler that ends the process runs the library's static destructors on the
// reactor thread: the handler's own clean-up must not wait for that thread.
TEST(SignalHandler, EarlierHandlerMayExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install(
                SIGINT, [](int) { std::exit(3); }, SA_RESTART);
            g_sig_handler = std::make_unique<SignalHandler>(k_library_signal_flags);
            raise(SIGINT);
            SignalHandler::wait_for_reactions(30s);
            _exit(1);
        },
        testing::ExitedWithCode(3), "");
}

namespace {

// Notes which thread writes the exit records.
class ThreadNotingPublisher : public test::FakeStatPublisher {
public:
    std::atomic<std::thread::id> visitor{};

protected:
    void visit_sessions(const std::function<void(StatSource&)>& visit) override {
        visitor.store(std::this_thread::get_id());
        FakeStatPublisher::visit_sessions(visit);
    }
};

} // namespace

// The exit records take a lock, so they are written by the reactor thread, never inside the
// signal handler (which runs on the thread that raised the signal).
TEST(SignalHandler, ExitRecordsAreWrittenOffTheSignalPath) {
    test::expect_in_child([] {
        auto owned = std::make_unique<ThreadNotingPublisher>();
        ThreadNotingPublisher& publisher = *owned;
        g_kestavox_lib.enable_stat = true;
        g_kestavox_lib.p_stat = std::move(owned);
        test::FakeStatSession tx{3, 2, KVOX_STAT_RING_TX};
        tx.ring_records[0].body.ring_tx.packets = 10;
        tx.ring_records[1].body.ring_tx.packets = 5;
        publisher.sessions = {&tx};
        CHILD_CHECK(publisher.kestavox_init() == KVOX_OK);
        statistics reader{k_stat_data_size, static_cast<uint32_t>(getpid())};
        init_stat_info info;
        CHILD_CHECK(reader.kvox_stat_init(info) == 0);
        reader.set_stat_config(stat_type_bit(KVOX_STAT_SESSION_STOP));
        publisher.process_sessions_stats();

        SignalHandler handler(k_library_signal_flags);
        raise(SIGTERM);
        CHILD_CHECK(SignalHandler::wait_for_reactions(30s));
        CHILD_CHECK(publisher.visitor.load() != std::thread::id{});
        CHILD_CHECK(publisher.visitor.load() != std::this_thread::get_id());
        stat_message m;
        CHILD_CHECK(reader.pop_message(m) == 1);
        CHILD_CHECK(m.type == KVOX_STAT_SESSION_STOP && m.session_id == 3);
        CHILD_CHECK(m.body.stop.exit_status == KVOX_ERR_SIGNAL_EXIT);
        CHILD_CHECK(m.body.stop.packets == 15);
        g_kestavox_lib.p_stat.reset(); // its segments go with it: the child never exits normally
        g_kestavox_lib.enable_stat = false;
    });
}

namespace {

std::atomic<int> s_interrupts{0};
std::atomic<int> s_terminations{0};
std::atomic<bool> s_interrupt_done{false};
std::atomic<bool> s_termination_after_interrupt{false};

void count_interrupt(int) {
    s_interrupts.fetch_add(1);
}
void count_termination(int) {
    s_terminations.fetch_add(1);
    s_termination_after_interrupt.store(s_interrupt_done.load());
}
// Sends SIGTERM while the library reacts to SIGINT; says so on standard error when it is done.
void interrupt_then_terminate(int) {
    kill(getpid(), SIGTERM);
    s_interrupts.fetch_add(1);
    s_interrupt_done.store(true);
    const char done[] = "interrupt handled\n";
    (void)!write(STDERR_FILENO, done, sizeof(done) - 1);
}
// The usual last words of a handler: the default action back, and the signal again.
void reraise(int signal) {
    s_interrupts.fetch_add(1);
    std::signal(signal, SIG_DFL);
    raise(signal);
}
// A one-shot handler's: the signal again, which the spent handler's default action takes.
void raise_again(int signal) {
    s_interrupts.fetch_add(1);
    raise(signal);
}

// The library started as an application starts it, with signal handling and nothing written.
void start_handling_signals() {
    setenv("KESTAVOX_LOG_LEVEL", "6", 1);
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
    kvox_init_config config{};
    config.flags = KVOX_INIT_FLAG_HANDLE_SIGNALS;
    CHILD_CHECK(kvox_init_version(14, 1, &config) == KVOX_OK);
}

// The reaction has run once the library's handler is off the signal: it is then `action`.
// The patience only bounds a failure.
bool reaction_gives_back(int signal, void (*action)(int)) {
    return soon([=] { return disposition_is(signal, action); });
}

} // namespace

// After the library's reaction to a signal (at the latest when kvox_cleanup returns), each
// signal has its earlier disposition back: the application's handler, or the default action,
// which then ends the process. A signal that comes while the reaction runs is held off until
// then, not lost; the earlier handler runs as a delivery would run it.
TEST(SignalHandler, SignalsReachTheirEarlierDispositionsOnceTheReactionHasRun) {
    struct Case {
        const char* what;
        std::function<void()> run; // in the child, from before start-up on
        int killed_by;             // 0: the child lives on
        const char* said;          // on standard error
    };
    const Case cases[] = {
        {"SIGINT then SIGTERM, each with a handler",
         [] {
             install(SIGINT, count_interrupt, SA_RESTART);
             install(SIGTERM, count_termination, 0);
             start_handling_signals();
             raise(SIGINT);
             // The reaction gives the signals back one after the other: SIGTERM's may come a
             // moment after SIGINT's.
             CHILD_CHECK(reaction_gives_back(SIGINT, count_interrupt));
             CHILD_CHECK(reaction_gives_back(SIGTERM, count_termination));
             CHILD_CHECK(s_interrupts.load() == 1);
             raise(SIGTERM);
             raise(SIGINT);
             CHILD_CHECK(
                 soon([] { return s_terminations.load() == 1 && s_interrupts.load() == 2; }));
             CHILD_CHECK(kvox_cleanup() == KVOX_OK);
         },
         0, ""},
        {"SIGINT then SIGTERM, no handler: SIGTERM ends the process",
         [] {
             start_handling_signals();
             raise(SIGINT);
             CHILD_CHECK(reaction_gives_back(SIGTERM, SIG_DFL));
             raise(SIGTERM);
         },
         SIGTERM, ""},
        {"SIGINT, shut-down, then SIGTERM, no handler: SIGTERM ends the process",
         [] {
             start_handling_signals();
             raise(SIGINT);
             CHILD_CHECK(kvox_cleanup() == KVOX_OK);
             raise(SIGTERM);
         },
         SIGTERM, ""},
        {"a second SIGINT after shut-down, no handler: it ends the process",
         [] {
             start_handling_signals();
             raise(SIGINT);
             CHILD_CHECK(kvox_cleanup() == KVOX_OK);
             CHILD_CHECK(disposition_is(SIGINT, SIG_DFL));
             raise(SIGINT);
         },
         SIGINT, ""},
        {"an earlier handler that restores the default and raises ends the process by it",
         [] {
             install(SIGINT, reraise, 0);
             start_handling_signals();
             raise(SIGINT);
             kvox_cleanup(); // waits for the reaction, which ends the process
         },
         SIGINT, ""},
        {"a one-shot earlier handler that raises ends the process by it",
         [] {
             install(SIGINT, raise_again, SA_RESETHAND);
             start_handling_signals();
             raise(SIGINT);
             kvox_cleanup();
         },
         SIGINT, ""},
        {"SIGTERM during the reaction to SIGINT reaches its handler after it",
         [] {
             install(SIGINT, interrupt_then_terminate, 0);
             install(SIGTERM, count_termination, SA_RESTART);
             start_handling_signals();
             raise(SIGINT);
             CHILD_CHECK(kvox_cleanup() == KVOX_OK);
             CHILD_CHECK(reaction_gives_back(SIGTERM, count_termination));
             CHILD_CHECK(soon([] { return s_terminations.load() == 1; }));
             CHILD_CHECK(s_interrupts.load() == 1);
             CHILD_CHECK(s_termination_after_interrupt.load());
         },
         0, "interrupt handled"},
        {"SIGTERM during the reaction to SIGINT, no handler: it ends the process after it",
         [] {
             install(SIGINT, interrupt_then_terminate, 0);
             start_handling_signals();
             raise(SIGINT);
             kvox_cleanup();
             std::this_thread::sleep_for(30s); // SIGTERM ends the child first
         },
         SIGTERM, "interrupt handled"},
        {"a signal ignored before start-up stays ignored",
         [] {
             install(SIGTERM, SIG_IGN, 0);
             start_handling_signals();
             raise(SIGINT);
             CHILD_CHECK(kvox_cleanup() == KVOX_OK);
             CHILD_CHECK(disposition_is(SIGTERM, SIG_IGN));
             raise(SIGTERM);
         },
         0, ""},
        {"a handler the application installs after start-up stays",
         [] {
             start_handling_signals();
             install(SIGTERM, count_termination, 0);
             raise(SIGINT);
             CHILD_CHECK(kvox_cleanup() == KVOX_OK);
             CHILD_CHECK(disposition_is(SIGTERM, count_termination));
             CHILD_CHECK(disposition_is(SIGINT, SIG_DFL));
             raise(SIGTERM);
             CHILD_CHECK(soon([] { return s_terminations.load() == 1; }));
         },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::expect_child_end(c.killed_by, c.run, c.said);
    }
}

// Signals from several threads at once, to the process and to the sending thread, while the
// application shuts the library down: one reaction, then every signal reaches the
// application's own handlers, and nothing of the library's is left on them.
TEST(SignalHandlerConcurrency, SignalsFromEveryThreadWhileTheLibraryShutsDown) {
    test::expect_in_child([] {
        install(SIGINT, count_interrupt, SA_RESTART);
        install(SIGTERM, count_termination, SA_RESTART);
        start_handling_signals();
        constexpr int k_threads = 4;
        constexpr int k_signals = 50; // each
        std::atomic<int> ready{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < k_threads; ++t)
            senders.emplace_back([&ready, t] {
                ready.fetch_add(1);
                while (ready.load() <= k_threads)
                    std::this_thread::yield();
                for (int i = 0; i < k_signals; ++i) {
                    const int signal = (i + t) % 2 != 0 ? SIGINT : SIGTERM;
                    if (i % 3 == 0)
                        raise(signal);
                    else
                        kill(getpid(), signal);
                }
            });
        while (ready.load() < k_threads)
            std::this_thread::yield();
        ready.fetch_add(1);
        while (!is_exiting())
            std::this_thread::yield();
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        for (std::thread& sender : senders)
            sender.join();
        CHILD_CHECK(disposition_is(SIGINT, count_interrupt));
        CHILD_CHECK(disposition_is(SIGTERM, count_termination));
        CHILD_CHECK(s_interrupts.load() + s_terminations.load() >= 1);
        kvox_init_config config{};
        CHILD_CHECK(kvox_init_version(14, 1, &config) == KVOX_ERR_SIGNAL_EXIT);
        // ThreadSanitizer's runtime, which holds handlers back to run them later, can leave a
        // thread that took many signals with them blocked: this thread's mask is set again
        // (what was held comes now), as the check is of the signal's disposition.
        sigset_t ours;
        sigemptyset(&ours);
        sigaddset(&ours, SIGINT);
        sigaddset(&ours, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
        const int before = s_terminations.load();
        raise(SIGTERM);
        CHILD_CHECK(soon([before] { return s_terminations.load() > before; }));
    });
}
