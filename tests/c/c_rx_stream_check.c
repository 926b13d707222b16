/* A receiving application on the software adapter's in-process wire, written against the public
 * header alone: a stream with packet information takes 1000 datagrams of varying length sent to
 * its multicast flow by another host, each once, in order, byte for byte, with its flow id and
 * non-decreasing timestamps; then detaching, the refusals and destroying answer as documented.
 * The other host is a small sender on the same wire (swa_udp_sender.h). */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kestavox.h>

#include "swa_udp_sender.h"

#define PACKETS 1000
#define BATCH 100
#define MAX_PAYLOAD 1400
#define FLOW_ID 0x1234u
#define GROUP 0xEF010203u /* 239.1.2.3 */
#define PORT 5006
/* Bounds a poll that expects packets already on their way, so a fault fails instead of hangs. */
#define PATIENCE_US 10000000

static int failures = 0;

#define EXPECT_STATUS(call, want)                                                                  \
    do {                                                                                           \
        kvox_status_t got_ = (call);                                                               \
        if (got_ != (want)) {                                                                      \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call,         \
                    (int)got_, (int)(want));                                                       \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

#define EXPECT_TRUE(cond, ...)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);                                        \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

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

int main(void) {
    kvox_init_config config;
    struct sockaddr_in local;
    kvox_in_memblock data;
    kvox_in_buffer_attr attr;
    kvox_in_flow_attr flow;
    kvox_in_completion c;
    int id = -1;
    unsigned sent = 0;
    unsigned received = 0;
    uint64_t last_timestamp = 0;
    static unsigned char expected[MAX_PAYLOAD];

    memset(&config, 0, sizeof(config));
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    memset(&data, 0, sizeof(data));
    data.max_size = MAX_PAYLOAD;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = PACKETS;
    attr.data = &data;
    memset(&flow, 0, sizeof(flow));
    flow.local_addr.sin_family = AF_INET;
    flow.local_addr.sin_addr.s_addr = htonl(GROUP);
    flow.local_addr.sin_port = htons(PORT);
    flow.remote_addr.sin_family = AF_INET;
    flow.flow_id = FLOW_ID;

    EXPECT_STATUS(kvox_init_version(14, 1, &config), KVOX_OK);
    EXPECT_STATUS(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO,
                                        &id),
                  KVOX_OK);
    EXPECT_TRUE(id == 0x800, "first receive stream id %d", id);
    EXPECT_TRUE(attr.num_of_elems == 4096, "configured %u elements", attr.num_of_elems);
    EXPECT_TRUE(data.ptr != NULL && data.stride_size == MAX_PAYLOAD, "buffer %p stride %u",
                data.ptr, data.stride_size);
    EXPECT_STATUS(kvox_in_attach_flow(id, &flow), KVOX_OK);
    if (failures != 0)
        return 1;

    /* The sender sends a batch at a time, as fast as it can; the application keeps up. */
    while (received < PACKETS && failures == 0) {
        unsigned char payload[MAX_PAYLOAD];
        for (; sent < received + BATCH && sent < PACKETS; ++sent) {
            size_t len = payload_length(sent);
            fill_payload(sent, payload, len);
            if (swa_test_send_udp(htonl(0xC0000201u), htons(5004), htonl(GROUP), htons(PORT),
                                  payload, len) != 0)
                ++failures;
        }
        while (received < sent && failures == 0) {
            uint32_t i;
            EXPECT_STATUS(kvox_in_get_next_chunk(id, 1, BATCH, PATIENCE_US, 0, &c), KVOX_OK);
            EXPECT_TRUE(c.chunk_size > 0, "no packet within the patience after %u", received);
            if (c.chunk_size == 0 || failures != 0)
                break;
            EXPECT_TRUE(c.packet_info_arr != NULL, "no packet information");
            for (i = 0; i < c.chunk_size && failures == 0; ++i, ++received) {
                const kvox_in_packet_info* info = &c.packet_info_arr[i];
                const unsigned char* p = (const unsigned char*)c.data_ptr + (size_t)i * MAX_PAYLOAD;
                size_t len = payload_length(received);
                fill_payload(received, expected, len);
                EXPECT_TRUE(info->data_size == len, "packet %u: %u bytes, expected %u", received,
                            (unsigned)info->data_size, (unsigned)len);
                EXPECT_TRUE(memcmp(p, expected, len) == 0, "packet %u: bytes differ (seq %u)",
                            received, (unsigned)(p[0] << 8 | p[1]));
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
    EXPECT_STATUS(kvox_in_get_next_chunk(id, 0, BATCH, 0, 0, &c), KVOX_OK);
    EXPECT_TRUE(c.chunk_size == 0, "%u packets more than were sent", c.chunk_size);

    /* Detaching, and what is refused afterwards. */
    EXPECT_STATUS(kvox_in_detach_flow(id, &flow), KVOX_OK);
    EXPECT_STATUS(kvox_in_detach_flow(id, &flow), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_in_get_next_chunk(id, 0, BATCH, 0, 0, &c), KVOX_ERR_NOT_READY);
    EXPECT_STATUS(kvox_in_get_next_chunk(id, 10, 5, 0, 0, &c), KVOX_ERR_BAD_PARAM_2);
    EXPECT_STATUS(kvox_in_get_next_chunk(id, 0, 1, 0, 0, NULL), KVOX_ERR_BAD_PARAM_6);
    EXPECT_STATUS(kvox_in_get_next_chunk(0, 0, 1, 0, 0, &c), KVOX_ERR_BAD_PARAM_1);
    flow.local_addr.sin_port = 0;
    EXPECT_STATUS(kvox_in_attach_flow(id, &flow), KVOX_ERR_BAD_PARAM_2);
    EXPECT_STATUS(kvox_cleanup(), KVOX_ERR_BUSY);
    EXPECT_STATUS(kvox_in_destroy_stream(id), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(id), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_in_get_next_chunk(id, 0, 1, 0, 0, &c), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(id), KVOX_ERR_NOT_INITIALIZED);

    if (failures == 0)
        printf("C receive-stream check passed: %u packets\n", received);
    return failures == 0 ? 0 : 1;
}
