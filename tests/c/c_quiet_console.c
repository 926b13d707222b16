/* An application that wants a quiet console: it starts the library, makes a media transmit
 * stream and a receive stream with a flow, destroys both and shuts down, writing nothing on
 * standard output itself (its failures go to standard error). Run by quiet_console.cmake, which
 * judges the standard output with KESTAVOX_DISABLE_STDOUT_LOG at 1 and at 0. The log goes to its
 * default place in /tmp, which the program removes before it ends. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "c_check.h"
#include "default_logs.h"

#define CHUNK_PACKETS 216
#define CHUNKS 4
#define PAYLOAD 1220
#define STRIDE 1280

/* ST 2110-20 1080p59.94, to a group of this process's own (the loopback is shared). */
static const char* k_sdp_format =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=quiet\r\n"
    "t=0 0\r\n"
    "m=video %u RTP/AVP 96\r\n"
    "c=IN IP4 239.77.%u.%u/32\r\n"
    "a=source-filter: incl IN IP4 239.77.%u.%u 127.0.0.1\r\n"
    "a=rtpmap:96 raw/90000\r\n"
    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
    "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\r\n";

int main(void) {
    const unsigned pid = (unsigned)getpid();
    const unsigned port = 20000u + pid % 20000u;
    const unsigned hi = (pid >> 8) & 0xffu, lo = (pid & 0xffu) | 1u;
    static uint16_t sizes[CHUNK_PACKETS * CHUNKS];
    static char sdp[1024];
    kvox_mem_block block;
    kvox_buffer_attr attr;
    kvox_qos_attr qos = {0, 0};
    struct sockaddr_in local = ipv4(INADDR_LOOPBACK, 0);
    kvox_in_memblock data;
    kvox_in_buffer_attr in_attr;
    kvox_in_flow_attr flow;
    kvox_status_t rc;
    int tx = -1, rx = -1;
    size_t i;

    snprintf(sdp, sizeof(sdp), k_sdp_format, port, hi, lo, hi, lo);
    for (i = 0; i < CHUNK_PACKETS * CHUNKS; ++i)
        sizes[i] = PAYLOAD;
    memset(&block, 0, sizeof(block));
    block.data_size_arr = sizes;
    block.chunks_num = CHUNKS;
    memset(&attr, 0, sizeof(attr));
    attr.chunk_size_in_strides = CHUNK_PACKETS;
    attr.mem_block_array = &block;
    attr.mem_block_array_len = 1;
    attr.data_stride_size = STRIDE;

    memset(&data, 0, sizeof(data));
    data.max_size = PAYLOAD;
    memset(&in_attr, 0, sizeof(in_attr));
    in_attr.num_of_elems = 1024;
    in_attr.data = &data;
    set_flow(&flow, 0xEF4D0000u | hi << 8 | lo, (uint16_t)(port + 1), 0);

    EXPECT_STATUS(start_library(), KVOX_OK);
    EXPECT_STATUS(kvox_out_create_stream(sdp, &attr, &qos, 4320, 0, &tx), KVOX_OK);
    EXPECT_STATUS(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &in_attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, 0, &rx),
                  KVOX_OK);
    EXPECT_STATUS(kvox_in_attach_flow(rx, &flow), KVOX_OK);
    EXPECT_STATUS(kvox_in_detach_flow(rx, &flow), KVOX_OK);
    EXPECT_STATUS(kvox_in_destroy_stream(rx), KVOX_OK);
    RETRY_WHILE(kvox_out_destroy_stream(tx), KVOX_ERR_BUSY, rc);
    EXPECT_STATUS(rc, KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    remove_default_logs();
    return failures == 0 ? 0 : 1;
}
