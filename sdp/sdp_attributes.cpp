// SDP attribute lines: a=rtpmap, a=ptime, a=fmtp, a=source-filter, a=mid, a=framerate at media
// level and a=group at session level.
#include "sdp/sdp_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

namespace {

using kestavox::sdp::copy_address;
using kestavox::sdp::free_attr;
using kestavox::sdp::next_token;

// An attribute line split after "a=": name up to the first ':', the value token after it and
// the rest of the line (null when nothing follows).
struct attr_line {
    // All three point into the caller's line, which split_attr_line cuts in place, so they stay
    // valid only while that buffer does.
    const char* name;
    char* value;
    char* remainder;
};

// Returns false only when the text starts with ':', since there is then no name. With no colon,
// the whole text is the name and value and remainder stay null. Example: "rtpmap:96 raw/90000"
// gives name "rtpmap", value "96" and remainder "raw/90000".
bool split_attr_line(char* text, attr_line& out) {
    char* colon = strchr(text, ':');
    if (colon == text)
        return false;
    out.name = text;
    out.value = nullptr;
    out.remainder = nullptr;
    if (!colon)
        return true;
    *colon = '\0';
    // Senders write both "a=source-filter:incl" and "a=source-filter: incl" (RFC 4570 uses the
    // latter), so blanks after the colon are skipped.
    char* cursor = colon + 1;
    out.value = next_token(&cursor, " ");
    // skip_blanks also passes tabs, CR and LF, so a tail of only blanks leaves remainder null.
    cursor = const_cast<char*>(kestavox::sdp::skip_blanks(cursor));
    out.remainder = *cursor ? cursor : nullptr;
    return true;
}

// calloc zeroes the union, so free_attr can release a record that a parser filled only partly:
// null strings and null release hooks are skipped.
sdp_attr* new_attr(uint32_t type) {
    sdp_attr* attr = static_cast<sdp_attr*>(calloc(1, sizeof(sdp_attr)));
    if (attr)
        attr->type = type;
    else
        sdperr("memory allocation");
    return attr;
}

// media->fmt is the first format and lives inside the media record itself. Later formats of the m=
// line hang off its next chain, and the first match wins.
sdp_media_fmt* find_fmt(sdp_media* media, uint32_t id) {
    for (sdp_media_fmt* fmt = &media->fmt; fmt; fmt = fmt->next) {
        if (fmt->id == id)
            return fmt;
    }
    return nullptr;
}

// The payload-type value of a=rtpmap and a=fmtp: a number that the m= line lists.
sdp_media_fmt* read_format(sdp_media* media, const char* value, const char* field) {
    // Both failures return null with a message naming the field. A null value text fails in
    // sdp_parse_int as "no value specified".
    uint32_t id = 0;
    if (sdp_parse_int(&id, value) != SDP_STATUS_OK) {
        sdperr("parsing field: %s", field);
        return nullptr;
    }
    sdp_media_fmt* fmt = find_fmt(media, id);
    if (!fmt) {
        sdperr("media format not found: %u. Media formats are listed in m=\n", id);
        sdperr("parsing field: %s", field);
    }
    return fmt;
}

// Example: remainder "L24/48000/2" is cut into name "L24", clock "48000" and params "2", while
// "raw/90000" leaves params null. "/90000", "raw", "raw/" and "raw//2" are rejected before any
// field is parsed. On any failure the caller frees the attribute, which releases the fields
// already filled.
int parse_rtpmap(sdp_media* media, const sdp_module* module, sdp_attr* attr, const attr_line& l) {
    sdp_attr_rtpmap& rtpmap = attr->value.rtpmap;
    rtpmap.fmt = read_format(media, l.value, "payload_type");
    if (!rtpmap.fmt)
        return SDP_STATUS_ERROR;
    // <encoding name>/<clock rate>[/<encoding parameters>]
    char* name = l.remainder;
    char* clock = name ? strchr(name, '/') : nullptr;
    if (!name || name == clock)
        return sdperr("missing required field - encoding-name");
    if (!clock || clock[1] == '\0' || clock[1] == '/')
        return sdperr("missing required field - clock-rate");
    *clock++ = '\0';
    char* params = strchr(clock, '/');
    if (params)
        *params++ = '\0';

    int status = sdp_parse_field(media, attr, &rtpmap.encoding_name, name, module->rtpmap_encoding);
    // NOT_HANDLED from the module's encoding parser is passed up without a message, and
    // parse_media_attribute then drops the attribute silently.
    if (status == SDP_STATUS_NOT_HANDLED)
        return status;
    if (status != SDP_STATUS_OK)
        return sdperr("parsing field: encoding_name");
    if (sdp_parse_int(&rtpmap.clock_rate, clock) != SDP_STATUS_OK)
        return sdperr("parsing field: clock_rate");
    // A null params text still goes to the parser; with no module hook it becomes the shared empty
    // text.
    status =
        sdp_parse_field(media, attr, &rtpmap.encoding_parameters, params, module->rtpmap_params);
    if (status != SDP_STATUS_OK)
        return sdperr("parsing field: encoding_parameters");
    // The extraction reports the clock rate as an int.
    if (rtpmap.clock_rate == 0 || rtpmap.clock_rate > INT_MAX)
        return sdperr("invalid clock-rate: %s", clock);
    return SDP_STATUS_OK;
}

// The parameters are the whole rest of the line, spaces included: "112 a=1; b=2" gives format 112
// and params "a=1; b=2". A bare format number passes a null text to the field parser.
int parse_fmtp(sdp_media* media, const sdp_module* module, sdp_attr* attr, const attr_line& l) {
    attr->value.fmtp.fmt = read_format(media, l.value, "format");
    if (!attr->value.fmtp.fmt)
        return SDP_STATUS_ERROR;
    return sdp_parse_field(media, attr, &attr->value.fmtp.params, l.remainder, module->fmtp);
}

// RFC 4570: <mode> <nettype> <addrtype> <dest-address> <src-list>; one source is kept.
int parse_source_filter(sdp_attr* attr, const attr_line& l) {
    // Only the first four characters of the mode are compared, so any token starting with "incl"
    // or "excl" is accepted.
    sdp_attr_source_filter& sf = attr->value.source_filter;
    if (!l.value)
        return sdperr("missing source-filter mode type");
    if (strncmp(l.value, "incl", 4) == 0)
        sf.mode = SDP_SOURCE_FILTER_INCL;
    else if (strncmp(l.value, "excl", 4) == 0)
        sf.mode = SDP_SOURCE_FILTER_EXCL;
    else
        return sdperr("bad source-filter mode type");

    // With no remainder, the empty literal makes next_token return null at once without writing to
    // it, so the line fails at the nettype check.
    char* cursor = l.remainder ? l.remainder : const_cast<char*>("");
    const char* nettype = next_token(&cursor, " ");
    if (!nettype)
        return sdperr("bad source-filter nettype");
    const char* addrtype = next_token(&cursor, " ");
    if (!addrtype)
        return sdperr("bad source-filter addrtype");
    const char* dst = next_token(&cursor, " ");
    // copy_address rejects a token of SDP_ADDRESS_SIZE characters or more, so an over-long address
    // fails instead of being cut.
    if (!dst || !copy_address(sf.dst_addr, dst))
        return sdperr("bad source-filter dst-addr");
    const char* src = next_token(&cursor, " ");
    if (!src || !copy_address(sf.src.address, src))
        return sdperr("bad source-filter src-addr");
    sf.nettype = kestavox::sdp::nettype_of(nettype);
    sf.addrtype = kestavox::sdp::addrtype_of(addrtype);
    // Only the source held inside the record is filled. Extra sources on the line draw a warning,
    // but the attribute still succeeds.
    sf.src_count = 1;
    if (!kestavox::sdp::rest_is_blank(cursor))
        sdpwarn("source filter attribute currently supports a single source address");
    return SDP_STATUS_OK;
}

// Example: "BUNDLE v a" gives semantics "BUNDLE" and the tags v then a, in line order. "BUNDLE v
// v" and a bare "BUNDLE" both fail.
int parse_group(sdp_attr* attr, const attr_line& l) {
    sdp_attr_group& group = attr->value.group;
    if (sdp_parse_str(&group.semantics, l.value) != SDP_STATUS_OK)
        return SDP_STATUS_ERROR;
    char* cursor = l.remainder ? l.remainder : const_cast<char*>("");
    sdp_group_tag** tail = &group.tags;
    // The tags are cut out of the line in place and stay there while it is parsed.
    std::unordered_set<std::string_view> seen;
    for (const char* tag = next_token(&cursor, " "); tag; tag = next_token(&cursor, " ")) {
        bool unique = false;
        try {
            // insert may throw bad_alloc; catching it turns the failure into the same error status
            // as the other allocation failures.
            unique = seen.insert(tag).second;
        } catch (const std::bad_alloc&) {
            return sdperr("memory allocation");
        }
        if (!unique)
            return sdperr("non unique group identification tag: %s", tag);
        // Tags already linked stay in group.tags after a later failure and are released with the
        // attribute by the caller's free_attr. Only the node being built is freed here, and calloc
        // leaves its tag null.
        sdp_group_tag* node = static_cast<sdp_group_tag*>(calloc(1, sizeof(sdp_group_tag)));
        if (!node || !(node->identification_tag = strdup(tag))) {
            free(node);
            return sdperr("memory allocation");
        }
        *tail = node;
        tail = &node->next;
        ++group.num_tags;
    }
    if (group.num_tags == 0)
        return sdperr("a group must have at least one id tag");
    return SDP_STATUS_OK;
}

// The test is written as !(value > 0), so NaN fails along with zero and negative values.
int parse_positive(double value, const char* text, const char* what) {
    // Packet times and frame rates divide time: zero or negative values have no meaning.
    if (!(value > 0))
        return sdperr("invalid %s: %s", what, text);
    return SDP_STATUS_OK;
}

int parse_media_kind(sdp_media* media, const sdp_module* module, sdp_attr* attr,
                     const attr_line& l) {
    // Only the six types from media_attr_type reach here from parse_media_attribute. Any other
    // type falls to the error default.
    switch (attr->type) {
    case SDP_ATTR_RTPMAP:
        return parse_rtpmap(media, module, attr, l);
    case SDP_ATTR_FMTP:
        return parse_fmtp(media, module, attr, l);
    case SDP_ATTR_SOURCE_FILTER:
        return parse_source_filter(attr, l);
    case SDP_ATTR_PTIME:
        // Trailing text is rejected, so "20" passes but "20ms" fails, and sdp_parse_float also
        // rejects values beyond float range.
        if (sdp_parse_float(&attr->value.ptime, l.value) != SDP_STATUS_OK)
            return SDP_STATUS_ERROR;
        return parse_positive(attr->value.ptime, l.value, "packet-time");
    case SDP_ATTR_FRAMERATE:
        if (sdp_parse_double(&attr->value.framerate, l.value) != SDP_STATUS_OK)
            return sdperr("parsing field: frame_rate");
        return parse_positive(attr->value.framerate, l.value, "frame_rate");
    case SDP_ATTR_MID:
        // media->mid is set only after an a=mid attribute has been linked, so a second a=mid in
        // the same media fails here and the caller frees it.
        if (media->mid) {
            return sdperr("media cannot have more than one mid field. Previous was: '%s'. "
                          "Current: '%s'",
                          media->mid, l.value ? l.value : "");
        }
        if (sdp_parse_str(&attr->value.mid, l.value) != SDP_STATUS_OK)
            return sdperr("parsing field: identification_tag");
        return SDP_STATUS_OK;
    default:
        return SDP_STATUS_ERROR;
    }
}

// The match on the name is exact and case-sensitive. Any other name gives SDP_ATTR_NONE, which
// parse_media_attribute skips without storing anything.
uint32_t media_attr_type(const char* name) {
    static const struct {
        const char* name;
        uint32_t type;
    } table[] = {{"framerate", SDP_ATTR_FRAMERATE},
                 {"ptime", SDP_ATTR_PTIME},
                 {"rtpmap", SDP_ATTR_RTPMAP},
                 {"fmtp", SDP_ATTR_FMTP},
                 {"source-filter", SDP_ATTR_SOURCE_FILTER},
                 {"mid", SDP_ATTR_MID}};
    for (const auto& row : table) {
        if (strcmp(name, row.name) == 0)
            return row.type;
    }
    return SDP_ATTR_NONE;
}

} // namespace

