/* What the C programs check with: every failed expectation is printed with its place and
 * counted in `failures` (the program's exit status says whether any was counted); a call the
 * adapter may answer "busy" for a moment is retried. Define _POSIX_C_SOURCE before including
 * anything. */
#ifndef KVOX_TESTS_C_CHECK_H
#define KVOX_TESTS_C_CHECK_H

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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

/* The library started as an application with no settings starts it. */
static inline kvox_status_t start_library(void) {
    kvox_init_config config;
    memset(&config, 0, sizeof(config));
    return kvox_init_version(14, 1, &config);
}

/* An IPv4 address and port, both given in host order. */
static inline struct sockaddr_in ipv4(uint32_t addr, uint16_t port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    return a;
}

/* A flow to multicast `group` and `port` (host order) from any sender, tagged `flow_id`. */
static inline void set_flow(kvox_in_flow_attr* flow, uint32_t group, uint16_t port,
                            uint32_t flow_id) {
    memset(flow, 0, sizeof(*flow));
    flow->local_addr = ipv4(group, port);
    flow->remote_addr.sin_family = AF_INET;
    flow->flow_id = flow_id;
}

#endif
