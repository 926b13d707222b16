// SDP parser core: input streams, diagnostics, value parsers, look-ups and release.
#include "sdp/sdp_internal.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Process-wide: every sdp_parser_init re-reads SDP_PARSER_DISABLE_LOGGING.
std::atomic<bool> s_logging_disabled{false};

// Shared by every field parsed with no text. Its null release hook keeps sdp_free_field from ever
// freeing it.
char s_empty_text[] = "";

// Returns the status it is given, so callers can write return sdperr(...). With logging disabled
// the message is dropped, but the status is unchanged.
int sdp_vprint(const char* kind, int status, const char* format, va_list args) {
    if (s_logging_disabled.load(std::memory_order_relaxed))
        return status;
    flockfile(stderr); // keep one message on one line when threads print at once
    fprintf(stderr, "SDP parse %s - ", kind);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    funlockfile(stderr);
    return status;
}

// Reads a signed decimal number with an optional leading sign; see read_decimal.
bool read_signed(const char* text, int64_t& out, const char** end) {
    // The limit is one higher after a minus sign, so -9223372036854775808 is accepted. 0 -
    // magnitude wraps in unsigned arithmetic to that value's bit pattern before the cast.
    const bool negative = *text == '-';
    const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
    uint64_t magnitude = 0;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
    const bool ok = kestavox::sdp::read_decimal(digits, limit, magnitude, end);
    // When no digit follows the sign, end goes back to text, so "-" or "+x" is reported as not a
    // number rather than out of range.
    if (end && *end == digits)
        *end = text;
    if (!ok)
        return false;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Common tail of the number parsers: null text, no number, out of range, trailing text.
int report_number(const char* text, bool read, const char* end, const char* expected) {
    // No digits (end at text) gives "invalid value", and digits that overflowed give "out of
    // range". A number followed by anything, trailing blanks included, also gives "invalid value",
    // as with "12ab" or "20 ".
    if (!read) {
        if (end == text || !end)
            return sdperr("invalid value '%s'. %s is expected", text, expected);
        return sdperr("value out of range: '%s'", text);
    }
    if (*end != '\0')
        return sdperr("invalid value '%s'. %s is expected", text, expected);
    return SDP_STATUS_OK;
}

} // namespace

