// The SDP line grammar (RFC 4566 5): session part, media blocks, connection and bandwidth
// lines, then validation by the format module and a=group / a=mid binding (RFC 5888).
#include "sdp/sdp_internal.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

using namespace kestavox::sdp;

// Letters of the lines that may be skipped while looking for the next m= line.
constexpr const char* k_all_but_media = "abceikoprstuvz";

// RTP payload types have 7 bits (RFC 3550 5.1).
constexpr uint64_t k_max_payload_type = 127;

struct parse_ctx {
    sdp_session* session;
    const sdp_module* module;
    char* buf = nullptr;
    size_t cap = 0;
    char* line = nullptr; // the current line; null at the end of the input
    // Where the next media block and the next session attribute go: appending stays constant
    // time however long the description is.
    sdp_media** media_tail = nullptr;
    uint32_t media_count = 0;
    sdp_attr** session_attr_tail = nullptr;
};

// Reads the next line without its trailing blanks. Blank lines are skipped: a stray empty line
// between the two legs of a redundant pair must not end the description there.
void sdp_next_line(parse_ctx& c) {
    for (;;) {
        if (sdp_stream_getline(&c.buf, &c.cap, c.session->stream) < 0) {
            free(c.buf);
            c.buf = nullptr;
            c.cap = 0;
            c.line = nullptr;
            return;
        }
        size_t len = strlen(c.buf);
        while (len && is_blank(c.buf[len - 1]))
            c.buf[--len] = '\0';
        if (len) {
            c.line = c.buf;
            return;
        }
    }
}

// The letter of a well-formed "x=..." line, or 0 after printing why it is not one.
char sdp_check_line(const char* line) {
    if (strlen(line) < 3) {
        sdperr("'x=<token>' format not found");
        return 0;
    }
    if (line[1] != '=') {
        sdperr("'x=' format not found");
        return 0;
    }
    if (!strchr("abceikmoprstuvz", line[0])) {
        sdperr("unsupported session descriptor: '%c='", line[0]);
        return 0;
    }
    return line[0];
}

bool line_is(const parse_ctx& c, char letter) {
    return c.line && c.line[0] == letter;
}

// Skips lines whose letter is in `letters`; 3 on the first other line or at the end, 5 on a
// malformed line.
int sdp_skip_lines(parse_ctx& c, const char* letters) {
    while (c.line) {
        const char letter = sdp_check_line(c.line);
        if (!letter)
            return SDP_STATUS_ERROR;
        if (!strchr(letters, letter))
            return SDP_STATUS_NOT_APPLICABLE;
        sdp_next_line(c);
    }
    return SDP_STATUS_NOT_APPLICABLE;
}

bool is_ipv4_multicast(const char* address) {
    in_addr addr{};
    if (inet_pton(AF_INET, address, &addr) != 1)
        return false;
    // RFC 5771: 224.0.0.0/4
    return (ntohl(addr.s_addr) >> 28) == 0xE;
}

// c=<nettype> <addrtype> <address>[/<ttl>]; nothing happens unless the line is a c= line.
int sdp_parse_connection_line(parse_ctx& c, sdp_connection_information& ci) {
    if (!line_is(c, 'c'))
        return SDP_STATUS_OK;
    char* cursor = c.line + 2;
    const char* nettype = next_token(&cursor, " ");
    if (!nettype)
        return sdperr("bad connection information nettype");
    const char* addrtype = next_token(&cursor, " ");
    if (!addrtype)
        return sdperr("bad connection information addrtype");
    char* address = next_token(&cursor, " ");
    char* ttl_text = address ? strchr(address, '/') : nullptr;
    if (ttl_text)
        *ttl_text++ = '\0';
    if (!address || !*address || !copy_address(ci.address, address))
        return sdperr("bad connection information address");
    uint64_t ttl = 0;
    const char* end = nullptr;
    // The TTL is an IP header byte (RFC 4566 5.7); "/<ttl>/<count>" is not supported.
    if (ttl_text && (!read_decimal(ttl_text, 255, ttl, &end) || *end != '\0'))
        return sdperr("bad connection information ttl");
    ci.nettype = nettype_of(nettype);
    ci.addrtype = addrtype_of(addrtype);
    if (ci.addrtype == SDP_CI_ADDRTYPE_IPV4 && ttl == 0 && is_ipv4_multicast(address))
        return sdperr("connection information with an IP4  multicast address requires a TTL "
                      "value");
    ci.ttl = static_cast<uint32_t>(ttl);
    ci.present = 1;
    sdp_next_line(c);
    return SDP_STATUS_OK;
}

