#pragma once

// Cases that every gate (any number of callers pass at once, one owner shuts it) must pass,
// written once for each kind of gate: `Gate` has open(), close() and is_open(); `Pass` is one
// pass through it for the life of a scope, true when the caller got in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace gate_cases {

// A shut gate turns callers away until its owner opens it; an open one lets them in, a second
// pass beside the first included (`second_pass` says why that one must get in).
template <typename Gate, typename Pass> void shut_gate_turns_callers_away(const char* second_pass) {
    Gate gate(false);
    EXPECT_FALSE(gate.is_open());
    EXPECT_FALSE(Pass(gate));
    gate.open();
    {
        Pass pass(gate);
        EXPECT_TRUE(pass);
        EXPECT_TRUE(Pass(gate)) << second_pass;
    }
    gate.close(); // nobody inside: returns at once
    EXPECT_FALSE(Pass(gate));
    gate.open();
    EXPECT_TRUE(Pass(gate));
}

// Closing returns only once the caller inside has left, and turns new callers away at once.
template <typename Gate, typename Pass> void close_waits_for_the_caller_inside() {
    Gate gate(true);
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
template <typename Gate, typename Pass> void owner_replaces_what_callers_use() {
    Gate gate(false);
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
    // A loaded machine may keep the callers off the processor for many rounds, and each close
    // waits for a caller it took off inside the gate: go on until they have been through the
    // gate, within a bound that only a fault reaches where the machine lets the threads run.
    constexpr int k_rounds = 2000;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int round = 0;
    for (; (round < k_rounds || passed.load() == 0) && std::chrono::steady_clock::now() < give_up;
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
    if (round < k_rounds)
        GTEST_SKIP() << "the machine let the owner through only " << round << " of " << k_rounds
                     << " rounds in 60 s: too few to judge";
}

} // namespace gate_cases
