/* Receive truth as an application sees it, with nothing but the public header: what arrives is
 * exactly what was sent, or nothing arrives. A generic transmit stream sends hostile packets to
 * a plain receive stream and to an RTP header-data split one, each between two markers, and the
 * application makes streams and calls that cannot deliver truthfully; every refusal is a
 * non-zero status, and after each case a marker still arrives byte for byte.
 *
 * Run with KVOX_SWA_WIRE=inproc: the transmit and the receive side share the adapter's wire. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"

#define PAYLOAD 1400   /* the plain stream's payload stride */
#define HDS_PAYLOAD 1200
#define HDS_HDR 32     /* the padded RTP and ST 2110-20 headers */
#define ELEMS 64
#define PORT 5006
#define GROUP_PLAIN 0xEF010305u /* 239.1.3.5 */
#define GROUP_HDS 0xEF010306u   /* 239.1.3.6 */
#define FLOW_PLAIN 0x11u
#define FLOW_HDS 0x22u
#define SLOTS 64
#define SLOT 2048
#define MAX_GOT 16
/* Bounds the wait for packets already on their way, so a fault fails instead of hangs. */
#define PATIENCE_POLLS 100 /* of 100 ms */

/* Registered memory the sender's packets are built in, one slot per packet in flight. */
static uint8_t pool[SLOTS][SLOT];
static unsigned next_slot = 0;
static uint32_t pool_key = 0;
static int tx = -1;

/* What one receive stream handed out: each packet's payload bytes. */
struct got {
    size_t count;
    size_t len[MAX_GOT];
    uint8_t bytes[MAX_GOT][SLOT];
};

struct stream {
    int id;
    uint32_t group;
    uint16_t payload_stride;
    kvox_in_memblock data;
    kvox_in_memblock hdr;
    kvox_in_flow_attr flow;
};

static void fill(uint8_t* p, size_t len, unsigned seed) {
    size_t i;
    for (i = 0; i < len; ++i)
        p[i] = (uint8_t)(i * 13u + seed * 101u + 7u);
}

/* An RTP packet (RFC 3550 5.1) with the ST 2110-20 payload header (RFC 4175 4.3): `rows` row
 * headers of `row_len` bytes each but the last continued (the last too with `continued_last`),
 * then `pixels` bytes. Returns its length. */
static size_t st2110(uint8_t* b, uint16_t seq, unsigned rows, unsigned row_len, size_t pixels,
                     int continued_last) {
    size_t n = 0;
    unsigned r;
    memset(b, 0, 12);
    b[0] = 0x80;
    b[1] = 96;
    b[2] = (uint8_t)(seq >> 8);
    b[3] = (uint8_t)seq;
    b[8] = 0x12; /* SSRC */
    n = 12;
    b[n++] = 0x00; /* extended sequence number */
    b[n++] = 0x01;
    for (r = 0; r < rows; ++r) {
        const int continued = r + 1 < rows || continued_last;
        b[n++] = (uint8_t)(row_len >> 8);
        b[n++] = (uint8_t)row_len;
        b[n++] = 0x00;
        b[n++] = (uint8_t)(seq + r);
        b[n++] = (uint8_t)(continued ? 0x80 : 0x00);
        b[n++] = 0x00;
    }
    fill(b + n, pixels, seq);
    return n + pixels;
}

/* Sends one datagram of `len` bytes, built by the caller in slot `slot`, to `group`. */
static void send_slot(unsigned slot, size_t len, uint32_t group) {
    struct sockaddr_in to = ipv4(group, PORT);
    kvox_iov iov;
    kvox_packet packet;
    kvox_chunk chunk;
    kvox_status_t rc;
    long tries = 0;
    iov.addr = (uint64_t)(uintptr_t)pool[slot];
    iov.length = (uint32_t)len;
    iov.mkey = pool_key;
    packet.iovec = &iov;
    packet.iovec_num = 1;
    chunk.packets = &packet;
    chunk.packets_num = 1;
    do {
        rc = kvox_out_commit_chunk_to(tx, 0, &chunk, 0, (struct sockaddr*)&to);
        if (rc == KVOX_ERR_SEND_QUEUE_FULL)
            pause_a_little();
    } while (rc == KVOX_ERR_SEND_QUEUE_FULL && ++tries < 100000);
    EXPECT_STATUS(rc, KVOX_OK);
}

