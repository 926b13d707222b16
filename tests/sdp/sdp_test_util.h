#pragma once

// Helpers of the SDP tests: parse a text with a module and keep what the parser printed.

#include <kestavox_sdp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace kestavox::test {

// The same description with CRLF line ends.
inline std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

struct ParsedSdp {
    std::string text;
    std::unique_ptr<sdp_session, void (*)(sdp_session*)> session{nullptr, sdp_parser_uninit};
    int status = -1;
    std::string messages; // the parser's diagnostics

    sdp_media* media(unsigned index) const {
        sdp_media* m = session->media;
        while (m && index--)
            m = m->next;
        return m;
    }
};

inline ParsedSdp parse_sdp(const std::string& text, const sdp_module* module = smpte2110) {
    ParsedSdp p;
    p.text = text;
    unsetenv("SDP_PARSER_DISABLE_LOGGING");
    p.session.reset(sdp_parser_init(SDP_STREAM_TYPE_CHAR, p.text.c_str()));
    if (!p.session)
        return p;
    testing::internal::CaptureStderr();
    p.status = sdp_session_parse(p.session.get(), module);
    p.messages = testing::internal::GetCapturedStderr();
    return p;
}

// An ST 2110 description with one media block; `body` holds its lines after the m= line.
inline std::string one_block(const std::string& m_line, const std::string& body) {
    return "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=test\nt=0 0\n" + m_line +
           "\nc=IN IP4 239.0.0.1/64\na=source-filter: incl IN IP4 239.0.0.1 10.0.0.1\n" + body;
}

// Every parameter ST 2110-20 requires, 1080p50 4:2:2 10-bit block packing.
inline const std::string k_video_fmtp = "sampling=YCbCr-4:2:2; width=1920; height=1080; "
                                        "exactframerate=50; depth=10; colorimetry=BT709; "
                                        "PM=2110BPM; SSN=ST2110-20:2017; TP=2110TPN";

// An ST 2110-20 block with the given fmtp parameters and further lines.
inline std::string video_sdp(const std::string& fmtp, const std::string& more = "") {
    return one_block("m=video 5000 RTP/AVP 96",
                     "a=rtpmap:96 raw/90000\na=fmtp:96 " + fmtp + "\n" + more);
}

} // namespace kestavox::test
