// The soak run's result line names the checks that failed, each by itself, and no other.
#include <gtest/gtest.h>

#include "bench/soak/soak_verdict.h"

namespace kestavox::soak {
namespace {

// Each case starts from a run in which every check held and changes one field or a few, then
// expects the whole result line; for example, lost 9 with counted 7 must read "2 PACKETS LOST
// beyond the 7 the adapter counted".
TEST(SoakVerdict, TheResultNamesOnlyTheChecksThatFailed) {
    SoakChecks good;
    // Only sent is set here; the other fields keep their defaults, which the "all held" case
    // expects to read as nothing lost or bad and resources steady.
    good.sent = 1000;
    // The good run with `change` made to it.
    auto with = [&](auto change) {
        // A copy of the good run, so one case's change never reaches another case.
        SoakChecks c = good;
        change(c);
        return c;
    };
    // what names the case, and line is the exact text soak_result must return for checks.
    const struct Case {
        const char* what;
        SoakChecks checks;
        const char* line;
    } cases[] = {
        {"all held", good, "result: nothing lost or bad, resources steady"},
        {"losses the adapter counted",
         with([](SoakChecks& c) { c.lost = c.counted = 7; }),
         "result: nothing lost beyond the 7 packets the adapter counted, nothing bad, resources "
         "steady"},
        {"a loss beyond",
         with([](SoakChecks& c) { c.lost = 9, c.counted = 7; }),
         "result: 2 PACKETS LOST beyond the 7 the adapter counted, resources steady"},
        {"bad packets",
         with([](SoakChecks& c) { c.bad = 3; }),
         "result: 3 PACKETS BAD, resources steady"},
        {"stalled calls",
         with([](SoakChecks& c) { c.stalls = 5; }),
         "result: nothing lost or bad, 5 CALLS INTO THE LIBRARY STALLED, resources steady"},
        {"nothing sent",
         with([](SoakChecks& c) { c.sent = 0; }),
         "result: NOTHING SENT, resources steady"},
        {"resources",
         with([](SoakChecks& c) { c.steady = false; }),
         "result: nothing lost or bad, RESOURCES GREW"},
        {"kept memory",
         with([](SoakChecks& c) { c.kept = true; }),
         "result: nothing lost or bad, resources steady (resident memory grew by what the "
         "allocator keeps, not by what is in use)"},
        {"shut-down",
         with([](SoakChecks& c) { c.cleaned_up = false; }),
         "result: nothing lost or bad, resources steady, kvox_cleanup failed"},
        {"several",
         with([](SoakChecks& c) { c.bad = 1, c.stalls = 2, c.steady = false; }),
         "result: 1 PACKET BAD, 2 CALLS INTO THE LIBRARY STALLED, RESOURCES GREW"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure below, so a mismatch shows which case broke.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(soak_result(c.checks), c.line);
    }
}

} // namespace
} // namespace kestavox::soak