namespace kestavox::sdp {

// Reads digits only, with no sign or blanks. The test value > (max - digit) / 10 means that value
// * 10 + digit would exceed max, without that product itself overflowing. With max 4294967295,
// 429496729 followed by 5 gives 4294967295, but followed by 6 it overflows. After an overflow the
// remaining digits are still consumed, so end lands after the whole run and out is left untouched.
bool read_decimal(const char* text, uint64_t max, uint64_t& out, const char** end) {
    const char* p = text;
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (max - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (end)
        *end = p;
    if (p == text || overflow)
        return false;
    out = value;
    return true;
}

// Unlike report_number, this allows trailing blanks.
bool whole_decimal(const char* text, uint64_t max, uint64_t& out) {
    const char* end = nullptr;
    return read_decimal(text, max, out, &end) && rest_is_blank(end);
}

// end must be non-null, since it is written before any check. The sign is removed by hand because
// from_chars rejects a leading '+'. A value too large, such as "1e400", fails with end past the
// digits, which report_number shows as out of range.
bool read_finite(const char* text, double& out, const char** end) {
    const char* p = (*text == '-' || *text == '+') ? text + 1 : text;
    *end = text;
    // Only plain decimal notation: from_chars would also take "inf", "nan" and hex forms.
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')))
        return false;
    double value = 0;
    const auto res = std::from_chars(p, p + strlen(p), value, std::chars_format::general);
    if (res.ec != std::errc() || !std::isfinite(value)) {
        *end = res.ptr;
        return false;
    }
    *end = res.ptr;
    out = *text == '-' ? -value : value;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* skip_blanks(const char* text) {
    while (is_blank(*text))
        ++text;
    return text;
}

bool rest_is_blank(const char* text) {
    return *skip_blanks(text) == '\0';
}

// A source of SDP_ADDRESS_SIZE characters or more leaves no room for the terminator, so it is
// rejected and dst is left untouched.
bool copy_address(char (&dst)[SDP_ADDRESS_SIZE], const char* src) {
    const size_t len = strlen(src);
    if (len >= SDP_ADDRESS_SIZE)
        return false;
    memcpy(dst, src, len + 1);
    return true;
}

// Only the first two characters are compared, so any token starting with "IN" counts; addrtype_of
// likewise compares three.
uint32_t nettype_of(const char* token) {
    return strncmp(token, "IN", 2) == 0 ? SDP_CI_NETTYPE_IN : SDP_CI_NETTYPE_OTHER;
}

uint32_t addrtype_of(const char* token) {
    if (strncmp(token, "IP4", 3) == 0)
        return SDP_CI_ADDRTYPE_IPV4;
    if (strncmp(token, "IP6", 3) == 0)
        return SDP_CI_ADDRTYPE_IPV6;
    return SDP_CI_ADDRTYPE_OTHER;
}

// Releases what each type owns. The first source-filter source lives inside the record, so only
// the chained sources are freed. Types that own no memory, such as ptime and framerate, reach the
// default case.
void free_attr(sdp_attr* attr) {
    switch (attr->type) {
    case SDP_ATTR_GROUP: {
        sdp_group_tag* tag = attr->value.group.tags;
        while (tag) {
            sdp_group_tag* next = tag->next;
            free(tag->identification_tag);
            free(tag);
            tag = next;
        }
        free(attr->value.group.semantics);
        break;
    }
    case SDP_ATTR_RTPMAP:
        sdp_free_field(&attr->value.rtpmap.encoding_name);
        sdp_free_field(&attr->value.rtpmap.encoding_parameters);
        break;
    case SDP_ATTR_FMTP:
        sdp_free_field(&attr->value.fmtp.params);
        break;
    case SDP_ATTR_SOURCE_FILTER: {
        sdp_source_filter_src* src = attr->value.source_filter.src.next;
        while (src) {
            sdp_source_filter_src* next = src->next;
            free(src);
            src = next;
        }
        break;
    }
    case SDP_ATTR_MID:
        free(attr->value.mid);
        break;
    case SDP_ATTR_SPECIFIC:
        free(attr->value.specific);
        break;
    default:
        break;
    }
    free(attr);
}

void free_attr_list(sdp_attr* list) {
    while (list) {
        sdp_attr* next = list->next;
        free_attr(list);
        list = next;
    }
}

// Bit n stands for attribute type n, as in SDP_ATTR_BIT. Each set bit prints its number and its
// type name.
void print_missing_attributes(int missing) {
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (missing & (1u << bit))
            sdperr("   (%02u) %s", bit, sdp_get_attr_type_name(bit));
    }
}

} // namespace kestavox::sdp

using namespace kestavox::sdp;

extern "C" {

// A text stream keeps the caller's source pointer without copying it, so that text must outlive
// the stream. A failed fopen or cursor allocation frees the record and returns null. calloc starts
// the cursor at offset 0.
sdp_stream* sdp_stream_open(int kind, const char* source) {
    if (!source || (kind != SDP_STREAM_TYPE_FILE && kind != SDP_STREAM_TYPE_CHAR))
        return nullptr;
    sdp_stream* stream = static_cast<sdp_stream*>(calloc(1, sizeof(sdp_stream)));
    if (!stream)
        return nullptr;
    stream->type = static_cast<uint32_t>(kind);
    if (kind == SDP_STREAM_TYPE_FILE) {
        stream->handle = fopen(source, "r");
    } else {
        sdp_text_cursor* cursor = static_cast<sdp_text_cursor*>(calloc(1, sizeof(*cursor)));
        if (cursor)
            cursor->text = source;
        stream->handle = cursor;
    }
    if (!stream->handle) {
        free(stream);
        return nullptr;
    }
    return stream;
}

// An unknown type returns -1 without freeing anything. A failed fclose returns errno, or EOF when
// errno is 0.
int sdp_stream_close(sdp_stream* stream) {
    if (!stream)
        return -1;
    int result = 0;
    if (stream->type == SDP_STREAM_TYPE_CHAR) {
        free(stream->handle);
    } else if (stream->type == SDP_STREAM_TYPE_FILE) {
        // The FILE is gone even when fclose fails, so the record goes too.
        if (fclose(static_cast<FILE*>(stream->handle)) != 0)
            result = errno ? errno : EOF;
    } else {
        return -1;
    }
    free(stream);
    return result;
}

// The text branch follows the getline contract: the line keeps its newline, the length is returned
// and the buffer grows only when it is too small or null. Example: "v=0\ns=x" yields "v=0\n" (4),
// then "s=x" (3), then -1. On a failed realloc, *line and *capacity stay as they were.
ssize_t sdp_stream_getline(char** line, size_t* capacity, sdp_stream* stream) {
    if (!line || !capacity || !stream)
        return -1;
    if (stream->type == SDP_STREAM_TYPE_FILE)
        return getline(line, capacity, static_cast<FILE*>(stream->handle));
    if (stream->type != SDP_STREAM_TYPE_CHAR)
        return -1;
    sdp_text_cursor* cursor = static_cast<sdp_text_cursor*>(stream->handle);
    const char* start = cursor->text + cursor->offset;
    if (*start == '\0')
        return -1;
    const char* lf = strchr(start, '\n');
    const size_t len = lf ? static_cast<size_t>(lf - start) + 1 : strlen(start);
    if (!*line || *capacity < len + 1) {
        char* grown = static_cast<char*>(realloc(*line, len + 1));
        if (!grown)
            return -1;
        *line = grown;
        *capacity = len + 1;
    }
    memcpy(*line, start, len);
    (*line)[len] = '\0';
    cursor->offset += len;
    return static_cast<ssize_t>(len);
}

// Logging is turned off only when the value's first character is '1'. An unset or other value
// turns it back on for the whole process.
void sdp_set_logging(void) {
    const char* env = getenv("SDP_PARSER_DISABLE_LOGGING");
    s_logging_disabled.store(env && env[0] == '1', std::memory_order_relaxed);
}

int sdpwarn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = sdp_vprint("warning", SDP_STATUS_WARNING, format, args);
    va_end(args);
    return status;
}

int sdperr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int status = sdp_vprint("error", SDP_STATUS_ERROR, format, args);
    va_end(args);
    return status;
}

