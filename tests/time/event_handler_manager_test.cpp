#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time/event_handler_threads.h"
#include "manual_clock.h"
#include "manual_manager.h"

using namespace kestavox;

namespace {

// Counts expiries and lets the test wait for them. The generous limit only guards against a
// hang: no test depends on how quickly a timer fires.
class Counter : public TimerHandler {
public:
    void handle_timer_expired(void*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        m_cv.notify_all();
    }
    bool wait_for_calls(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_calls >= n; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex; // guards m_calls
    std::condition_variable m_cv;
    int m_calls = 0;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

} // namespace

TEST(WakeupMargin, ReadFromTheEnvironmentInMicroseconds) {
    struct Case {
        const char* text;
        uint32_t want_ns;
    };
    const Case cases[] = {
        {nullptr, 2'000'000},        {"", 2'000'000},        {"500", 500'000},  {"0", 0},
        {"4294967", 4'294'967'000u}, {"4294968", 2'000'000}, {"-1", 2'000'000}, {"abc", 2'000'000},
        {"99999999999", 2'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        ScopedEnv env("KESTAVOX_WAKEUP_TO_FRAME", c.text);
        EXPECT_EQ(EventHandlerManager::read_wakeup_margin(), c.want_ns);
    }
}

TEST(HighThreadSleep, SleepsUntilTheMarginOrSpins) {
    constexpr uint32_t margin = 2'000'000;
    constexpr uint64_t now = 10'000'000'000;
    struct Case {
        const char* name;
        uint64_t expiry;
        uint32_t margin;
        uint64_t now;
        uint64_t want;
    };
    const Case cases[] = {
        {"1.5 ms beyond the margin", now + margin + 1'500'000, margin, now, 1'500'000},
        {"exactly 1 ms beyond", now + margin + 1'000'000, margin, now, 1'000'000},
        {"0.9 ms beyond: spin", now + margin + 900'000, margin, now, 0},
        {"inside the margin: spin", now + 1'000, margin, now, 0},
        {"already due: spin", now - 5, margin, now, 0},
        // A clock that counts from 0: the wake-up point must not wrap to centuries away.
        {"expiry below the margin", 500, margin, 0, 0},
        {"no margin", 3'000'000, 0, 0, 3'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EventHandlerManager::high_sleep_ns(c.expiry, c.margin, c.now), c.want);
    }
}

TEST(EventActions, RegistrationCountsBeforeTheThreadLinks) {
    test::ManualClock clock(100);
    test::ManualManager manager;
    Counter handler;
    timer_node_t* node = manager.register_timer_event(150, 0, &handler, false, nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(handler.registered_timers(), 1) << "an owner waiting for 0 must wait for this one";
    EXPECT_TRUE(manager.timer().empty());
    EXPECT_EQ(manager.step(), 0u);
    EXPECT_FALSE(manager.timer().empty());
    EXPECT_EQ(handler.registered_timers(), 1);
    clock.set(150);
    EXPECT_EQ(manager.step(), 1u);
    EXPECT_EQ(handler.registered_timers(), 0);
}

TEST(EventActions, RefusedRegistrations) {
    test::ManualClock clock(0);
    test::ManualManager manager;
    Counter handler;
    const size_t free_nodes = manager.timer().free_nodes();
    EXPECT_EQ(manager.register_timer_event(10, 0, nullptr, false, nullptr), nullptr);
    EXPECT_EQ(manager.register_timer_event(10, 0, &handler, true, nullptr), nullptr)
        << "a periodic timer needs a period";
    manager.stop_thread();
    EXPECT_EQ(manager.register_timer_event(10, 0, &handler, false, nullptr), nullptr);
    EXPECT_EQ(handler.registered_timers(), 0);
    EXPECT_EQ(manager.timer().free_nodes(), free_nodes);
}

TEST(EventActions, UnregisterOneOrAll) {
    test::ManualClock clock(0);
    test::ManualManager manager;
    Counter handler;
    manager.register_timer_event(300, 0, &handler, false, nullptr);
    timer_node_t* periodic = manager.register_timer_event(100, 50, &handler, true, nullptr);
    manager.register_timer_event(200, 0, &handler, false, nullptr);
    manager.step(); // applies the three registrations
    EXPECT_EQ(handler.registered_timers(), 3);
    manager.unregister_timer_event(&handler, periodic);
    manager.unregister_timer_event(&handler, nullptr); // the earliest left: 200
    manager.step();
    EXPECT_EQ(handler.registered_timers(), 1);
    EXPECT_EQ(manager.timer().first_expiry(), 300u);
    manager.register_timer_event(400, 0, &handler, false, nullptr);
    manager.unregister_all_handler_timer_events(&handler);
    manager.step();
    manager.step();
    EXPECT_EQ(handler.registered_timers(), 0);
    EXPECT_TRUE(manager.timer().empty());
    manager.apply(reg_action_t{static_cast<event_action_type_e>(7), {}}); // ignored
    EXPECT_STREQ(reg_action_str(REGISTER_TIMER), "REGISTER_TIMER");
    EXPECT_STREQ(reg_action_str(UNREGISTER_TIMER), "UNREGISTER_TIMER");
    EXPECT_STREQ(reg_action_str(UNREGISTER_ALL_TIMERS), "UNKNOWN");
}

// Stopping releases what it can no longer fire, so no owner waits for a count that cannot drop.
TEST(EventActions, StopReleasesQueuedAndLinkedTimers) {
    test::ManualClock clock(0);
    test::ManualManager manager;
    Counter linked;
    Counter queued;
    const size_t free_nodes = manager.timer().free_nodes();
    manager.register_timer_event(100, 0, &linked, false, nullptr);
    manager.step();
    manager.register_timer_event(100, 0, &queued, false, nullptr);
    manager.stop_thread();
    EXPECT_EQ(linked.registered_timers(), 0);
    EXPECT_EQ(queued.registered_timers(), 0);
    EXPECT_EQ(manager.timer().free_nodes(), free_nodes);
    EXPECT_FALSE(manager.post_new_reg_action(reg_action_t{UNREGISTER_ALL_TIMERS, {&linked}}));
}

// A thread posting an action holds the queue's lock. The loop does not wait for it (the high
// thread would sleep on the lock, be woken late and ring a doorbell late), and takes the action
// on its next turn.
TEST(EventActions, AQueueBeingPostedToIsTakenOnTheNextTurn) {
    test::ManualClock clock(100);
    test::ManualManager manager;
    Counter handler;
    ASSERT_NE(manager.register_timer_event(100, 0, &handler, false, nullptr), nullptr);
    std::promise<void> held;
    std::promise<void> done;
    bool waited_for = false; // the loop's calls did not return while the lock was held
    std::thread poster([&] {
        std::lock_guard<std::mutex> lock(manager.queue_lock());
        held.set_value();
        // Generous: the loop's two calls take microseconds; a loop that waits for the lock
        // would wait for ever.
        waited_for = done.get_future().wait_for(std::chrono::seconds(60)) !=
                     std::future_status::ready;
    });
    held.get_future().wait();
    EXPECT_FALSE(manager.queue_seems_empty());
    EXPECT_EQ(manager.step(), 0u) << "the action waits for the next turn";
    done.set_value();
    poster.join();
    EXPECT_FALSE(waited_for);
    EXPECT_EQ(manager.step(), 1u) << "taken on the next turn, the timer fires";
    EXPECT_TRUE(manager.queue_seems_empty());
}

class EventThread : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<EventHandlerManager> make() {
        if (GetParam())
            return std::make_unique<EventHandlerManagerHigh>(nullptr);
        return std::make_unique<EventHandlerManagerLow>(nullptr);
    }
};

TEST_P(EventThread, RegistrationWakesTheIdleThread) {
    test::ManualClock clock(1'000);
    Counter handler; // outlives the thread, which may still be returning from its callback
    auto manager = make();
    ASSERT_NE(manager->register_timer_event(1'000, 0, &handler, false, nullptr), nullptr);
    EXPECT_TRUE(handler.wait_for_calls(1));
}

// An expiry below the wake-up margin on a clock that starts at 0 must not put the thread to
// sleep for ages.
TEST_P(EventThread, ExpiryBelowTheMarginFires) {
    test::ManualClock clock(0);
    Counter handler; // outlives the thread, which may still be returning from its callback
    auto manager = make();
    ASSERT_NE(manager->register_timer_event(500, 0, &handler, false, nullptr), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock.set(500);
    EXPECT_TRUE(handler.wait_for_calls(1));
}

TEST_P(EventThread, PeriodicTimerFiresAsTheClockMoves) {
    constexpr uint64_t period = 100'000; // 0.1 ms of the test clock
    test::ManualClock clock(0);
    Counter handler; // outlives the thread, which may still be returning from its callback
    auto manager = make();
    ASSERT_NE(manager->register_timer_event(period, period, &handler, true, nullptr), nullptr);
    for (int i = 1; i <= 3; ++i) {
        clock.advance(period);
        EXPECT_TRUE(handler.wait_for_calls(i));
    }
    manager->unregister_timer_event(&handler, nullptr);
    manager.reset();
    EXPECT_EQ(handler.registered_timers(), 0);
}

TEST_P(EventThread, StartAfterStopStartsNothing) {
    test::ManualClock clock(0);
    auto manager = make();
    EXPECT_EQ(manager->start_thread(nullptr), 0);
    manager->stop_thread();
    EXPECT_FALSE(manager->is_running());
    EXPECT_EQ(manager->start_thread(nullptr), 0);
    Counter handler;
    EXPECT_EQ(manager->register_timer_event(0, 0, &handler, false, nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(HighAndLow, EventThread, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "High" : "Low"; });

// Timers registered from several application threads at once, some fired, some removed.
TEST(EventThreadConcurrency, RegistrationsFromManyThreads) {
    test::ManualClock clock(1'000'000);
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    std::vector<Counter> handlers(threads); // outlive the thread
    EventHandlerManagerHigh manager(nullptr);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                manager.register_timer_event(1'000'000, 0, &handlers[t], false, nullptr);
                void* later =
                    manager.register_timer_event(5'000'000'000, 0, &handlers[t], false, nullptr);
                manager.unregister_timer_event(&handlers[t], later);
            }
        });
    for (auto& w : workers)
        w.join();
    for (auto& h : handlers) {
        EXPECT_TRUE(h.wait_for_calls(per_thread));
        for (int i = 0; i < 3000 && h.registered_timers() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(h.registered_timers(), 0);
        EXPECT_EQ(h.calls(), per_thread);
    }
}

// The threads of this process that run at a real-time priority (the policy in
// /proc/self/task/<tid>/stat).
int real_time_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos)
            continue;
        // Field 41 is the policy; the name (field 2) ends at the last ')'.
        std::istringstream fields(stat.substr(end_of_name + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
        }
        const int policy = std::atoi(field.c_str());
        n += policy == SCHED_FIFO || policy == SCHED_RR;
    }
    return n;
}

// A thread that never sleeps at a real-time priority is stopped by the kernel for the rest of
// every second once it ran 95% of it: the event thread spins on as an ordinary thread instead.
TEST(EventThreadConcurrency, ASpinningThreadLeavesItsRealTimePriorityBeforeTheKernelStopsIt) {
    test::ManualClock clock(0);
    Counter handler;
    const int before = real_time_threads();
    EventHandlerManagerHigh manager(nullptr);
    manager.set_may_sleep(false); // as in PTP mode: it spins without end
    manager.register_timer_event(10'000'000, 0, &handler, false, nullptr);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (real_time_threads() == before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (real_time_threads() == before)
        GTEST_SKIP() << "the event thread cannot take a real-time priority here (not root?)";
    while (real_time_threads() != before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(real_time_threads(), before) << "still at a real-time priority after 30 s";
    // It still fires.
    clock.set(10'000'000);
    EXPECT_TRUE(handler.wait_for_calls(1));
}

TEST(EventThreadConcurrency, PtpModeNeverSleepsButStillFires) {
    test::ManualClock clock(0);
    Counter handler; // outlives the thread, which may still be returning from its callback
    EventHandlerManagerHigh manager(nullptr);
    manager.set_may_sleep(false);
    manager.register_timer_event(10'000'000, 0, &handler, false, nullptr);
    clock.set(10'000'000);
    EXPECT_TRUE(handler.wait_for_calls(1));
}