int sdp_parse_bandwidth_lines(parse_ctx& c, sdp_bandwidth* slots) {
    static const char* const names[] = {"CT", "AS", "RR", "RS", "TIAS"};
    while (c.line) {
        if (sdp_check_line(c.line) != 'b')
            return SDP_STATUS_OK; // a malformed line fails in the next step
        char* type = c.line + 2;
        char* colon = strchr(type, ':');
        if (!colon || colon == type)
            return sdperr("bad bandwidth information: bwtype");
        *colon = '\0';
        uint64_t value = 0;
        const char* end = nullptr;
        if (!read_decimal(colon + 1, UINT32_MAX, value, &end) || *end != '\0')
            return sdperr("bad bandwidth information: bandwidth");
        int slot = SDP_BWTYPE_OTHER;
        for (int i = 0; i < SDP_BWTYPE_OTHER; ++i) {
            if (strcmp(type, names[i]) == 0)
                slot = i;
        }
        if (slots[slot].present)
            return sdperr("multiple use of bandwidth type: %s", type);
        slots[slot].present = 1;
        slots[slot].value = static_cast<uint32_t>(value);
        sdp_next_line(c);
    }
    return SDP_STATUS_OK;
}

// Reads a=... lines at session level (only a=group is kept) up to the first other line.
int sdp_parse_session_attributes(parse_ctx& c) {
    while (c.line) {
        const char letter = sdp_check_line(c.line);
        if (!letter)
            return SDP_STATUS_ERROR;
        if (letter != 'a')
            return SDP_STATUS_OK;
        if (parse_session_attribute(c.session_attr_tail, c.line + 2) != SDP_STATUS_OK)
            return SDP_STATUS_ERROR;
        sdp_next_line(c);
    }
    return SDP_STATUS_OK;
}

// Session part (RFC 4566 5: v, o, s, i, u, e, p, c, b, t, z, k, a). Sets `done` when the input
// ends before the first m= line.
int sdp_parse_session_part(parse_ctx& c, bool& done) {
    sdp_session* s = c.session;
    done = true;
    sdp_next_line(c);
    if (!c.line || sdp_check_line(c.line) != 'v')
        return sdperr("missing required sdp version");
    uint64_t version = 0;
    if (!whole_decimal(c.line + 2, UINT32_MAX, version))
        return sdperr("bad version - %s", c.line);
    s->version = static_cast<uint32_t>(version);
    sdp_next_line(c);
    if (!c.line)
        return sdperr("no more sdp fields after version");
    if (sdp_skip_lines(c, "o") == SDP_STATUS_ERROR)
        return SDP_STATUS_ERROR;
    if (!line_is(c, 's'))
        return sdperr("missing required sdp session name");
    if (sdp_parse_str(&s->name, c.line + 2) != SDP_STATUS_OK)
        return SDP_STATUS_ERROR;
    sdp_next_line(c);
    if (!c.line) {
        free(s->name);
        s->name = nullptr;
        return sdperr("no more sdp fields after session name");
    }
    if (sdp_skip_lines(c, "iuep") == SDP_STATUS_ERROR ||
        sdp_parse_connection_line(c, s->ci) != SDP_STATUS_OK ||
        sdp_parse_bandwidth_lines(c, s->bw) != SDP_STATUS_OK ||
        sdp_skip_lines(c, "tvuezk") == SDP_STATUS_ERROR ||
        sdp_parse_session_attributes(c) != SDP_STATUS_OK)
        return SDP_STATUS_ERROR;
    if (!c.line)
        return SDP_STATUS_OK;
    if (!line_is(c, 'm'))
        return sdperr("unexpected line: '%s'", c.line);
    done = false;
    return SDP_STATUS_OK;
}

sdp_media* append_media(parse_ctx& c) {
    sdp_media* media = static_cast<sdp_media*>(calloc(1, sizeof(sdp_media)));
    if (!media)
        return nullptr;
    media->id = c.media_count++;
    media->num_ports = 1;
    *c.media_tail = media;
    c.media_tail = &media->next;
    return media;
}

bool has_format(const sdp_media* media, uint64_t id) {
    for (const sdp_media_fmt* fmt = &media->fmt; fmt; fmt = fmt->next) {
        if (fmt->id == id)
            return true;
    }
    return false;
}

// Skips the rest of a media block this parser does not read; it stays in the list.
int skip_media_block(parse_ctx& c) {
    sdp_next_line(c);
    return sdp_skip_lines(c, k_all_but_media) == SDP_STATUS_ERROR ? SDP_STATUS_ERROR
                                                                  : SDP_STATUS_OK;
}

