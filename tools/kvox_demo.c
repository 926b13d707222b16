/* The library's main job, run from the README: what the library can do on this machine. */
#include <stdio.h>

#include <kestavox.h>

int main(void)
{
    unsigned major, minor, release, build;
    if (kvox_get_version(&major, &minor, &release, &build) != KVOX_OK) {
        fprintf(stderr, "kvox_get_version failed\n");
        return 1;
    }
    printf("libkestavox %s (API %u.%u, release %u, build %u)\n", kvox_get_version_string(), major,
           minor, release, build);
    return 0;
}
