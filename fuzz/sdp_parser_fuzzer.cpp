// libFuzzer harness: parses arbitrary text with every format module and walks what was built.
#include <kestavox_sdp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Reads every record the parser built, so a bad pointer or length shows under the sanitizers.
size_t walk(const sdp_session* s) {
    // Each string the parser built is copied into a std::string, so its whole length is read; a
    // null name counts 0.
    size_t sum = s->name ? std::string(s->name).size() : 0;
    for (const sdp_attr* a = s->attributes; a; a = a->next) {
        // A tag's media pointer is followed only when it is not null.
        for (const sdp_group_tag* t = a->value.group.tags; t; t = t->next)
            sum += std::string(t->identification_tag).size() + (t->media ? t->media->id : 0);
    }
    for (const sdp_media* m = s->media; m; m = m->next) {
        sum += m->port + m->ci.ttl + std::string(m->ci.address).size() + (m->mid ? 1 : 0);
        // The walk starts at the format held inside the media record, then follows its next links.
        for (const sdp_media_fmt* f = &m->fmt; f; f = f->next)
            sum += f->id + f->sub_type;
        for (const sdp_attr* a = m->attributes; a; a = a->next) {
            // The attribute's type decides which member of its value union is read.
            if (a->type == SDP_ATTR_SOURCE_FILTER)
                sum += std::string(a->value.source_filter.src.address).size();
            else if (a->type == SDP_ATTR_MID)
                sum += std::string(a->value.mid).size();
            else if (a->type == SDP_ATTR_FMTP)
                sum += a->value.fmtp.fmt->id + (a->value.fmtp.params.value ? 1 : 0);
        }
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SDP_PARSER_DISABLE_LOGGING", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy adds the NUL terminator that the raw input lacks.
    const std::string text(reinterpret_cast<const char*>(data), size);
    volatile size_t sink = 0;
    // The same text is parsed once for each of the three modules, each time into a fresh session.
    for (const sdp_module* module : {no_specific, smpte2110, smpte2022}) {
        sdp_session* s = sdp_parser_init(SDP_STREAM_TYPE_CHAR, text.c_str());
        if (!s)
            continue;
        // Only a session that parsed with SDP_STATUS_OK is walked.
        if (sdp_session_parse(s, module) == SDP_STATUS_OK)
            sink = sink + walk(s);
        // The session is released whether or not parsing succeeded.
        sdp_parser_uninit(s);
    }
    return 0;
}