// m=<media> <port>[/<number of ports>] <proto> <fmt> ...; `skip` is set for a block whose
// media type or protocol is not supported.
int sdp_parse_media_line(char* text, sdp_media* media, bool& skip) {
    char* cursor = text;
    skip = true;
    const char* type = next_token(&cursor, " ");
    if (type && strncmp(type, "video", 5) == 0) {
        media->type = SDP_MEDIA_TYPE_VIDEO;
    } else if (type && strncmp(type, "audio", 5) == 0) {
        media->type = SDP_MEDIA_TYPE_AUDIO;
    } else {
        media->type = SDP_MEDIA_TYPE_NOT_SUPPORTED;
        sdpwarn("media type not supported: %s", type ? type : "");
        return SDP_STATUS_OK;
    }
    char ended_by = '\0';
    uint64_t number = 0;
    const char* port = next_token(&cursor, " /", &ended_by);
    if (!port || !whole_decimal(port, UINT16_MAX, number))
        return sdperr("bad media descriptor - port");
    media->port = static_cast<uint32_t>(number);
    if (ended_by == '/') {
        const char* count = next_token(&cursor, " ");
        if (!count || !whole_decimal(count, UINT16_MAX, number) || number == 0)
            return sdperr("bad media descriptor - num_ports");
        media->num_ports = static_cast<uint32_t>(number);
    }
    const char* protocol = next_token(&cursor, " ");
    if (!protocol || strncmp(protocol, "RTP/AVP", 7) != 0) {
        media->protocol = SDP_MEDIA_PROTOCOL_NOT_SUPPORTED;
        sdperr("media protocol not supported: %s", protocol ? protocol : "");
        return SDP_STATUS_OK;
    }
    media->protocol = SDP_MEDIA_PROTOCOL_RTP_AVP;
    const char* token = next_token(&cursor, " ");
    if (!token || !whole_decimal(token, k_max_payload_type, number))
        return sdperr("bad media descriptor - fmt");
    media->fmt.id = static_cast<uint32_t>(number);
    sdp_media_fmt** tail = &media->fmt.next;
    while ((token = next_token(&cursor, " "))) {
        if (!whole_decimal(token, k_max_payload_type, number) || has_format(media, number))
            return sdperr("bad media descriptor - fmt");
        sdp_media_fmt* fmt = static_cast<sdp_media_fmt*>(calloc(1, sizeof(sdp_media_fmt)));
        if (!fmt)
            return sdperr("memory allocation");
        fmt->id = static_cast<uint32_t>(number);
        *tail = fmt;
        tail = &fmt->next;
    }
    skip = false;
    return SDP_STATUS_OK;
}

// One media block: its m= line, then i, c, b, k and a= lines. After its attributes (or an
// a=group line, or an attribute the module declines) session-level attributes are read up to
// the next m= line.
int sdp_parse_media_block(parse_ctx& c) {
    sdp_media* media = append_media(c);
    if (!media)
        return sdperr("memory allocation");
    bool skip = true;
    if (sdp_parse_media_line(c.line + 2, media, skip) != SDP_STATUS_OK)
        return SDP_STATUS_ERROR;
    if (skip)
        return skip_media_block(c);
    sdp_next_line(c);
    if (sdp_skip_lines(c, "i") == SDP_STATUS_ERROR ||
        sdp_parse_connection_line(c, media->ci) != SDP_STATUS_OK ||
        sdp_parse_bandwidth_lines(c, media->bw) != SDP_STATUS_OK ||
        sdp_skip_lines(c, "k") == SDP_STATUS_ERROR)
        return SDP_STATUS_ERROR;
    sdp_attr** attr_tail = &media->attributes;
    while (c.line) {
        const char letter = sdp_check_line(c.line);
        if (!letter)
            return SDP_STATUS_ERROR;
        if (letter != 'a')
            break;
        if (strncmp(c.line + 2, "group", 5) == 0) {
            sdpwarn("got a=group. Ending the media-block");
            break;
        }
        const int status = parse_media_attribute(media, attr_tail, c.module, c.line + 2);
        if (status != SDP_STATUS_OK && status != SDP_STATUS_NOT_HANDLED)
            return status;
        sdp_next_line(c);
        if (status == SDP_STATUS_NOT_HANDLED)
            break; // the module's validation refuses the block later
    }
    return sdp_parse_session_attributes(c);
}

bool session_has_group(const sdp_session* s) {
    for (const sdp_attr* attr = s->attributes; attr; attr = attr->next) {
        if (attr->type == SDP_ATTR_GROUP)
            return true;
    }
    return false;
}

// Drops every group attribute; none has bound a media yet.
void remove_all_groups(sdp_session* s) {
    for (sdp_attr** link = &s->attributes; *link;) {
        sdp_attr* attr = *link;
        if (attr->type == SDP_ATTR_GROUP) {
            *link = attr->next;
            free_attr(attr);
        } else {
            link = &attr->next;
        }
    }
}