namespace kestavox::sdp {

// Skips leading spaces only, not tabs. It then ends the token at the first character from delims,
// writes a terminator there and moves the cursor past it; ended_by receives that character, or
// '\0' at the end of the text. Example: "  96 raw" with " " returns "96" and leaves the cursor at
// "raw". When nothing is left it returns null with the cursor on the terminator, so later calls
// keep returning null.
char* next_token(char** cursor, const char* delims, char* ended_by) {
    char* p = *cursor;
    while (*p == ' ')
        ++p;
    if (*p == '\0') {
        *cursor = p;
        if (ended_by)
            *ended_by = '\0';
        return nullptr;
    }
    char* token = p;
    p += strcspn(p, delims);
    if (ended_by)
        *ended_by = *p;
    if (*p != '\0')
        *p++ = '\0';
    *cursor = p;
    return token;
}

// tail is the link where the next attribute goes. It advances past each stored attribute, so the
// media's list keeps line order.
int parse_media_attribute(sdp_media* media, sdp_attr**& tail, const sdp_module* module,
                          char* text) {
    attr_line line{};
    if (!split_attr_line(text, line))
        return sdperr("missing attribute value");
    const uint32_t type = media_attr_type(line.name);
    if (type == SDP_ATTR_NONE)
        return SDP_STATUS_OK; // attributes this library does not use
    sdp_attr* attr = new_attr(type);
    if (!attr)
        return SDP_STATUS_ERROR;
    const int status = parse_media_kind(media, module, attr, line);
    // On failure the attribute is never linked, so the list and media->mid are unchanged.
    // NOT_HANDLED skips the extra message.
    if (status != SDP_STATUS_OK) {
        // Whatever the attribute holds (a module's record included) is released here, once.
        free_attr(attr);
        if (status != SDP_STATUS_NOT_HANDLED)
            sdperr("parsing attribute: %s", line.name);
        return status;
    }
    *tail = attr;
    tail = &attr->next;
    // media->mid borrows the string owned by this attribute. Anything that frees the attribute
    // must clear it, as remove_group_attr does.
    if (type == SDP_ATTR_MID)
        media->mid = attr->value.mid;
    return SDP_STATUS_OK;
}

int parse_session_attribute(sdp_attr**& tail, char* text) {
    attr_line line{};
    if (!split_attr_line(text, line))
        return sdperr("missing attribute value");
    // Only a=group is kept at session level; every other name is accepted and dropped.
    if (strcmp(line.name, "group") != 0)
        return SDP_STATUS_OK;
    sdp_attr* attr = new_attr(SDP_ATTR_GROUP);
    if (!attr)
        return SDP_STATUS_ERROR;
    if (parse_group(attr, line) != SDP_STATUS_OK) {
        free_attr(attr);
        return sdperr("parsing attribute: %s", line.name);
    }
    *tail = attr;
    tail = &attr->next;
    return SDP_STATUS_OK;
}

// link, when given, is the pointer that holds group and spares the search; null means searching
// session->attributes. If group is not in the list, the list is left as it is, but group is still
// released.
void remove_group_attr(sdp_session* session, sdp_attr* group, sdp_attr** link) {
    if (!link)
        for (link = &session->attributes; *link && *link != group; link = &(*link)->next) {
        }
    if (*link == group)
        *link = group->next;
    // A bound media is named by the tag that bound it: no walk over every media.
    for (sdp_group_tag* tag = group->value.group.tags; tag; tag = tag->next) {
        // Only media still bound to this group are touched. Their mid is cleared first, so it
        // never points at a freed string, and then every a=mid attribute of that media is freed.
        // The tags are read before free_attr releases them below.
        sdp_media* media = tag->media;
        if (!media || media->group != group)
            continue;
        media->group = nullptr;
        media->mid = nullptr;
        for (sdp_attr** at = &media->attributes; *at;) {
            sdp_attr* attr = *at;
            if (attr->type == SDP_ATTR_MID) {
                *at = attr->next;
                free_attr(attr);
            } else {
                at = &attr->next;
            }
        }
    }
    free_attr(group);
}

} // namespace kestavox::sdp
