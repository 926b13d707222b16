/* An application with signal handling on restarts the library in a loop, and a SIGTERM (then,
 * in as many runs again, a SIGINT) arrives at a random moment. Every run must end in 70 (the
 * library's exit state), never in death by the signal; when kvox_cleanup returns after the 70,
 * the application's own earlier handler for that signal has run, and the signal is the
 * application's again: raised once more, it reaches that handler straight away.
 *
 * usage: c_signal_restarts [RUNS [SEED]]   (default 20 runs per signal, seed from the clock) */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <kestavox.h>

enum {
    CHILD_PASSED = 0,
    CHILD_BAD_ANSWER = 3,
    CHILD_HANDLER_NOT_RUN = 4,
    CHILD_NO_EXIT_STATE = 5,
    CHILD_SETUP = 6,
    CHILD_SIGNAL_KEPT = 7,
};

/* The longest a run may take: it only bounds a failure. */
static const int k_run_limit_s = 120;

static atomic_int handler_ran;
static atomic_int handler_calls;

static void app_handler(int signal) {
    atomic_store(&handler_ran, signal);
    atomic_fetch_add(&handler_calls, 1);
}

static int expect(const char* call, kvox_status_t got, kvox_status_t ok, kvox_status_t also) {
    if (got == ok || got == also)
        return 1;
    fprintf(stderr, "child: %s answered %d\n", call, (int)got);
    return 0;
}

static void sleep_us(long us) {
    struct timespec t;
    t.tv_sec = us / 1000000;
    t.tv_nsec = (us % 1000000) * 1000;
    while (nanosleep(&t, &t) != 0) {
    }
}

/* The application: restarts until an answer says the library is exiting. */
static int run_application(int expected_signal, int ready_fd) {
    kvox_init_config config;
    struct sigaction action;
    struct in_addr lo;
    static char memory[4096];
    const time_t give_up = time(NULL) + k_run_limit_s;
    kvox_status_t rc;
    int calls;
    int waited_ms;

    /* However the handler was installed, the library calls it after its own: SIGINT's with
     * SA_RESTART, SIGTERM's with no flag at all. */
    memset(&action, 0, sizeof(action));
    action.sa_handler = app_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, NULL) != 0)
        return CHILD_SETUP;
    action.sa_flags = 0;
    if (sigaction(SIGTERM, &action, NULL) != 0)
        return CHILD_SETUP;
    memset(&config, 0, sizeof(config));
    config.flags = KVOX_INIT_FLAG_HANDLE_SIGNALS;
    lo.s_addr = htonl(INADDR_LOOPBACK);

    if (kvox_init_version(14, 1, &config) != KVOX_OK)
        return CHILD_SETUP;
    /* From here on the library catches the signals. */
    if (write(ready_fd, "u", 1) != 1)
        return CHILD_SETUP;
    close(ready_fd);

    for (;;) {
        uint64_t now = 0;
        uint32_t key = 0;
        if (time(NULL) > give_up)
            return CHILD_NO_EXIT_STATE;
        rc = kvox_register_memory(memory, sizeof(memory), lo, &key);
        if (rc == KVOX_ERR_SIGNAL_EXIT)
            break;
        if (!expect("kvox_register_memory", rc, KVOX_OK, KVOX_OK) ||
            !expect("kvox_deregister_memory", kvox_deregister_memory(key, lo), KVOX_OK, KVOX_OK) ||
            !expect("kvox_get_time", kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_OK,
                    KVOX_OK) ||
            !expect("kvox_cleanup", kvox_cleanup(), KVOX_OK, KVOX_OK))
            return CHILD_BAD_ANSWER;
        rc = kvox_init_version(14, 1, &config);
        if (rc == KVOX_ERR_SIGNAL_EXIT)
            break;
        if (!expect("kvox_init_version", rc, KVOX_OK, KVOX_OK))
            return CHILD_BAD_ANSWER;
    }
    /* 70 came from a running library (shut-down answers 0) or from a start-up that the signal
     * ended (the library is down: 6). */
    if (!expect("kvox_cleanup after 70", kvox_cleanup(), KVOX_OK, KVOX_ERR_NOT_INITIALIZED))
        return CHILD_BAD_ANSWER;
    if (atomic_load(&handler_ran) != expected_signal) {
        fprintf(stderr, "child: its own handler for signal %d has not run\n", expected_signal);
        return CHILD_HANDLER_NOT_RUN;
    }
    /* Delivered to this thread before raise() returns (or, under a sanitizer that holds
     * handlers back to its next safe point, soon after). */
    calls = atomic_load(&handler_calls);
    raise(expected_signal);
    for (waited_ms = 0; atomic_load(&handler_calls) <= calls && waited_ms < 10000; ++waited_ms)
        sleep_us(1000);
    if (atomic_load(&handler_calls) <= calls) {
        fprintf(stderr, "child: signal %d after shut-down did not reach its handler\n",
                expected_signal);
        return CHILD_SIGNAL_KEPT;
    }
    return CHILD_PASSED;
}

