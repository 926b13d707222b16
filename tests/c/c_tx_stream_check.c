/* An application's transmit stream from start to end, with nothing but the public header: an
 * ST 2110-20 1080p59.94 4:2:2 10-bit stream from its SDP, 40 chunks of 216 packets committed
 * to be sent from a time a little ahead, the stream destroyed, and then the software adapter's
 * timing log read back: every frame in commit order, with the headers the SDP and the QoS ask
 * for, valid checksums, and frames leaving one frame period apart.
 *
 * Run with KVOX_SWA_WIRE=inproc, KVOX_SWA_PACING=fast and KVOX_SWA_TIMING_LOG=<folder>. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "c_check.h"
#include "hold_ups.h"

#define CHUNKS 40
#define CHUNK_PACKETS 216
#define PACKETS_PER_FRAME 4320
#define PACKETS (CHUNKS * CHUNK_PACKETS)
#define PAYLOAD                                                                                    \
    1220 /* RTP 12 + extended sequence 2 + one sample row header 6 + 1200 pixel bytes              \
          */
#define STRIDE 1280
#define DSCP 34
/* How far ahead of the commits the first packet is due. */
#define LEAD_NS 50000000ull
#define TTL 32
#define DST_PORT 5004
#define ETH_LEN 14
#define IP_LEN 20
#define UDP_LEN 8
#define FRAME_LEN (ETH_LEN + IP_LEN + UDP_LEN + PAYLOAD)
/* ST 2110-21: TFRAME of 59.94 Hz video, in ns. */
#define FRAME_PERIOD_NS (1001.0 * 1e9 / 60000.0)
/* How far a frame's start may sit from its ideal place: the rate limit's whole-kbit/s rounding
 * and the pacing's whole dummies come to a few hundred ns per frame. */
#define FRAME_TOLERANCE_NS 1000.0

static const char* k_sdp =
    "v=0\r\n"
    "o=- 1443716955 1443716955 IN IP4 127.0.0.1\r\n"
    "s=ST 2110-20 1080p59.94\r\n"
    "t=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 239.10.10.1/32\r\n"
    "a=source-filter: incl IN IP4 239.10.10.1 127.0.0.1\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
    "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\r\n"
    "a=mediaclk:direct=0\r\n";

