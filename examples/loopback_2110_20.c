/* The example sender and receiver of an ST 2110-20 stream in one process: the library started,
 * a receive stream joined to the group, then FRAMES frames sent, the receiver taking what came
 * after each one. It ends with status 0 when every packet sent arrived as it was written.
 *
 *   kvox_example_2110_20 [frames]
 *
 * On the software adapter, KVOX_SWA_WIRE=inproc keeps the stream inside the process, and
 * KVOX_SWA_PACING=fast sends it as fast as the machine goes rather than in real time. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_2110_20.h"

/* How long the receiver waits for the last packets before it says they did not come. */
#define PATIENCE_US 10000000

int main(int argc, char** argv) {
    const long frames = argc > 1 ? strtol(argv[1], NULL, 10) : 10;
    kvox_init_config config;
    struct sender s;
    struct receiver r;
    long f;
    int ok;

    if (frames < 1) {
        fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    memset(&config, 0, sizeof(config));
    if (kvox_init_version(14, 1, &config) != KVOX_OK) {
        fprintf(stderr, "the library did not start\n");
        return 1;
    }
    /* The receiver first, so that it has joined the group before the first packet leaves. */
    if (receiver_start(&r) != 0 || sender_start(&s) != 0) {
        kvox_cleanup();
        return 1;
    }
    for (f = 0; f < frames; ++f)
        if (sender_send_frame(&s) != 0 || receiver_take(&r, 0) < 0)
            break;
    while (r.packets < s.sent && receiver_take(&r, PATIENCE_US) > 0) {
    }
    ok = f == frames && r.packets == s.sent && r.frames == (uint64_t)frames && r.bad == 0;
    printf("sent %ld frames, %llu packets (%llu moved on to a later frame, too late for their "
           "own); received %llu frames, %llu packets, %llu not as sent: %s\n",
           f, (unsigned long long)s.sent, (unsigned long long)s.retimings,
           (unsigned long long)r.frames, (unsigned long long)r.packets, (unsigned long long)r.bad,
           ok ? "every packet arrived as it was written" : "FAULT");
    if (sender_stop(&s) != 0 || receiver_stop(&r) != 0 || kvox_cleanup() != KVOX_OK)
        ok = 0;
    return ok ? 0 : 1;
}
