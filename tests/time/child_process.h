#pragma once

// Tests that raise signals or change signal dispositions run in a child process of their own,
// so that the process-wide signal state of one test cannot reach another.

#include <cstdio>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

// Inside the child: a failed check names itself on standard error and ends the child.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::fflush(stderr);                                                                   \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

namespace kestavox::test {

// Runs `body` in a fresh run of the test binary for this test alone; the test passes when the
// child returns from `body` and exits with 0.
inline void expect_in_child(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace kestavox::test
