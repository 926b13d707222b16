/* An ST 2110-20 sender on libkestavox, from the public header alone: the stream of
 * example_2110_20.h, each frame written by hand into the library's chunks and committed for
 * the time ST 2110-21 gives a narrow sender, the frame's epoch + TRO. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "example_2110_20.h"

/* A chunk is 45 lines; the stream's memory holds two frames, which the library hands out round
 * and round as the adapter sends them. */
#define CHUNK_PACKETS 180
#define CHUNKS_PER_FRAME (PACKETS_PER_FRAME / CHUNK_PACKETS)
#define FRAMES_IN_MEMORY 2
#define STRIDE 832 /* a packet's slot in the chunk, at least PACKET_BYTES */
/* The first frame starts at least this far ahead: the stream's set-up and the first frame's
 * writing fit in it. */
#define LEAD_NS 50000000ull

/* ST 2110-21 TRO_DEFAULT of 720p: the first packet of a frame leaves 28 lines of the 750-line
 * raster after the frame's epoch, 28 x TFRAME / 750 = 622844.4 ns. */
#define TRO_NS (28ull * TFRAME_NUM / (750ull * TFRAME_DEN))

/* ST 2110-10 and ST 2110-21: frame N's epoch is N x TFRAME after the SMPTE epoch (1970-01-01
 * 00:00:00 TAI), on the library clock, which counts TAI ns from there; rounded down to the ns. */
static uint64_t epoch_ns(uint64_t frame) {
    return frame / TFRAME_DEN * TFRAME_NUM + frame % TFRAME_DEN * TFRAME_NUM / TFRAME_DEN;
}

/* ST 2110-10 (and RFC 3550 5.1): the RTP timestamp of a frame is its epoch on the 90 kHz media
 * clock, modulo 2^32: 1501.5 ticks a frame at 59.94 Hz, rounded down. */
static uint32_t rtp_timestamp(uint64_t frame) {
    return (uint32_t)(frame * 3003 / 2);
}

/* The first frame whose epoch + TRO lies at least LEAD_NS ahead of the library clock. */
static uint64_t first_frame_ahead(void) {
    uint64_t now = 0;
    kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now);
    now += LEAD_NS;
    /* floor(now / TFRAME) + 1, without overflowing 64 bits */
    return now / TFRAME_NUM * TFRAME_DEN + now % TFRAME_NUM * TFRAME_DEN / TFRAME_NUM + 1;
}

static void pause_a_little(void) {
    struct timespec ts = {0, 100000};
    nanosleep(&ts, NULL);
}

/* Packet k of frame `frame`, numbered `sequence`, into `p`. */
static void write_packet(uint8_t* p, uint64_t frame, uint32_t k, uint32_t sequence) {
    const uint32_t line = k / PACKETS_PER_LINE;
    const uint32_t x = k % PACKETS_PER_LINE * PIXELS_PER_PACKET;
    const uint32_t timestamp = rtp_timestamp(frame);
    const uint32_t ssrc = 0x4b564f58;
    /* RFC 3550 5.1: version 2, no padding, no extension, no CSRC; the marker on a frame's last
     * packet (ST 2110-20); the low 16 bits of the sequence number; timestamp; SSRC. */
    p[0] = 0x80;
    p[1] = (uint8_t)((k == PACKETS_PER_FRAME - 1 ? 0x80 : 0) | PAYLOAD_TYPE);
    p[2] = (uint8_t)(sequence >> 8);
    p[3] = (uint8_t)sequence;
    p[4] = (uint8_t)(timestamp >> 24);
    p[5] = (uint8_t)(timestamp >> 16);
    p[6] = (uint8_t)(timestamp >> 8);
    p[7] = (uint8_t)timestamp;
    p[8] = (uint8_t)(ssrc >> 24);
    p[9] = (uint8_t)(ssrc >> 16);
    p[10] = (uint8_t)(ssrc >> 8);
    p[11] = (uint8_t)ssrc;
    /* RFC 4175 and ST 2110-20: the extended sequence number, its high 16 bits. */
    p[12] = (uint8_t)(sequence >> 24);
    p[13] = (uint8_t)(sequence >> 16);
    /* RFC 4175: one sample row data header: the length in bytes; F (the field, 0 for progressive
     * video) and the line number; C (another header follows: none here) and the offset in
     * pixels. */
    p[14] = (uint8_t)(PIXEL_BYTES >> 8);
    p[15] = (uint8_t)PIXEL_BYTES;
    p[16] = (uint8_t)(line >> 8 & 0x7f);
    p[17] = (uint8_t)line;
    p[18] = (uint8_t)(x >> 8 & 0x7f);
    p[19] = (uint8_t)x;
    write_pixels(p + RTP_HEADER_BYTES + PAYLOAD_HEADER_BYTES, line, x, PIXELS_PER_PACKET,
                 timestamp);
}

