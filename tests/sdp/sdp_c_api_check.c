/* Parses an ST 2110-30 description through the exported C interface only. */
#include <kestavox_sdp.h>

#include <stdio.h>
#include <stdlib.h>

/* A single audio block with a multicast TTL, a source filter, a 48 kHz two-channel L24 rtpmap and
   a ptime, which is parsed against the ST 2110 profile. */
static const char k_sdp[] = "v=0\n"
                            "s=c\n"
                            "t=0 0\n"
                            "m=audio 5004 RTP/AVP 97\n"
                            "c=IN IP4 239.0.0.1/32\n"
                            "a=source-filter: incl IN IP4 239.0.0.1 10.0.0.1\n"
                            "a=rtpmap:97 L24/48000/2\n"
                            "a=ptime:1\n";

int main(void) {
    sdp_session* session = sdp_parser_init(SDP_STREAM_TYPE_CHAR, k_sdp);
    sdp_media* media;
    sdp_attr* rtpmap;
    vec* v = vec_init(NULL);
    int failures = 0;
    /* Stops with status 1 before parsing if init, the vector or any of the three exported profile
       objects is missing. */
    if (!session || !v || !smpte2110 || !smpte2022 || !no_specific)
        return 1;
    if (sdp_session_parse(session, smpte2110) != SDP_STATUS_OK)
        ++failures;
    media = sdp_media_get(session, SDP_MEDIA_TYPE_AUDIO);
    rtpmap = sdp_media_attr_get(media, SDP_ATTR_RTPMAP);
    /* A missing media also fails this check, because the && chain stops at !media before it
       dereferences anything. */
    if (!media || media->port != 5004 || !rtpmap || rtpmap->value.rtpmap.clock_rate != 48000)
        ++failures;
    /* Pushes the session pointer to check the exported vector calls from plain C: the push must
       return 0 and the size must become 1. */
    if (vec_push_back(v, session) != 0 || vec_size(v) != 1)
        ++failures;
    vec_uninit(v);
    sdp_parser_uninit(session);
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    /* Exits 1 when any check failed, so a test runner reads the result from the exit status alone. */
    return failures ? 1 : 0;
}
