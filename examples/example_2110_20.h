/* What the example sender and receiver agree on: an ST 2110-20 stream of 1280x720 progressive
 * video at 59.94 frames a second, 4:2:2 sampled with 10 bits a sample, sent by a narrow gapped
 * ST 2110-21 sender (2110TPN) from 127.0.0.1 to a multicast group. */
#ifndef KVOX_EXAMPLE_2110_20_H
#define KVOX_EXAMPLE_2110_20_H

#include <stdint.h>

#include <kestavox.h>

#define GROUP "239.100.20.1"
#define PORT 5004
#define PAYLOAD_TYPE 96

#define WIDTH 1280
#define HEIGHT 720
/* ST 2110-20 (as RFC 4175): a 4:2:2 10-bit pixel group is 2 pixels in 5 bytes, the
 * samples Cb, Y0, Cr, Y1 of 10 bits each, most significant bit first. */
#define PGROUP_BYTES 5
#define PGROUP_PIXELS 2
#define LINE_BYTES (WIDTH / PGROUP_PIXELS * PGROUP_BYTES) /* 3200 */

/* Four packets a line, each of 320 pixels (800 bytes) with one sample row header. */
#define PACKETS_PER_LINE 4
#define PIXELS_PER_PACKET (WIDTH / PACKETS_PER_LINE)
#define PIXEL_BYTES (LINE_BYTES / PACKETS_PER_LINE)
#define PACKETS_PER_FRAME (HEIGHT * PACKETS_PER_LINE) /* 2880 */

/* What the application writes of each packet, everything after the UDP header:
 *   RTP header (RFC 3550 5.1)                                            12 bytes
 *   extended sequence number, the high 16 bits (ST 2110-20, RFC 4175)     2 bytes
 *   one sample row header: length, F + line number, C + offset            6 bytes
 *   the pixel groups                                                    800 bytes */
#define RTP_HEADER_BYTES 12
#define PAYLOAD_HEADER_BYTES 8
#define PACKET_BYTES (RTP_HEADER_BYTES + PAYLOAD_HEADER_BYTES + PIXEL_BYTES) /* 820 */

/* TFRAME, the frame period: 1001/60000 s = 50050000/3 ns. */
#define TFRAME_NUM 50050000u
#define TFRAME_DEN 3u

/* The SDP of the stream (RFC 8866 with ST 2110-20's and ST 2110-10's attributes). */
static const char* const k_sdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=kestavox example 720p59.94\r\n"
    "t=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 " GROUP "/64\r\n"
    "a=source-filter: incl IN IP4 " GROUP " 127.0.0.1\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1280; height=720; exactframerate=60000/1001; "
    "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\r\n"
    "a=mediaclk:direct=0\r\n";

/* The picture: a grey ramp that moves one pixel a frame. Writes the pixel groups of `pixels`
 * pixels of `line` from pixel `x`, in the frame of RTP timestamp `timestamp`. */
static inline void write_pixels(uint8_t* out, uint32_t line, uint32_t x, uint32_t pixels,
                                uint32_t timestamp) {
    const uint32_t shift = timestamp / 1501; /* some 1 a frame */
    uint32_t p;
    for (p = 0; p < pixels; p += PGROUP_PIXELS, out += PGROUP_BYTES) {
        /* Video range luma 64 to 940, neutral chroma 512. */
        const uint32_t y0 = 64 + (x + p + line + shift) % 877;
        const uint32_t y1 = 64 + (x + p + 1 + line + shift) % 877;
        const uint32_t cb = 512, cr = 512;
        out[0] = (uint8_t)(cb >> 2);
        out[1] = (uint8_t)((cb & 0x3) << 6 | y0 >> 4);
        out[2] = (uint8_t)((y0 & 0xf) << 4 | cr >> 6);
        out[3] = (uint8_t)((cr & 0x3f) << 2 | y1 >> 8);
        out[4] = (uint8_t)y1;
    }
}

/* The sender: the stream, and where it is. */
struct sender {
    int id;
    uint64_t frame;     /* the frame to send next, counted from the SMPTE epoch */
    uint32_t sequence;  /* the extended sequence number of the next packet */
    uint64_t sent;      /* packets committed */
    uint64_t retimings; /* frames that came too late and were moved on */
};

int sender_start(struct sender* s);
int sender_send_frame(struct sender* s);
int sender_stop(struct sender* s);

/* The receiver: the stream, and what it took. */
struct receiver {
    int id;
    uint16_t stride;    /* bytes from one packet to the next in a chunk */
    int started;        /* a packet has come: `sequence` and `timestamp` hold */
    uint32_t sequence;  /* the extended sequence number expected next */
    uint32_t timestamp; /* the RTP timestamp of the frame arriving */
    uint32_t in_frame;  /* packets of that frame taken */
    uint64_t packets;   /* packets taken */
    uint64_t frames;    /* whole frames taken */
    uint64_t bad;       /* packets not as sent */
};

int receiver_start(struct receiver* r);
int receiver_take(struct receiver* r, int wait_us);
int receiver_stop(struct receiver* r);

#endif
