/* Stopping while a stream is in use, and ids of the wrong direction, as an application sees them
 * through the public header alone (on the in-process wire):
 *
 * - rounds of one thread feeding a stream in a loop (committing on a transmit stream, polling on
 *   a receive stream) while the main thread destroys the stream and shuts the library down: every
 *   call answers, nothing crashes, and the library starts again for the next round;
 * - a flow id wider than the 24 bits a packet carries is refused, whatever the verification;
 * - a transmit stream's id given to a receive function, and a receive stream's id given to a
 *   transmit function, is refused and touches nothing: both streams still carry a packet exactly.
 *
 * usage: c_stop_concurrency [ROUNDS]   (default 100) */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"

#define PAYLOAD 1000
#define GROUP 0xEF010207u /* 239.1.2.7 */
#define PORT 5010
#define PATIENCE_US 10000000

static struct in_addr adapter;
static unsigned char payload[PAYLOAD];
static kvox_iov iov;
static kvox_packet packet;

/* What the feeding thread of a round shares with the main thread. */
struct round {
    int stream;
    int receive; /* 0: commit on a transmit stream; 1: poll a receive stream */
    atomic_int calls;
    atomic_int stop;
    atomic_int stopping; /* the main thread is destroying: leave the queue room to drain */
    atomic_int odd_status; /* the first answer that is none of the expected ones, or 0 */
};

static void* feed(void* arg) {
    struct round* r = (struct round*)arg;
    kvox_chunk chunk;
    kvox_in_completion c;
    chunk.packets = &packet;
    chunk.packets_num = 1;
    while (!atomic_load(&r->stop)) {
        kvox_status_t rc;
        if (r->receive)
            rc = kvox_in_get_next_chunk(r->stream, 0, 16, 0, 0, &c);
        else
            rc = kvox_out_commit_chunk(r->stream, 0, &chunk, 0);
        atomic_fetch_add(&r->calls, 1);
        /* Sent or taken, a full queue, a stream with no flow yet, a stream gone (1 or 51 by
         * direction) or a library down: nothing else. */
        if (rc != KVOX_OK && rc != KVOX_ERR_SEND_QUEUE_FULL && rc != KVOX_ERR_NOT_READY &&
            rc != KVOX_ERR_UNAVAILABLE && rc != KVOX_ERR_BAD_PARAM_1 &&
            rc != KVOX_ERR_NOT_INITIALIZED) {
            int none = 0;
            atomic_compare_exchange_strong(&r->odd_status, &none, (int)rc);
        }
        if (rc == KVOX_ERR_NOT_INITIALIZED)
            break;
        /* A sender that never pauses keeps chunks in flight, and a stream with chunks in
         * flight is busy: once the main thread stops, go on calling, but let the adapter
         * catch up between calls (a slow adapter, or a sanitizer, would otherwise never be
         * idle). */
        if (atomic_load(&r->stopping))
            pause_a_little();
    }
    return NULL;
}

static void make_generic(int* tx, uint32_t* mkey) {
    static struct sockaddr_in local, remote;
    kvox_out_gen_stream_params gen;
    local = ipv4(INADDR_LOOPBACK, 0);
    remote = ipv4(GROUP, PORT);
    memset(&gen, 0, sizeof(gen));
    gen.local_addr = (struct sockaddr*)&local;
    gen.remote_addr = (struct sockaddr*)&remote;
    gen.max_chunk_size = 1;
    gen.flags = KVOX_OUT_STREAM_REM_ADDR;
    EXPECT_STATUS(kvox_out_create_gen_stream(&gen, tx), KVOX_OK);
    EXPECT_STATUS(kvox_register_memory(payload, sizeof(payload), adapter, mkey), KVOX_OK);
    iov.addr = (uint64_t)(uintptr_t)payload;
    iov.length = PAYLOAD;
    iov.mkey = *mkey;
    packet.iovec = &iov;
    packet.iovec_num = 1;
}

static void make_receiver(int* rx, kvox_in_memblock* data, kvox_in_flow_attr* flow) {
    struct sockaddr_in local = ipv4(INADDR_LOOPBACK, 0);
    kvox_in_buffer_attr attr;
    memset(data, 0, sizeof(*data));
    data->max_size = PAYLOAD;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = 256;
    attr.data = data;
    set_flow(flow, GROUP, PORT, 0xABCDEF); /* the widest flow id a packet carries */
    EXPECT_STATUS(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO,
                                        rx),
                  KVOX_OK);
}

/* One round: a thread feeds the stream until the library is down; the main thread lets it
 * run a moment, then destroys the stream and shuts down under it. */
static void stop_under_fire(int round_number) {
    struct round r;
    pthread_t feeder;
    kvox_in_memblock data;
    kvox_in_flow_attr flow;
    uint32_t mkey = 0;
    kvox_status_t rc;

    memset(&r, 0, sizeof(r));
    r.receive = round_number % 2;
    EXPECT_STATUS(start_library(), KVOX_OK);
    if (r.receive) {
        make_receiver(&r.stream, &data, &flow);
        EXPECT_STATUS(kvox_in_attach_flow(r.stream, &flow), KVOX_OK);
    } else {
        make_generic(&r.stream, &mkey);
    }
    if (failures != 0)
        return;
    pthread_create(&feeder, NULL, feed, &r);
    while (atomic_load(&r.calls) < 1 + round_number % 50)
        pause_a_little();
    atomic_store(&r.stopping, 1);

    if (r.receive) {
        EXPECT_STATUS(kvox_in_destroy_stream(r.stream), KVOX_OK);
    } else {
        RETRY_WHILE(kvox_out_destroy_stream(r.stream), KVOX_ERR_BUSY, rc);
        EXPECT_TRUE(rc == KVOX_OK, "round %d: destroy answered %d", round_number, (int)rc);
        if (rc == KVOX_OK) /* the stream's memory, once nothing sends from it */
            EXPECT_STATUS(kvox_deregister_memory(mkey, adapter), KVOX_OK);
    }
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    atomic_store(&r.stop, 1);
    pthread_join(feeder, NULL);
    EXPECT_TRUE(atomic_load(&r.odd_status) == 0, "round %d: the %s thread was answered %d",
                round_number, r.receive ? "polling" : "committing", atomic_load(&r.odd_status));
}

