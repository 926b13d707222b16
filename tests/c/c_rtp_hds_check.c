/* ST 2110-20 dynamic header-data split as an application sees it, with nothing but the public
 * header: the loopback device configured for it, two receive streams with a 32-byte header
 * block, and RTP packets with one, two and three sample row headers sent by a generic transmit
 * stream. Each packet arrives split: its RTP and payload headers padded with zeros to 32 bytes
 * in the header stride, exactly its pixel bytes in the payload stride, with its stream's flow
 * id. Destroying one stream leaves the other receiving; the configuration is refused removal
 * (9) while a flow is attached and removed (0) after.
 *
 * Run with KVOX_SWA_WIRE=inproc: the transmit and the receive side share the adapter's wire. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "c_check.h"

#define HDR 32
#define PAYLOAD 1200
#define ELEMS 64
#define PORT 5006
#define GROUP_A 0xEF010203u /* 239.1.2.3 */
#define GROUP_B 0xEF010204u /* 239.1.2.4 */
#define FLOW_A 0x11u
#define FLOW_B 0x22u
#define SHAPES 3
#define MAX_PACKET (12 + 2 + 3 * 6 + PAYLOAD)
/* Bounds a poll that expects packets already on their way, so a fault fails instead of hangs. */
#define PATIENCE_US 10000000

/* One RTP packet (RFC 3550 5.1) with the ST 2110-20 payload header (RFC 4175 4.3) of `rows`
 * sample row headers, each but the last continued, then the rows' pixel bytes. */
struct packet {
    uint8_t bytes[MAX_PACKET];
    size_t len;
    size_t header_len;
    size_t pixels;
};

static const size_t k_row_pixels[SHAPES] = {1200, 480, 300}; /* per row, for 1, 2, 3 rows */

static void build(struct packet* p, unsigned rows, uint16_t seq) {
    unsigned r;
    size_t i;
    uint8_t* b = p->bytes;
    memset(p, 0, sizeof(*p));
    b[0] = 0x80;
    b[1] = 96;
    b[2] = (uint8_t)(seq >> 8);
    b[3] = (uint8_t)seq;
    b[8] = 0x12; /* SSRC */
    b[9] = 0x34;
    b[10] = 0x56;
    b[11] = 0x78;
    p->len = 12;
    b[p->len++] = 0x00; /* extended sequence number */
    b[p->len++] = 0x01;
    for (r = 0; r < rows; ++r) {
        const size_t length = k_row_pixels[rows - 1];
        b[p->len++] = (uint8_t)(length >> 8);
        b[p->len++] = (uint8_t)length;
        b[p->len++] = 0x00; /* field 0, row seq + r */
        b[p->len++] = (uint8_t)(seq + r);
        b[p->len++] = (uint8_t)(r + 1 < rows ? 0x80 : 0x00); /* continuation, offset 0 */
        b[p->len++] = 0x00;
    }
    p->header_len = p->len;
    p->pixels = rows * k_row_pixels[rows - 1];
    for (i = 0; i < p->pixels; ++i)
        b[p->len++] = (uint8_t)(i * 7u + seq * 29u + rows);
}

static kvox_status_t make_stream(struct sockaddr_in* local, kvox_in_memblock* data,
                                 kvox_in_memblock* hdr, int* id) {
    kvox_in_buffer_attr attr;
    memset(data, 0, sizeof(*data));
    data->max_size = PAYLOAD;
    memset(hdr, 0, sizeof(*hdr));
    hdr->min_size = hdr->max_size = HDR;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = ELEMS;
    attr.data = data;
    attr.hdr = hdr;
    attr.attr_flags = KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS;
    return kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, local, &attr,
                                 KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO, id);
}

/* Commits the three packets to the stream's destination or, with `to`, to another group; the
 * send queue may be full for a moment. */
