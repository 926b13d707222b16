// What a sending and receiving application needs to know of an SDP description to make the
// packets it describes: per media block the media, port, payload type, encoding, clock rate,
// channels, packet time and the format parameters. Read independently of the library's own
// parser, so that the demo and the tests check the library against a second reading.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestavox::media {

struct SdpBlock {
    std::string media;   // "video", "audio"
    uint16_t port = 0;   // destination port of the m= line
    std::string address; // destination (c=, the block's or the session's), without TTL
    std::string source;  // sender (a=source-filter), "" when not given
    int payload_type = -1;
    std::string encoding; // rtpmap encoding name: "raw", "L24", "smpte291", ...
    uint32_t clock_rate = 0;
    uint32_t channels = 1;     // audio channels (rtpmap encoding parameters)
    double ptime_ms = 0;       // a=ptime
    std::string framerate;     // a=framerate
    uint64_t bandwidth_as = 0; // b=AS in kbit/s
    // fmtp parameters of the payload type; a parameter without a value maps to "".
    std::map<std::string, std::string> fmtp;

    bool has(const std::string& key) const { return fmtp.count(key) != 0; }
    std::string param(const std::string& key, const std::string& fallback = "") const {
        auto it = fmtp.find(key);
        return it == fmtp.end() ? fallback : it->second;
    }
};

struct SdpText {
    std::vector<SdpBlock> blocks;
};

// Reads the media blocks of `text`; false with the reason when a line the packets depend on
// cannot be read.
bool read_sdp(const std::string& text, SdpText& out, std::string& error);

// A whole decimal number; false when `text` is anything else.
bool parse_u64(const std::string& text, uint64_t& out);

// An exact rate N/D (a=fmtp exactframerate, a=framerate); false when `text` is no such rate.
bool parse_rate(const std::string& text, uint64_t& num, uint64_t& den);

} // namespace kestavox::media