static unsigned take_slot(void) {
    const unsigned slot = next_slot;
    next_slot = (next_slot + 1) % SLOTS;
    return slot;
}

/* A marker: an ordinary packet of the stream's kind, whose payload `want` receives. */
static void send_marker(const struct stream* s, unsigned seed, uint8_t* want, size_t* want_len) {
    const unsigned slot = take_slot();
    size_t len;
    if (s->hdr.max_size != 0) {
        len = st2110(pool[slot], (uint16_t)seed, 1, 600, 600, 0);
        memcpy(want, pool[slot] + len - 600, 600);
        *want_len = 600;
    } else {
        len = 300;
        fill(pool[slot], len, seed);
        memcpy(want, pool[slot], len);
        *want_len = len;
    }
    send_slot(slot, len, s->group);
}

/* Takes what the stream hands out until `last` (a marker's payload) has come, or patience runs
 * out. Every status is 0, or 17 for a packet reported bad and not delivered. */
static void take_until(const struct stream* s, const uint8_t* last, size_t last_len,
                       struct got* got) {
    int polls;
    got->count = 0;
    for (polls = 0; polls < PATIENCE_POLLS; ++polls) {
        kvox_in_completion c;
        kvox_status_t rc;
        uint32_t i;
        memset(&c, 0, sizeof(c));
        rc = kvox_in_get_next_chunk(s->id, 1, ELEMS, 100000, 0, &c);
        EXPECT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_RX_BAD_PACKET,
                    "stream %#x: kvox_in_get_next_chunk gave %d", s->id, (int)rc);
        for (i = 0; i < c.chunk_size && c.packet_info_arr; ++i) {
            const size_t len = c.packet_info_arr[i].data_size;
            const uint8_t* d = (const uint8_t*)c.data_ptr + (size_t)i * s->payload_stride;
            if (got->count == MAX_GOT)
                break;
            got->len[got->count] = len;
            memcpy(got->bytes[got->count], d, len);
            ++got->count;
        }
        if (got->count != 0 && got->len[got->count - 1] == last_len &&
            memcmp(got->bytes[got->count - 1], last, last_len) == 0)
            return;
    }
}

/* The stream got exactly the packets of `want` (each `len` bytes), in order. */
static void expect_got(const char* what, const struct got* got, const uint8_t (*want)[SLOT],
                       const size_t* len, size_t count) {
    size_t i;
    EXPECT_TRUE(got->count == count, "%s: %u packets arrived, expected %u", what,
                (unsigned)got->count, (unsigned)count);
    for (i = 0; i < count && i < got->count; ++i)
        EXPECT_TRUE(got->len[i] == len[i] && memcmp(got->bytes[i], want[i], len[i]) == 0,
                    "%s: packet %u is not what was sent (%u bytes, %u sent)", what, (unsigned)i,
                    (unsigned)got->len[i], (unsigned)len[i]);
}

/* Marker, the hostile packet already built in `slot` (`len` bytes), marker: only the markers
 * arrive, exact. */
static void hostile(const char* what, const struct stream* s, unsigned slot, size_t len,
                    unsigned* seed) {
    static uint8_t want[2][SLOT];
    static struct got got;
    size_t want_len[2];
    send_marker(s, (*seed)++, want[0], &want_len[0]);
    send_slot(slot, len, s->group);
    send_marker(s, (*seed)++, want[1], &want_len[1]);
    take_until(s, want[1], want_len[1], &got);
    expect_got(what, &got, (const uint8_t(*)[SLOT])want, want_len, 2);
}

/* After a refusal: a marker still arrives exact, alone. */
static void marker_arrives(const char* what, const struct stream* s, unsigned* seed) {
    static uint8_t want[1][SLOT];
    static struct got got;
    size_t want_len[1];
    send_marker(s, (*seed)++, want[0], &want_len[0]);
    take_until(s, want[0], want_len[0], &got);
    expect_got(what, &got, (const uint8_t(*)[SLOT])want, want_len, 1);
}

