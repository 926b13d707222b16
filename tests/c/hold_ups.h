/* The machine's hold-ups, measured beside the library in the same run, so that a check's verdict
 * does not depend on the machine's load:
 *
 * - a watcher, a thread that does nothing but read the clock, sees every moment the machine
 *   takes a thread away (other programs on its processor, the processor itself gone); the
 *   library's threads are held up as often and as long, so a span the library answers for is
 *   held to its bound plus the longest such hold-up of the same span, once for each thread that
 *   must run in turn;
 * - a sleeper, a plain thread sleeping to an absolute time, wakes as late as the machine makes
 *   a timer's thread: the control of a timed send.
 *
 * Monotonic nanoseconds throughout. C99 and C++ alike (GCC's __atomic built-ins); link the
 * threads library. A C program defines _POSIX_C_SOURCE before including anything. */
#ifndef KVOX_TESTS_C_HOLD_UPS_H
#define KVOX_TESTS_C_HOLD_UPS_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

static inline uint64_t hold_ups_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

struct hold_up_watch {
    pthread_t thread;
    uint64_t last;  /* when the watcher last read the clock */
    uint64_t worst; /* the longest gap between two of its reads since the last mark */
    int stop;
};

static inline void* hold_up_watch_run(void* arg) {
    struct hold_up_watch* w = (struct hold_up_watch*)arg;
    uint64_t last = hold_ups_now();
    while (!__atomic_load_n(&w->stop, __ATOMIC_RELAXED)) {
        const uint64_t now = hold_ups_now();
        uint64_t worst = __atomic_load_n(&w->worst, __ATOMIC_RELAXED);
        while (now - last > worst &&
               !__atomic_compare_exchange_n(&w->worst, &worst, now - last, 1, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED))
            ;
        __atomic_store_n(&w->last, now, __ATOMIC_RELAXED);
        last = now;
    }
    return NULL;
}

/* Starts the watcher: 0 when it runs. */
static inline int hold_up_watch_start(struct hold_up_watch* w) {
    w->last = hold_ups_now();
    w->worst = 0;
    w->stop = 0;
    return pthread_create(&w->thread, NULL, hold_up_watch_run, w);
}

/* A span begins: the hold-ups before it no longer count. */
static inline void hold_up_watch_mark(struct hold_up_watch* w) {
    __atomic_store_n(&w->worst, 0, __ATOMIC_RELAXED);
}

/* The longest hold-up since the mark; one still going on counts up to now. */
static inline uint64_t hold_up_watch_worst(struct hold_up_watch* w) {
    const uint64_t now = hold_ups_now(), last = __atomic_load_n(&w->last, __ATOMIC_RELAXED);
    const uint64_t worst = __atomic_load_n(&w->worst, __ATOMIC_RELAXED);
    return now > last && now - last > worst ? now - last : worst;
}

static inline void hold_up_watch_stop(struct hold_up_watch* w) {
    __atomic_store_n(&w->stop, 1, __ATOMIC_RELAXED);
    pthread_join(w->thread, NULL);
}

struct hold_up_sleeper {
    pthread_t thread;
    uint64_t until; /* the time it sleeps to */
    uint64_t woke;  /* when it woke */
};

static inline void* hold_up_sleeper_run(void* arg) {
    struct hold_up_sleeper* s = (struct hold_up_sleeper*)arg;
    struct timespec ts;
    ts.tv_sec = (time_t)(s->until / 1000000000u);
    ts.tv_nsec = (long)(s->until % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR)
        ;
    s->woke = hold_ups_now();
    return NULL;
}

/* Starts a sleeper to `until`: 0 when it sleeps. */
static inline int hold_up_sleeper_start(struct hold_up_sleeper* s, uint64_t until) {
    s->until = until;
    s->woke = 0;
    return pthread_create(&s->thread, NULL, hold_up_sleeper_run, s);
}

/* Waits for the sleeper: how late it woke. */
static inline uint64_t hold_up_sleeper_lateness(struct hold_up_sleeper* s) {
    pthread_join(s->thread, NULL);
    return s->woke > s->until ? s->woke - s->until : 0;
}

#endif
