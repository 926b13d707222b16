#pragma once

// Tests that raise signals or change signal dispositions run in a child process of their own,
// so that the process-wide signal state of one test cannot reach another.

#include <cstdio>
#include <functional>
#include <sys/wait.h>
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
// child ends by signal `killed_by`, or, with 0, returns from `body` and exits with 0, and its
// standard error matches `said`.
inline void expect_child_end(int killed_by, const std::function<void()>& body,
                             const char* said = "") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto ends_as_expected = [killed_by](int status) {
        return killed_by != 0 ? WIFSIGNALED(status) && WTERMSIG(status) == killed_by
                              : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            _exit(0);
        },
        ends_as_expected, said);
}

inline void expect_in_child(const std::function<void()>& body) {
    expect_child_end(0, body);
}

} // namespace kestavox::test
