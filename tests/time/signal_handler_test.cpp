#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Start-up's flags catch SIGINT and SIGTERM only; once destroyed, both are back to the default
// even where the application had its own handlers.
TEST(SignalHandler, CatchesTheNamedSignalsAndResetsThem) {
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
        CHILD_CHECK(disposition_is(SIGINT, SIG_DFL));
        CHILD_CHECK(disposition_is(SIGTERM, SIG_DFL));
        CHILD_CHECK(disposition_is(SIGHUP, SIG_IGN));
    });
}

// The application's earlier handler is called once after the library's reaction, however it
// was installed, and never when it cannot be called; later signals are ignored.
TEST(SignalHandler, EarlierHandlersAndRepeatedSignals) {
    struct Case {
        const char* what;
        int signal;
        std::function<void()> arrange;
        int calls;
    };
    const auto install_info = [](int signal, void (*handler)(int, siginfo_t*, void*), int flags) {
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO | flags;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    };
    const Case cases[] = {
        {"handler with SA_RESTART", SIGINT, [] { install(SIGINT, app_handler, SA_RESTART); }, 1},
        {"handler with flags 0", SIGINT, [] { install(SIGINT, app_handler, 0); }, 1},
        // SIGTERM is named twice in the library's flags: its handler is still called once.
        {"SIGTERM handler with flags 0", SIGTERM, [] { install(SIGTERM, app_handler, 0); }, 1},
        {"handler installed with signal()", SIGINT, [] { signal(SIGINT, app_handler); }, 1},
        {"three-argument handler", SIGINT,
         [&] { install_info(SIGINT, app_info_handler, SA_RESTART); }, 1},
        {"three-argument handler without other flags", SIGTERM,
         [&] { install_info(SIGTERM, app_info_handler, 0); }, 1},
        {"ignored with SA_RESTART", SIGINT, [] { install(SIGINT, SIG_IGN, SA_RESTART); }, 0},
        {"default with flags 0", SIGINT, [] { install(SIGINT, SIG_DFL, 0); }, 0},
        // The kernel ignores such a signal: there is no function to call.
        {"ignored with SA_SIGINFO", SIGINT,
         [&] {
             install_info(SIGINT, reinterpret_cast<void (*)(int, siginfo_t*, void*)>(SIG_IGN), 0);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::expect_in_child([&c] {
            c.arrange();
            SignalHandler handler(k_library_signal_flags);
            raise(c.signal);
            CHILD_CHECK(g_b_kestavox_exit.load()); // set by the handler itself
            CHILD_CHECK(SignalHandler::wait_for_reactions(30s));
            CHILD_CHECK(s_calls.load() == c.calls);
            if (c.calls)
                CHILD_CHECK(s_exit_seen.load());
            if (s_info_signal.load() != 0)
                CHILD_CHECK(s_info_signal.load() == c.signal);
            // From now on the library's signals are ignored: the child lives on.
            raise(SIGINT);
            raise(SIGTERM);
            CHILD_CHECK(SignalHandler::wait_for_reactions(30s));
            CHILD_CHECK(s_calls.load() == c.calls);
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
