/*
 * libkestavox: the SDP parser (RFC 4566) with its SMPTE ST 2110 and ST 2022 format modules, and
 * the small pointer vector and two-dimensional array it uses.
 *
 * Plain C interface, usable from C99 and C++. Every record the parser builds is allocated
 * zero-filled and released by sdp_parser_uninit. The parse functions and module callbacks return
 * an sdp_status value; diagnostics go to standard error, each line prefixed "SDP parse error - "
 * or "SDP parse warning - ", unless SDP_PARSER_DISABLE_LOGGING starts with '1'.
 *
 * A parse keeps no process-wide state apart from the logging switch, so sessions may be parsed
 * on several threads at once; one session is parsed by one thread and may then be read by many.
 */
#ifndef KESTAVOX_SDP_H
#define KESTAVOX_SDP_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kestavox_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SDP_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define SDP_PRINTF_LIKE(f, a)
#endif

/* ------------------------------------------------------------------------------------------ */
/* Statuses and enumerations                                                                  */
/* ------------------------------------------------------------------------------------------ */

enum sdp_status {
    SDP_STATUS_OK = 0,
    SDP_STATUS_NOT_HANDLED = 1,    /* a module does not handle this media or value */
    SDP_STATUS_NOT_APPLICABLE = 3, /* a later step's line; a format the module does not cover */
    SDP_STATUS_WARNING = 4,
    SDP_STATUS_ERROR = 5
};

enum sdp_stream_type { SDP_STREAM_TYPE_FILE = 0, SDP_STREAM_TYPE_CHAR = 1 };

enum sdp_ci_nettype { SDP_CI_NETTYPE_NONE = 0, SDP_CI_NETTYPE_IN = 1, SDP_CI_NETTYPE_OTHER = 2 };

enum sdp_ci_addrtype {
    SDP_CI_ADDRTYPE_NONE = 0,
    SDP_CI_ADDRTYPE_IPV4 = 1,
    SDP_CI_ADDRTYPE_IPV6 = 2,
    SDP_CI_ADDRTYPE_OTHER = 3
};

enum sdp_bandwidth_bwtype {
    SDP_BWTYPE_CT = 0,
    SDP_BWTYPE_AS = 1,
    SDP_BWTYPE_RR = 2,
    SDP_BWTYPE_RS = 3,
    SDP_BWTYPE_TIAS = 4,
    SDP_BWTYPE_OTHER = 5, /* one slot shared by every other name */
    SDP_BWTYPE_COUNT = 6
};

enum sdp_media_type {
    SDP_MEDIA_TYPE_NONE = 0,
    SDP_MEDIA_TYPE_AUDIO = 1,
    SDP_MEDIA_TYPE_VIDEO = 2,
    SDP_MEDIA_TYPE_ANC = 3,
    SDP_MEDIA_TYPE_NOT_SUPPORTED = 4
};

enum sdp_media_protocol { SDP_MEDIA_PROTOCOL_RTP_AVP = 1, SDP_MEDIA_PROTOCOL_NOT_SUPPORTED = 3 };

enum sdp_attr_type {
    SDP_ATTR_NONE = 0,
    SDP_ATTR_GROUP = 1,
    SDP_ATTR_RTPMAP = 2,
    SDP_ATTR_PTIME = 3,
    SDP_ATTR_FMTP = 4,
    SDP_ATTR_SOURCE_FILTER = 5,
    SDP_ATTR_MID = 6,
    SDP_ATTR_FRAMERATE = 7,
    SDP_ATTR_SPECIFIC = 8,
    SDP_ATTR_NOT_SUPPORTED = 9
};

/* Required-attribute masks have bit (1 << sdp_attr_type) set for every attribute required. */
#define SDP_ATTR_BIT(kind) (1 << (kind))

enum sdp_source_filter_mode { SDP_SOURCE_FILTER_INCL = 0, SDP_SOURCE_FILTER_EXCL = 1 };

/* Addresses keep at most SDP_ADDRESS_SIZE - 1 characters; longer ones are refused. */
#define SDP_ADDRESS_SIZE 256

/* ------------------------------------------------------------------------------------------ */
/* Records                                                                                    */
/* ------------------------------------------------------------------------------------------ */

typedef struct sdp_text_cursor {
    const char* text; /* the caller's text, not copied */
    uint64_t offset;  /* next unread character */
} sdp_text_cursor;

typedef struct sdp_stream {
    void* handle;  /* FILE* for SDP_STREAM_TYPE_FILE, sdp_text_cursor* for SDP_STREAM_TYPE_CHAR */
    uint32_t type; /* enum sdp_stream_type */
} sdp_stream;

