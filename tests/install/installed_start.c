/* An application built against an installed library: it starts the library and shuts it down
 * with no setting, and checks that the library and the software adapter's libraries it runs on
 * were loaded from the installation prefix given as its argument. Its log, at the default
 * place, goes with it. */
#define _XOPEN_SOURCE 700 /* realpath */

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kestavox.h>

#include "../c/default_logs.h"

/* 1 when a mapping of a file named `name` lies under `folder`, 0 when it lies elsewhere or
 * nowhere. */
static int loaded_from(const char* folder, const char* name) {
    char line[PATH_MAX + 256];
    int found = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return 0;
    while (fgets(line, sizeof(line), maps)) {
        const char* path = strchr(line, '/');
        const char* base;
        if (!path)
            continue;
        line[strcspn(line, "\n")] = '\0';
        base = strrchr(path, '/') + 1;
        if (strcmp(base, name) != 0)
            continue;
        if (strncmp(path, folder, strlen(folder)) != 0 || path[strlen(folder)] != '/') {
            fprintf(stderr, "%s was loaded from %s, not from %s\n", name, path, folder);
            found = 0;
            break;
        }
        found = 1;
    }
    fclose(maps);
    return found;
}

int main(int argc, char** argv) {
    static const char* const libraries[] = {"libkestavox.so.0.14.1", "libqfab.so.1", "libqsa.so"};
    char prefix[PATH_MAX];
    kvox_init_config config;
    kvox_status_t rc;
    int failures = 0;
    size_t i;

    if (argc != 2 || !realpath(argv[1], prefix)) {
        fprintf(stderr, "usage: %s <installation prefix>\n", argv[0]);
        return 2;
    }
    memset(&config, 0, sizeof(config));
    rc = kvox_init_version(14, 1, &config);
    if (rc != KVOX_OK) {
        fprintf(stderr, "kvox_init_version gave %d\n", (int)rc);
        ++failures;
    }
    /* libqsa.so is opened by start-up: it is mapped until shut-down. */
    for (i = 0; i < sizeof(libraries) / sizeof(libraries[0]); ++i) {
        if (!loaded_from(prefix, libraries[i])) {
            fprintf(stderr, "%s is not loaded from %s\n", libraries[i], prefix);
            ++failures;
        }
    }
    rc = kvox_cleanup();
    if (rc != KVOX_OK) {
        fprintf(stderr, "kvox_cleanup gave %d\n", (int)rc);
        ++failures;
    }
    remove_default_logs();
    return failures == 0 ? 0 : 1;
}