// RFC 5888: no identification tag may appear in two groups.
int check_unique_tags(sdp_session* s) {
    std::unordered_set<std::string_view> earlier;
    for (sdp_attr* g = s->attributes; g; g = g->next) {
        if (g->type != SDP_ATTR_GROUP)
            continue;
        // Tags are unique within their own group: all of it is checked against the groups
        // before it, then added.
        for (sdp_group_tag* t = g->value.group.tags; t; t = t->next)
            if (earlier.count(t->identification_tag))
                return sdperr("non unique group identification tag: %s", t->identification_tag);
        for (sdp_group_tag* t = g->value.group.tags; t; t = t->next)
            earlier.insert(t->identification_tag);
    }
    return SDP_STATUS_OK;
}

// Binds every tag of every group to the media whose a=mid it names; a group with a tag that no
// media carries is dropped. Tags are unique across groups by now, so a media can only be
// claimed by the one tag that names its mid: one look-up per tag.
int bind_groups(sdp_session* s) {
    struct mid_entry {
        sdp_media* media;
        bool shared; // more than one media has this mid
    };
    // Keys point at the medias' mid strings; a dropped group's entries go before its medias
    // lose those strings.
    std::unordered_map<std::string_view, mid_entry> by_mid;
    for (sdp_media* m = s->media; m; m = m->next) {
        if (!m->mid)
            continue;
        const auto [it, added] = by_mid.try_emplace(m->mid, mid_entry{m, false});
        if (!added)
            it->second.shared = true;
    }
    for (sdp_attr** link = &s->attributes; *link;) {
        sdp_attr* g = *link;
        if (g->type != SDP_ATTR_GROUP) {
            link = &g->next;
            continue;
        }
        bool dropped = false;
        for (sdp_group_tag* t = g->value.group.tags; t; t = t->next) {
            const auto it = by_mid.find(t->identification_tag);
            if (it != by_mid.end() && it->second.shared)
                return sdperr("identification tag '%s' is used by more than one stream",
                              t->identification_tag);
            if (it == by_mid.end()) {
                sdpwarn("group '%s' tag '%s' does not have a matching media with 'mid=%s' "
                        "defined. Ignoring it...",
                        g->value.group.semantics, t->identification_tag, t->identification_tag);
                for (sdp_group_tag* bound = g->value.group.tags; bound != t; bound = bound->next)
                    by_mid.erase(bound->identification_tag);
                remove_group_attr(s, g, link);
                dropped = true;
                break;
            }
            t->media = it->second.media;
            t->media->group = g;
        }
        if (!dropped)
            link = &g->next;
    }
    return SDP_STATUS_OK;
}

int sdp_post_process(parse_ctx& c) {
    sdp_session* s = c.session;
    if (c.module->validate) {
        for (sdp_media* m = s->media; m; m = m->next) {
            const int status = c.module->validate(m);
            if (status != SDP_STATUS_OK)
                return status;
        }
    }
    if (!session_has_group(s))
        return SDP_STATUS_OK;
    int index = 0;
    for (sdp_media* m = s->media; m; m = m->next, ++index) {
        if (!m->mid) {
            sdpwarn("media line %d does not contain an a=mid attribute. Ignoring all "
                    "grouping...",
                    index);
            remove_all_groups(s);
            return SDP_STATUS_OK;
        }
    }
    try {
        if (check_unique_tags(s) != SDP_STATUS_OK)
            return SDP_STATUS_ERROR;
        return bind_groups(s);
    } catch (const std::bad_alloc&) {
        return sdperr("memory allocation");
    }
}

int sdp_parse_all(parse_ctx& c) {
    bool done = true;
    int status = sdp_parse_session_part(c, done);
    if (status != SDP_STATUS_OK || done)
        return status;
    while (c.line) {
        status = sdp_parse_media_block(c);
        if (status != SDP_STATUS_OK)
            return status;
        if (c.line && !line_is(c, 'm'))
            return sdperr("unexpected line: '%s'", c.line);
    }
    return sdp_post_process(c);
}

const sdp_module s_no_specific = {"no specific", nullptr, nullptr, nullptr, nullptr};

} // namespace

extern "C" {

const sdp_module* const no_specific = &s_no_specific;

int sdp_session_parse(sdp_session* session, const sdp_module* module) {
    if (!session || !session->stream)
        return SDP_STATUS_ERROR;
    parse_ctx c{session, module ? module : no_specific};
    // A session is parsed once: its lists are still empty.
    c.media_tail = &session->media;
    while (*c.media_tail)
        c.media_tail = &(*c.media_tail)->next;
    c.media_count = 0;
    for (const sdp_media* m = session->media; m; m = m->next)
        ++c.media_count;
    c.session_attr_tail = &session->attributes;
    while (*c.session_attr_tail)
        c.session_attr_tail = &(*c.session_attr_tail)->next;
    const int status = sdp_parse_all(c);
    free(c.buf);
    return status;
}

} // extern "C"