typedef void (*sdp_free_func)(void* value);

typedef struct sdp_field {
    void* value;
    sdp_free_func release; /* null for values that are not heap memory */
} sdp_field;

typedef struct sdp_connection_information {
    uint32_t nettype;  /* enum sdp_ci_nettype */
    uint32_t addrtype; /* enum sdp_ci_addrtype */
    char address[SDP_ADDRESS_SIZE];
    uint32_t ttl; /* 0 when absent */
    uint32_t present;
} sdp_connection_information;

typedef struct sdp_bandwidth {
    uint32_t present;
    uint32_t value;
} sdp_bandwidth;

typedef struct sdp_media_fmt {
    uint32_t id;       /* RTP payload type from the m= line */
    uint32_t sub_type; /* set by the module's rtpmap_encoding callback; 0 until then */
    struct sdp_media_fmt* next;
} sdp_media_fmt;

struct sdp_attr;
struct sdp_media;

typedef struct sdp_group_tag {
    char* identification_tag;
    struct sdp_media* media; /* the media bound to this tag, or null */
    struct sdp_group_tag* next;
} sdp_group_tag;

typedef struct sdp_attr_group {
    char* semantics; /* for example "DUP" */
    sdp_group_tag* tags;
    int num_tags;
} sdp_attr_group;

typedef struct sdp_attr_rtpmap {
    sdp_media_fmt* fmt;
    sdp_field encoding_name;
    uint32_t clock_rate;
    sdp_field encoding_parameters;
} sdp_attr_rtpmap;

typedef struct sdp_attr_fmtp {
    sdp_media_fmt* fmt;
    sdp_field params; /* built by the module */
} sdp_attr_fmtp;

typedef struct sdp_source_filter_src {
    char address[SDP_ADDRESS_SIZE];
    struct sdp_source_filter_src* next; /* always null: one source is kept */
} sdp_source_filter_src;

typedef struct sdp_attr_source_filter {
    uint32_t mode;     /* enum sdp_source_filter_mode */
    uint32_t nettype;  /* enum sdp_ci_nettype */
    uint32_t addrtype; /* enum sdp_ci_addrtype */
    char dst_addr[SDP_ADDRESS_SIZE];
    sdp_source_filter_src src;
    uint32_t src_count;
} sdp_attr_source_filter;

typedef struct sdp_attr {
    uint32_t type; /* enum sdp_attr_type */
    union {
        sdp_attr_group group;
        sdp_attr_rtpmap rtpmap;
        float ptime; /* milliseconds */
        sdp_attr_fmtp fmtp;
        sdp_attr_source_filter source_filter;
        char* mid;
        double framerate;
        char* specific;
    } value;
    struct sdp_attr* next;
} sdp_attr;

typedef struct sdp_media {
    uint32_t type; /* enum sdp_media_type */
    uint32_t port;
    uint32_t num_ports;
    uint32_t protocol; /* enum sdp_media_protocol */
    sdp_media_fmt fmt; /* the first format; further ones follow fmt.next */
    sdp_connection_information ci;
    sdp_bandwidth bw[SDP_BWTYPE_COUNT];
    sdp_attr* attributes;
    char* mid;       /* the value of its a=mid attribute, or null */
    uint32_t id;     /* 0-based position of its m= line */
    sdp_attr* group; /* the a=group it belongs to, or null */
    struct sdp_media* next;
} sdp_media;

typedef struct sdp_session {
    sdp_stream* stream;
    uint32_t version;
    char* name;
    sdp_connection_information ci;
    sdp_bandwidth bw[SDP_BWTYPE_COUNT];
    sdp_attr* attributes; /* only a=group is kept at session level */
    sdp_media* media;
} sdp_session;

/* ------------------------------------------------------------------------------------------ */
/* Format modules                                                                             */
/* ------------------------------------------------------------------------------------------ */

/* Parses `text` into `field` for one attribute of `media`; returns an sdp_status. */
typedef int (*sdp_field_parser)(sdp_media* media, sdp_attr* attr, sdp_field* field,
                                const char* text);
/* Judges one parsed media block; returns an sdp_status. */
typedef int (*sdp_media_validator)(sdp_media* media);

typedef struct sdp_module {
    const char* name;
    sdp_field_parser fmtp;
    sdp_field_parser rtpmap_encoding;
    sdp_field_parser rtpmap_params;
    sdp_media_validator validate;
} sdp_module;

