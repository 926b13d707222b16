/* A sending and a receiving application on the software adapter's in-process wire, written
 * against the public header alone: a generic transmit stream sends 1000 datagrams of varying
 * length to a multicast group, and a receive stream with packet information that joined the
 * group takes each one once, in order, byte for byte, with its flow id and non-decreasing
 * timestamps; then detaching, the refusals and destroying answer as documented.
 *
 * Run with KVOX_SWA_WIRE=inproc. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_check.h"

#define PACKETS 1000
#define BATCH 100
#define MAX_PAYLOAD 1400
#define FLOW_ID 0x1234u
#define GROUP 0xEF010203u /* 239.1.2.3 */
#define PORT 5006
/* Bounds a poll that expects packets already on their way, so a fault fails instead of hangs. */
#define PATIENCE_US 10000000

static size_t payload_length(unsigned seq) {
    return 18 + (seq * 37u) % (MAX_PAYLOAD - 18);
}

static void fill_payload(unsigned seq, unsigned char* p, size_t len) {
    size_t i;
    for (i = 0; i < len; ++i)
        p[i] = (unsigned char)(i * 13u + seq * 101u + (seq >> 8));
    /* The sequence number in the first bytes makes order and duplicates visible. */
    p[0] = (unsigned char)(seq >> 8);
    p[1] = (unsigned char)seq;
}

/* The sender's memory: every datagram in a slot of its own, registered with the adapter. */
static unsigned char payloads[PACKETS][MAX_PAYLOAD];
static kvox_iov iovs[PACKETS];
static kvox_packet packets[PACKETS];