static void send_packets(int tx, kvox_packet* packets, struct sockaddr_in* to) {
    kvox_chunk chunk;
    kvox_status_t rc;
    long tries = 0;
    chunk.packets = packets;
    chunk.packets_num = SHAPES;
    do {
        rc = to ? kvox_out_commit_chunk_to(tx, 0, &chunk, 0, (struct sockaddr*)to)
                : kvox_out_commit_chunk(tx, 0, &chunk, 0);
        if (rc == KVOX_ERR_SEND_QUEUE_FULL)
            pause_a_little();
    } while (rc == KVOX_ERR_SEND_QUEUE_FULL && ++tries < 100000);
    EXPECT_STATUS(rc, KVOX_OK);
}

/* The stream receives the three packets, split, with its flow id. */
static void expect_packets(int id, const struct packet* sent, uint32_t flow_id,
                           const kvox_in_memblock* data, const kvox_in_memblock* hdr) {
    kvox_in_completion c;
    uint32_t i;
    memset(&c, 0, sizeof(c));
    EXPECT_STATUS(kvox_in_get_next_chunk(id, SHAPES, SHAPES, PATIENCE_US, 0, &c), KVOX_OK);
    EXPECT_TRUE(c.chunk_size == SHAPES, "stream %#x: %u packets, expected %d", id, c.chunk_size,
                SHAPES);
    if (c.chunk_size != SHAPES || !c.packet_info_arr)
        return;
    EXPECT_TRUE(data->stride_size == PAYLOAD && hdr->stride_size == HDR, "strides %u and %u",
                data->stride_size, hdr->stride_size);
    for (i = 0; i < SHAPES; ++i) {
        const struct packet* p = &sent[i];
        const kvox_in_packet_info* info = &c.packet_info_arr[i];
        const uint8_t* h = (const uint8_t*)c.hdr_ptr + (size_t)i * HDR;
        const uint8_t* d = (const uint8_t*)c.data_ptr + (size_t)i * PAYLOAD;
        size_t k;
        int zeros = 1;
        EXPECT_TRUE(memcmp(h, p->bytes, p->header_len) == 0,
                    "stream %#x packet %u: header stride is not the RTP and payload headers", id,
                    i);
        for (k = p->header_len; k < HDR; ++k)
            zeros &= h[k] == 0;
        EXPECT_TRUE(zeros, "stream %#x packet %u: header stride not padded with zeros", id, i);
        EXPECT_TRUE(memcmp(d, p->bytes + p->header_len, p->pixels) == 0,
                    "stream %#x packet %u: payload stride is not the pixel bytes", id, i);
        EXPECT_TRUE(info->data_size == p->pixels, "stream %#x packet %u: %u payload bytes, %u sent",
                    id, i, (unsigned)info->data_size, (unsigned)p->pixels);
        EXPECT_TRUE(info->hdr_size == HDR, "stream %#x packet %u: header size %u", id, i,
                    (unsigned)info->hdr_size);
        EXPECT_TRUE(info->flow_id == flow_id, "stream %#x packet %u: flow %#x, expected %#x", id, i,
                    info->flow_id, flow_id);
    }
}

