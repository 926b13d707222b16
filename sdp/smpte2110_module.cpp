// The ST 2110 format module: encodings of a=rtpmap, a=fmtp records of audio (ST 2110-30/-31)
// and ancillary data (ST 2110-40), dispatch to the video records, and validation of a block.
#include "sdp/sdp_fmtp.h"
#include "sdp/smpte2110.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using namespace kestavox::sdp;
using audio_params = smpte2110_30_attr_fmtp_params;
using anc_params = smpte2110_40_attr_fmtp_params;

// Reads the value after "channel-order=" up to the first blank or line end and copies it into the
// record with a terminator; the value must be non-empty and followed by blanks only, so
// "channel-order=SMPTE2110.(ST) x" is refused.
int fmtp_channel_order(const char* p, void* r) {
    const char* value = after_prefix(p, "channel-order=");
    value = value ? skip_blanks(value) : nullptr;
    const size_t len = value ? strcspn(value, " \t\r\n") : 0;
    if (len == 0 || !rest_is_blank(value + len))
        return sdperr("parameter format: %s", p);
    // The terminator needs one byte of the buffer, so a value exactly SMPTE2110_CHANNEL_ORDER_SIZE
    // characters long is refused as well.
    if (len >= SMPTE2110_CHANNEL_ORDER_SIZE)
        return sdperr("channel-order is longer than %d characters",
                      SMPTE2110_CHANNEL_ORDER_SIZE - 1);
    char* dst = static_cast<audio_params*>(r)->channel_order;
    memcpy(dst, value, len);
    dst[len] = '\0';
    return SDP_STATUS_OK;
}

// The third column marks a required parameter and the fourth the most times it may appear; no
// audio parameter is required and each may appear once.
const sdp_fmtp_param k_audio_rows[] = {{"channel-order", fmtp_channel_order, 0, 1, 0},
                                       {"maxudp", fmtp_maxudp<audio_params>, 0, 1, 0},
                                       {"tsmode", fmtp_tsmode<audio_params>, 0, 1, 0},
                                       {"tsdelay", fmtp_tsdelay<audio_params>, 0, 1, 0}};

// Matches the value after "TM=" against LLTM and CTM; an empty or blank value is refused as a
// format error before the lookup.
int fmtp_tm(const char* p, void* r) {
    static const fmtp_keyword values[] = {{"LLTM", SMPTE_2110_TM_LLTM}, {"CTM", SMPTE_2110_TM_CTM}};
    anc_params* rec = static_cast<anc_params*>(r);
    // The mode is NONE until a value matches, which is what parse_anc_fmtp tests to tell whether
    // TM= was signalled.
    rec->tm = SMPTE_2110_TM_NONE;
    const char* value = after_prefix(p, "TM=");
    if (!value || rest_is_blank(value))
        return sdperr("parameter format: '%s'", p);
    if (!find_keyword(values, 2, value, rec->tm))
        return sdperr("TM can be: LLTM, CTM");
    return SDP_STATUS_OK;
}

// "0x" and one or two hex digits: DID and SDID are 8-bit words (ST 291-1).
const char* read_hex_byte(const char* text, uint8_t& out) {
    // Only the "0x" or "0X" form is read; a bare "41" returns null.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return nullptr;
    text += 2;
    unsigned value = 0;
    int digits = 0;
    // The loop may read a third digit only to detect it: "0x41," stops at ',' with two digits and
    // value 65, "0x123" reaches three digits and is refused, and "0x" alone has no digits and is
    // refused.
    for (; digits < 3; ++digits, ++text) {
        const char c = *text;
        const int v = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (v < 0)
            break;
        value = value * 16 + static_cast<unsigned>(v);
    }
    if (digits == 0 || digits > 2)
        return nullptr;
    out = static_cast<uint8_t>(value);
    return text;
}