int main(void) {
    struct in_addr adapter;
    struct sockaddr_in local = ipv4(INADDR_LOOPBACK, 0), tx_local, tx_remote;
    kvox_in_memblock data;
    kvox_in_buffer_attr attr;
    kvox_in_flow_attr flow;
    kvox_out_gen_stream_params gen;
    kvox_in_completion c;
    kvox_chunk chunk;
    kvox_status_t rc;
    uint32_t mkey = 0;
    int rx = -1, tx = -1;
    unsigned seq, sent = 0, received = 0;
    uint64_t last_timestamp = 0;

    adapter = local.sin_addr;
    memset(&data, 0, sizeof(data));
    data.max_size = MAX_PAYLOAD;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = PACKETS;
    attr.data = &data;
    set_flow(&flow, GROUP, PORT, FLOW_ID);

    tx_local = local;
    tx_remote = flow.local_addr;
    memset(&gen, 0, sizeof(gen));
    gen.local_addr = (struct sockaddr*)&tx_local;
    gen.remote_addr = (struct sockaddr*)&tx_remote;
    gen.max_chunk_size = BATCH;
    gen.flags = KVOX_OUT_STREAM_REM_ADDR;

    EXPECT_STATUS(start_library(), KVOX_OK);
    EXPECT_STATUS(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO,
                                        &rx),
                  KVOX_OK);
    EXPECT_TRUE(rx == 0x800, "first receive stream id %d", rx);
    EXPECT_TRUE(attr.num_of_elems == 4096, "configured %u elements", attr.num_of_elems);
    EXPECT_TRUE(data.ptr != NULL && data.stride_size == MAX_PAYLOAD, "buffer %p stride %u",
                data.ptr, data.stride_size);
    EXPECT_STATUS(kvox_in_attach_flow(rx, &flow), KVOX_OK);

    EXPECT_STATUS(kvox_out_create_gen_stream(&gen, &tx), KVOX_OK);
    EXPECT_TRUE(tx == 0, "first transmit stream id %d", tx);
    EXPECT_STATUS(kvox_register_memory(payloads, sizeof(payloads), adapter, &mkey), KVOX_OK);
    if (failures != 0)
        return 1;
    for (seq = 0; seq < PACKETS; ++seq) {
        iovs[seq].addr = (uint64_t)(uintptr_t)payloads[seq];
        iovs[seq].length = (uint32_t)payload_length(seq);
        iovs[seq].mkey = mkey;
        fill_payload(seq, payloads[seq], iovs[seq].length);
        packets[seq].iovec = &iovs[seq];
        packets[seq].iovec_num = 1;
    }

    /* A batch at a time, as fast as the sender goes; the receiver keeps up. */
    while (received < PACKETS && failures == 0) {
        chunk.packets = &packets[sent];
        chunk.packets_num = BATCH;
        RETRY_WHILE(kvox_out_commit_chunk(tx, 0, &chunk, 0), KVOX_ERR_SEND_QUEUE_FULL, rc);
        EXPECT_TRUE(rc == KVOX_OK, "commit of packets %u-%u gave %d", sent, sent + BATCH - 1,
                    (int)rc);
        sent += BATCH;
        while (received < sent && failures == 0) {
            uint32_t i;
            EXPECT_STATUS(kvox_in_get_next_chunk(rx, 1, BATCH, PATIENCE_US, 0, &c), KVOX_OK);
            EXPECT_TRUE(c.chunk_size > 0, "no packet within the patience after %u", received);
            if (c.chunk_size == 0 || failures != 0)
                break;
            EXPECT_TRUE(c.packet_info_arr != NULL, "no packet information");
            for (i = 0; i < c.chunk_size && failures == 0; ++i, ++received) {
                const kvox_in_packet_info* info = &c.packet_info_arr[i];
                const unsigned char* p = (const unsigned char*)c.data_ptr + (size_t)i * MAX_PAYLOAD;
                size_t len = payload_length(received);
                EXPECT_TRUE(info->data_size == len, "packet %u: %u bytes, expected %u", received,
                            (unsigned)info->data_size, (unsigned)len);
                EXPECT_TRUE(memcmp(p, payloads[received], len) == 0,
                            "packet %u: bytes differ (sequence %u)", received,
                            (unsigned)(p[0] << 8 | p[1]));
                EXPECT_TRUE(info->flow_id == FLOW_ID, "packet %u: flow %u", received,
                            info->flow_id);
                EXPECT_TRUE(info->timestamp >= last_timestamp, "packet %u: time went back",
                            received);
                last_timestamp = info->timestamp;
            }
        }
    }
    EXPECT_TRUE(received == PACKETS, "received %u of %u", received, PACKETS);
    /* Nothing twice, nothing more. */
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 0, BATCH, 0, 0, &c), KVOX_OK);
    EXPECT_TRUE(c.chunk_size == 0, "%u packets more than were sent", c.chunk_size);

    /* The sender goes once the adapter has sent everything it was given. */
    RETRY_WHILE(kvox_out_destroy_stream(tx), KVOX_ERR_BUSY, rc);
    EXPECT_STATUS(rc, KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(mkey, adapter), KVOX_OK);

    /* Detaching, and what is refused afterwards. */
    EXPECT_STATUS(kvox_in_detach_flow(rx, &flow), KVOX_OK);
    EXPECT_STATUS(kvox_in_detach_flow(rx, &flow), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 0, BATCH, 0, 0, &c), KVOX_ERR_NOT_READY);
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 10, 5, 0, 0, &c), KVOX_ERR_BAD_PARAM_2);
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 0, 1, 0, 0, NULL), KVOX_ERR_BAD_PARAM_6);
    /* A transmit stream's id is no receive stream's. */
    EXPECT_STATUS(kvox_in_get_next_chunk(tx, 0, 1, 0, 0, &c), KVOX_ERR_BAD_PARAM_1);
    flow.local_addr.sin_port = 0;
    EXPECT_STATUS(kvox_in_attach_flow(rx, &flow), KVOX_ERR_BAD_PARAM_2);
    EXPECT_STATUS(kvox_cleanup(), KVOX_ERR_BUSY);
    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_in_get_next_chunk(rx, 0, 1, 0, 0, &c), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_ERR_NOT_INITIALIZED);

    if (failures == 0)
        printf("C receive-stream check passed: %u packets\n", received);
    return failures == 0 ? 0 : 1;
}
