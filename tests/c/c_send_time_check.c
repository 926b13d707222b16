/* Send times as an application gives them, with nothing but the public header:
 *
 * - a generic and a media stream whose only chunk waits an hour for its send time are
 *   destroyed at once (the library takes the chunk back), and shut-down follows at once;
 * - a generic stream's waiting chunks are cancelled, and the stream sends on afterwards;
 * - a packet committed for kvox_get_time() + 20 ms leaves then: not before, not after a packet
 *   of another stream committed after it for a second and 20 ms from then, and not later than
 *   a plain thread sleeping to the same time wakes; the receive stream's real-time timestamp of
 *   it lies between its send time and when it was taken: send times and timestamps share
 *   kvox_get_time's time base.
 *
 * "At once" and "then" are PROMPT_NS beyond the machine's hold-ups measured over the same span
 * (hold_ups.h): a busy machine moves the bounds with it, and a library that makes the caller or
 * the packet wait seconds fails whatever the load. Where the hold-ups stretch a bound as far as
 * the faults the check is for (FAULT_NS), a fault would pass as the machine's: the check then
 * ends "not judged" (status 77) instead of passing, unless it failed.
 *
 * Run with KVOX_SWA_WIRE=inproc. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_check.h"
#include "hold_ups.h"

#define GROUP 0xEF0A1401u /* 239.10.20.1 */
#define PORT 5010
#define PAYLOAD 1000
#define SECOND_NS 1000000000ull
#define MS_NS 1000000ull
#define HOUR_NS (3600ull * SECOND_NS)
#define LEAD_NS (20ull * MS_NS)
/* How much later the packet after the timed one is due: more than the library's timer takes to
 * ring two doorbells due together, so that they leave in the order of their times. */
#define AFTER_NS SECOND_NS
/* What the library may take, beyond the machine's measured hold-ups, to destroy a stream or
 * shut down, and to send a packet after its time: some hundred times what it takes on a quiet
 * machine, a tenth of the faults that matter (a chunk waited for, a send time read seconds
 * off). */
#define PROMPT_NS (200ull * MS_NS)
/* The least of the faults the check is for: a bound that reaches it cannot tell them from the
 * machine's hold-ups. */
#define FAULT_NS SECOND_NS

static const char* k_sdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=send time check\r\n"
    "t=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.10.10.1/32\r\n"
    "a=source-filter: incl IN IP4 239.10.10.1 127.0.0.1\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
    "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\r\n";

#define PACKETS 5
static unsigned char payload[PACKETS][PAYLOAD];
static kvox_iov iovs[PACKETS];
static kvox_packet packets[PACKETS];

static double ms(uint64_t ns) {
    return (double)ns / 1e6;
}

static struct hold_up_watch watch;

/* Why a span was not judged; empty while every span was. */
static char not_judged[512];

/* A span within its `bound`, which the machine's hold-ups stretched to FAULT_NS or beyond, is
 * not judged: a fault of the library would have passed as well. */
static void judge_bound(uint64_t bound, uint64_t held, const char* what) {
    if (bound < FAULT_NS || not_judged[0])
        return;
    snprintf(not_judged, sizeof(not_judged),
             "%s: the machine held a thread for %.1f ms, which stretches the bound to %.1f ms, "
             "past the %.0f ms faults the check is for",
             what, ms(held), ms(bound), ms(FAULT_NS));
}

/* `took` is at once when it stays within PROMPT_NS and, for each of the `threads` that must run
 * in turn for it, the longest the machine held the watcher since the mark. */
static void expect_prompt(uint64_t took, unsigned threads, const char* what) {
    const uint64_t held = hold_up_watch_worst(&watch);
    const uint64_t bound = PROMPT_NS + threads * held;
    const int prompt = took <= bound;
    EXPECT_TRUE(prompt, "%s took %.1f ms; the machine held a thread for at most %.1f ms meanwhile",
                what, ms(took), ms(held));
    if (prompt) {
        printf("%s: %.3f ms; longest hold-up %.3f ms\n", what, ms(took), ms(held));
        judge_bound(bound, held, what);
    }
}

