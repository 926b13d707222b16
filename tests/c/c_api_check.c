/* A C99 program that uses the library the way an application would. */
#include <stdio.h>
#include <string.h>

#include <kestavox.h>

/* Counts every failed EXPECT, and main turns it into the exit status. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro a single statement, so it is safe after an unbraced if. */
#define EXPECT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #cond);                    \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

int main(void) {
    unsigned v[4] = {0, 0, 0, 0};
    EXPECT(kvox_get_version(&v[0], &v[1], &v[2], &v[3]) == KVOX_OK);
    EXPECT(v[0] == 14 && v[1] == 1 && v[2] == 13 && v[3] == 9);
    EXPECT(strcmp(kvox_get_version_string(), "14.1.13.9") == 0);

    /* A null pointer is reported as the bad parameter at its position. */
    EXPECT(kvox_get_version(NULL, &v[1], &v[2], &v[3]) == KVOX_ERR_BAD_PARAM_1);
    /* With arguments 2 and 4 both null, the answer names parameter 2, so the first null in
       argument order decides the answer. */
    EXPECT(kvox_get_version(&v[0], NULL, &v[2], NULL) == KVOX_ERR_BAD_PARAM_2);
    EXPECT(kvox_get_version(&v[0], &v[1], NULL, &v[3]) == KVOX_ERR_BAD_PARAM_3);
    EXPECT(kvox_get_version(&v[0], &v[1], &v[2], NULL) == KVOX_ERR_BAD_PARAM_4);

    /* Shutting down a library that was never started answers "not initialised", not success. */
    EXPECT(kvox_cleanup() == KVOX_ERR_NOT_INITIALIZED);

    if (failures == 0)
        printf("C API check passed\n");
    return failures == 0 ? 0 : 1;
}
