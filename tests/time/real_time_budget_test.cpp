/*
 * Runs RealTimeBudget through scripted days of wake, sleep and ask steps, checking spent() at each
 * ask against the expected answer. Each case gets a fresh budget and feeds its steps in order, so
 * a case's result depends only on its own steps.
 */
#include "core/time/real_time_budget.h"

#include <vector>

#include <gtest/gtest.h>

namespace kestavox {
namespace {

// Nanoseconds in one millisecond; the budget's calls take nanosecond times.
constexpr uint64_t ms = 1'000'000;

// A thread's day: it wakes, sleeps, and asks whether it has spent its budget, at times in ms.
struct Step {
    enum Kind { wake, sleep, ask } kind;
    uint64_t at_ms;
    // Ignored for wake and sleep steps, which leave it false.
    bool spent = false; // for ask
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

TEST(RealTimeBudget, HalfASecondAwakeInASecondIsSpentAndANewSecondStartsAfresh) {
    const Case cases[] = {
        {"awake throughout: spent past half a second, not before",
         {{Step::wake, 0}, {Step::ask, 500, false}, {Step::ask, 501, true}, {Step::ask, 999, true}}},
        {"short sleeps between do not reset what it spent",
         {{Step::wake, 0},
          {Step::sleep, 300},
          {Step::wake, 310},
          {Step::ask, 500, false},
          {Step::sleep, 500},
          {Step::wake, 510},
          {Step::ask, 520, false},
          {Step::ask, 521, true}}},
        {"the next second counts afresh",
         {{Step::wake, 0},
          {Step::ask, 600, true},
          {Step::sleep, 900},
          {Step::wake, 1'000},
          {Step::ask, 1'400, false},
          {Step::ask, 1'501, true}}},
        {"a sleep over a whole second leaves nothing spent",
         {{Step::wake, 0}, {Step::sleep, 450}, {Step::wake, 2'500}, {Step::ask, 2'900, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new budget per case keeps one case's time awake out of the next.
        RealTimeBudget budget;
        for (const Step& s : c.steps) {
            // For example, a step at 500 ms is passed as 10'500'000'000 ns.
            const uint64_t at = 10'000 * ms + s.at_ms * ms; // far from the clock's start
            switch (s.kind) {
            case Step::wake:
                budget.woke(at);
                break;
            case Step::sleep:
                budget.sleeping(at);
                break;
            case Step::ask:
                EXPECT_EQ(budget.spent(at), s.spent) << "at " << s.at_ms << " ms";
                break;
            }
        }
    }
}

} // namespace
} // namespace kestavox