/* Sends one packet on `tx` and expects it on `rx`, whole and with the flow's id. */
static void one_packet_through(int tx, int rx, uint32_t flow_id) {
    kvox_chunk chunk;
    kvox_in_completion c;
    kvox_status_t rc;
    chunk.packets = &packet;
    chunk.packets_num = 1;
    RETRY_WHILE(kvox_out_commit_chunk(tx, 0, &chunk, 0), KVOX_ERR_SEND_QUEUE_FULL, rc);
    EXPECT_TRUE(rc == KVOX_OK, "commit answered %d", (int)rc);
    memset(&c, 0, sizeof(c));
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 1, 1, PATIENCE_US, 0, &c), KVOX_OK);
    EXPECT_TRUE(c.chunk_size == 1, "%u packets arrived", (unsigned)c.chunk_size);
    if (c.chunk_size == 1) {
        EXPECT_TRUE(c.packet_info_arr[0].data_size == PAYLOAD, "%u bytes arrived",
                    (unsigned)c.packet_info_arr[0].data_size);
        EXPECT_TRUE(memcmp(c.data_ptr, payload, PAYLOAD) == 0, "the bytes differ");
        EXPECT_TRUE(c.packet_info_arr[0].flow_id == flow_id, "flow id %#x arrived",
                    (unsigned)c.packet_info_arr[0].flow_id);
    }
}

static void wrong_ids_touch_nothing(void) {
    int tx = -1, rx = -1;
    uint32_t mkey = 0;
    kvox_in_memblock data;
    kvox_in_flow_attr flow, wide;
    kvox_in_flow_attr_ex flow_ex;
    kvox_in_completion c;
    kvox_chunk chunk;
    struct sockaddr_in source, destination, to;
    void* data_ptr = NULL;
    void* hdr_ptr = NULL;
    uint16_t* sizes = NULL;
    size_t chunks = 0;
    kvox_out_rate_attr rate;
    kvox_status_t rc;
    size_t i;

    EXPECT_STATUS(start_library(), KVOX_OK);
    make_generic(&tx, &mkey);
    make_receiver(&rx, &data, &flow);
    if (failures != 0)
        return;

    /* A flow id that a packet would bring back cut is refused, and attaches nothing. */
    wide = flow;
    wide.flow_id = 0x1000001;
    rc = kvox_in_attach_flow(rx, &wide);
    EXPECT_TRUE(rc != KVOX_OK, "a 25-bit flow id was attached");
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 0, 1, 0, 0, &c), KVOX_ERR_NOT_READY);
    EXPECT_STATUS(kvox_in_attach_flow(rx, &flow), KVOX_OK);

    /* The transmit stream's id in every receive function, the receive stream's id in every
     * transmit function: refusals all. */
    memset(&flow_ex, 0, sizeof(flow_ex));
    memset(&rate, 0, sizeof(rate));
    memset(&to, 0, sizeof(to));
    chunk.packets = &packet;
    chunk.packets_num = 1;
    {
        const kvox_status_t answers[] = {
            kvox_in_attach_flow(tx, &flow),
            kvox_in_detach_flow(tx, &flow),
            kvox_in_attach_flow_ex(tx, &flow_ex),
            kvox_in_detach_flow_ex(tx, &flow_ex),
            kvox_in_get_next_chunk(tx, 0, 1, 0, 0, &c),
            kvox_in_destroy_stream(tx),
            kvox_out_get_next_chunk(rx, &data_ptr, &hdr_ptr),
            kvox_out_get_next_chunk_dynamic(rx, &data_ptr, &hdr_ptr, 1, &sizes, NULL),
            kvox_out_commit(rx, 0, 0),
            kvox_out_commit_chunk(rx, 0, &chunk, 0),
            kvox_out_commit_chunk_to(rx, 0, &chunk, 0, (struct sockaddr*)&to),
            kvox_out_cancel_unsent_chunks(rx),
            kvox_out_skip_chunks(rx, 1),
            kvox_out_query_address(rx, 0, &source, &destination),
            kvox_out_query_chunk_num(rx, &chunks),
            kvox_out_modify_gen_stream_rate(rx, &rate),
            kvox_out_destroy_stream(rx),
        };
        for (i = 0; i < sizeof(answers) / sizeof(answers[0]); ++i)
            EXPECT_TRUE(answers[i] != KVOX_OK, "call %u with the other direction's id answered 0",
                        (unsigned)i);
    }

    /* Both streams are whole: the flow is still attached, the sender still sends. */
    one_packet_through(tx, rx, flow.flow_id);

    RETRY_WHILE(kvox_out_destroy_stream(tx), KVOX_ERR_BUSY, rc);
    EXPECT_TRUE(rc == KVOX_OK, "destroy answered %d", (int)rc);
    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(mkey, adapter), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 100;
    int round_number;
    adapter.s_addr = htonl(INADDR_LOOPBACK);
    memset(payload, 0x5A, sizeof(payload));

    wrong_ids_touch_nothing();
    for (round_number = 0; round_number < rounds && failures == 0; ++round_number)
        stop_under_fire(round_number);
    printf("%d rounds of stopping under fire, %d failures\n", round_number, failures);
    return failures == 0 ? 0 : 1;
}
