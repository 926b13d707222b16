// ST 2110-20 and ST 2110-22 video format parameters (ST 2110-20 7, ST 2110-22 7).
#include "sdp/smpte2110.h"

#include "sdp/sdp_fmtp.h"

#include <cstdlib>
#include <cstring>

namespace {

using namespace kestavox::sdp;
using video_params = smpte2110_20_attr_fmtp_params;

// Scan flags collected while the parameters are read; the signal value is derived afterwards.
constexpr uint32_t k_flag_interlace = 1;
// The two flags are distinct bits, so parse_video_fmtp can tell each combination apart once all
// parameters are read.
constexpr uint32_t k_flag_segmented = 2;

video_params* video(void* r) {
    return static_cast<video_params*>(r);
}

// The whole value after "sampling=" is matched against the table; a name outside the table is a
// format error.
int fmtp_sampling(const char* p, void* r) {
    static const fmtp_keyword samplings[] = {{"YCbCr-4:4:4", SMPTE_2110_SAMPLING_YCBCR_444},
                                             {"YCbCr-4:2:2", SMPTE_2110_SAMPLING_YCBCR_422},
                                             {"YCbCr-4:2:0", SMPTE_2110_SAMPLING_YCBCR_420},
                                             {"CLYCbCr-4:4:4", SMPTE_2110_SAMPLING_CLYCBCR_444},
                                             {"CLYCbCr-4:2:2", SMPTE_2110_SAMPLING_CLYCBCR_422},
                                             {"CLYCbCr-4:2:0", SMPTE_2110_SAMPLING_CLYCBCR_420},
                                             {"ICtCp-4:4:4", SMPTE_2110_SAMPLING_ICTCP_444},
                                             {"ICtCp-4:2:2", SMPTE_2110_SAMPLING_ICTCP_422},
                                             {"ICtCp-4:2:0", SMPTE_2110_SAMPLING_ICTCP_420},
                                             {"RGB", SMPTE_2110_SAMPLING_RGB},
                                             {"XYZ", SMPTE_2110_SAMPLING_XYZ},
                                             {"KEY", SMPTE_2110_SAMPLING_KEY}};
    const char* value = after_prefix(p, "sampling=");
    if (!value || !find_keyword(samplings, sizeof(samplings) / sizeof(samplings[0]), value,
                                video(r)->sampling))
        return sdperr("parameter format: '%s'", p);
    return SDP_STATUS_OK;
}

int fmtp_depth(const char* p, void* r) {
    const char* value = after_prefix(p, "depth=");
    // A leading digit is required, so "depth=" or "depth=f" fail before any number is read.
    if (!value || !(*value >= '0' && *value <= '9'))
        return sdperr("parameter format: %s", p);
    uint64_t bits = 0;
    const char* end = nullptr;
    const bool read = read_decimal(value, 16, bits, &end);
    // ST 2110-20 7.2: 8, 10, 12 or 16 bits, or 16f for half floats; nothing may follow.
    const bool floating = read && bits == 16 && *end == 'f';
    if (!read || (end[floating] != '\0') || (bits != 8 && bits != 10 && bits != 12 && bits != 16))
        return sdperr("supported depth: 8, 10, 12, 16, 16f");
    static const uint32_t codes[17] = {0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       SMPTE_2110_DEPTH_8,
                                       0,
                                       SMPTE_2110_DEPTH_10,
                                       0,
                                       SMPTE_2110_DEPTH_12,
                                       0,
                                       0,
                                       0,
                                       SMPTE_2110_DEPTH_16};
    // bits is 8, 10, 12 or 16 here, so indexing the 17-entry table stays in range.
    video(r)->depth = floating ? uint32_t{SMPTE_2110_DEPTH_16F} : codes[bits];
    return SDP_STATUS_OK;
}

int fmtp_width(const char* p, void* r) {
    // Senders write WIDTH= and HEIGHT= as well.
    return read_number_into(p, "width=", 1, 32767, video(r)->width,
                            "width is in the range of: [1, 32767]", true);
}

int fmtp_height(const char* p, void* r) {
    // Senders write WIDTH= and HEIGHT= as well.
    return read_number_into(p, "height=", 1, 32767, video(r)->height,
                            "height is in the range of: [1, 32767]", true);
}

int fmtp_colorimetry(const char* p, void* r) {
    // ST 2110-20 7.5 spells the ACES values ST2065-1 and ST2065-3; the underscore forms are
    // accepted as well.
    static const fmtp_keyword values[] = {{"UNSPECIFIED", SMPTE_2110_COLORIMETRY_UNSPECIFIED},
                                          {"BT601", SMPTE_2110_COLORIMETRY_BT601},
                                          {"BT709", SMPTE_2110_COLORIMETRY_BT709},
                                          {"BT2020", SMPTE_2110_COLORIMETRY_BT2020},
                                          {"BT2100", SMPTE_2110_COLORIMETRY_BT2100},
                                          {"ST2065_1", SMPTE_2110_COLORIMETRY_ST2065_1},
                                          {"ST2065-1", SMPTE_2110_COLORIMETRY_ST2065_1},
                                          {"ST2065_3", SMPTE_2110_COLORIMETRY_ST2065_3},
                                          {"ST2065-3", SMPTE_2110_COLORIMETRY_ST2065_3},
                                          {"XYZ", SMPTE_2110_COLORIMETRY_XYZ},
                                          {"ALPHA", SMPTE_2110_COLORIMETRY_ALPHA}};
    return read_keyword(p, "colorimetry=", values, video(r)->colorimetry,
                        "colorimetry can be: BT601, BT709, BT2020, BT2100, ST2065_1, ST2065_3, "
                        "XYZ, ALPHA, UNSPECIFIED");
}

int fmtp_pm(const char* p, void* r) {
    static const fmtp_keyword values[] = {{"2110GPM", SMPTE_2110_PM_GPM},
                                          {"2110BPM", SMPTE_2110_PM_BPM}};
    return read_keyword(p, "PM=", values, video(r)->pm, "PM can be: 2110GPM, 2110BPM");
}

int fmtp_tp(const char* p, void* r) {
    static const fmtp_keyword values[] = {{"2110TPN", SMPTE_2110_TP_TPN},
                                          {"2110TPNL", SMPTE_2110_TP_TPNL},
                                          {"2110TPW", SMPTE_2110_TP_TPW}};
    return read_keyword(p, "TP=", values, video(r)->tp, "TP can be: 2110TPN, 2110TPNL, 2110TPW");
}

int fmtp_interlace(const char* p, void* r) {
    // Only the flag bit is set here; whether the combination of interlace and segmented is valid
    // is decided after all parameters are read, so the order of the two parameters does not
    // matter.
    if (strncmp(p, "interlace", 9) != 0)
        return sdperr("parameter format: interlace");
    video(r)->signal |= k_flag_interlace;
    return SDP_STATUS_OK;
}

int fmtp_segmented(const char* p, void* r) {
    if (strncmp(p, "segmented", 9) != 0)
        return sdperr("parameter format: segmented");
    video(r)->signal |= k_flag_segmented;
    return SDP_STATUS_OK;
}

int fmtp_tcs(const char* p, void* r) {
    static const fmtp_keyword values[] = {{"UNSPECIFIED", SMPTE_2110_TCS_UNSPECIFIED},
                                          {"SDR", SMPTE_2110_TCS_SDR},
                                          {"PQ", SMPTE_2110_TCS_PQ},
                                          {"HLG", SMPTE_2110_TCS_HLG},
                                          {"LINEAR", SMPTE_2110_TCS_LINEAR},
                                          {"BT2100LINPQ", SMPTE_2110_TCS_BT2100LINPQ},
                                          {"BT2100LINHLG", SMPTE_2110_TCS_BT2100LINHLG},
                                          {"ST2065-1", SMPTE_2110_TCS_ST2065_1},
                                          {"ST428-1", SMPTE_2110_TCS_ST428_1},
                                          {"DENSITY", SMPTE_2110_TCS_DENSITY},
                                          {"ST2115LOGS3", SMPTE_2110_TCS_ST2115LOGS3}};
    // TCS is reset to UNSPECIFIED before reading; when TCS= is absent the record keeps the SDR
    // default set in parse_video_fmtp.
    video(r)->tcs = SMPTE_2110_TCS_UNSPECIFIED;
    return read_keyword(p, "TCS=", values, video(r)->tcs,
                        "TCS can be: SDR, PQ, HLG, LINEAR, BT2100LINPQ, BT2100LINHLG, ST2065-1, "
                        "ST428-1, DENSITY, ST2115LOGS3, UNSPECIFIED");
}

int fmtp_range(const char* p, void* r) {
    static const fmtp_keyword values[] = {{"NARROW", SMPTE_2110_RANGE_NARROW},
                                          {"FULL", SMPTE_2110_RANGE_FULL},
                                          {"FULLPROTECT", SMPTE_2110_RANGE_FULLPROTECT}};
    return read_keyword(p, "RANGE=", values, video(r)->range,
                        "RANGE can be: NARROW, FULL, FULLPROTECT");
}

int fmtp_par(const char* p, void* r) {
    const char* value = after_prefix(p, "PAR=");
    uint64_t w = 0;
    uint64_t h = 0;
    const char* end = nullptr;
    // ST 2110-20 7.3: a ratio of two positive integers.
    if (!value || !read_decimal(value, UINT32_MAX, w, &end) || *end != ':' ||
        !read_decimal(end + 1, UINT32_MAX, h, &end) || !rest_is_blank(end) || w == 0 || h == 0)
        return sdperr("parameter format: %s", p);
    video(r)->par_width = static_cast<uint32_t>(w);
    video(r)->par_height = static_cast<uint32_t>(h);
    return SDP_STATUS_OK;
}

int fmtp_cmax(const char* p, void* r) {
    // CMAX is read into the record when it lies within 0 to 65535.
    return read_number_into(p, "CMAX=", 0, UINT16_MAX, video(r)->cmax);
}

// The rows of both formats; ST 2110-22 requires only width, height and TP.
#define VIDEO_ROWS(req, req22)                                                                     \
    {                                                                                              \
        {"sampling", fmtp_sampling, req, 1, 0}, {"depth", fmtp_depth, req, 1, 0},                  \
            {"width", fmtp_width, req22, 1, 0}, {"height", fmtp_height, req22, 1, 0},              \
            {"exactframerate", fmtp_exactframerate<video_params>, req, 1, 0},                      \
            {"colorimetry", fmtp_colorimetry, req, 1, 0}, {"pm", fmtp_pm, req, 1, 0},              \
            {"tp", fmtp_tp, req22, 1, 0}, {"ssn", fmtp_ssn<video_params>, req, 1, 0},              \
            {"interlace", fmtp_interlace, 0, 1, 0}, {"segmented", fmtp_segmented, 0, 1, 0},        \
            {"tcs", fmtp_tcs, 0, 1, 0}, {"range", fmtp_range, 0, 1, 0},                            \
            {"par", fmtp_par, 0, 1, 0}, {"troff", fmtp_troff<video_params>, 0, 1, 0},              \
            {"cmax", fmtp_cmax, 0, 1, 0}, {"maxudp", fmtp_maxudp<video_params>, 0, 1, 0},          \
            {"tsmode", fmtp_tsmode<video_params>, 0, 1, 0}, {                                      \
            "tsdelay", fmtp_tsdelay<video_params>, 0, 1, 0                                         \
        }                                                                                          \
    }

// ST 2110-20 requires every core parameter from sampling to SSN.
const sdp_fmtp_param k_rows_20[] = VIDEO_ROWS(1, 1);
// ST 2110-22 requires only width, height and TP; both tables have the same rows in the same order,
// so one row count serves both.
const sdp_fmtp_param k_rows_22[] = VIDEO_ROWS(0, 1);
constexpr size_t k_row_count = sizeof(k_rows_20) / sizeof(k_rows_20[0]);

// The value is null for a parameter written without '='.
void free_key_value(void* item) {
    sdp_fmtp_key_value* kv = static_cast<sdp_fmtp_key_value*>(item);
    free(kv->key);
    free(kv->value);
    free(kv);
}

// ST 2110-22 carries codec parameters this parser does not know; they are kept as key/value
// pairs for the application.
int keep_unknown(const char* piece, void* r) {
    // Splits at the first '=': "profile=High" gives key "profile" and value "High", and "foo"
    // gives key "foo" with no value. The vector is created on the first unknown parameter with
    // free_key_value as its element release, and each failure frees the pair that has not been
    // pushed.
    video_params* rec = video(r);
    sdp_fmtp_key_value* kv =
        static_cast<sdp_fmtp_key_value*>(calloc(1, sizeof(sdp_fmtp_key_value)));
    if (!kv)
        return sdperr("Memory allocation");
    const char* eq = strchr(piece, '=');
    kv->key = eq ? strndup(piece, static_cast<size_t>(eq - piece)) : strdup(piece);
    kv->value = eq ? strdup(eq + 1) : nullptr;
    if (!kv->key || (eq && !kv->value)) {
        free_key_value(kv);
        return sdperr("Memory allocation");
    }
    if (!rec->unrecognized && !(rec->unrecognized = vec_init(free_key_value))) {
        free_key_value(kv);
        return sdperr("Vector initialization");
    }
    if (vec_push_back(rec->unrecognized, kv) != 0) {
        free_key_value(kv);
        return sdperr("Vector push back");
    }
    return SDP_STATUS_OK;
}

void free_video_params(void* r) {
    // The unknown-parameter vector is released before the record that points to it.
    vec_uninit(video(r)->unrecognized);
    free(r);
}

} // namespace

