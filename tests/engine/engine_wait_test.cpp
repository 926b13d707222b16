// How the engine's thread waits between passes: it sleeps towards the moment it has to look
// again and spins only for the allowance its own sleeps may overrun; a doorbell rung at a steady
// pace is foretold, and one nobody can foretell is looked for without pause.
#include <ostream>

#include "platform/adapter/engine_wait.h"
#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {
namespace {

// Every time in these tests is in nanoseconds, so `970 * us` is 970,000 ns and `3 * ms` is
// 3,000,000 ns.
constexpr uint64_t us = 1'000;
constexpr uint64_t ms = 1'000'000;
// A nonzero base clock, so a real foretold time `t0 + offset` can never equal 0, which the rhythm
// cases use to mean nothing foretold.
constexpr uint64_t t0 = 1'000'000'000'000;

// The three WaitPlan fields the cases check; the defaulted `==` lets EXPECT_EQ compare whole
// plans, and PrintTo makes a failure show the plan, printing an idle plan without its times.
struct Plan {
    bool waits;
    int64_t sleep_ns, pass_ns;
    bool operator==(const Plan&) const = default;
    friend void PrintTo(const Plan& p, std::ostream* os) {
        if (!p.waits)
            *os << "{idle}";
        else
            *os << "{sleep " << p.sleep_ns << " ns, pass at " << p.pass_ns << " ns}";
    }
};

// Copies only `waits`, `sleep_ns` and `pass_ns` out of plan_wait's result, so only these three
// take part in each comparison.
Plan plan_of(const WaitInputs& in) {
    WaitPlan p = plan_wait(in);
    return {p.waits, p.sleep_ns, p.pass_ns};
}

// Worked case: a departure 1 ms off with a 30 us allowance gives a sleep of 1000 - 30 = 970 us and
// a pass at 1 ms, leaving 30 us to spin. A foretold doorbell gets the same sleep but a pass 20 us
// after it. When the departure is only 25 us off and the allowance is 20 us, the 5 us left is not
// slept at all.
TEST(EngineWait, SleepsTowardsWhatItWaitsForAndSpinsOnlyTheAllowanceBeforeIt) {
    constexpr uint64_t none = WaitInputs::none;
    // Passed as `ahead` in the batch cases. Those expect sleep equal to pass, so nothing is left
    // to spin. This holds even when the allowance (600 us) is longer than the wait (300 us).
    constexpr uint64_t lead = 500 * us; // the packet wire's
    // Besides a departure and a foretold doorbell, at most one more thing a queue tells.
    enum class Also { nothing, watch, idle_queue, rung };
    // Times are offsets from t0, with `none` meaning nothing of that kind. The loop turns them
    // into absolute WaitInputs.
    struct Waiting {
        uint64_t due_in, ahead, doorbell_in;
        Also also;
        int64_t allowance;
    };
    // One row per situation: what the engine waits for, and the plan plan_wait must return for it.
    struct Case {
        const char* name;
        Waiting waiting;
        Plan want;
    } cases[] = {
        {"a departure 1 ms off: sleeps to the allowance before it, then watches until it",
         {1 * ms, 0, none, Also::nothing, 30 * us},
         {true, 970 * us, 1 * ms}},
        {"departures 3 ms off are slept towards in one sleep",
         {3 * ms, 0, none, Also::nothing, 30 * us},
         {true, 2970 * us, 3 * ms}},
        {"a batch handed over within the lead: sleeps until it may go, with nothing to spin",
         {590 * us, lead, none, Also::nothing, 30 * us},
         {true, 190 * us, 190 * us}},
        {"a batch, however late the engine's sleeps ended lately: sleeps until it may go, the "
         "rest of the lead its allowance",
         {700 * us, lead, none, Also::nothing, 600 * us},
         {true, 300 * us, 300 * us}},
        {"a departure closer than a sleep is worth: watches until it",
         {25 * us, 0, none, Also::nothing, 20 * us},
         {true, 0, 25 * us}},
        {"a departure past: a pass at once", {0, 0, none, Also::nothing, 20 * us}, {true, 0, 0}},
        {"a doorbell foretold 1 ms off: sleeps to the allowance before it, watches until a "
         "little after it",
         {none, 0, 1 * ms, Also::nothing, 30 * us},
         {true, 970 * us, 1020 * us}},
        {"a doorbell foretold before a departure: the sooner of the two",
         {2 * ms, 0, 1 * ms, Also::nothing, 30 * us},
         {true, 970 * us, 1020 * us}},
        {"a doorbell coming that nobody foretold: watched for without pause",
         {none, 0, none, Also::watch, 30 * us},
         {true, 0, 20 * us}},
        {"beside a departure, a doorbell nobody foretold: watched for without pause",
         {1 * ms, 0, none, Also::watch, 30 * us},
         {true, 0, 20 * us}},
        {"an idle queue beside a departure 1 ms off: sleeps no longer than an idle engine",
         {1 * ms, 0, none, Also::idle_queue, 30 * us},
         {true, 50 * us, 50 * us}},
        {"a doorbell rung since the pass looked: a pass at once",
         {1 * ms, 0, none, Also::rung, 30 * us},
         {true, 0, 0}},
        {"nothing waited for: the engine is idle",
         {none, 0, none, Also::idle_queue, 30 * us},
         {false, 0, 0}},
    };
    // Each case builds its WaitInputs from scratch, so no flag or time carries over from the case
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Waiting& w = c.waiting;
        WaitInputs in;
        in.now = t0;
        // `none` is kept as it is rather than shifted by t0, so plan_wait still sees the sentinel
        // and not an ordinary time.
        in.due = w.due_in == none ? none : t0 + w.due_in;
        in.ahead = w.ahead;
        in.doorbell = w.doorbell_in == none ? none : t0 + w.doorbell_in;
        // The three flags all come from the one `also` value, so at most one of them is set in any
        // case.
        in.watch = w.also == Also::watch;
        in.idle_queue = w.also == Also::idle_queue;
        in.rung = w.also == Also::rung;
        in.allowance = w.allowance;
        EXPECT_EQ(plan_of(in), c.want);
    }
}

