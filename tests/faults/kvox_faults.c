/* A library that stands between a program and libkestavox (LD_PRELOAD) and puts into the
 * library's public entry points the faults KVOX_FAULT names (several separated by commas), so
 * that a check can be seen to fail when the library is wrong:
 *
 *   late-commits   every timed commit (kvox_out_commit, kvox_out_commit_chunk and
 *                  kvox_out_commit_chunk_to with a send time, absolute or relative) leaves 2 s
 *                  late
 *   slow-destroy   kvox_out_destroy_stream takes 2.5 s longer
 *   commit-stalls  every 1000th kvox_out_commit stalls 60 ms inside the library
 *   slow-cleanup   kvox_cleanup takes 2.5 s longer
 *   hold-up        the whole process is stopped for 1.5 s right after the first commit due
 *                  within a minute, as a machine that takes every thread away for that long
 *
 * Each wrapper calls the library's own entry point. At load, in a program that uses
 * libkestavox, the library says on standard error which faults are in ("kvox faults: ..."), so
 * that a check's failure is only taken for having caught a fault that was in; a name it does
 * not know ends the program with status 2. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <kestavox.h>

#define SECOND_NS 1000000000ull

enum {
    LATE_COMMITS = 1 << 0,
    SLOW_DESTROY = 1 << 1,
    COMMIT_STALLS = 1 << 2,
    SLOW_CLEANUP = 1 << 3,
    HOLD_UP = 1 << 4,
};

static const struct {
    const char* name;
    int bit;
    const char* what;
} k_faults[] = {
    {"late-commits", LATE_COMMITS, "every timed commit leaves 2 s late"},
    {"slow-destroy", SLOW_DESTROY, "kvox_out_destroy_stream takes 2.5 s longer"},
    {"commit-stalls", COMMIT_STALLS, "every 1000th kvox_out_commit stalls 60 ms"},
    {"slow-cleanup", SLOW_CLEANUP, "kvox_cleanup takes 2.5 s longer"},
    {"hold-up", HOLD_UP, "the process is stopped for 1.5 s after the first commit due soon"},
};
#define FAULT_KINDS (sizeof(k_faults) / sizeof(k_faults[0]))

static int faults;
static atomic_ulong commits;
static atomic_int held_up;

/* The library's own entry points, the next definitions after this library's. */
static kvox_status_t (*real_commit)(int, uint64_t, kvox_commit_flags_t);
static kvox_status_t (*real_commit_chunk)(int, uint64_t, kvox_chunk*, kvox_commit_flags_t);
static kvox_status_t (*real_commit_chunk_to)(int, uint64_t, kvox_chunk*, kvox_commit_flags_t,
                                             struct sockaddr*);
static kvox_status_t (*real_destroy_stream)(int);
static kvox_status_t (*real_cleanup)(void);
static kvox_status_t (*real_get_time)(kvox_time_type_t, uint64_t*);

static int fault_bit(const char* name, size_t len) {
    size_t i;
    for (i = 0; i < FAULT_KINDS; ++i)
        if (strlen(k_faults[i].name) == len && strncmp(k_faults[i].name, name, len) == 0)
            return k_faults[i].bit;
    return 0;
}

/* Runs at load, before the program: every program started with the library preloaded (a
 * script's grep as much as the check) runs it, and only one that uses libkestavox says so. */