static kvox_status_t make_stream(struct sockaddr_in* local, struct stream* s, int hdr_size,
                                 uint64_t flags) {
    kvox_in_buffer_attr attr;
    memset(&s->data, 0, sizeof(s->data));
    memset(&s->hdr, 0, sizeof(s->hdr));
    s->data.max_size = s->payload_stride;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = ELEMS;
    attr.data = &s->data;
    attr.attr_flags = flags;
    if (hdr_size >= 0) {
        s->hdr.min_size = s->hdr.max_size = (uint16_t)hdr_size;
        attr.hdr = &s->hdr;
    }
    s->id = -1;
    return kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, local, &attr,
                                 KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO,
                                 &s->id);
}

/* Pre-registered application memory with key `key` (0: registered with the adapter). */
static kvox_status_t make_preregistered(struct sockaddr_in* local, void* memory, uint32_t key) {
    kvox_in_memblock data;
    kvox_in_buffer_attr attr;
    int id = -1;
    kvox_status_t rc;
    memset(&data, 0, sizeof(data));
    data.ptr = memory;
    data.max_size = PAYLOAD;
    data.mkey = key;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = ELEMS;
    attr.data = &data;
    attr.attr_flags = KVOX_IN_BUFFER_ATTER_DATA_PREREGISTERED;
    rc = kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, local, &attr,
                               KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO, &id);
    if (rc == KVOX_OK)
        EXPECT_STATUS(kvox_in_destroy_stream(id), KVOX_OK);
    return rc;
}