// Worked case: seen at 0, 1000, 1980 and 3000 us gives gaps of 1000, 980 and 1020 us. The shortest
// gap is 980 us and the wander is 1020 - 980 = 40 us, so next() is foretold at 3000 + 980 - 40 =
// 3940 us. Gaps of 1000, 500 and 1000 us wander too far, and nothing is foretold.
TEST(EngineWait, OnlyASteadyPaceOfDoorbellsIsForetoldAndEarlyRatherThanLate) {
    struct Case {
        const char* name;
        std::vector<uint64_t> seen; // offsets from t0
        // 0 is safe as the sentinel because t0 is nonzero.
        uint64_t want;              // offset from t0, or 0: none foretold
    } cases[] = {
        {"three doorbells are too few to tell", {0, 1 * ms, 2 * ms}, 0},
        {"a steady pace: the next one pace after the last", {0, 1 * ms, 2 * ms, 3 * ms}, 4 * ms},
        {"a pace within an eighth: as early as the shortest gap less the wander",
         {0, 1000 * us, 1980 * us, 3000 * us},
         3000 * us + 980 * us - 40 * us},
        {"a pace that wanders more: none", {0, 1 * ms, 1500 * us, 2500 * us}, 0},
        {"only the latest four count", {0, 300 * us, 5 * ms, 6 * ms, 7 * ms, 8 * ms}, 9 * ms},
        {"a doorbell seen twice at once is one", {0, 1 * ms, 1 * ms, 2 * ms, 3 * ms}, 4 * ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rhythm for each case, so earlier doorbells never count towards a later case's
        // pace.
        DoorbellRhythm r;
        for (uint64_t t : c.seen)
            r.seen(t0 + t);
        EXPECT_EQ(r.next(), c.want == 0 ? 0 : t0 + c.want);
    }
}

// The expectations trace a maximum over the current window and the seven before it. With wakes 5
// us and 100 us late, the allowance is 100 + 25 = 125 us plus the spare. A wake later than `most`
// pins the allowance at `most` for eight windows. Another such wake during the hold restarts it
// for eight windows. One right after the hold ends holds for sixteen windows. One twenty windows
// later holds for eight again.
TEST(EngineWait, TheAllowanceFollowsTheLatestWakesAndHoldsTheMostLongerEachTimeItIsOverrunAgain) {
    constexpr int64_t w = WakeAllowance::window_ns;
    constexpr int64_t t = 10 * w; // a window's start
    constexpr int64_t u = us;
    constexpr int64_t m = ms;
    constexpr int64_t least = WakeAllowance::least_ns;
    constexpr int64_t most = WakeAllowance::most_ns;
    struct Case {
        const char* name;
        // The second value is how many ns after its due time the sleep ended.
        std::vector<std::pair<int64_t, int64_t>> wakes; // (when, how late)
        int64_t at;
        int64_t want;
    } cases[] = {
        {"no sleep yet: the least", {}, t, least},
        {"wakes on time: the least", {{t + 1000, 0}, {t + 2000, 1 * u}}, t + 3000, least},
        {"the latest wake, a quarter of it and a spare",
         {{t + 1000, 5 * u}, {t + 2000, 100 * u}},
         t + 3000,
         125 * u + WakeAllowance::spare_ns},
        {"a wake later than a sleep is worth: the most", {{t + 1000, 5 * m}}, t + 2000, most},
        {"the seven windows before count too",
         {{t + 1000, 100 * u}, {t + 7 * w + 1000, 10 * u}},
         t + 7 * w + 2000,
         125 * u + WakeAllowance::spare_ns},
        {"eight windows on, a late wake is forgotten",
         {{t + 1000, 100 * u}, {t + 8 * w + 1000, 40 * u}},
         t + 8 * w + 2000,
         50 * u + WakeAllowance::spare_ns},
        {"and without a sleep in them as well", {{t + 1000, 100 * u}}, t + 8 * w, least},
        {"a wake later than the most: the most for eight windows, however the sleeps end then",
         {{t + 1000, 5 * m}, {t + w, 0}},
         t + 1000 + 8 * w - 1,
         most},
        {"and no longer", {{t + 1000, 5 * m}, {t + w, 0}}, t + 1000 + 8 * w, least},
        {"as late again during the hold: held as long from then on, not longer",
         {{t + 1000, 5 * m}, {t + w, 5 * m}},
         t + 9 * w,
         least},
        {"as late again on the next try soon after the hold: held twice as long",
         {{t + 1000, 5 * m}, {t + 1000 + 8 * w, 5 * m}},
         t + 1000 + 24 * w - 1,
         most},
        {"as late again long after the hold: held as long as at first",
         {{t + 1000, 5 * m}, {t + 1000 + 20 * w, 5 * m}},
         t + 1000 + 28 * w,
         least},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeAllowance a;
        // Passes the time the sleep was due to end and the time it did end, so their difference is
        // the lateness being recorded.
        for (auto [when, late] : c.wakes)
            a.woke(when - late, when);
        // Asked at `at`, which decides which windows still count.
        EXPECT_EQ(a.ns(c.at), c.want);
    }
}

class DoorbellPace : public EngineTest {};

// With fast pacing, each of the four doorbells 1 ms apart finds the queue idle. Four evenly spaced
// doorbells are enough for the rhythm, so the next is foretold at t0 + 4 ms. With realtime pacing
// and the rate limit, each doorbell arrives while an earlier packet still waits. Those doorbells
// do not feed the rhythm, and nothing is foretold.
TEST_F(DoorbellPace, DoorbellsThatFindTheQueueIdleSetThePaceAndOnesBehindWaitingRequestsDoNot) {
    struct Case {
        const char* name;
        bool slow; // packets of 1.5 ms slots, so that each doorbell finds the last one waiting
        bool foretold;
    } cases[] = {
        {"every doorbell finds the queue idle", false, true},
        {"doorbells behind waiting requests", true, false},
    };
    // A 42-byte header plus 1158 payload bytes, so each packet's frame is 1200 bytes. The one
    // buffer is shared by both cases.
    Buffer& b = buffer(udp_frame(1158));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine().set_pacing(c.slow ? swa::Pacing::realtime : swa::Pacing::fast);
        // A new queue per case, dropped at the end of the case, so the second case's rhythm starts
        // empty.
        SendQueue& sq = make_queue(64);
        if (c.slow)
            set_rate_limit(sq, 6'400, 1200, 1200);
        // Written ahead of their doorbells, as timed commits are.
        for (uint16_t i = 0; i < 8; ++i)
            write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), false);
        for (uint16_t k = 0; k < 4; ++k) {
            // Index k + 1 releases exactly one more of the eight WQEs already written, and each
            // step is 1 ms after the last.
            ring_doorbell(sq, static_cast<uint16_t>(k + 1));
            engine().step(t0 + k * ms);
        }
        SqState st;
        ASSERT_TRUE(engine().queue_state(sq.sqn(), st));
        // 0 is the value for no doorbell foretold.
        EXPECT_EQ(st.next_doorbell, c.foretold ? t0 + 4 * ms : 0);
        drop_queue(sq);
    }
}

} // namespace
} // namespace kestavox::swa::test