static uint16_t be16(const uint8_t* p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* RFC 1071 one's-complement sum of 16-bit big-endian words. */
static uint32_t sum16(const uint8_t* p, size_t len, uint32_t sum) {
    size_t i;
    for (i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (len % 2)
        sum += (uint32_t)(p[len - 1] << 8);
    return sum;
}

static uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

/* The RTP packet of sequence number `seq`: its header, the ST 2110-20 payload header of one
 * sample row, then pixel bytes that name the packet. */
static void fill_packet(uint8_t* p, uint32_t seq) {
    uint32_t i;
    memset(p, 0, PAYLOAD);
    p[0] = 0x80;
    p[1] = (uint8_t)(96 | ((seq % PACKETS_PER_FRAME == PACKETS_PER_FRAME - 1) ? 0x80 : 0));
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    p[8] = 0x12;
    p[9] = 0x34;
    p[10] = 0x56;
    p[11] = 0x78;
    p[12] = (uint8_t)(seq >> 24);
    p[13] = (uint8_t)(seq >> 16);
    p[14] = 0x04; /* sample row data length 1200 */
    p[15] = 0xb0;
    for (i = 20; i < PAYLOAD; ++i)
        p[i] = (uint8_t)(seq * 31 + i);
}

struct frame {
    uint64_t time_ns;
    uint32_t len;
    uint8_t bytes[FRAME_LEN];
};

/* Reads every record of a nanosecond pcap; the number read, -1 when it is no such file. */
static long read_pcap(const char* path, struct frame* out, long max) {
    FILE* f = fopen(path, "rb");
    uint8_t header[24], record[16];
    long n = 0;
    if (!f)
        return -1;
    if (fread(header, 1, sizeof(header), f) != sizeof(header) ||
        !(header[0] == 0x4d && header[1] == 0x3c && header[2] == 0xb2 && header[3] == 0xa1)) {
        fclose(f);
        return -1;
    }
    while (fread(record, 1, sizeof(record), f) == sizeof(record)) {
        uint32_t sec, nsec, caplen;
        memcpy(&sec, record, 4);
        memcpy(&nsec, record + 4, 4);
        memcpy(&caplen, record + 8, 4);
        if (n >= max || caplen > FRAME_LEN) {
            ++n;
            if (fseek(f, (long)caplen, SEEK_CUR) != 0)
                break;
            continue;
        }
        out[n].time_ns = (uint64_t)sec * 1000000000u + nsec;
        out[n].len = caplen;
        if (fread(out[n].bytes, 1, caplen, f) != caplen)
            break;
        ++n;
    }
    fclose(f);
    return n;
}

/* The one pcap the stream's send queue left in `dir`; its path in `path`. */
static int find_log(const char* dir, char* path, size_t size) {
    DIR* d = opendir(dir);
    struct dirent* e;
    int found = 0;
    if (!d)
        return 0;
    while ((e = readdir(d)) != NULL) {
        size_t len = strlen(e->d_name);
        if (len > 5 && strcmp(e->d_name + len - 5, ".pcap") == 0) {
            snprintf(path, size, "%s/%s", dir, e->d_name);
            ++found;
        }
    }
    closedir(d);
    return found;
}

static void clear_logs(const char* dir) {
    DIR* d = opendir(dir);
    struct dirent* e;
    char path[4096];
    if (!d)
        return;
    while ((e = readdir(d)) != NULL) {
        size_t len = strlen(e->d_name);
        if (len > 5 && strcmp(e->d_name + len - 5, ".pcap") == 0) {
            snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
            unlink(path);
        }
    }
    closedir(d);
}

static void check_frame(const struct frame* f, long i, const uint8_t* mac, uint16_t src_port) {
    const uint8_t* eth = f->bytes;
    const uint8_t* ip = eth + ETH_LEN;
    const uint8_t* udp = ip + IP_LEN;
    const uint8_t* rtp = udp + UDP_LEN;
    static const uint8_t group_mac[6] = {0x01, 0x00, 0x5e, 0x0a, 0x0a, 0x01};
    uint32_t pseudo;
    uint8_t expected[PAYLOAD];
    if (f->len != FRAME_LEN) {
        EXPECT_TRUE(0, "frame %ld has %u bytes, not %d", i, f->len, FRAME_LEN);
        return;
    }
    /* RFC 1112 6.4: the group's MAC address; the adapter's own as the source. */
    EXPECT_TRUE(memcmp(eth, group_mac, 6) == 0, "frame %ld: destination MAC", i);
    EXPECT_TRUE(memcmp(eth + 6, mac, 6) == 0, "frame %ld: source MAC", i);
    EXPECT_TRUE(be16(eth + 12) == 0x0800, "frame %ld: not IPv4", i);
    EXPECT_TRUE(ip[0] == 0x45, "frame %ld: IPv4 version and header length %#x", i, ip[0]);
    EXPECT_TRUE(ip[1] >> 2 == DSCP, "frame %ld: DSCP %d", i, ip[1] >> 2);
    EXPECT_TRUE(be16(ip + 2) == IP_LEN + UDP_LEN + PAYLOAD, "frame %ld: IPv4 length %u", i,
                be16(ip + 2));
    EXPECT_TRUE(ip[8] == TTL, "frame %ld: TTL %u", i, ip[8]);
    EXPECT_TRUE(ip[9] == 17, "frame %ld: not UDP", i);
    EXPECT_TRUE(be32(ip + 12) == 0x7f000001, "frame %ld: IPv4 source", i);
    EXPECT_TRUE(be32(ip + 16) == 0xef0a0a01, "frame %ld: IPv4 destination", i);
    EXPECT_TRUE(fold(sum16(ip, IP_LEN, 0)) == 0xffff, "frame %ld: IPv4 header checksum", i);
    EXPECT_TRUE(be16(udp) == src_port, "frame %ld: UDP source port %u", i, be16(udp));
    EXPECT_TRUE(be16(udp + 2) == DST_PORT, "frame %ld: UDP destination port %u", i, be16(udp + 2));
    EXPECT_TRUE(be16(udp + 4) == UDP_LEN + PAYLOAD, "frame %ld: UDP length %u", i, be16(udp + 4));
    /* RFC 768: the sum over the pseudo header and the datagram is all ones. */
    pseudo = sum16(ip + 12, 8, 0) + 17 + UDP_LEN + PAYLOAD;
    EXPECT_TRUE(be16(udp + 6) != 0 && fold(sum16(udp, UDP_LEN + PAYLOAD, pseudo)) == 0xffff,
                "frame %ld: UDP checksum", i);
    fill_packet(expected, (uint32_t)i);
    EXPECT_TRUE(memcmp(rtp, expected, PAYLOAD) == 0, "frame %ld: not the packet committed %ld-th",
                i, i);
}

static struct hold_up_watch watch;

/* Makes the stream, commits every chunk and destroys it once all is sent. Every chunk is filled
 * before the first commit, and the first commit is timed LEAD_NS ahead: the others go out on
 * its doorbell, so that all are in the send queue before the first packet leaves. 1 when they
 * were; 0 when the commits took longer than the lead only by the hold-ups the watcher saw
 * meanwhile (the committing thread's, the adapter's), the machine's; -1 on a failure, commits
 * slower than the lead on their own included. */
static int send_all(kvox_buffer_attr* attr, kvox_qos_attr* qos, struct sockaddr_in* source) {
    size_t chunk_num = 0;
    uint64_t start = 0, now = 0, began, took, held;
    int id = -1, c, k;
    kvox_status_t rc = kvox_out_create_stream(k_sdp, attr, qos, PACKETS_PER_FRAME, 0, &id);
    EXPECT_TRUE(rc == KVOX_OK, "stream creation gave %d", (int)rc);
    if (rc != KVOX_OK)
        return -1;
    EXPECT_TRUE(kvox_out_query_chunk_num(id, &chunk_num) == KVOX_OK && chunk_num == CHUNKS,
                "chunk count %zu", chunk_num);
    EXPECT_TRUE(kvox_out_query_address(id, 0, source, NULL) == KVOX_OK, "source address");
    for (c = 0; c < CHUNKS; ++c) {
        void* data = NULL;
        RETRY_WHILE(kvox_out_get_next_chunk(id, &data, NULL), KVOX_ERR_NO_FREE_CHUNK, rc);
        EXPECT_TRUE(rc == KVOX_OK, "chunk %d: hand-out gave %d", c, (int)rc);
        if (rc != KVOX_OK)
            break;
        for (k = 0; k < CHUNK_PACKETS; ++k)
            fill_packet((uint8_t*)data + (size_t)k * STRIDE, (uint32_t)(c * CHUNK_PACKETS + k));
    }
    hold_up_watch_mark(&watch);
    began = hold_ups_now();
    EXPECT_TRUE(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &start) == KVOX_OK, "library clock");
    start += LEAD_NS;
    for (c = 0; c < CHUNKS; ++c) {
        RETRY_WHILE(kvox_out_commit(id, c == 0 ? start : 0, 0), KVOX_ERR_SEND_QUEUE_FULL, rc);
        EXPECT_TRUE(rc == KVOX_OK, "chunk %d: commit gave %d", c, (int)rc);
    }
    EXPECT_TRUE(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now) == KVOX_OK, "library clock");
    took = hold_ups_now() - began;
    held = hold_up_watch_worst(&watch);
    /* Destroying takes back what was not handed to the adapter: the doorbell goes first. */
    for (uint64_t t = now; t < start && kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &t) == KVOX_OK;)
        pause_a_little();
    RETRY_WHILE(kvox_out_destroy_stream(id), KVOX_ERR_BUSY, rc);
    EXPECT_TRUE(rc == KVOX_OK, "destroy gave %d", (int)rc);
    if (now < start)
        return 1;
    EXPECT_TRUE(took < LEAD_NS + 2 * held,
                "%d commits took %.1f ms, more than the %.0f ms lead beyond the machine's "
                "hold-ups (at most %.1f ms meanwhile): the library's commits are slow",
                CHUNKS, (double)took / 1e6, (double)LEAD_NS / 1e6, (double)held / 1e6);
    return took < LEAD_NS + 2 * held ? 0 : -1;
}