/* One run; 1 when it passed. */
static int run_once(int signal, unsigned* seed) {
    int ready[2];
    char byte;
    int status = 0;
    pid_t pid;
    long waited_us = 0;
    const long delay_us = (long)(rand_r(seed) % 30000); /* within a few dozen restarts */

    if (pipe(ready) != 0) {
        perror("pipe");
        return 0;
    }
    fflush(NULL);
    pid = fork();
    if (pid < 0) {
        perror("fork");
        return 0;
    }
    if (pid == 0) {
        /* One log file, replaced by every start-up, which names it on standard output. */
        char log_path[64];
        const int quiet = open("/dev/null", O_WRONLY);
        int code;
        if (quiet >= 0)
            dup2(quiet, STDOUT_FILENO);
        close(ready[0]);
        snprintf(log_path, sizeof(log_path), "/tmp/kvox_signal_restarts_%d.log", (int)getpid());
        setenv("KESTAVOX_LOG_FILE", log_path, 1);
        code = run_application(signal, ready[1]);
        unlink(log_path);
        exit(code); /* as an application ends: what the library's adapter made goes too */
    }
    close(ready[1]);
    if (read(ready[0], &byte, 1) != 1) {
        close(ready[0]);
        waitpid(pid, &status, 0);
        fprintf(stderr, "signal %d: the child did not start (status 0x%x)\n", signal, status);
        return 0;
    }
    close(ready[0]);
    sleep_us(delay_us);
    kill(pid, signal);

    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (waited_us > (long)k_run_limit_s * 1000000L) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            fprintf(stderr, "signal %d after %ld us: the child never ended\n", signal, delay_us);
            return 0;
        }
        sleep_us(1000);
        waited_us += 1000;
    }
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "signal %d after %ld us: the child died of signal %d\n", signal, delay_us,
                WTERMSIG(status));
        return 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != CHILD_PASSED) {
        fprintf(stderr, "signal %d after %ld us: the child exited with %d\n", signal, delay_us,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    const long runs = argc > 1 ? strtol(argv[1], NULL, 10) : 20;
    unsigned seed =
        argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : (unsigned)time(NULL) ^ (unsigned)getpid();
    const int signals[2] = {SIGTERM, SIGINT};
    int failures = 0;
    long run;
    int s;

    if (runs <= 0) {
        fprintf(stderr, "usage: %s [RUNS [SEED]]\n", argv[0]);
        return 2;
    }
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 0);
    printf("seed %u\n", seed);
    for (s = 0; s < 2; ++s) {
        int passed = 0;
        for (run = 0; run < runs; ++run)
            passed += run_once(signals[s], &seed);
        printf("signal %d: %d of %ld runs ended in 70 with the application's handler run\n",
               signals[s], passed, runs);
        failures += (int)runs - passed;
    }
    return failures == 0 ? 0 : 1;
}