extern KVOX_API const sdp_module* const no_specific;
extern KVOX_API const sdp_module* const smpte2110;
extern KVOX_API const sdp_module* const smpte2022;

/* One row of an fmtp parameter table; the handler reads the whole parameter text. */
typedef int (*sdp_fmtp_param_parser)(const char* param, void* record);

typedef struct sdp_fmtp_param {
    const char* name; /* lower case; matched as a prefix without regard to case */
    sdp_fmtp_param_parser parse;
    uint32_t required;
    uint32_t max_count; /* SDP_FMTP_UNLIMITED for no limit */
    uint32_t count;     /* how often it was seen in this a=fmtp line */
} sdp_fmtp_param;

#define SDP_FMTP_UNLIMITED 0xFFFFFFFFu

/* ST 2110 sub-types of sdp_media_fmt for the smpte2110 module. */
enum smpte2110_sub_type {
    SMPTE2110_SUB_TYPE_NONE = 0,
    SMPTE2110_SUB_TYPE_20 = 1,
    SMPTE2110_SUB_TYPE_22 = 2,
    SMPTE2110_SUB_TYPE_30 = 3,
    SMPTE2110_SUB_TYPE_31 = 4,
    SMPTE2110_SUB_TYPE_40 = 5
};

/* ST 2022-6 sub-types of sdp_media_fmt for the smpte2022 module. */
enum smpte2022_sub_type {
    SMPTE2022_SUB_TYPE_NONE = 0,
    SMPTE2022_SUB_TYPE_6 = 1,
    SMPTE2022_SUB_TYPE_6_PARAMS = 2 /* its a=fmtp was parsed */
};

enum smpte_2110_sampling {
    SMPTE_2110_SAMPLING_YCBCR_444 = 0,
    SMPTE_2110_SAMPLING_YCBCR_422 = 1,
    SMPTE_2110_SAMPLING_YCBCR_420 = 2,
    SMPTE_2110_SAMPLING_CLYCBCR_444 = 3,
    SMPTE_2110_SAMPLING_CLYCBCR_422 = 4,
    SMPTE_2110_SAMPLING_CLYCBCR_420 = 5,
    SMPTE_2110_SAMPLING_ICTCP_444 = 6,
    SMPTE_2110_SAMPLING_ICTCP_422 = 7,
    SMPTE_2110_SAMPLING_ICTCP_420 = 8,
    SMPTE_2110_SAMPLING_RGB = 9,
    SMPTE_2110_SAMPLING_XYZ = 10,
    SMPTE_2110_SAMPLING_KEY = 11
};

enum smpte_2110_depth {
    SMPTE_2110_DEPTH_8 = 0,
    SMPTE_2110_DEPTH_10 = 1,
    SMPTE_2110_DEPTH_12 = 2,
    SMPTE_2110_DEPTH_16 = 3,
    SMPTE_2110_DEPTH_16F = 4 /* 16-bit floating point */
};

enum smpte_2110_colorimetry {
    SMPTE_2110_COLORIMETRY_UNSPECIFIED = 0,
    SMPTE_2110_COLORIMETRY_BT601 = 1,
    SMPTE_2110_COLORIMETRY_BT709 = 2,
    SMPTE_2110_COLORIMETRY_BT2020 = 3,
    SMPTE_2110_COLORIMETRY_BT2100 = 4,
    SMPTE_2110_COLORIMETRY_ST2065_1 = 5,
    SMPTE_2110_COLORIMETRY_ST2065_3 = 6,
    SMPTE_2110_COLORIMETRY_XYZ = 7,
    SMPTE_2110_COLORIMETRY_ALPHA = 8
};

enum smpte_2110_tcs {
    SMPTE_2110_TCS_UNSPECIFIED = 0,
    SMPTE_2110_TCS_SDR = 1,
    SMPTE_2110_TCS_PQ = 2,
    SMPTE_2110_TCS_HLG = 3,
    SMPTE_2110_TCS_LINEAR = 4,
    SMPTE_2110_TCS_BT2100LINPQ = 5,
    SMPTE_2110_TCS_BT2100LINHLG = 6,
    SMPTE_2110_TCS_ST2065_1 = 7,
    SMPTE_2110_TCS_ST428_1 = 8,
    SMPTE_2110_TCS_DENSITY = 9,
    SMPTE_2110_TCS_ST2115LOGS3 = 10
};