static uint64_t library_now(void) {
    uint64_t t = 0;
    EXPECT_STATUS(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &t), KVOX_OK);
    return t;
}

static int generic_stream(struct sockaddr_in* local, struct sockaddr_in* remote) {
    kvox_out_gen_stream_params gen;
    int id = -1;
    memset(&gen, 0, sizeof(gen));
    gen.local_addr = (struct sockaddr*)local;
    gen.remote_addr = (struct sockaddr*)remote;
    gen.max_chunk_size = 1;
    gen.chunks_num = 4;
    gen.flags = KVOX_OUT_STREAM_REM_ADDR | KVOX_OUT_STREAM_CHUNKS_NUM;
    EXPECT_STATUS(kvox_out_create_gen_stream(&gen, &id), KVOX_OK);
    return id;
}

static kvox_chunk one_packet(int k) {
    kvox_chunk chunk;
    chunk.packets = &packets[k];
    chunk.packets_num = 1;
    return chunk;
}

/* Destroys a stream whose chunk waits for its send time: 0, at once (the caller, then the
 * adapter giving the chunk back). */
static void destroy_at_once(int id, const char* kind) {
    char what[64];
    uint64_t start;
    kvox_status_t rc;
    hold_up_watch_mark(&watch);
    start = hold_ups_now();
    rc = kvox_out_destroy_stream(id);
    snprintf(what, sizeof(what), "destroying a %s stream with a chunk due in an hour", kind);
    expect_prompt(hold_ups_now() - start, 2, what);
    EXPECT_TRUE(rc == KVOX_OK, "%s stream with a chunk due in an hour: destroy gave %d", kind,
                (int)rc);
}

static void far_future_streams(struct sockaddr_in* local, struct sockaddr_in* remote) {
    static uint16_t sizes[216];
    kvox_mem_block block;
    kvox_buffer_attr attr;
    kvox_qos_attr qos = {0, 0};
    kvox_chunk chunk;
    void* data = NULL;
    int generic, media = -1, i;

    generic = generic_stream(local, remote);
    chunk = one_packet(0);
    EXPECT_STATUS(kvox_out_commit_chunk(generic, library_now() + HOUR_NS, &chunk, 0), KVOX_OK);
    destroy_at_once(generic, "generic");

    for (i = 0; i < 216; ++i)
        sizes[i] = 1220;
    memset(&block, 0, sizeof(block));
    block.data_size_arr = sizes;
    block.chunks_num = 1;
    memset(&attr, 0, sizeof(attr));
    attr.chunk_size_in_strides = 216;
    attr.mem_block_array = &block;
    attr.mem_block_array_len = 1;
    attr.data_stride_size = 1280;
    EXPECT_STATUS(kvox_out_create_stream(k_sdp, &attr, &qos, 4320, 0, &media), KVOX_OK);
    EXPECT_STATUS(kvox_out_get_next_chunk(media, &data, NULL), KVOX_OK);
    EXPECT_STATUS(kvox_out_commit(media, library_now() + HOUR_NS, 0), KVOX_OK);
    /* Its one chunk waits: none is free until the library takes it back. */
    EXPECT_STATUS(kvox_out_get_next_chunk(media, &data, NULL), KVOX_ERR_NO_FREE_CHUNK);
    destroy_at_once(media, "media");
}

/* A cancelled chunk never leaves; the stream goes on with the next one. */
static void cancel_waiting_chunks(struct sockaddr_in* local, struct sockaddr_in* remote, int rx) {
    kvox_in_completion c;
    kvox_chunk chunk;
    kvox_status_t rc;
    int id = generic_stream(local, remote);

    chunk = one_packet(1);
    EXPECT_STATUS(kvox_out_commit_chunk(id, library_now() + HOUR_NS, &chunk, 0), KVOX_OK);
    EXPECT_STATUS(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
    chunk = one_packet(2);
    EXPECT_STATUS(kvox_out_commit_chunk(id, 0, &chunk, 0), KVOX_OK);
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 1, 4, 10000000, 0, &c), KVOX_OK);
    EXPECT_TRUE(c.chunk_size == 1 && memcmp(c.data_ptr, payload[2], PAYLOAD) == 0,
                "after a cancel: %u packets, the first %s", c.chunk_size,
                c.chunk_size && memcmp(c.data_ptr, payload[1], PAYLOAD) == 0 ? "the cancelled one"
                                                                             : "not the next");
    RETRY_WHILE(kvox_out_destroy_stream(id), KVOX_ERR_BUSY, rc);
    EXPECT_STATUS(rc, KVOX_OK);
}