namespace kestavox::sdp {

int parse_video_fmtp(sdp_field* field, const char* text, bool st2110_22) {
    // Fills the defaults, parses the parameters, resolves the scan flags, stores the record in the
    // field and then checks SSN. Errors before the field holds the record free it here; errors
    // after leave it in the field.
    video_params* rec = static_cast<video_params*>(calloc(1, sizeof(video_params)));
    if (!rec)
        return sdperr("Memory allocation");
    rec->maxudp = 1460;
    // ST 2110-20 defaults to the 2017 SSN, while ST 2110-22 defaults to no SSN at all.
    rec->ssn = st2110_22 ? SMPTE_2110_SSN_NONE : SMPTE_2110_SSN_20_2017;
    rec->tcs = SMPTE_2110_TCS_SDR;
    rec->par_width = 1;
    rec->par_height = 1;
    rec->signal = 0; // scan flags until the parameters are read

    sdp_fmtp_param rows[k_row_count];
    memcpy(rows, st2110_22 ? k_rows_22 : k_rows_20, sizeof(rows));
    // Unknown parameters are kept only for ST 2110-22.
    if (sdp_parse_fmtp_params(rec, text, rows, k_row_count, st2110_22 ? keep_unknown : nullptr) !=
        SDP_STATUS_OK) {
        free_video_params(rec);
        return sdperr("failed to parse one or more parameters");
    }
    // The collected flags become the signal value: none gives progressive, interlace gives
    // interlaced, and both give segmented, e.g. "interlace; segmented". Segmented without
    // interlace is refused before the field holds the record.
    switch (rec->signal) {
    case 0:
        rec->signal = SMPTE_2110_SIGNAL_PROGRESSIVE;
        break;
    case k_flag_interlace:
        rec->signal = SMPTE_2110_SIGNAL_INTERLACE;
        break;
    case k_flag_interlace | k_flag_segmented:
        rec->signal = SMPTE_2110_SIGNAL_SEGMENTED;
        break;
    default:
        free_video_params(rec);
        return sdperr("cannot signal 'segmented' without 'interlace'");
    }
    // From here on the field owns the record; a failure below leaves it to the attribute.
    field->value = rec;
    field->release = free_video_params;

    if (st2110_22) {
        // ST 2110-22 accepts no SSN or either of its two revisions and skips the ST 2110-20 checks
        // below.
        if (rec->ssn != SMPTE_2110_SSN_NONE && rec->ssn != SMPTE_2110_SSN_22_2019 &&
            rec->ssn != SMPTE_2110_SSN_22_2022)
            return sdperr("ST2110-22: invalid SSN= format parameter");
        return SDP_STATUS_OK;
    }
    if (rec->ssn != SMPTE_2110_SSN_20_2017 && rec->ssn != SMPTE_2110_SSN_20_2021)
        return sdperr("ST2110-20: invalid SSN= format parameter");
    // The 2021 SSN must be signalled exactly when ALPHA colorimetry or ST2115LOGS3 TCS is used:
    // ALPHA with the default 2017 SSN fails, and so does BT709 with SSN=ST2110-20:2021.
    const bool needs_2021 =
        rec->colorimetry == SMPTE_2110_COLORIMETRY_ALPHA || rec->tcs == SMPTE_2110_TCS_ST2115LOGS3;
    if (needs_2021 != (rec->ssn == SMPTE_2110_SSN_20_2021))
        return sdperr(
            "ST2110-20:2021 must be signaled only ifthe colorimetry value is ALPHA or the "
            "TCS value is ST2115LOGS3");
    return SDP_STATUS_OK;
}

} // namespace kestavox::sdp