/* Published revisions are accepted under their own year as well (20:2022, 40:2023). */
enum smpte_2110_ssn {
    SMPTE_2110_SSN_NONE = 0,
    SMPTE_2110_SSN_20_2017 = 1,
    SMPTE_2110_SSN_20_2021 = 2,
    SMPTE_2110_SSN_22_2019 = 3,
    SMPTE_2110_SSN_22_2022 = 4,
    SMPTE_2110_SSN_40_2018 = 5,
    SMPTE_2110_SSN_40_2021 = 6
};

enum smpte_2110_pm { SMPTE_2110_PM_NONE = 0, SMPTE_2110_PM_GPM = 1, SMPTE_2110_PM_BPM = 2 };

typedef enum smpte_2110_tp {
    SMPTE_2110_TP_NONE = 0,
    SMPTE_2110_TP_TPN = 1,
    SMPTE_2110_TP_TPNL = 2,
    SMPTE_2110_TP_TPW = 3
} smpte_2110_tp;

enum smpte_2110_signal {
    SMPTE_2110_SIGNAL_INTERLACE = 1,
    SMPTE_2110_SIGNAL_SEGMENTED = 2, /* interlace and segmented */
    SMPTE_2110_SIGNAL_PROGRESSIVE = 3
};

enum smpte_2110_range {
    SMPTE_2110_RANGE_NARROW = 0,
    SMPTE_2110_RANGE_FULL = 1,
    SMPTE_2110_RANGE_FULLPROTECT = 2
};

enum smpte_2110_tsmode {
    SMPTE_2110_TSMODE_NEW = 0,
    SMPTE_2110_TSMODE_SAMP = 1,
    SMPTE_2110_TSMODE_PRES = 2
};

enum smpte_2110_tm { SMPTE_2110_TM_NONE = 0, SMPTE_2110_TM_LLTM = 1, SMPTE_2110_TM_CTM = 2 };

struct vec;

/* Format parameters of ST 2110-20 and ST 2110-22 video. */
typedef struct smpte2110_20_attr_fmtp_params {
    uint16_t maxudp;
    uint32_t tsmode;
    uint64_t tsdelay;
    uint32_t sampling; /* enum smpte_2110_sampling */
    uint32_t depth;    /* enum smpte_2110_depth */
    uint16_t width;
    uint16_t height;
    uint32_t exactframerate_is_integer;
    uint32_t exactframerate; /* numerator; 0 when not given */
    uint32_t colorimetry;
    uint32_t pm;
    uint32_t tp;
    uint32_t ssn;
    uint32_t signal;
    uint32_t tcs;
    uint32_t range;
    uint32_t par_width;
    uint32_t par_height;
    uint32_t troff;
    uint16_t cmax;
    struct vec* unrecognized; /* sdp_fmtp_key_value items (ST 2110-22 only) */
} smpte2110_20_attr_fmtp_params;

#define SMPTE2110_CHANNEL_ORDER_SIZE 256

/* Format parameters of ST 2110-30 and ST 2110-31 audio. */
typedef struct smpte2110_30_attr_fmtp_params {
    uint16_t maxudp;
    uint32_t tsmode;
    uint64_t tsdelay;
    char channel_order[SMPTE2110_CHANNEL_ORDER_SIZE];
} smpte2110_30_attr_fmtp_params;

typedef struct smpte2110_40_did_sdid {
    uint8_t did;
    uint8_t sdid;
    struct smpte2110_40_did_sdid* next;
} smpte2110_40_did_sdid;

/* Format parameters of ST 2110-40 ancillary data. */
typedef struct smpte2110_40_attr_fmtp_params {
    uint16_t maxudp;
    uint32_t tsmode;
    uint64_t tsdelay;
    uint32_t ssn;
    uint32_t exactframerate_is_integer;
    uint32_t exactframerate;
    uint32_t troff;
    uint32_t tm;
    smpte2110_40_did_sdid* did_sdid_head;
    smpte2110_40_did_sdid* did_sdid_tail;
    uint32_t vpid_code;
    uint32_t vpid_code_present;
} smpte2110_40_attr_fmtp_params;

/* Format parameters of ST 2022-6. */
typedef struct smpte2022_6_attr_fmtp_params {
    uint32_t tp;
    uint32_t troff;
} smpte2022_6_attr_fmtp_params;

/* An ST 2110-22 parameter the parser does not know. */
typedef struct sdp_fmtp_key_value {
    char* key;
    char* value; /* null when the parameter has no '=' */
} sdp_fmtp_key_value;

/* ------------------------------------------------------------------------------------------ */
/* Parser                                                                                     */
/* ------------------------------------------------------------------------------------------ */

/* Creates a session over a file (kind 0, source is its path) or NUL-terminated text (kind 1,
 * not copied: it must stay valid until the parse returns). Null on failure. */