/* Takes the next packet (waits up to 60 s: a packet sent 37 s late still comes, and is
 * judged): which of the payloads it carries (-1: none of them, -2: none came), its timestamp
 * and when it was taken. */
static int next_packet(int rx, uint64_t* stamp, uint64_t* taken) {
    kvox_in_completion c;
    int k;
    if (kvox_in_get_next_chunk(rx, 1, 1, 60000000, 0, &c) != KVOX_OK || c.chunk_size == 0)
        return -2;
    *taken = library_now();
    *stamp = c.packet_info_arr[0].timestamp;
    for (k = 0; k < PACKETS; ++k)
        if (memcmp(c.data_ptr, payload[k], PAYLOAD) == 0)
            return k;
    return -1;
}

/* A packet due at kvox_get_time() + 20 ms leaves then:
 * - not before its time;
 * - before a packet committed after it, on another stream, for a second and 20 ms from then:
 *   the library computes that one's time from its own clock when it is committed, so a library
 *   that read the first's time in another time base sends it the base's offset too late, after
 *   the second, whatever the load;
 * - not much later than a plain thread sleeping to the same time wakes: after the library's
 *   timer, which the sleeper stands for, the adapter must run to send and stamp the packet, and
 *   the caller to take it, each held up at most as long as the watcher was. */
static void on_time(struct sockaddr_in* local, struct sockaddr_in* remote, int rx) {
    kvox_chunk chunk = one_packet(3), after = one_packet(4);
    kvox_status_t rc;
    struct hold_up_sleeper control;
    uint64_t due, stamp = 0, taken = 0, later_stamp = 0, later_taken = 0, late = 0, held;
    int id = generic_stream(local, remote), second = generic_stream(local, remote), first, then,
        sleeping, attempt;

    /* A commit refused as late is tried again with a new time when the clock shows that the
     * machine held this thread past the time before the call; refused before it, it is the
     * library's fault. */
    for (attempt = 1;; ++attempt) {
        hold_up_watch_mark(&watch);
        due = library_now() + LEAD_NS;
        sleeping = hold_up_sleeper_start(&control, hold_ups_now() + LEAD_NS) == 0;
        rc = kvox_out_commit_chunk(id, due, &chunk, 0);
        if (rc != KVOX_ERR_BAD_PARAM_2 || library_now() < due || attempt == 5)
            break;
        if (sleeping)
            hold_up_sleeper_lateness(&control);
    }
    EXPECT_TRUE(sleeping, "no thread to sleep to the packet's time");
    if (rc == KVOX_ERR_BAD_PARAM_2 && library_now() >= due) {
        snprintf(not_judged, sizeof(not_judged),
                 "a packet due in 20 ms: the machine held the committing thread past its time %d "
                 "times",
                 attempt);
        if (sleeping)
            hold_up_sleeper_lateness(&control);
        EXPECT_STATUS(kvox_out_destroy_stream(id), KVOX_OK);
        EXPECT_STATUS(kvox_out_destroy_stream(second), KVOX_OK);
        return;
    }
    EXPECT_STATUS(rc, KVOX_OK);
    EXPECT_STATUS(
        kvox_out_commit_chunk(second, LEAD_NS + AFTER_NS, &after, KVOX_COMMIT_RELATIVE_TIME),
        KVOX_OK);
    first = next_packet(rx, &stamp, &taken);
    if (sleeping)
        late = hold_up_sleeper_lateness(&control);
    held = hold_up_watch_worst(&watch);
    EXPECT_TRUE(first == 3, "packet %d came first, 3 expected", first);
    if (first == 3 && sleeping) {
        EXPECT_TRUE(stamp >= due, "due at %llu, its receive timestamp %.3f ms before",
                    (unsigned long long)due, ms(due - stamp));
        EXPECT_TRUE(stamp <= taken,
                    "its receive timestamp %.3f ms after it was taken: another time base",
                    ms(stamp - taken));
        const uint64_t bound = PROMPT_NS + late + 2 * held;
        EXPECT_TRUE(stamp <= due + bound && taken <= due + bound + held,
                    "a packet due in 20 ms was stamped %.1f ms and taken %.1f ms after its time; "
                    "a thread sleeping to the same time woke %.1f ms late, and the machine held "
                    "a thread for at most %.1f ms meanwhile",
                    ms(stamp - due), ms(taken - due), ms(late), ms(held));
        if (failures == 0) {
            printf("a packet due in 20 ms: stamped %.3f ms and taken %.3f ms after its time; a "
                   "thread sleeping to it woke %.3f ms late; longest hold-up %.3f ms\n",
                   ms(stamp - due), ms(taken - due), ms(late), ms(held));
            judge_bound(bound, held > late ? held : late, "a packet due in 20 ms");
        }
    }
    then = next_packet(rx, &later_stamp, &later_taken);
    EXPECT_TRUE(then == 4, "packet %d came second, 4 expected", then);
    if (first == 3 && then == 4)
        EXPECT_TRUE(stamp <= later_stamp, "left %.3f ms after the packet due a second later",
                    ms(stamp - later_stamp));
    RETRY_WHILE(kvox_out_destroy_stream(id), KVOX_ERR_BUSY, rc);
    EXPECT_STATUS(rc, KVOX_OK);
    RETRY_WHILE(kvox_out_destroy_stream(second), KVOX_ERR_BUSY, rc);
    EXPECT_STATUS(rc, KVOX_OK);
}

