/* An ST 2110-20 receiver on libkestavox, from the public header alone: a receive stream that
 * joins the group of example_2110_20.h, takes its packets chunk by chunk and checks each one
 * against the packet the sender wrote: sequence, timestamp, marker, sample row header and every
 * pixel byte. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "example_2110_20.h"

/* Room for four frames: the sender is at most its two frames of memory ahead of a receiver
 * that takes what came after each frame it sends. */
#define BUFFER_PACKETS (4 * PACKETS_PER_FRAME)
#define MAX_CHUNK 1024

static uint32_t be16(const uint8_t* p) {
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const uint8_t* p) {
    return be16(p) << 16 | be16(p + 2);
}

int receiver_start(struct receiver* r) {
    /* The adapter with the local address 127.0.0.1 (the port is not used). */
    struct sockaddr_in local;
    kvox_in_memblock data;
    kvox_in_buffer_attr attr;
    kvox_in_flow_attr flow;
    kvox_status_t rc;

    memset(r, 0, sizeof(*r));
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Each packet, RTP header on, in a stride of its own, in memory the library allocates. */
    memset(&data, 0, sizeof(data));
    data.min_size = PACKET_BYTES;
    data.max_size = PACKET_BYTES;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = BUFFER_PACKETS;
    attr.data = &data;
    rc = kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                               KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO, &r->id);
    if (rc != KVOX_OK) {
        fprintf(stderr, "receiver: kvox_in_create_stream answered %d\n", (int)rc);
        return -1;
    }
    r->stride = data.stride_size; /* the library's choice: packet i is i strides on */
    /* The stream's flow: datagrams to the group and port, from any sender. */
    memset(&flow, 0, sizeof(flow));
    flow.local_addr.sin_family = AF_INET;
    flow.local_addr.sin_port = htons(PORT);
    inet_pton(AF_INET, GROUP, &flow.local_addr.sin_addr);
    flow.remote_addr.sin_family = AF_INET;
    rc = kvox_in_attach_flow(r->id, &flow);
    if (rc != KVOX_OK) {
        fprintf(stderr, "receiver: kvox_in_attach_flow answered %d\n", (int)rc);
        return -1;
    }
    return 0;
}

/* Whether packet `p` of `size` bytes is the one the sender wrote next. */
static int as_sent(struct receiver* r, const uint8_t* p, uint32_t size) {
    /* The sequence number: the RTP header's low 16 bits and the payload header's high 16. */
    const uint32_t sequence = be16(p + 12) << 16 | be16(p + 2);
    const uint32_t timestamp = be32(p + 4);
    const uint32_t k = r->in_frame; /* the packet's place in its frame */
    const uint32_t line = k / PACKETS_PER_LINE, x = k % PACKETS_PER_LINE * PIXELS_PER_PACKET;
    const int last = k == PACKETS_PER_FRAME - 1;
    uint8_t pixels[PIXEL_BYTES];

    if (!r->started) {
        r->sequence = sequence;
        r->timestamp = timestamp;
        r->started = 1;
    }
    if (size != PACKET_BYTES || p[0] != 0x80 || p[1] != ((last ? 0x80 : 0) | PAYLOAD_TYPE) ||
        sequence != r->sequence)
        return 0;
    /* A frame's packets share its timestamp; the next frame's is later. */
    if (k == 0 ? (int32_t)(timestamp - r->timestamp) < 0 : timestamp != r->timestamp)
        return 0;
    if (be16(p + 14) != PIXEL_BYTES || be16(p + 16) != line || be16(p + 18) != x)
        return 0;
    write_pixels(pixels, line, x, PIXELS_PER_PACKET, timestamp);
    return memcmp(p + RTP_HEADER_BYTES + PAYLOAD_HEADER_BYTES, pixels, PIXEL_BYTES) == 0;
}

/* Takes every packet that has come, waiting up to `wait_us` for the first; the number taken,
 * -1 when the library refused. */
int receiver_take(struct receiver* r, int wait_us) {
    kvox_in_completion c;
    int taken = 0;
    for (;;) {
        uint32_t i;
        const kvox_status_t rc = kvox_in_get_next_chunk(r->id, taken == 0 && wait_us > 0 ? 1 : 0,
                                                        MAX_CHUNK, wait_us, 0, &c);
        if (rc != KVOX_OK) {
            fprintf(stderr, "receiver: kvox_in_get_next_chunk answered %d\n", (int)rc);
            return -1;
        }
        if (c.chunk_size == 0)
            return taken;
        /* The chunk's packets lie in consecutive strides from data_ptr. */
        for (i = 0; i < c.chunk_size; ++i) {
            const uint8_t* p = (const uint8_t*)c.data_ptr + (size_t)i * r->stride;
            if (!as_sent(r, p, c.packet_info_arr[i].data_size))
                ++r->bad;
            /* Go on from this packet, right or wrong, so that one fault is counted once. */
            r->sequence = (be16(p + 12) << 16 | be16(p + 2)) + 1;
            r->timestamp = be32(p + 4);
            if (p[1] & 0x80) {
                ++r->frames;
                r->in_frame = 0;
            } else {
                ++r->in_frame;
            }
            ++r->packets;
        }
        taken += (int)c.chunk_size;
    }
}

int receiver_stop(struct receiver* r) {
    return kvox_in_destroy_stream(r->id) == KVOX_OK ? 0 : -1;
}
