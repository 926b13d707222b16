/* Send times as an application gives them, with nothing but the public header:
 *
 * - a generic and a media stream whose only chunk waits an hour for its send time are
 *   destroyed without waiting for it (the library takes the chunk back), and shut-down follows
 *   without waiting either;
 * - a generic stream's waiting chunks are cancelled, and the stream sends on afterwards;
 * - a packet committed for kvox_get_time() + 20 ms leaves then: not before, and not after a
 *   packet of another stream committed after it for a second and 20 ms from then; the receive
 *   stream's
 *   real-time timestamp of it lies between its send time and when it was taken: send times and
 *   timestamps share kvox_get_time's time base.
 *
 * A busy machine only makes things later, never earlier nor out of order: what is held here is
 * what the library answers for, whatever the load (the faults caught are an hour and 37 s).
 *
 * Run with KVOX_SWA_WIRE=inproc. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "c_check.h"

#define GROUP 0xEF0A1401u /* 239.10.20.1 */
#define PORT 5010
#define PAYLOAD 1000
#define SECOND_NS 1000000000ull
#define HOUR_NS (3600ull * SECOND_NS)
#define LEAD_NS 20000000ull
/* How much later the packet after the timed one is due: more than the library's timer takes to
 * ring two doorbells due together, so that they leave in the order of their times. */
#define AFTER_NS SECOND_NS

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
/* When the chunks that waited an hour would have left (monotonic clock). */
static uint64_t far_due;

static uint64_t monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * SECOND_NS + (uint64_t)ts.tv_nsec;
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

/* Destroys a stream whose chunk waits for its send time: 0, without waiting for it. */
static void destroy_at_once(int id, const char* kind) {
    kvox_status_t rc = kvox_out_destroy_stream(id);
    EXPECT_TRUE(rc == KVOX_OK, "%s stream with a chunk due in an hour: destroy gave %d", kind,
                (int)rc);
    EXPECT_TRUE(monotonic_ns() < far_due, "%s stream: destroy waited for its chunk's time", kind);
}

static void far_future_streams(struct sockaddr_in* local, struct sockaddr_in* remote) {
    static uint16_t sizes[216];
    kvox_mem_block block;
    kvox_buffer_attr attr;
    kvox_qos_attr qos = {0, 0};
    kvox_chunk chunk;
    void* data = NULL;
    int generic, media = -1, i;

    far_due = monotonic_ns() + HOUR_NS;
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

/* A packet due at kvox_get_time() + 20 ms leaves then: not before its time, and before a
 * packet committed after it, on another stream, for a second and 20 ms from then. The second is
 * due later whatever the load (the library computes its time from its own clock when it is
 * committed), and a busy machine moves both later, one after the other; a library that read
 * the first's time in another time base sends it the base's offset too late, after the
 * second. */
static void on_time(struct sockaddr_in* local, struct sockaddr_in* remote, int rx) {
    kvox_chunk chunk = one_packet(3), after = one_packet(4);
    kvox_status_t rc;
    uint64_t due, stamp[PACKETS] = {0}, taken[PACKETS] = {0}, s = 0, t = 0;
    int id = generic_stream(local, remote), second = generic_stream(local, remote), i, k;

    due = library_now() + LEAD_NS;
    EXPECT_STATUS(kvox_out_commit_chunk(id, due, &chunk, 0), KVOX_OK);
    EXPECT_STATUS(
        kvox_out_commit_chunk(second, LEAD_NS + AFTER_NS, &after, KVOX_COMMIT_RELATIVE_TIME),
        KVOX_OK);
    for (i = 0; i < 2; ++i) {
        k = next_packet(rx, &s, &t);
        EXPECT_TRUE(k == 3 + i, "packet %d came as the %s, %d expected", k,
                    i == 0 ? "first" : "second", 3 + i);
        if (k >= 3) {
            stamp[k] = s;
            taken[k] = t;
        }
    }
    if (stamp[3] != 0) {
        EXPECT_TRUE(stamp[3] >= due, "due at %llu, its receive timestamp %lld ns before",
                    (unsigned long long)due, (long long)(due - stamp[3]));
        EXPECT_TRUE(stamp[3] <= taken[3],
                    "its receive timestamp %lld ns after it was taken: another time base",
                    (long long)(stamp[3] - taken[3]));
        if (stamp[4] != 0)
            EXPECT_TRUE(stamp[3] <= stamp[4], "left %lld ns after the packet due a second later",
                        (long long)(stamp[3] - stamp[4]));
        if (failures == 0)
            printf("a packet due in 20 ms: received %.3f ms after its time, stamped %.3f ms "
                   "after\n",
                   (double)(taken[3] - due) / 1e6, (double)(stamp[3] - due) / 1e6);
    }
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
    int rx = -1, k, i;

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
    if (failures != 0)
        return 1;

    far_future_streams(&local, &remote);
    cancel_waiting_chunks(&local, &remote, rx);
    on_time(&local, &remote, rx);

    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(mkey, adapter), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    EXPECT_TRUE(monotonic_ns() < far_due, "shut-down waited for the destroyed chunks' time");

    if (failures == 0)
        printf("C send-time check passed\n");
    return failures == 0 ? 0 : 1;
}
