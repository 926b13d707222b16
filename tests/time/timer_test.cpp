/*
 * Tests the timer list: timers are armed on nodes taken from a pool, fired by processing passes
 * that read a manual clock, re-armed when periodic, removed by node or by handler, and rebased
 * onto a new time base. The fixture shares one Timer, one ManualClock starting at 0 and two
 * Recorders that write into one log. Each test can therefore check both how many handlers a pass
 * called and the order of the log entries. Each handler also keeps a registration count, which the
 * tests compare against arming, firing and removal.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time/timer.h"
#include "manual_clock.h"

using namespace kestavox;

namespace {

// Records every expiry in one shared log, as "<handler>:<user data>".
class Recorder : public TimerHandler {
public:
    // Holds a reference to the log, so the vector must outlive the recorder; in the fixture, log
    // is declared before a and b, so it is built first and destroyed last.
    Recorder(std::string name, std::vector<std::string>& log)
        : m_name(std::move(name)), m_log(log) {}
    void handle_timer_expired(void* user_data) override {
        // Handler a with user data tag(3) logs "a:3"; the entry is pushed before any throw, so a
        // failing handler still leaves its firing in the log.
        m_log.push_back(m_name + ":" + std::to_string(reinterpret_cast<uintptr_t>(user_data)));
        if (throws)
            throw std::runtime_error("handler failed");
    }
    // When set, each expiry of this handler throws after logging.
    bool throws = false;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

// Packs a small integer into the opaque user-data pointer so log entries show which timer fired.
void* tag(uintptr_t value) {
    return reinterpret_cast<void*>(value);
}

class TimerList : public ::testing::Test {
protected:
    // Arms a timer the way the event-handler thread does.
    timer_node_t* arm(Recorder& h, uint64_t expiry, uintptr_t user, uint64_t period = 0) {
        // The node comes from the timer's own pool; a nonzero period makes the timer periodic.
        timer_node_t* node = timer.get_free_timer_node();
        timer.add_new_timer(expiry, period, node, &h, tag(user), period != 0);
        return node;
    }
    // One processing pass at high priority; the tests read its result as the number of handlers
    // called.
    uint32_t pass() { return timer.process_registered_timers(KVOX_EVENT_HANDLER_HIGH); }

    // Declared ahead of the Timer so it is constructed first; passes fire whatever set() has made
    // due.
    test::ManualClock clock{0};
    Timer timer;
    std::vector<std::string> log;
    Recorder a{"a", log};
    Recorder b{"b", log};
};

} // namespace

TEST_F(TimerList, EmptyListFiresNothingAndReadsNoClock) {
    // A pass over an empty list must return without reading the time, so the read count stays the
    // same.
    const uint64_t reads = clock.reads();
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(clock.reads(), reads);
}

TEST_F(TimerList, DueTimersFireInExpiryOrderAndNewestFirstOnTies) {
    arm(a, 100, 1);
    arm(b, 100, 2);
    arm(a, 50, 3);
    arm(b, 101, 4);
    // At 100 the three timers due by then fire: 50 first, then the two at 100 with b (armed later)
    // before a; 101 stays and becomes the first expiry.
    clock.set(100);
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"a:3", "b:2", "a:1"}));
    EXPECT_EQ(timer.first_expiry(), 101u);
    EXPECT_EQ(timer.now(), 100u);
}

TEST_F(TimerList, OneShotLeavesTheListAndReturnsItsNode) {
    const size_t free_before = timer.free_nodes();
    arm(a, 10, 1);
    EXPECT_EQ(a.registered_timers(), 1);
    EXPECT_EQ(timer.free_nodes(), free_before - 1);
    // At 9 the timer is not yet due; at 10 it fires once, then its node goes back to the pool and
    // a's count drops to 0.
    clock.set(9);
    EXPECT_EQ(pass(), 0u);
    clock.set(10);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(timer.empty());
    EXPECT_EQ(a.registered_timers(), 0);
    EXPECT_EQ(timer.free_nodes(), free_before);
}

// A periodic timer behind by several periods catches up one firing per pass, unless its new
// expiry lands after the node the walk visits next: then it fires again in the same pass.
TEST_F(TimerList, PeriodicCatchUp) {
    struct Case {
        const char* name;
        bool with_other; // a one-shot due at 5 behind the periodic timer
        std::vector<uint32_t> calls_per_pass;
    };
    // Alone, each pass moves the expiry 0, 10, 20, 30 to 40 one step at a time, four firings and
    // then none at 35. With o at 5, the first pass fires p at 0, re-arms it at 10 behind o, fires
    // o, then reaches p at 10 and fires it again, so three calls; 20 and 30 follow one per pass.
    const Case cases[] = {
        {"alone", false, {1, 1, 1, 1, 0}},
        {"before another due timer", true, {3, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timer list;
        std::vector<std::string> calls;
        Recorder p("p", calls);
        Recorder o("o", calls);
        clock.set(35);
        // Expiry 0 and period 10 with the clock at 35 leave the timer three and a half periods
        // behind.
        list.add_new_timer(0, 10, list.get_free_timer_node(), &p, nullptr, true);
        if (c.with_other)
            list.add_new_timer(5, 0, list.get_free_timer_node(), &o, nullptr, false);
        for (uint32_t want : c.calls_per_pass)
            EXPECT_EQ(list.process_registered_timers(KVOX_EVENT_HANDLER_LOW), want);
        // Both cases end at 40, the first multiple of 10 past 35.
        EXPECT_EQ(list.first_expiry(), 40u);
        EXPECT_EQ(p.registered_timers(), 1) << "re-arming keeps the registration";
        EXPECT_EQ(o.registered_timers(), 0);
        list.remove_all_timers(&p);
        EXPECT_EQ(p.registered_timers(), 0);
    }
}

TEST_F(TimerList, WakeupTimerMovesItByOnePeriod) {
    timer_node_t* node = arm(a, 100, 1, 30);
    arm(b, 120, 2);
    // Moves a's expiry from 100 to 130 and re-sorts, so b at 120 becomes first; a null node is
    // ignored and keeps a's registration.
    timer.wakeup_timer(node);
    EXPECT_EQ(node->expiry, 130u);
    EXPECT_EQ(timer.first_expiry(), 120u);
    timer.wakeup_timer(nullptr);
    EXPECT_EQ(a.registered_timers(), 1);
}

TEST_F(TimerList, RemovalByNodeOrByHandler) {
    timer_node_t* late = arm(a, 200, 1);
    arm(a, 100, 2);
    arm(b, 150, 3);
    // With a null node, remove_timer takes the handler's earliest timer, expiry 100, so b's 150
    // heads the list.
    timer.remove_timer(nullptr, &a); // the earlier of a's two
    EXPECT_EQ(a.registered_timers(), 1);
    EXPECT_EQ(timer.first_expiry(), 150u);
    timer.remove_timer(late, &b); // not b's node
    EXPECT_EQ(a.registered_timers(), 1);
    timer.remove_timer(nullptr, &a);
    timer.remove_timer(nullptr, &a); // none left: nothing happens
    EXPECT_EQ(a.registered_timers(), 0);
    arm(b, 160, 4);
    timer.remove_all_timers(&b);
    EXPECT_EQ(b.registered_timers(), 0);
    EXPECT_TRUE(timer.empty());
}

// A node that fired went back to the pool and may carry someone else's timer by the time a late
// removal for it arrives.
TEST_F(TimerList, StaleNodeRemovalLeavesTheNewOwnerAlone) {
    timer_node_t* node = arm(a, 10, 1);
    clock.set(10);
    ASSERT_EQ(pass(), 1u);
    timer_node_t* reused = arm(b, 20, 2);
    // The pool hands nodes out last-in first-out, so b's timer lands on the node a's expiry just
    // freed.
    ASSERT_EQ(reused, node) << "the pool hands out the last node returned";
    // The removal names a, so b's timer on the same node stays and still fires at 20.
    timer.remove_timer(node, &a);
    EXPECT_EQ(b.registered_timers(), 1);
    clock.set(20);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(log.back(), "b:2");
}

TEST_F(TimerList, PoolGrowsPastItsPreallocation) {
    // Five more timers than the pool preallocates force it to grow; once all fire, every node, the
    // grown ones included, is free.
    const size_t n = Timer::k_preallocated_nodes + 5;
    for (size_t i = 0; i < n; ++i)
        arm(a, 1000 + i, i);
    EXPECT_EQ(timer.free_nodes(), 0u);
    clock.set(5000);
    EXPECT_EQ(pass(), n);
    EXPECT_EQ(timer.free_nodes(), n);
    EXPECT_EQ(a.registered_timers(), 0);
}

TEST_F(TimerList, ThrowingHandlerDoesNotStopThePass) {
    // a throws at time 1; b at 2 is still called in the same pass, and both leave the list.
    a.throws = true;
    arm(a, 1, 1);
    arm(b, 2, 2);
    clock.set(2);
    EXPECT_EQ(pass(), 2u);
    EXPECT_TRUE(timer.empty());
}

TEST(TimerHandlerCount, NeverGoesBelowZero) {
    std::vector<std::string> log;
    Recorder h("h", log);
    // Uncounting with no registrations returns 0 and leaves the count at 0.
    EXPECT_EQ(h.uncount_registered_timer(), 0);
    EXPECT_EQ(h.registered_timers(), 0);
    EXPECT_STREQ(timer_req_type_str(true), "PERIODIC");
    EXPECT_STREQ(timer_req_type_str(false), "ONE SHOT");
}

TEST(TimerRebase, ExpiriesKeepTheirDistanceFromNow) {
    struct Case {
        const char* what;
        uint64_t expiry, from, to, want;
    };
    constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
    // The distance from the old base is kept: 1,000,000,500 − 1,000,000,000 = 500, so the rebased
    // expiry is 10 + 500 = 510. An expiry at or before the old base maps to the new base itself.
    // For k_max − 1 from 0 to 10, the sum passes 64 bits and saturates at k_max.
    const Case cases[] = {
        {"ahead, to a smaller base", 1'000'000'500, 1'000'000'000, 10, 510},
        {"ahead, to a larger base", 510, 10, 1'000'000'000, 1'000'000'500},
        {"overdue is due at once", 900, 1'000, 5, 5},
        {"due now", 1'000, 1'000, 5, 5},
        {"beyond the top saturates", k_max - 1, 0, 10, k_max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Timer::rebased_expiry(c.expiry, c.from, c.to), c.want);
    }
}

TEST_F(TimerList, RebaseMovesEveryTimerInOrder) {
    arm(a, 1'000'300, 1);
    arm(b, 1'000'100, 2);
    arm(a, 999'000, 3); // overdue
    // From base 1,000,000 to 50: 1,000,300 becomes 350, 1,000,100 becomes 150, and the overdue
    // 999,000 becomes 50, so list order is kept.
    timer.rebase(1'000'000, 50);
    EXPECT_EQ(timer.first_expiry(), 50u);
    clock.set(150);
    // At 150 the overdue timer and b's fire in that order; a's at 350 waits for the next set.
    EXPECT_EQ(pass(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a:3", "b:2"}));
    clock.set(350);
    EXPECT_EQ(pass(), 1u);
}
