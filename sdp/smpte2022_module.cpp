// The ST 2022-6 format module (ST 2022-6 with the SDP of ST 2022-8 / ST 2110-10 timing).
#include "sdp/sdp_fmtp.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace kestavox::sdp;
using hbrmt_params = smpte2022_6_attr_fmtp_params;

// Reads "TP=<keyword>" into the record's tp; only the two listed sender types are accepted, and
// any other value fails with the choices message.
int fmtp_tp(const char* p, void* r) {
    // ST 2022-8 follows the ST 2110-21 sender types except the narrow gapped one.
    static const fmtp_keyword values[] = {{"2110TPNL", SMPTE_2110_TP_TPNL},
                                          {"2110TPW", SMPTE_2110_TP_TPW}};
    return read_keyword(p, "TP=", values, static_cast<hbrmt_params*>(r)->tp,
                        "TP can be: 2110TPNL, 2110TPW");
}

// Copied into a local array before each parse, so sdp_parse_fmtp_params never receives this
// constant table itself.
const sdp_fmtp_param k_rows[] = {{"tp", fmtp_tp, 1, 1, 0},
                                 {"troff", fmtp_troff<hbrmt_params>, 0, 1, 0}};

// Claims only video formats whose encoding is exactly "SMPTE2022-6"; anything else gets
// SDP_STATUS_NOT_HANDLED, which ends the media block.
int rtpmap_encoding(sdp_media* media, sdp_attr* attr, sdp_field* field, const char* text) {
    if (media->type != SDP_MEDIA_TYPE_VIDEO || !text || strcmp(text, "SMPTE2022-6") != 0)
        return SDP_STATUS_NOT_HANDLED;
    attr->value.rtpmap.fmt->sub_type = SMPTE2022_SUB_TYPE_6;
    return sdp_parse_field_default(field, text);
}

int fmtp(sdp_media* media, sdp_attr*, sdp_field* field, const char* text) {
    sdp_attr* rtpmap = sdp_media_attr_get(media, SDP_ATTR_RTPMAP);
    if (!rtpmap)
        return sdperr("a=rtpmap must appear before a=fmtp in the SDP");
    // Needs the a=rtpmap line already parsed, and overwrites the sub type it set, marking that
    // fmtp parameters were read.
    rtpmap->value.rtpmap.fmt->sub_type = SMPTE2022_SUB_TYPE_6_PARAMS;
    hbrmt_params* rec = static_cast<hbrmt_params*>(calloc(1, sizeof(hbrmt_params)));
    if (!rec)
        return sdperr("Memory allocation");
    // The field owns the record from here on, also when its parameters fail.
    field->value = rec;
    field->release = free;
    sdp_fmtp_param rows[sizeof(k_rows) / sizeof(k_rows[0])];
    memcpy(rows, k_rows, sizeof(rows));
    // Every parameter failure is reported with the TP= message, whichever parameter failed.
    if (sdp_parse_fmtp_params(rec, text, rows, sizeof(rows) / sizeof(rows[0]), nullptr) !=
        SDP_STATUS_OK)
        return sdperr("failed to parse TP= parameter");
    return SDP_STATUS_OK;
}

// A false result becomes SDP_STATUS_NOT_APPLICABLE, which sdp_post_process returns for the whole
// session.
int validate(sdp_media* media) {
    return sdp_validate_sub_types(media) ? SDP_STATUS_OK : SDP_STATUS_NOT_APPLICABLE;
}

const sdp_module s_smpte2022 = {"smpte2022", fmtp, rtpmap_encoding, nullptr, validate};

} // namespace

extern "C" const sdp_module* const smpte2022 = &s_smpte2022;