// Parses "DID_SDID={0xNN,0xNN}" with no blanks inside the braces and appends one list node per
// occurrence; the node is allocated only after the whole text has parsed, so a format error
// allocates nothing.
int fmtp_did_sdid(const char* p, void* r) {
    anc_params* rec = static_cast<anc_params*>(r);
    uint8_t did = 0;
    uint8_t sdid = 0;
    const char* cursor = after_prefix(p, "DID_SDID={");
    if (!cursor || !(cursor = read_hex_byte(cursor, did)) || *cursor++ != ',' ||
        !(cursor = read_hex_byte(cursor, sdid)) || *cursor++ != '}' || !rest_is_blank(cursor))
        return sdperr("parameter format: '%s'", p);
    smpte2110_40_did_sdid* node =
        static_cast<smpte2110_40_did_sdid*>(calloc(1, sizeof(smpte2110_40_did_sdid)));
    if (!node)
        return sdperr("memory allocation");
    node->did = did;
    node->sdid = sdid;
    // Appending at the tail keeps the pairs in the order they appear in the a=fmtp line without
    // walking the list.
    if (rec->did_sdid_tail)
        rec->did_sdid_tail->next = node;
    else
        rec->did_sdid_head = node;
    rec->did_sdid_tail = node;
    return SDP_STATUS_OK;
}

int fmtp_vpid_code(const char* p, void* r) {
    anc_params* rec = static_cast<anc_params*>(r);
    // The prefix is tested first so that a misspelled name yields a format error rather than a
    // number error.
    if (!after_prefix(p, "VPID_Code="))
        return sdperr("parameter format: '%s'", p);
    const int status = read_number_into(p, "VPID_Code=", 0, UINT32_MAX, rec->vpid_code);
    // The presence flag tells an explicit VPID_Code=0 apart from an absent one, since the record
    // starts zeroed.
    if (status == SDP_STATUS_OK)
        rec->vpid_code_present = 1;
    return status;
}

// DID_SDID is the only row without a limit on repetitions; every row is optional.
const sdp_fmtp_param k_anc_rows[] = {{"ssn", fmtp_ssn<anc_params>, 0, 1, 0},
                                     {"exactframerate", fmtp_exactframerate<anc_params>, 0, 1, 0},
                                     {"troff", fmtp_troff<anc_params>, 0, 1, 0},
                                     {"tm", fmtp_tm, 0, 1, 0},
                                     {"did_sdid", fmtp_did_sdid, 0, SDP_FMTP_UNLIMITED, 0},
                                     {"vpid_code", fmtp_vpid_code, 0, 1, 0},
                                     {"maxudp", fmtp_maxudp<anc_params>, 0, 1, 0},
                                     {"tsmode", fmtp_tsmode<anc_params>, 0, 1, 0},
                                     {"tsdelay", fmtp_tsdelay<anc_params>, 0, 1, 0}};
// These indices must follow the row order above: exactframerate is row 1 and troff row 2, and
// parse_anc_fmtp reads their counts by position.
constexpr size_t k_anc_row_count = sizeof(k_anc_rows) / sizeof(k_anc_rows[0]);
constexpr size_t k_anc_troff_row = 2;
constexpr size_t k_anc_exactframerate_row = 1;

// Releases every DID/SDID node before the record that heads the list; it is the field's release
// function for ancillary records.
void free_anc_params(void* r) {
    anc_params* rec = static_cast<anc_params*>(r);
    smpte2110_40_did_sdid* node = rec->did_sdid_head;
    while (node) {
        smpte2110_40_did_sdid* next = node->next;
        free(node);
        node = next;
    }
    free(rec);
}

int parse_audio_fmtp(sdp_field* field, const char* text) {
    // calloc leaves every parameter zero, so an absent parameter reads as 0 except maxudp, whose
    // default of 1460 is set next.
    audio_params* rec = static_cast<audio_params*>(calloc(1, sizeof(audio_params)));
    if (!rec)
        return sdperr("Memory allocation");
    rec->maxudp = 1460;
    // The table is copied for each parse, since the parser writes counts into the rows it is
    // given.
    sdp_fmtp_param rows[sizeof(k_audio_rows) / sizeof(k_audio_rows[0])];
    memcpy(rows, k_audio_rows, sizeof(rows));
    if (sdp_parse_fmtp_params(rec, text, rows, sizeof(rows) / sizeof(rows[0]), nullptr) !=
        SDP_STATUS_OK) {
        // On a parse error the record is freed here and the field is left untouched.
        free(rec);
        return sdperr("failed to parse smpte2110-30 fmtp params");
    }
    field->value = rec;
    field->release = free;
    return SDP_STATUS_OK;
}

