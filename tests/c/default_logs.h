/* The log a program without KESTAVOX_LOG_FILE leaves at the default place,
 * /tmp/kestavox_<time>_<pid>.log (or, when that name was taken, a file beside it with a random
 * part, /tmp/kestavox_<time>_<pid>.XXXXXX.log): a program that runs with no setting removes its
 * own before it ends. Define _POSIX_C_SOURCE (or _XOPEN_SOURCE) before including anything. */
#ifndef KVOX_TESTS_C_DEFAULT_LOGS_H
#define KVOX_TESTS_C_DEFAULT_LOGS_H

#include <glob.h>
#include <stdio.h>
#include <unistd.h>

static void remove_logs_like(const char* form) {
    char pattern[64];
    glob_t found;
    size_t i;
    snprintf(pattern, sizeof(pattern), form, (long)getpid());
    if (glob(pattern, 0, NULL, &found) != 0)
        return;
    for (i = 0; i < found.gl_pathc; ++i)
        remove(found.gl_pathv[i]);
    globfree(&found);
}

static void remove_default_logs(void) {
    remove_logs_like("/tmp/kestavox_*_%ld.log");
    remove_logs_like("/tmp/kestavox_*_%ld.??????.log");
}

#endif