int main(void) {
    struct in_addr adapter;
    struct sockaddr_in local = ipv4(INADDR_LOOPBACK, 0), remote = ipv4(GROUP, PORT);
    kvox_in_memblock data;
    kvox_in_buffer_attr attr;
    kvox_in_flow_attr flow;
    uint32_t mkey = 0;
    uint64_t start;
    int rx = -1, k, i;

    if (hold_up_watch_start(&watch) != 0) {
        fprintf(stderr, "no thread to watch the machine's hold-ups\n");
        return 1;
    }
    adapter = local.sin_addr;
    EXPECT_STATUS(start_library(), KVOX_OK);
    EXPECT_STATUS(kvox_register_memory(payload, sizeof(payload), adapter, &mkey), KVOX_OK);
    for (k = 0; k < PACKETS; ++k) {
        for (i = 0; i < PAYLOAD; ++i)
            payload[k][i] = (unsigned char)(k * 71 + i);
        iovs[k].addr = (uint64_t)(uintptr_t)payload[k];
        iovs[k].length = PAYLOAD;
        iovs[k].mkey = mkey;
        packets[k].iovec = &iovs[k];
        packets[k].iovec_num = 1;
    }

    memset(&data, 0, sizeof(data));
    data.max_size = PAYLOAD;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = 64;
    attr.data = &data;
    set_flow(&flow, GROUP, PORT, 0);
    EXPECT_STATUS(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RTC, KVOX_IN_FLAG_PACKET_INFO,
                                        &rx),
                  KVOX_OK);
    EXPECT_STATUS(kvox_in_attach_flow(rx, &flow), KVOX_OK);
    if (failures != 0) {
        kvox_cleanup();
        return 1;
    }

    far_future_streams(&local, &remote);
    cancel_waiting_chunks(&local, &remote, rx);
    on_time(&local, &remote, rx);

    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(mkey, adapter), KVOX_OK);
    /* The caller, the library's event thread and the adapter's engine each stop in turn. */
    hold_up_watch_mark(&watch);
    start = hold_ups_now();
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    expect_prompt(hold_ups_now() - start, 3, "shut-down");
    hold_up_watch_stop(&watch);

    if (failures != 0)
        return 1;
    if (not_judged[0]) {
        printf("not judged: %s\n", not_judged);
        return 77;
    }
    printf("C send-time check passed\n");
    return 0;
}
