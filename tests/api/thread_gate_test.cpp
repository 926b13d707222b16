#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/thread_gate.h"

using kestavox::ThreadGate;
using Pass = kestavox::ThreadGate::Pass;

TEST(ThreadGate, ShutGateTurnsCallersAwayUntilOpened) {
    ThreadGate gate(false);
    EXPECT_FALSE(gate.is_open());
    EXPECT_FALSE(Pass(gate));
    gate.open();
    {
        Pass pass(gate);
        EXPECT_TRUE(pass);
        EXPECT_TRUE(Pass(gate)) << "a thread passes again inside its own pass";
    }
    gate.close(); // nobody inside: returns at once
    EXPECT_FALSE(Pass(gate));
    gate.open();
    EXPECT_TRUE(Pass(gate));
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

// Closing returns only once the caller inside has left, and turns new callers away at once.
TEST(ThreadGateConcurrency, CloseWaitsForTheCallerInside) {
    ThreadGate gate(true);
    std::atomic<bool> inside{false}, release{false}, closed{false};
    std::thread caller([&] {
        Pass pass(gate);
        ASSERT_TRUE(pass);
        inside.store(true);
        while (!release.load())
            std::this_thread::yield();
    });
    while (!inside.load())
        std::this_thread::yield();
    std::thread owner([&] {
        gate.close();
        closed.store(true);
    });
    while (Pass(gate)) // until the owner has started closing
        std::this_thread::yield();
    EXPECT_FALSE(closed.load()) << "closed with a caller inside";
    release.store(true);
    caller.join();
    owner.join();
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(Pass(gate));
}

// The owner replaces what the callers read, again and again, while they read it: each caller
// sees a whole object or is turned away (ThreadSanitizer checks the rest).
void owner_replaces_what_callers_use() {
    ThreadGate gate(false);
    struct Thing {
        int value;
    };
    Thing* thing = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            while (!stop.load()) {
                Pass pass(gate);
                if (!pass)
                    continue;
                ASSERT_NE(thing, nullptr);
                EXPECT_EQ(thing->value, 42);
                passed.fetch_add(1);
            }
        });
    // A loaded machine may keep the callers off the processor for many rounds: go on until
    // they have been through the gate, within a bound that only a fault reaches.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0;
         round < 2000 || (passed.load() == 0 && std::chrono::steady_clock::now() < give_up);
         ++round) {
        thing = new Thing{42};
        gate.open();
        std::this_thread::yield();
        gate.close();
        delete thing;
        thing = nullptr;
    }
    stop.store(true);
    for (std::thread& t : callers)
        t.join();
    EXPECT_GT(passed.load(), 0u);
}

TEST(ThreadGateConcurrency, OwnerReplacesWhatCallersUse) {
    owner_replaces_what_callers_use();
}

// The same where the kernel has no membarrier: each pass orders itself.
TEST(ThreadGateConcurrency, OwnerReplacesWhatCallersUseWithoutMembarrier) {
    using kestavox::thread_gate_detail::g_light_passes;
    const bool light = g_light_passes.exchange(false); // no thread is inside a gate now
    owner_replaces_what_callers_use();
    g_light_passes.store(light);
}