// *out is written only on success, and the caller owns and frees the copy.
int sdp_parse_str(char** out, const char* text) {
    if (!text)
        return sdperr("no value specified");
    char* copy = strdup(text);
    if (!copy)
        return sdperr("memory allocation failed");
    *out = copy;
    return SDP_STATUS_OK;
}

// Leading blanks are skipped but trailing ones are not, and a sign is rejected, so "-1" is
// invalid. *out is written whenever digits were read, even if trailing text then makes the status
// an error: "12ab" stores 12 and fails.
int sdp_parse_int(uint32_t* out, const char* text) {
    if (!text)
        return sdperr("no value specified");
    const char* p = skip_blanks(text);
    const char* end = nullptr;
    uint64_t value = 0;
    const bool read = read_decimal(p, UINT32_MAX, value, &end);
    if (read)
        *out = static_cast<uint32_t>(value);
    return report_number(p, read, end, "Integer");
}

// Works like sdp_parse_int, but signed and over the whole int64_t range.
int sdp_parse_long(int64_t* out, const char* text) {
    if (!text)
        return sdperr("no value specified");
    const char* p = skip_blanks(text);
    const char* end = nullptr;
    int64_t value = 0;
    const bool read = read_signed(p, value, &end);
    if (read)
        *out = value;
    return report_number(p, read, end, "Integer");
}

// Stores the integer in the pointer itself with a null release hook, so sdp_free_field never frees
// it. On failure the stored value is 0.
int sdp_parse_long_long(sdp_field* field, const char* text) {
    int64_t value = 0;
    const int status = sdp_parse_long(&value, text);
    field->value = reinterpret_cast<void*>(static_cast<intptr_t>(value));
    field->release = nullptr;
    return status;
}

int sdp_parse_double(double* out, const char* text) {
    if (!text)
        return sdperr("no value specified");
    const char* p = skip_blanks(text);
    const char* end = nullptr;
    double value = 0;
    const bool read = read_finite(p, value, &end);
    if (read)
        *out = value;
    return report_number(p, read, end, "Number");
}

int sdp_parse_float(float* out, const char* text) {
    // NaN marks "nothing read", because read_finite never yields NaN. A finite value above float
    // range, such as "4e38", is rejected here.
    double value = std::numeric_limits<double>::quiet_NaN();
    const int status = sdp_parse_double(&value, text);
    if (std::isnan(value))
        return status; // nothing was read
    if (std::fabs(value) > std::numeric_limits<float>::max())
        return sdperr("value out of range: '%s'", text);
    *out = static_cast<float>(value);
    return status;
}

// Null text gives the shared empty string with no release hook. Any other text gives a heap copy
// released by free.
int sdp_parse_field_default(sdp_field* field, const char* text) {
    if (!text) {
        field->value = s_empty_text;
        field->release = nullptr;
        return SDP_STATUS_OK;
    }
    char* copy = nullptr;
    if (sdp_parse_str(&copy, text) != SDP_STATUS_OK)
        return SDP_STATUS_ERROR;
    field->value = copy;
    field->release = free;
    return SDP_STATUS_OK;
}

// A module parser, when given, alone decides field->value, field->release and the status returned.
int sdp_parse_field(sdp_media* media, sdp_attr* attr, sdp_field* field, const char* text,
                    sdp_field_parser parser) {
    if (parser)
        return parser(media, attr, field, text);
    return sdp_parse_field_default(field, text);
}

// Clears both members, so a second call, or a later free_attr, does nothing.
void sdp_free_field(sdp_field* field) {
    if (field->release && field->value)
        field->release(field->value);
    field->value = nullptr;
    field->release = nullptr;
}