int main(void) {
    kvox_device_config device;
    struct sockaddr_in local = ipv4(INADDR_LOOPBACK, 0), tx_local, to;
    kvox_out_gen_stream_params gen;
    struct stream plain, hds, other;
    kvox_in_flow_attr flow;
    kvox_in_buffer_attr attr;
    kvox_in_memblock data;
    size_t bytes = 0;
    void* aligned = NULL;
    uint32_t app_key = 0;
    unsigned seed = 1;
    unsigned slot;
    kvox_status_t rc;
    long tries = 0;

    memset(&device, 0, sizeof(device));
    device.config_flags = KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG;
    device.device_ip = local.sin_addr;
    EXPECT_STATUS(start_library(), KVOX_OK);
    EXPECT_STATUS(kvox_set_device_config(&device), KVOX_OK);

    plain.group = GROUP_PLAIN;
    plain.payload_stride = PAYLOAD;
    EXPECT_STATUS(make_stream(&local, &plain, -1, 0), KVOX_OK);
    set_flow(&plain.flow, GROUP_PLAIN, PORT, FLOW_PLAIN);
    EXPECT_STATUS(kvox_in_attach_flow(plain.id, &plain.flow), KVOX_OK);
    hds.group = GROUP_HDS;
    hds.payload_stride = HDS_PAYLOAD;
    EXPECT_STATUS(make_stream(&local, &hds, HDS_HDR, KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS),
                  KVOX_OK);
    set_flow(&hds.flow, GROUP_HDS, PORT, FLOW_HDS);
    EXPECT_STATUS(kvox_in_attach_flow(hds.id, &hds.flow), KVOX_OK);

    /* The sender: a generic stream from the loopback device, one datagram per commit to the
     * group each names, from registered memory. */
    EXPECT_STATUS(kvox_register_memory(pool, sizeof(pool), local.sin_addr, &pool_key), KVOX_OK);
    tx_local = local;
    tx_local.sin_port = htons(5004);
    to = ipv4(GROUP_PLAIN, PORT);
    memset(&gen, 0, sizeof(gen));
    gen.local_addr = (struct sockaddr*)&tx_local;
    gen.remote_addr = (struct sockaddr*)&to;
    gen.max_chunk_size = 1;
    gen.flags = KVOX_OUT_STREAM_REM_ADDR;
    EXPECT_STATUS(kvox_out_create_gen_stream(&gen, &tx), KVOX_OK);
    if (failures != 0)
        return 1;

    /* A datagram longer than the payload stride: never cut to it. */
    slot = take_slot();
    fill(pool[slot], PAYLOAD + 1, 900);
    hostile("datagram one byte beyond the stride", &plain, slot, PAYLOAD + 1, &seed);
    slot = take_slot();
    fill(pool[slot], 2006, 901);
    hostile("datagram up to the adapter's stride", &plain, slot, 2006, &seed);

    /* Header-data split: row headers that do not describe the packet. */
    slot = take_slot();
    hostile("four row headers", &hds, slot, st2110(pool[slot], 902, 4, 100, 400, 0), &seed);
    slot = take_slot();
    hostile("one row header that says another follows", &hds, slot,
            st2110(pool[slot], 903, 1, 600, 600, 1), &seed);
    slot = take_slot();
    hostile("two row headers, the last says another follows", &hds, slot,
            st2110(pool[slot], 904, 2, 300, 600, 1), &seed);

    /* Header-data split with a header block that is not the padded header size, or none. */
    other.group = GROUP_HDS;
    other.payload_stride = HDS_PAYLOAD;
    rc = make_stream(&local, &other, 16, KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS);
    EXPECT_TRUE(rc != KVOX_OK, "a 16-byte header block for header-data split was accepted");
    rc = make_stream(&local, &other, -1, KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS);
    EXPECT_TRUE(rc != KVOX_OK, "header-data split without a header block was accepted");
    marker_arrives("after the header blocks refused", &hds, &seed);

    /* A regular flow attached to a second stream. */
    other.group = GROUP_PLAIN;
    other.payload_stride = PAYLOAD;
    EXPECT_STATUS(make_stream(&local, &other, -1, 0), KVOX_OK);
    rc = kvox_in_attach_flow(other.id, &plain.flow);
    EXPECT_TRUE(rc != KVOX_OK, "the plain stream's flow attached to a second stream");
    marker_arrives("after the second attach", &plain, &seed);
    EXPECT_STATUS(kvox_in_destroy_stream(other.id), KVOX_OK);

    /* Pre-registered memory with a key never registered, then with one deregistered. */
    memset(&data, 0, sizeof(data));
    data.max_size = PAYLOAD;
    memset(&attr, 0, sizeof(attr));
    attr.num_of_elems = ELEMS;
    attr.data = &data;
    EXPECT_STATUS(
        kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, &local, &attr, &bytes, NULL),
        KVOX_OK);
    EXPECT_TRUE(posix_memalign(&aligned, 4096, bytes) == 0, "no %u bytes", (unsigned)bytes);
    EXPECT_STATUS(kvox_register_memory(aligned, bytes, local.sin_addr, &app_key), KVOX_OK);
    EXPECT_TRUE(make_preregistered(&local, aligned, app_key + 0x1000) != KVOX_OK,
                "a key never registered was accepted");
    EXPECT_STATUS(make_preregistered(&local, aligned, app_key), KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(app_key, local.sin_addr), KVOX_OK);
    EXPECT_TRUE(make_preregistered(&local, aligned, app_key) != KVOX_OK,
                "a deregistered key was accepted");
    free(aligned);
    marker_arrives("after the keys refused", &plain, &seed);

    /* A flow id wider than 24 bits. */
    set_flow(&flow, GROUP_PLAIN, PORT, 0x1000001u);
    flow.local_addr.sin_port = htons(PORT + 1);
    rc = kvox_in_attach_flow(plain.id, &flow);
    EXPECT_TRUE(rc != KVOX_OK, "flow id 0x1000001 was accepted");
    marker_arrives("after the wide flow id", &plain, &seed);

    /* A transmit stream's id given to the receive side touches no receive stream. */
    rc = kvox_in_destroy_stream(tx);
    EXPECT_TRUE(rc != KVOX_OK, "kvox_in_destroy_stream took a transmit stream's id");
    marker_arrives("after the transmit id", &plain, &seed);

    do {
        rc = kvox_out_destroy_stream(tx);
        if (rc == KVOX_ERR_BUSY)
            pause_a_little();
    } while (rc == KVOX_ERR_BUSY && ++tries < 100000);
    EXPECT_STATUS(rc, KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(pool_key, local.sin_addr), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(plain.id), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(hds.id), KVOX_OK);
    EXPECT_STATUS(kvox_unset_device_config(&device), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);

    if (failures == 0)
        printf("C receive truth check passed\n");
    return failures == 0 ? 0 : 1;
}