int sender_start(struct sender* s) {
    /* One payload size for every packet of the whole block, not of one chunk. */
    static uint16_t sizes[FRAMES_IN_MEMORY * PACKETS_PER_FRAME];
    static kvox_mem_block block;
    static kvox_buffer_attr attr;
    kvox_qos_attr qos = {34, 0}; /* DSCP 34 (AF41) */
    kvox_status_t rc;
    size_t i;

    for (i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
        sizes[i] = PACKET_BYTES;
    memset(&block, 0, sizeof(block)); /* data_ptr NULL: the library allocates the memory */
    block.data_size_arr = sizes;
    block.chunks_num = FRAMES_IN_MEMORY * CHUNKS_PER_FRAME;
    memset(&attr, 0, sizeof(attr));
    attr.chunk_size_in_strides = CHUNK_PACKETS;
    attr.mem_block_array = &block;
    attr.mem_block_array_len = 1;
    attr.data_stride_size = STRIDE;

    memset(s, 0, sizeof(*s));
    rc = kvox_out_create_stream(k_sdp, &attr, &qos, PACKETS_PER_FRAME, 0, &s->id);
    if (rc != KVOX_OK) {
        fprintf(stderr, "sender: kvox_out_create_stream answered %d\n", (int)rc);
        return -1;
    }
    s->frame = first_frame_ahead();
    return 0;
}

/* Writes frame s->frame into the stream's chunks and commits it, its first chunk for the
 * frame's epoch + TRO and the others right behind it (time 0). The library takes a frame's time
 * on the stream's first commit and then once every KESTAVOX_VIDEO_PACE_INTERVAL (1 s) to align
 * the stream to the clock again; in between the frames follow at the stream's pace. 1 when the
 * frame's time had passed when its first chunk came to be committed: nothing of it was sent. */
static int commit_frame(struct sender* s) {
    uint32_t c, k;
    kvox_status_t rc;

    for (c = 0; c < CHUNKS_PER_FRAME; ++c) {
        void* data = NULL;
        const uint64_t time = c == 0 ? epoch_ns(s->frame) + TRO_NS : 0;
        /* Every chunk is handed out or still sending: wait for the adapter to send one. */
        while ((rc = kvox_out_get_next_chunk(s->id, &data, NULL)) == KVOX_ERR_NO_FREE_CHUNK)
            pause_a_little();
        if (rc != KVOX_OK) {
            fprintf(stderr, "sender: kvox_out_get_next_chunk answered %d\n", (int)rc);
            return -1;
        }
        /* Packet k of the chunk lies k strides on. */
        for (k = 0; k < CHUNK_PACKETS; ++k)
            write_packet((uint8_t*)data + (size_t)k * STRIDE, s->frame, c * CHUNK_PACKETS + k,
                         s->sequence + k);
        while ((rc = kvox_out_commit(s->id, time, 0)) == KVOX_ERR_SEND_QUEUE_FULL)
            pause_a_little();
        if (rc == KVOX_ERR_BAD_PARAM_2 && c == 0)
            return 1;
        if (rc != KVOX_OK) {
            fprintf(stderr, "sender: kvox_out_commit answered %d\n", (int)rc);
            return -1;
        }
        s->sequence += CHUNK_PACKETS;
        s->sent += CHUNK_PACKETS;
    }
    return 0;
}

int sender_send_frame(struct sender* s) {
    int late;
    while ((late = commit_frame(s)) == 1) {
        /* Too late for its time (the machine held this thread up): the chunk is still ours.
         * Take it back, which also makes the next commit time the stream afresh, and send a
         * frame still ahead instead; the sequence numbers go on where they were. */
        if (kvox_out_skip_chunks(s->id, 0) != KVOX_OK)
            return -1;
        s->frame = first_frame_ahead();
        ++s->retimings;
    }
    if (late < 0)
        return -1;
    ++s->frame;
    return 0;
}

/* Destroys the stream once the adapter has sent everything committed. */
int sender_stop(struct sender* s) {
    kvox_status_t rc;
    while ((rc = kvox_out_destroy_stream(s->id)) == KVOX_ERR_BUSY)
        pause_a_little();
    return rc == KVOX_OK ? 0 : -1;
}
