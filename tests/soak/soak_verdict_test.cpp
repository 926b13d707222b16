// The soak run's result line names the checks that failed, each by itself, and no other.
#include <gtest/gtest.h>

#include "bench/soak/soak_verdict.h"

namespace kestavox::soak {
namespace {

TEST(SoakVerdict, TheResultNamesOnlyTheChecksThatFailed) {
    SoakChecks good;
    good.sent = 1000;
    const struct Case {
        const char* what;
        SoakChecks checks;
        const char* line;
    } cases[] = {
        {"all held", good, "result: nothing lost or bad, resources steady"},
        {"losses the adapter counted",
         [&] {
             auto c = good;
             c.lost = c.counted = 7;
             return c;
         }(),
         "result: nothing lost beyond the 7 packets the adapter counted, nothing bad, resources "
         "steady"},
        {"a loss beyond",
         [&] {
             auto c = good;
             c.lost = 9, c.counted = 7;
             return c;
         }(),
         "result: 2 PACKETS LOST beyond the 7 the adapter counted, resources steady"},
        {"bad packets",
         [&] {
             auto c = good;
             c.bad = 3;
             return c;
         }(),
         "result: 3 PACKETS BAD, resources steady"},
        {"stalled calls",
         [&] {
             auto c = good;
             c.stalls = 5;
             return c;
         }(),
         "result: nothing lost or bad, 5 CALLS INTO THE LIBRARY STALLED, resources steady"},
        {"nothing sent",
         [&] {
             auto c = good;
             c.sent = 0;
             return c;
         }(),
         "result: NOTHING SENT, resources steady"},
        {"resources",
         [&] {
             auto c = good;
             c.steady = false;
             return c;
         }(),
         "result: nothing lost or bad, RESOURCES GREW"},
        {"kept memory",
         [&] {
             auto c = good;
             c.kept = true;
             return c;
         }(),
         "result: nothing lost or bad, resources steady (resident memory grew by what the "
         "allocator keeps, not by what is in use)"},
        {"shut-down",
         [&] {
             auto c = good;
             c.cleaned_up = false;
             return c;
         }(),
         "result: nothing lost or bad, resources steady, kvox_cleanup failed"},
        {"several",
         [&] {
             auto c = good;
             c.bad = 1, c.stalls = 2, c.steady = false;
             return c;
         }(),
         "result: 1 PACKET BAD, 2 CALLS INTO THE LIBRARY STALLED, RESOURCES GREW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(soak_result(c.checks), c.line);
    }
}

} // namespace
} // namespace kestavox::soak