__attribute__((constructor)) static void choose_faults(void) {
    const char* p = getenv("KVOX_FAULT");
    size_t i;
    int first = 1;
    *(void**)&real_commit = dlsym(RTLD_NEXT, "kvox_out_commit");
    *(void**)&real_commit_chunk = dlsym(RTLD_NEXT, "kvox_out_commit_chunk");
    *(void**)&real_commit_chunk_to = dlsym(RTLD_NEXT, "kvox_out_commit_chunk_to");
    *(void**)&real_destroy_stream = dlsym(RTLD_NEXT, "kvox_out_destroy_stream");
    *(void**)&real_cleanup = dlsym(RTLD_NEXT, "kvox_cleanup");
    *(void**)&real_get_time = dlsym(RTLD_NEXT, "kvox_get_time");
    if (!real_commit || !real_commit_chunk || !real_commit_chunk_to || !real_destroy_stream ||
        !real_cleanup || !real_get_time)
        return;
    while (p && *p) {
        const size_t len = strcspn(p, ",");
        const int bit = fault_bit(p, len);
        if (bit == 0 && len != 0) {
            fprintf(stderr, "kvox faults: no fault is called \"%.*s\"\n", (int)len, p);
            _exit(2);
        }
        faults |= bit;
        p += len + (p[len] == ',');
    }
    for (i = 0; i < FAULT_KINDS; ++i) {
        if (!(faults & k_faults[i].bit))
            continue;
        fprintf(stderr, "%s%s", first ? "kvox faults: " : "; ", k_faults[i].what);
        first = 0;
    }
    if (!first)
        fputc('\n', stderr);
}

static void pause_ns(uint64_t ns) {
    struct timespec ts;
    ts.tv_sec = (time_t)(ns / SECOND_NS);
    ts.tv_nsec = (long)(ns % SECOND_NS);
    while (nanosleep(&ts, &ts) != 0)
        ;
}

/* Stops the whole process for `ns`, every thread of it, from a child that then wakes it. */
static void stop_process(uint64_t ns) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        kill(parent, SIGSTOP);
        pause_ns(ns);
        kill(parent, SIGCONT);
        _exit(0);
    }
    if (child > 0)
        waitpid(child, NULL, 0);
}

/* After the first successful commit of a send time within a minute: the hold-up. */
static kvox_status_t after_commit(kvox_status_t rc, uint64_t time, kvox_commit_flags_t flags) {
    uint64_t now = 0;
    if (!(faults & HOLD_UP) || rc != KVOX_OK || time == 0)
        return rc;
    if (!(flags & KVOX_COMMIT_RELATIVE_TIME) &&
        (real_get_time(KVOX_TIME_LIBRARY_CLOCK, &now) != KVOX_OK || time < now))
        return rc;
    if (time - now < 60 * SECOND_NS && atomic_exchange(&held_up, 1) == 0)
        stop_process(1500000000ull);
    return rc;
}

/* A send time 2 s later, absolute or relative alike; 0 (at once) stays. */
static uint64_t late(uint64_t time) {
    return (faults & LATE_COMMITS) && time != 0 ? time + 2 * SECOND_NS : time;
}

kvox_status_t kvox_out_commit(int stream_id, uint64_t time, kvox_commit_flags_t flags) {
    if ((faults & COMMIT_STALLS) && atomic_fetch_add(&commits, 1) % 1000 == 999)
        pause_ns(60000000);
    return after_commit(real_commit(stream_id, late(time), flags), time, flags);
}

kvox_status_t kvox_out_commit_chunk(int stream_id, uint64_t time, kvox_chunk* chunk,
                                    kvox_commit_flags_t flags) {
    return after_commit(real_commit_chunk(stream_id, late(time), chunk, flags), time, flags);
}

kvox_status_t kvox_out_commit_chunk_to(int stream_id, uint64_t time, kvox_chunk* chunk,
                                       kvox_commit_flags_t flags, struct sockaddr* to_addr) {
    return after_commit(real_commit_chunk_to(stream_id, late(time), chunk, flags, to_addr), time,
                        flags);
}

kvox_status_t kvox_out_destroy_stream(int stream_id) {
    if (faults & SLOW_DESTROY)
        pause_ns(2500000000ull);
    return real_destroy_stream(stream_id);
}

kvox_status_t kvox_cleanup(void) {
    if (faults & SLOW_CLEANUP)
        pause_ns(2500000000ull);
    return real_cleanup();
}