int main(void) {
    const char* dir = getenv("KVOX_SWA_TIMING_LOG");
    kvox_device* devices = NULL;
    size_t count = 0, d;
    uint8_t mac[6] = {0};
    static uint16_t sizes[PACKETS];
    kvox_mem_block block;
    kvox_buffer_attr attr;
    kvox_qos_attr qos = {DSCP, 0};
    struct sockaddr_in source;
    int attempt, sent = 0;
    char path[4096];
    static struct frame frames[PACKETS + 16];
    long n, i;
    double start0;

    if (!dir || !*dir) {
        fprintf(stderr, "KVOX_SWA_TIMING_LOG names no folder\n");
        return 1;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot make %s\n", dir);
        return 1;
    }
    clear_logs(dir);

    EXPECT_TRUE(start_library() == KVOX_OK, "start-up");
    EXPECT_TRUE(kvox_get_supported_devices_list(&devices, &count) == KVOX_OK, "device list");
    for (d = 0; d < count; ++d) {
        size_t a;
        for (a = 0; a < devices[d].ip_count; ++a)
            if (devices[d].ip_list[a].ipv4.s_addr == htonl(INADDR_LOOPBACK))
                memcpy(mac, devices[d].mac_addr, 6);
    }
    kvox_free_supported_devices_list(devices);

    for (i = 0; i < PACKETS; ++i)
        sizes[i] = PAYLOAD;
    memset(&block, 0, sizeof(block));
    block.data_size_arr = sizes;
    block.chunks_num = CHUNKS;
    memset(&attr, 0, sizeof(attr));
    attr.chunk_size_in_strides = CHUNK_PACKETS;
    attr.mem_block_array = &block;
    attr.mem_block_array_len = 1;
    attr.data_stride_size = STRIDE;
    /* Should the machine hold this thread past the first packet's time, a commit that came
     * late would leave a gap of its own making on the wire: the stream is then made again. */
    if (hold_up_watch_start(&watch) != 0) {
        fprintf(stderr, "no thread to watch the machine's hold-ups\n");
        return 1;
    }
    for (attempt = 0; attempt < 5 && sent == 0; ++attempt) {
        clear_logs(dir);
        sent = send_all(&attr, &qos, &source);
    }
    hold_up_watch_stop(&watch);
    EXPECT_TRUE(sent != 0, "the machine held the committing thread past the first packet's time "
                           "five times");
    if (sent != 1) {
        kvox_cleanup();
        return 1;
    }
    EXPECT_TRUE(kvox_cleanup() == KVOX_OK, "shut-down");

    EXPECT_TRUE(find_log(dir, path, sizeof(path)) == 1, "one timing log per send queue in %s", dir);
    n = read_pcap(path, frames, PACKETS + 16);
    EXPECT_TRUE(n == PACKETS, "%ld frames in the timing log, not %d", n, PACKETS);
    if (n != PACKETS)
        return 1;
    for (i = 0; i < n; ++i)
        check_frame(&frames[i], i, mac, ntohs(source.sin_port));
    for (i = 1; i < n; ++i)
        EXPECT_TRUE(frames[i].time_ns >= frames[i - 1].time_ns, "frame %ld leaves before frame %ld",
                    i, i - 1);
    /* Each packet of the second frame leaves one frame period after the same packet of the
     * first: the active part and the vertical gap together take TFRAME. (The stream's very
     * first packet leaves with the burst an idle rate limit allows, half a burst early.) */
    start0 = (double)frames[0].time_ns;
    for (i = 1; i < PACKETS_PER_FRAME; ++i) {
        const double period =
            (double)frames[PACKETS_PER_FRAME + i].time_ns - (double)frames[i].time_ns;
        if (period < FRAME_PERIOD_NS - FRAME_TOLERANCE_NS ||
            period > FRAME_PERIOD_NS + FRAME_TOLERANCE_NS) {
            EXPECT_TRUE(0, "packet %ld of the second frame leaves %.0f ns after its twin, not %.0f",
                        i, period, FRAME_PERIOD_NS);
            break;
        }
    }
    {
        /* ST 2110-21 gapped senders: a frame's packets take RACTIVE (1080/1125) of it. */
        const double active = (double)frames[PACKETS_PER_FRAME - 1].time_ns - start0;
        const double ractive = FRAME_PERIOD_NS * 1080.0 / 1125.0;
        EXPECT_TRUE(active < ractive && active > ractive * 0.999,
                    "the first frame's packets take %.0f ns", active);
    }
    if (failures == 0)
        printf("C transmit stream check passed: %ld frames\n", n);
    return failures == 0 ? 0 : 1;
}