// ST 2110-40 6: TM needs the 2021 revision, which (like 2018) needs exactframerate; TROFF and
// exactframerate are signalled only together with SSN.
int parse_anc_fmtp(sdp_field* field, const char* text) {
    // Builds the ST 2110-40 record, then checks the combination of parameters once the field
    // already holds it. For example "SSN=ST2110-40:2018; exactframerate=50; TM=CTM" parses, is
    // stored, and is then refused by the TM check.
    anc_params* rec = static_cast<anc_params*>(calloc(1, sizeof(anc_params)));
    if (!rec)
        return sdperr("Memory allocation");
    rec->maxudp = 1460;
    sdp_fmtp_param rows[k_anc_row_count];
    memcpy(rows, k_anc_rows, sizeof(rows));
    if (sdp_parse_fmtp_params(rec, text, rows, k_anc_row_count, nullptr) != SDP_STATUS_OK) {
        free_anc_params(rec);
        return sdperr("failed to parse smpte2110-40 fmtp params");
    }
    // From here on the field owns the record; a failure below leaves it to the attribute.
    field->value = rec;
    field->release = free_anc_params;
    if (rec->tm != SMPTE_2110_TM_NONE && rec->ssn != SMPTE_2110_SSN_40_2021)
        return sdperr("ST2110-40: if TM= is signaled SSN value must be ST2110-40:2021");
    // Any SSN other than the two ST 2110-40 revisions, e.g. an ST 2110-20 one, is refused.
    if (rec->ssn != SMPTE_2110_SSN_NONE && rec->ssn != SMPTE_2110_SSN_40_2018 &&
        rec->ssn != SMPTE_2110_SSN_40_2021)
        return sdperr("ST2110-40: invalid SSN= format parameter");
    if (rec->ssn != SMPTE_2110_SSN_NONE && rec->exactframerate == 0)
        return sdperr("ST2110-40: exactframerate= is required");
    // Presence is read from the rows' counts rather than from the record, because a TROFF or
    // exactframerate value of zero could not be told apart from an absent one.
    if (rec->ssn == SMPTE_2110_SSN_NONE &&
        (rows[k_anc_troff_row].count || rows[k_anc_exactframerate_row].count))
        return sdperr("ST2110-40: SSN= is required");
    return SDP_STATUS_OK;
}

sdp_media_fmt* rtpmap_fmt(sdp_attr* attr) {
    return attr->value.rtpmap.fmt;
}

// A prefix test: "L24" also matches "L240", which the bit-depth check below then refuses.
bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Encodings of the RTP video payload formats (IANA "RTP Payload Format media types", video);
// any of them in an ST 2110 video block is taken as ST 2110-22 compressed video.
bool is_rtp_video_encoding(const char* name) {
    // Matching is by prefix, so any name beginning with one of these rows counts, e.g. "H263-2000"
    // already matches "H263".
    static const char* const names[] = {
        "MPA",       "mpa-robust", "BMPEG", "BT656",   "DV",      "H263", "H263-1998", "H263-2000",
        "H264-RCDO", "MP1S",       "MP2P",  "MP4V-ES", "pointer", "vc1",  "vc2",       "jxsv"};
    for (const char* row : names) {
        if (starts_with(name, row))
            return true;
    }
    return false;
}

