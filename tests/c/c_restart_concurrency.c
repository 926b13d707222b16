/* Four threads call the device, memory and time functions while the main thread restarts the
 * library over and over. Each call either finishes normally or answers "not initialised": no
 * crash, no other answer. The one exception is a memory key registered before a restart and
 * deregistered after it: the restart released it, so the new library does not know it (51).
 *
 * usage: c_restart_concurrency [RESTARTS]   (default 3000) */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kestavox.h>

enum { WORKERS = 4, MAX_REPORTS = 10 };

static atomic_int stop_workers;
/* Odd while the library is up: the main thread counts every start-up and every shut-down. */
static atomic_uint life;
static atomic_int failures;
static atomic_ulong calls;
static atomic_ulong answered_ok;

static void report(int worker, const char* call, kvox_status_t got) {
    if (atomic_fetch_add(&failures, 1) < MAX_REPORTS)
        fprintf(stderr, "worker %d: %s answered %d\n", worker, call, (int)got);
}

static void expect_ok_or_down(int worker, const char* call, kvox_status_t got) {
    atomic_fetch_add(&calls, 1);
    if (got == KVOX_OK)
        atomic_fetch_add(&answered_ok, 1);
    else if (got != KVOX_ERR_NOT_INITIALIZED)
        report(worker, call, got);
}

static void* worker_main(void* arg) {
    const int id = (int)(size_t)arg;
    struct in_addr lo;
    static char memory[WORKERS][4096];
    unsigned round = 0;
    lo.s_addr = htonl(INADDR_LOOPBACK);

    while (!atomic_load(&stop_workers)) {
        kvox_device* list = NULL;
        size_t count = 0;
        kvox_device_caps caps;
        uint64_t now = 0;
        uint32_t key = 0;
        unsigned before;
        kvox_status_t rc;

        switch (round++ % 5) {
        case 0:
            rc = kvox_get_supported_devices_list(&list, &count);
            expect_ok_or_down(id, "kvox_get_supported_devices_list", rc);
            /* A list outlives the library that made it; freeing it answers 0 or, while the
             * library is down, 6. */
            if (rc == KVOX_OK)
                expect_ok_or_down(id, "kvox_free_supported_devices_list",
                                  kvox_free_supported_devices_list(list));
            break;
        case 1:
            memset(&caps, 0, sizeof(caps));
            expect_ok_or_down(id, "kvox_device_get_caps",
                              kvox_device_get_caps(lo, KVOX_CAP_PTP_CLOCK, &caps));
            break;
        case 2:
            before = atomic_load(&life);
            rc = kvox_register_memory(memory[id], sizeof(memory[id]), lo, &key);
            expect_ok_or_down(id, "kvox_register_memory", rc);
            if (rc != KVOX_OK)
                break;
            rc = kvox_deregister_memory(key, lo);
            if (rc == KVOX_ERR_BAD_PARAM_1 && atomic_load(&life) != before)
                rc = KVOX_ERR_NOT_INITIALIZED; /* the key died with the library that made it */
            expect_ok_or_down(id, "kvox_deregister_memory", rc);
            break;
        case 3:
            expect_ok_or_down(id, "kvox_get_time", kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now));
            break;
        default: {
            kvox_clock_t clock;
            memset(&clock, 0, sizeof(clock));
            clock.clock_type = KESTAVOX_SYSTEM_CLOCK;
            expect_ok_or_down(id, "kvox_set_clock", kvox_set_clock(&clock));
            break;
        }
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    const long restarts = argc > 1 ? strtol(argv[1], NULL, 10) : 3000;
    kvox_init_config config;
    pthread_t workers[WORKERS];
    char log_path[64];
    long i;
    int w, console;

    if (restarts <= 0) {
        fprintf(stderr, "usage: %s [RESTARTS]\n", argv[0]);
        return 2;
    }
    /* One log file, replaced by every start-up, and a quiet console. */
    snprintf(log_path, sizeof(log_path), "/tmp/kvox_restart_concurrency_%d.log", (int)getpid());
    setenv("KESTAVOX_LOG_FILE", log_path, 0);
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 0);
    memset(&config, 0, sizeof(config));
    /* Every start-up names its log file on standard output: not 3000 times here. */
    fflush(stdout);
    console = dup(STDOUT_FILENO);
    w = open("/dev/null", O_WRONLY);
    if (console < 0 || w < 0 || dup2(w, STDOUT_FILENO) < 0) {
        perror("/dev/null");
        return 2;
    }
    close(w);

    for (w = 0; w < WORKERS; ++w)
        if (pthread_create(&workers[w], NULL, worker_main, (void*)(size_t)w) != 0) {
            perror("pthread_create");
            return 2;
        }
    for (i = 0; i < restarts; ++i) {
        kvox_status_t rc = kvox_init_version(14, 1, &config);
        if (rc != KVOX_OK) {
            fprintf(stderr, "start-up %ld answered %d\n", i, (int)rc);
            atomic_fetch_add(&failures, 1);
            break;
        }
        atomic_fetch_add(&life, 1);
        /* Shut down with calls in flight: once a few have got through (or after a while, should
         * the workers not be scheduled). */
        {
            const unsigned long target = atomic_load(&answered_ok) + WORKERS;
            int spins;
            for (spins = 0; spins < 10000 && atomic_load(&answered_ok) < target; ++spins)
                sched_yield();
        }
        atomic_fetch_add(&life, 1);
        rc = kvox_cleanup();
        if (rc != KVOX_OK) {
            fprintf(stderr, "shut-down %ld answered %d\n", i, (int)rc);
            atomic_fetch_add(&failures, 1);
            break;
        }
    }
    atomic_store(&stop_workers, 1);
    for (w = 0; w < WORKERS; ++w)
        pthread_join(workers[w], NULL);
    unlink(log_path);
    fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);

    printf("%ld restarts, %lu calls, %lu answered 0, %d bad answers\n", i, atomic_load(&calls),
           atomic_load(&answered_ok), atomic_load(&failures));
    if (atomic_load(&answered_ok) == 0) {
        fprintf(stderr, "no call ever found the library up\n");
        return 1;
    }
    return atomic_load(&failures) == 0 ? 0 : 1;
}