KVOX_API sdp_session* sdp_parser_init(int kind, const char* source);
/* Parses the whole input once; a null module means no_specific. Returns an sdp_status. */
KVOX_API int sdp_session_parse(sdp_session* session, const sdp_module* module);
KVOX_API void sdp_parser_uninit(sdp_session* session);

KVOX_API sdp_stream* sdp_stream_open(int kind, const char* source);
KVOX_API int sdp_stream_close(sdp_stream* stream);
/* Reads one line with its line feed, like POSIX getline; -1 at the end. */
KVOX_API ssize_t sdp_stream_getline(char** line, size_t* capacity, sdp_stream* stream);

KVOX_API void sdp_set_logging(void);
KVOX_API int sdpwarn(const char* format, ...) SDP_PRINTF_LIKE(1, 2);
KVOX_API int sdperr(const char* format, ...) SDP_PRINTF_LIKE(1, 2);

/* Value parsers: SDP_STATUS_OK, or SDP_STATUS_ERROR with a message. */
KVOX_API int sdp_parse_str(char** out, const char* text);
KVOX_API int sdp_parse_int(uint32_t* out, const char* text);
KVOX_API int sdp_parse_long(int64_t* out, const char* text);
KVOX_API int sdp_parse_long_long(sdp_field* field, const char* text);
KVOX_API int sdp_parse_float(float* out, const char* text);
KVOX_API int sdp_parse_double(double* out, const char* text);
KVOX_API int sdp_parse_field_default(sdp_field* field, const char* text);
KVOX_API int sdp_parse_field(sdp_media* media, sdp_attr* attr, sdp_field* field, const char* text,
                             sdp_field_parser parser);
KVOX_API void sdp_free_field(sdp_field* field);

KVOX_API int sdp_validate_sub_types(sdp_media* media);
KVOX_API int sdp_validate_required_attributes(sdp_media* media,
                                              int (*required_mask)(uint32_t sub_type));

KVOX_API sdp_media* sdp_media_get(sdp_session* session, uint32_t type);
KVOX_API sdp_media* sdp_media_get_next(sdp_media* media);
KVOX_API uint32_t sdp_media_get_type(sdp_media* media);
KVOX_API sdp_attr* sdp_media_attr_get(sdp_media* media, uint32_t type);
KVOX_API sdp_attr* sdp_session_attr_get(sdp_session* session, uint32_t type);
KVOX_API sdp_attr* sdp_attr_get_next(sdp_attr* attr);
KVOX_API const char* sdp_get_attr_type_name(uint32_t type);

/* Reads the ';'-separated parameters of an a=fmtp line into `record` by the rows of `params`.
 * Parameters that match no row go to `unknown` (an error when it is null). */
KVOX_API int sdp_parse_fmtp_params(void* record, const char* text, sdp_fmtp_param* params,
                                   uint64_t param_count, sdp_fmtp_param_parser unknown);

/* ------------------------------------------------------------------------------------------ */
/* Pointer vector and two-dimensional array                                                   */
/* ------------------------------------------------------------------------------------------ */

typedef struct vec {
    uint32_t count;    /* one past the highest index in use */
    uint32_t capacity; /* slots allocated */
    void** items;
    void (*free_item)(void* item);
} vec;

/* Indices from this value on are refused: the capacity would not fit 32 bits. */
#define VEC_MAX_INDEX 0x40000000u

KVOX_API vec* vec_init(void (*free_item)(void* item));
KVOX_API void vec_uninit(vec* v);
KVOX_API int vec_push_back(vec* v, void* item);
KVOX_API int vec_insert(vec* v, void* item, uint32_t index);
KVOX_API void vec_erase(vec* v, uint32_t index);
KVOX_API void* vec_at(vec* v, uint32_t index);
KVOX_API uint32_t vec_size(vec* v);
KVOX_API uint32_t vec_capacity(vec* v);
KVOX_API void** vec_idx2addr(vec* v, uint32_t index);
/* Calls cb(item, copy of the further arguments) on every non-null slot in index order; returns
 * the index of the first call that answered non-zero, else the capacity. */
KVOX_API uint32_t vec_for_each(vec* v, int (*cb)(void* item, va_list args), ...);

/* One zero-filled block: `rows` row pointers, then rows x columns elements. Null on failure. */
KVOX_API void** alloc_array2d(uint64_t rows, uint64_t columns, uint64_t element_size);
KVOX_API void free_array2d(void** array);

#ifdef __cplusplus
}
#endif

#endif /* KESTAVOX_SDP_H */