// Classifies the a=rtpmap encoding name and stores the sub type on the format; the a=fmtp and
// a=rtpmap parameter parsers later dispatch on it. Video names are raw for ST 2110-20, smpte291
// for ST 2110-40, which also retypes the block as ancillary, and the known codec names for ST
// 2110-22; audio names are L16/L24 for ST 2110-30 and AM824 for ST 2110-31. Anything else returns
// SDP_STATUS_NOT_HANDLED.
int rtpmap_encoding(sdp_media* media, sdp_attr* attr, sdp_field* field, const char* text) {
    if (!text)
        return SDP_STATUS_NOT_HANDLED;
    sdp_media_fmt* fmt = rtpmap_fmt(attr);
    if (media->type == SDP_MEDIA_TYPE_VIDEO) {
        if (strcmp(text, "raw") == 0) {
            fmt->sub_type = SMPTE2110_SUB_TYPE_20;
        } else if (strcmp(text, "smpte291") == 0) {
            fmt->sub_type = SMPTE2110_SUB_TYPE_40;
            media->type = SDP_MEDIA_TYPE_ANC;
        } else if (is_rtp_video_encoding(text)) {
            fmt->sub_type = SMPTE2110_SUB_TYPE_22;
        } else {
            return SDP_STATUS_NOT_HANDLED;
        }
        return sdp_parse_field_default(field, text);
    }
    if (media->type != SDP_MEDIA_TYPE_AUDIO)
        return SDP_STATUS_NOT_HANDLED;
    if (starts_with(text, "L16") || starts_with(text, "L24")) {
        // ST 2110-30 6.2: linear PCM of 16 or 24 bits (RFC 3190 L16 / L24); the field holds
        // the bit depth.
        uint64_t bits = 0;
        // The number is read after the 'L' with a limit of 24: "L24" gives 24, while "L16x" is not
        // a whole number and is refused.
        if (!whole_decimal(text + 1, 24, bits) || (bits != 16 && bits != 24))
            return sdperr("invalid bit-depth '%s': expected L<int>", text);
        fmt->sub_type = SMPTE2110_SUB_TYPE_30;
        // The bit depth is stored in the pointer itself, so there is nothing to release.
        field->value = reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
        field->release = nullptr;
        return SDP_STATUS_OK;
    }
    if (starts_with(text, "AM824")) {
        fmt->sub_type = SMPTE2110_SUB_TYPE_31;
        return sdp_parse_field_default(field, text);
    }
    return SDP_STATUS_NOT_HANDLED;
}

bool is_audio(uint32_t sub_type) {
    return sub_type == SMPTE2110_SUB_TYPE_30 || sub_type == SMPTE2110_SUB_TYPE_31;
}

// Depends on rtpmap_encoding having set the sub type of the same format first; only audio formats
// have their channel count parsed, e.g. "2" gives 2, an absent count gives 1 and "0" is refused.
int rtpmap_params(sdp_media*, sdp_attr* attr, sdp_field* field, const char* text) {
    if (!is_audio(rtpmap_fmt(attr)->sub_type))
        return sdp_parse_field_default(field, text);
    uint64_t channels = 1; // RFC 4566 6: the channel count defaults to one
    if (text && !whole_decimal(text, INT_MAX, channels))
        return sdperr("invalid num-channels '%s': expected <int>", text);
    if (channels == 0)
        return sdperr("invalid num-channels: 0");
    field->value = reinterpret_cast<void*>(static_cast<uintptr_t>(channels));
    field->release = nullptr;
    return SDP_STATUS_OK;
}

// Dispatches on the sub type set from a=rtpmap; an a=fmtp whose format was never classified ends
// in an error.
int fmtp(sdp_media*, sdp_attr* attr, sdp_field* field, const char* text) {
    switch (attr->value.fmtp.fmt->sub_type) {
    case SMPTE2110_SUB_TYPE_20:
        return parse_video_fmtp(field, text, false);
    case SMPTE2110_SUB_TYPE_22:
        return parse_video_fmtp(field, text, true);
    case SMPTE2110_SUB_TYPE_30:
    case SMPTE2110_SUB_TYPE_31:
        return parse_audio_fmtp(field, text);
    case SMPTE2110_SUB_TYPE_40:
        return parse_anc_fmtp(field, text);
    default:
        return sdperr("Media sub type unknown when parsing fmtp attributes");
    }
}

// Formats whose a=fmtp records have the same layout.
enum record_kind { k_no_record, k_video_record, k_audio_record, k_anc_record };