int main(void) {
    kvox_device_config device;
    struct sockaddr_in local = ipv4(INADDR_LOOPBACK, 0), tx_local, group_a, group_b;
    kvox_in_memblock data_a, hdr_a, data_b, hdr_b;
    kvox_in_flow_attr flow_a, flow_b;
    kvox_out_gen_stream_params gen;
    static struct packet sent[SHAPES];
    kvox_iov iov[SHAPES];
    kvox_packet packets[SHAPES];
    kvox_in_completion c;
    uint32_t mkey = 0;
    int a = -1, b = -1, tx = -1;
    unsigned i;
    kvox_status_t rc;
    long tries = 0;

    memset(&device, 0, sizeof(device));
    device.config_flags = KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG;
    device.device_ip = local.sin_addr;

    EXPECT_STATUS(start_library(), KVOX_OK);
    EXPECT_STATUS(kvox_set_device_config(&device), KVOX_OK);
    EXPECT_STATUS(make_stream(&local, &data_a, &hdr_a, &a), KVOX_OK);
    EXPECT_STATUS(make_stream(&local, &data_b, &hdr_b, &b), KVOX_OK);
    set_flow(&flow_a, GROUP_A, PORT, FLOW_A);
    set_flow(&flow_b, GROUP_B, PORT, FLOW_B);
    EXPECT_STATUS(kvox_in_attach_flow(a, &flow_a), KVOX_OK);
    EXPECT_STATUS(kvox_in_attach_flow(b, &flow_b), KVOX_OK);

    /* The sender: a generic stream from the loopback device to group A, or to group B per
     * commit, its packets in registered memory. */
    for (i = 0; i < SHAPES; ++i)
        build(&sent[i], i + 1, (uint16_t)(100 + i));
    EXPECT_STATUS(kvox_register_memory(sent, sizeof(sent), local.sin_addr, &mkey), KVOX_OK);
    for (i = 0; i < SHAPES; ++i) {
        iov[i].addr = (uint64_t)(uintptr_t)sent[i].bytes;
        iov[i].length = (uint32_t)sent[i].len;
        iov[i].mkey = mkey;
        packets[i].iovec = &iov[i];
        packets[i].iovec_num = 1;
    }
    tx_local = local;
    tx_local.sin_port = htons(5004);
    group_a = ipv4(GROUP_A, PORT);
    group_b = ipv4(GROUP_B, PORT);
    memset(&gen, 0, sizeof(gen));
    gen.local_addr = (struct sockaddr*)&tx_local;
    gen.remote_addr = (struct sockaddr*)&group_a;
    gen.max_chunk_size = SHAPES;
    gen.flags = KVOX_OUT_STREAM_REM_ADDR;
    EXPECT_STATUS(kvox_out_create_gen_stream(&gen, &tx), KVOX_OK);
    if (failures != 0)
        return 1;

    send_packets(tx, packets, NULL);
    send_packets(tx, packets, &group_b);
    expect_packets(a, sent, FLOW_A, &data_a, &hdr_a);
    expect_packets(b, sent, FLOW_B, &data_b, &hdr_b);

    /* The configuration stays while flows use it. */
    EXPECT_STATUS(kvox_unset_device_config(&device), KVOX_ERR_BUSY);

    /* One stream goes; the other keeps receiving its own packets and no others. */
    EXPECT_STATUS(kvox_in_destroy_stream(a), KVOX_OK);
    send_packets(tx, packets, NULL);
    send_packets(tx, packets, &group_b);
    expect_packets(b, sent, FLOW_B, &data_b, &hdr_b);
    memset(&c, 0, sizeof(c));
    EXPECT_STATUS(kvox_in_get_next_chunk(b, 0, ELEMS, 0, 0, &c), KVOX_OK);
    EXPECT_TRUE(c.chunk_size == 0, "%u packets more than were sent", c.chunk_size);
    EXPECT_STATUS(kvox_unset_device_config(&device), KVOX_ERR_BUSY);

    EXPECT_STATUS(kvox_in_detach_flow(b, &flow_b), KVOX_OK);
    EXPECT_STATUS(kvox_unset_device_config(&device), KVOX_OK);
    EXPECT_STATUS(kvox_unset_device_config(&device), KVOX_ERR_BAD_PARAM_1);

    /* The sender is destroyed once its packets are sent. */
    do {
        rc = kvox_out_destroy_stream(tx);
        if (rc == KVOX_ERR_BUSY)
            pause_a_little();
    } while (rc == KVOX_ERR_BUSY && ++tries < 100000);
    EXPECT_STATUS(rc, KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(mkey, local.sin_addr), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(b), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);

    if (failures == 0)
        printf("C RTP header-data split check passed\n");
    return failures == 0 ? 0 : 1;
}
