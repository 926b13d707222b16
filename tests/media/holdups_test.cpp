// What a long call into the library took of its own: its length less what the machine took of
// the thread meanwhile (the thread's run-queue wait, the CPUs' steal), from readings before and
// after it; more than the stall bound of its own is the library's stall.
#include <gtest/gtest.h>

#include "tools/media/holdups.h"

namespace kestavox::media {
namespace {

constexpr uint64_t ms = 1'000'000;
constexpr uint64_t tick = 10 * ms;

TEST(CallTimes, ALongCallIsTheMachinesAsFarAsItTookTheThread) {
    struct Case {
        const char* what;
        uint64_t took;
        HeldTime before, after;
        uint64_t machine, stalls;
    } cases[] = {
        {"a 60 ms call with 60 ms in the run queue", 60 * ms, {5 * ms, 0}, {65 * ms, 0}, 1, 0},
        {"a 60 ms call with none", 60 * ms, {5 * ms, 0}, {5 * ms, 0}, 0, 1},
        {"a 60 ms call while the adapter's engine waited 60 ms in the run queue",
         60 * ms,
         {0, 0, 1 * ms},
         {0, 0, 61 * ms},
         1,
         0},
        {"a 60 ms call with 50 ms in the run queue: 10 ms its own",
         60 * ms,
         {0, 0},
         {50 * ms, 0},
         0,
         1},
        {"a 60 ms call with 56 ms in the run queue: 4 ms its own",
         60 * ms,
         {0, 0},
         {56 * ms, 0},
         1,
         0},
        {"a 60 ms call while the hypervisor took 6 ticks",
         60 * ms,
         {0, 100 * tick},
         {0, 106 * tick},
         1,
         0},
        {"a 60 ms call while the hypervisor took 1 tick: up to 2 of them",
         60 * ms,
         {0, 100 * tick},
         {0, 101 * tick},
         0,
         1},
        {"a 14 ms call on a machine that steals: a tick may not show yet",
         14 * ms,
         {0, 100 * tick},
         {0, 100 * tick},
         1,
         0},
        {"a 14 ms call on a machine that never stole", 14 * ms, {0, 0}, {0, 0}, 0, 1},
        {"a call within the bound is not read around", 5 * ms, {0, 0}, {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallTimes calls(5 * ms);
        calls.set_before(c.before, tick);
        if (c.took > 5 * ms)
            calls.long_call("kvox_out_commit", c.took, c.after);
        EXPECT_EQ(calls.machine_calls(), c.machine);
        EXPECT_EQ(calls.stalls(), c.stalls);
        EXPECT_EQ(calls.worst_stall().empty(), c.stalls == 0) << calls.worst_stall();
    }
}

TEST(CallTimes, TheWorstStallOfEveryThreadIsKept) {
    CallTimes a(5 * ms), b(5 * ms);
    a.set_before({}, tick);
    b.set_before({}, tick);
    a.long_call("kvox_out_commit", 20 * ms, {});
    b.long_call("kvox_in_get_next_chunk", 70 * ms, {30 * ms, 0});
    a.add("kvox_out_commit", 1000);
    a.merge(b);
    EXPECT_EQ(a.calls(), 1u);
    EXPECT_EQ(a.stalls(), 2u);
    EXPECT_EQ(a.worst_stall_ns(), 40 * ms);
    EXPECT_EQ(a.worst_stall(),
              "kvox_in_get_next_chunk took 70.0 ms, the machine at most 30.0 ms of them (its "
              "run-queue wait and the CPUs' steal)");
}

// The kernel's own figures, read for the calling thread: they never go back.
TEST(HoldupMeter, ReadsTheThreadsRunQueueWait) {
    HoldupMeter meter;
    if (!meter.found())
        GTEST_SKIP() << "this kernel keeps no run-queue wait of a thread";
    const HeldTime a = meter.read();
    const HeldTime b = meter.read();
    EXPECT_GE(b.run_queue_ns, a.run_queue_ns);
    EXPECT_GE(b.steal_ns, a.steal_ns);
    EXPECT_GT(meter.steal_resolution_ns(), 0u);
}

} // namespace
} // namespace kestavox::media