// ST 2110-20 and -22 share the video record and ST 2110-30 and -31 share the audio record, so
// check_frame_rate and validate can compare formats by the layout of their records.
record_kind record_kind_of(uint32_t sub_type) {
    switch (sub_type) {
    case SMPTE2110_SUB_TYPE_20:
    case SMPTE2110_SUB_TYPE_22:
        return k_video_record;
    case SMPTE2110_SUB_TYPE_30:
    case SMPTE2110_SUB_TYPE_31:
        return k_audio_record;
    case SMPTE2110_SUB_TYPE_40:
        return k_anc_record;
    default:
        return k_no_record;
    }
}

int required_attributes(uint32_t sub_type) {
    // Only video blocks must carry an a=fmtp; the result is a bit mask of required attributes.
    return record_kind_of(sub_type) == k_video_record ? SDP_ATTR_BIT(SDP_ATTR_FMTP) : 0;
}

// a=framerate must agree with exactframerate= of the block's first a=fmtp (ST 2110-20 7.2).
int check_frame_rate(sdp_media* media) {
    // Only the block's first a=fmtp is compared; the check is skipped when either attribute is
    // missing or the frame rate is zero.
    const sdp_attr* framerate = sdp_media_attr_get(media, SDP_ATTR_FRAMERATE);
    const sdp_attr* fmtp = sdp_media_attr_get(media, SDP_ATTR_FMTP);
    if (!framerate || !fmtp || framerate->value.framerate == 0)
        return SDP_STATUS_OK;
    uint32_t numerator = 0;
    uint32_t is_integer = 0;
    const void* record = fmtp->value.fmtp.params.value;
    switch (record_kind_of(fmtp->value.fmtp.fmt->sub_type)) {
    case k_video_record:
        numerator = static_cast<const smpte2110_20_attr_fmtp_params*>(record)->exactframerate;
        is_integer =
            static_cast<const smpte2110_20_attr_fmtp_params*>(record)->exactframerate_is_integer;
        break;
    case k_anc_record:
        numerator = static_cast<const anc_params*>(record)->exactframerate;
        is_integer = static_cast<const anc_params*>(record)->exactframerate_is_integer;
        break;
    default:
        return SDP_STATUS_OK; // audio has no frame rate
    }
    // A zero exactframerate means the parameter was not given, since the record starts zeroed.
    if (numerator == 0)
        return SDP_STATUS_OK;
    const double r = framerate->value.framerate;
    // Both the kind of rate and its value must agree: a=framerate:25 with exactframerate=25
    // matches, while a=framerate:25 with exactframerate=30000/1001 fails on kind. The comparison
    // is exact on doubles, so frame_rate_of(29.97) has to yield exactly 30000 / 1001.0 to match.
    const bool integral = r == std::trunc(r);
    const double exact = is_integer ? numerator : numerator / 1001.0;
    if (integral != (is_integer != 0) || frame_rate_of(r) != exact)
        return sdperr("inconsistent a=framerate and a=fmtp exactframerate= parameter");
    return SDP_STATUS_OK;
}

int validate(sdp_media* media) {
    // A block whose sub types do not all belong to this module is left to other modules.
    if (!sdp_validate_sub_types(media))
        return SDP_STATUS_NOT_APPLICABLE;
    // Records of one kind must not be read as another: one block carries one kind of essence.
    const record_kind kind = record_kind_of(media->fmt.sub_type);
    // Each further format is compared with the first, so a video format and an ancillary format in
    // one block are refused.
    for (const sdp_media_fmt* fmt = media->fmt.next; fmt; fmt = fmt->next) {
        if (record_kind_of(fmt->sub_type) != kind)
            return sdperr("media formats %u and %u carry different kinds of essence", media->fmt.id,
                          fmt->id);
    }
    if (!sdp_validate_required_attributes(media, required_attributes))
        return SDP_STATUS_ERROR;
    return check_frame_rate(media);
}

// The entries are, in order, the a=fmtp parser, the rtpmap encoding and rtpmap parameter parsers,
// and block validation.
const sdp_module s_smpte2110 = {"smpte2110", fmtp, rtpmap_encoding, rtpmap_params, validate};

} // namespace

// C linkage lets the module be found by an unmangled name.
extern "C" const sdp_module* const smpte2110 = &s_smpte2110;
