/* What the C programs check with: every failed expectation is printed with its place and
 * counted in `failures` (the program's exit status says whether any was counted); a call the
 * adapter may answer "busy" for a moment is retried. Define _POSIX_C_SOURCE before including
 * anything. */
#ifndef KVOX_TESTS_C_CHECK_H
#define KVOX_TESTS_C_CHECK_H

#include <stdio.h>
#include <time.h>

#include <kestavox.h>

static int failures = 0;

#define EXPECT_STATUS(call, want)                                                                  \
    do {                                                                                           \
        kvox_status_t got_ = (call);                                                               \
        if (got_ != (want)) {                                                                      \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call,         \
                    (int)got_, (int)(want));                                                       \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

#define EXPECT_TRUE(cond, ...)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);                                        \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

static inline void pause_a_little(void) {
    struct timespec ts = {0, 100000};
    nanosleep(&ts, NULL);
}

/* Retries a call while it answers `busy` (the adapter is still sending), for at most about a
 * minute; `out` receives its last answer. */
#define RETRY_WHILE(call, busy, out)                                                               \
    do {                                                                                           \
        long tries_ = 0;                                                                           \
        while (((out) = (call)) == (busy) && ++tries_ < 600000)                                    \
            pause_a_little();                                                                      \
    } while (0)

#endif