// Returns 0 if any format of the m= line still has sub_type 0, and 1 otherwise.
int sdp_validate_sub_types(sdp_media* media) {
    for (sdp_media_fmt* fmt = &media->fmt; fmt; fmt = fmt->next) {
        if (fmt->sub_type == 0)
            return 0;
    }
    return 1;
}

// For each format, required_mask gives one bit per required attribute type, and each matching
// attribute clears its bit. rtpmap and fmtp count only for the format they name; every other type
// counts for all formats. Example: mask rtpmap|fmtp for format 96 with only its rtpmap leaves the
// fmtp bit set, so the list is printed and 0 is returned at that first failing format.
int sdp_validate_required_attributes(sdp_media* media, int (*required_mask)(uint32_t)) {
    for (sdp_media_fmt* fmt = &media->fmt; fmt; fmt = fmt->next) {
        int mask = required_mask(fmt->sub_type);
        for (sdp_attr* attr = media->attributes; attr; attr = attr->next) {
            if (attr->type == SDP_ATTR_RTPMAP && attr->value.rtpmap.fmt != fmt)
                continue;
            if (attr->type == SDP_ATTR_FMTP && attr->value.fmtp.fmt != fmt)
                continue;
            // Types from 32 up cannot be held in the int mask, so they are skipped.
            if (attr->type < 32)
                mask &= ~SDP_ATTR_BIT(attr->type);
        }
        if (mask) {
            sdperr("media format %u is missing required attributes:", fmt->id);
            print_missing_attributes(mask);
            return 0;
        }
    }
    return 1;
}

// SDP_MEDIA_TYPE_NONE returns the first media of any type. Other types return the first media of
// that type, or null.
sdp_media* sdp_media_get(sdp_session* session, uint32_t type) {
    if (!session)
        return nullptr;
    sdp_media* media = session->media;
    while (media && type != SDP_MEDIA_TYPE_NONE && media->type != type)
        media = media->next;
    return media;
}

// Filters by the given media's own type, even when the walk began with SDP_MEDIA_TYPE_NONE.
sdp_media* sdp_media_get_next(sdp_media* media) {
    if (!media)
        return nullptr;
    sdp_media* next = media->next;
    while (next && next->type != media->type)
        next = next->next;
    return next;
}

uint32_t sdp_media_get_type(sdp_media* media) {
    return media ? media->type : 0;
}

static sdp_attr* first_of_kind(sdp_attr* attr, uint32_t type) {
    while (attr && attr->type != type)
        attr = attr->next;
    return attr;
}

sdp_attr* sdp_media_attr_get(sdp_media* media, uint32_t type) {
    return media ? first_of_kind(media->attributes, type) : nullptr;
}

sdp_attr* sdp_session_attr_get(sdp_session* session, uint32_t type) {
    return session ? first_of_kind(session->attributes, type) : nullptr;
}

sdp_attr* sdp_attr_get_next(sdp_attr* attr) {
    return attr ? first_of_kind(attr->next, attr->type) : nullptr;
}

// Indexed by attribute type number; any number past the table gives "unknown".
const char* sdp_get_attr_type_name(uint32_t type) {
    static const char* const names[] = {"none",     "group",         "rtpmap", "ptime",
                                        "fmtp",     "source-filter", "mid",    "framerate",
                                        "specific", "NOT-SUPPORTED"};
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown";
}

// The session is zeroed, so sdp_parser_uninit can release it at any stage. Logging is re-read only
// once the stream has opened.
sdp_session* sdp_parser_init(int kind, const char* source) {
    sdp_session* session = static_cast<sdp_session*>(calloc(1, sizeof(sdp_session)));
    if (!session)
        return nullptr;
    session->stream = sdp_stream_open(kind, source);
    if (!session->stream) {
        free(session);
        return nullptr;
    }
    sdp_set_logging();
    return session;
}

void sdp_parser_uninit(sdp_session* session) {
    if (!session)
        return;
    if (session->stream)
        (void)sdp_stream_close(session->stream);
    free(session->name);
    free_attr_list(session->attributes);
    sdp_media* media = session->media;
    while (media) {
        sdp_media* next = media->next;
        // The first format is part of the media record, so only its chained formats are freed.
        // media->mid is not freed separately, because its a=mid attribute owns it.
        sdp_media_fmt* fmt = media->fmt.next;
        while (fmt) {
            sdp_media_fmt* next_fmt = fmt->next;
            free(fmt);
            fmt = next_fmt;
        }
        free_attr_list(media->attributes);
        free(media);
        media = next;
    }
    free(session);
}

} // extern "C"
