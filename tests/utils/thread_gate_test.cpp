#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/utils/gate_cases.h"
#include "utils/thread_gate.h"

using kestavox::ThreadGate;
using Pass = kestavox::ThreadGate::Pass;

TEST(ThreadGate, ShutGateTurnsCallersAwayUntilOpened) {
    gate_cases::shut_gate_turns_callers_away<ThreadGate, Pass>(
        "a thread passes again inside its own pass");
}

// Gates count apart: a pass through one does not hold another's owner.
TEST(ThreadGate, GatesCountApart) {
    ThreadGate a(true), b(true);
    Pass pass(a);
    ASSERT_TRUE(pass);
    b.close();
    EXPECT_FALSE(Pass(b));
    EXPECT_TRUE(Pass(a));
}

// Threads come and go; each one that passed and ended leaves nothing that holds the owner.
TEST(ThreadGateConcurrency, ThreadsThatEndedHoldNothing) {
    ThreadGate gate(true);
    for (int round = 0; round < 200; ++round)
        std::thread([&] { EXPECT_TRUE(Pass(gate)); }).join();
    std::vector<std::thread> many;
    for (int t = 0; t < 16; ++t)
        many.emplace_back([&] { EXPECT_TRUE(Pass(gate)); });
    for (std::thread& t : many)
        t.join();
    gate.close();
    EXPECT_FALSE(Pass(gate));
}

TEST(ThreadGateConcurrency, CloseWaitsForTheCallerInside) {
    gate_cases::close_waits_for_the_caller_inside<ThreadGate, Pass>();
}

TEST(ThreadGateConcurrency, OwnerReplacesWhatCallersUse) {
    gate_cases::owner_replaces_what_callers_use<ThreadGate, Pass>();
}

// The same where the kernel has no membarrier: each pass orders itself.
TEST(ThreadGateConcurrency, OwnerReplacesWhatCallersUseWithoutMembarrier) {
    using kestavox::thread_gate_detail::g_light_passes;
    const bool light = g_light_passes.exchange(false); // no thread is inside a gate now
    gate_cases::owner_replaces_what_callers_use<ThreadGate, Pass>();
    g_light_passes.store(light);
}
