/*
 * Reads SDP text line by line into one SdpBlock per m= line. read_sdp trims each line and opens a
 * block at each m=. A c= goes to the open block or, before any m=, to the session address that
 * each later block copies. Attributes naming the block's own payload type go to read_rtpmap and
 * read_fmtp. Lines before the first m= other than c= are ignored. parse_u64 and parse_rate are the
 * number readers shared with callers; each answers true only when the whole text was read.
 */
#include "tools/media/sdp_text.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace kestavox::media {

// The leading-digit test rejects what strtoull would take but a whole decimal number is not: empty
// text, leading blanks and a sign (strtoull turns "-1" into a huge value). errno catches overflow
// past UINT64_MAX, and *end == '\0' rejects trailing text such as "12abc".
bool parse_u64(const std::string& text, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

namespace {

// Strips blanks, tabs and carriage returns at both ends, so CRLF line endings read like LF ones;
// text of nothing but those becomes empty.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// a=fmtp:<pt> key=value; key; key=value
void read_fmtp(const std::string& params, std::map<std::string, std::string>& out) {
    // Splits on ';', so "a=1; b; c = 2" gives a to "1", b to "" and c to "2". Empty items between
    // semicolons are skipped, and a repeated key keeps its last value.
    std::stringstream in(params);
    std::string item;
    while (std::getline(in, item, ';')) {
        item = trim(item);
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            out[item] = "";
        else
            out[trim(item.substr(0, eq))] = trim(item.substr(eq + 1));
    }
}

// a=rtpmap:<pt> <encoding>/<clock rate>[/<channels>]
bool read_rtpmap(const std::string& value, SdpBlock& b, std::string& error) {
    // Only the first word is read, so any text after the mapping is ignored. "L24/48000/2" gives
    // encoding L24, clock 48000 and 2 channels, while "raw/90000" leaves the channels at 1.
    std::stringstream in(value);
    std::string map;
    in >> map;
    std::stringstream parts(map);
    std::string encoding, clock, channels;
    std::getline(parts, encoding, '/');
    std::getline(parts, clock, '/');
    std::getline(parts, channels, '/');
    uint64_t rate = 0, count = 1;
    // The clock rate must be 1 to UINT32_MAX to fit clock_rate, and the channels, when given, 1 to
    // 64. On failure the block is left unchanged.
    if (encoding.empty() || !parse_u64(clock, rate) || rate == 0 || rate > UINT32_MAX ||
        (!channels.empty() && (!parse_u64(channels, count) || count == 0 || count > 64))) {
        error = "a=rtpmap: cannot read \"" + value + "\"";
        return false;
    }
    b.encoding = encoding;
    b.clock_rate = static_cast<uint32_t>(rate);
    b.channels = static_cast<uint32_t>(count);
    return true;
}

} // namespace

// "30000/1001" gives 30000 over 1001, and "25" gives 25 over 1. "29.97" fails because parse_u64
// takes no point, and a zero on either side fails.
bool parse_rate(const std::string& text, uint64_t& num, uint64_t& den) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        // An a=framerate may be decimal (29.97): only whole numbers are exact.
        den = 1;
        return parse_u64(text, num) && num != 0;
    }
    return parse_u64(text.substr(0, slash), num) && parse_u64(text.substr(slash + 1), den) &&
           num != 0 && den != 0;
}

// The output is cleared first; on failure it keeps the blocks read up to that point.
bool read_sdp(const std::string& text, SdpText& out, std::string& error) {
    out.blocks.clear();
    std::stringstream in(text);
    std::string line;
    SdpBlock* block = nullptr;
    std::string session_address;
    while (std::getline(in, line)) {
        line = trim(line);
        // Anything not of the form <letter>= is skipped, so blank lines and stray text do not fail
        // the read.
        if (line.size() < 2 || line[1] != '=')
            continue;
        const char type = line[0];
        const std::string value = line.substr(2);
        if (type == 'm') {
            std::stringstream m(value);
            std::string media, port, proto, fmt;
            m >> media >> port >> proto >> fmt;
            // Only the first format of the m= line becomes the block's payload type. The port must
            // be 1 to 65535, and the payload type 0 to 127, the 7 bits RTP gives it.
            uint64_t p = 0, pt = 0;
            // "port/count" takes the first port.
            if (!parse_u64(port.substr(0, port.find('/')), p) || p == 0 || p > 65535 ||
                !parse_u64(fmt, pt) || pt > 127) {
                error = "m=" + value + ": cannot read the port and payload type";
                return false;
            }
            out.blocks.emplace_back();
            // block points into out.blocks and is set again after every emplace_back, since
            // growing the vector may move its elements.
            block = &out.blocks.back();
            // A block starts with the session's c= address, and a c= inside the block then
            // replaces it.
            block->address = session_address;
            block->media = media;
            block->port = static_cast<uint16_t>(p);
            block->payload_type = static_cast<int>(pt);
            continue;
        }
        if (type == 'c') {
            // c=IN IP4 <address>[/ttl]
            std::stringstream c(value);
            std::string net, kind, address;
            c >> net >> kind >> address;
            address = address.substr(0, address.find('/'));
            (block ? block->address : session_address) = address;
            continue;
        }
        // Everything below belongs to a block, so b= and a= lines at session level are ignored.
        if (!block)
            continue;
        if (type == 'b' && value.rfind("AS:", 0) == 0) {
            parse_u64(value.substr(3), block->bandwidth_as);
            continue;
        }
        if (type != 'a')
            continue;
        const size_t colon = value.find(':');
        const std::string name = value.substr(0, colon);
        const std::string rest = colon == std::string::npos ? "" : value.substr(colon + 1);
        // Attributes that name a payload type apply only to the block's own.
        auto own = [&](std::string& tail) {
            // "96 L24/48000/2" reads payload type 96 and leaves the tail "L24/48000/2"; an
            // attribute for another payload type is skipped.
            std::stringstream s(rest);
            int pt = -1;
            s >> pt;
            std::getline(s, tail);
            tail = trim(tail);
            return pt == block->payload_type;
        };
        std::string tail;
        if (name == "rtpmap") {
            if (own(tail) && !read_rtpmap(tail, *block, error))
                return false;
        } else if (name == "fmtp") {
            if (own(tail))
                read_fmtp(tail, block->fmtp);
        } else if (name == "ptime") {
            // strtod reads a leading number, so "20" and "0.125" both work; text that is no number
            // gives 0.
            block->ptime_ms = std::strtod(rest.c_str(), nullptr);
        } else if (name == "framerate") {
            block->framerate = trim(rest);
        } else if (name == "source-filter") {
            // a=source-filter: incl IN IP4 <destination> <source>...
            std::stringstream f(rest);
            std::string word;
            // The loop keeps the last word, which is the last source listed.
            while (f >> word)
                block->source = word;
        }
    }
    if (out.blocks.empty()) {
        error = "no media block (m= line)";
        return false;
    }
    // Encoding and clock rate are set only by a matching rtpmap, so every block needs one, even
    // one with a static payload type.
    for (const SdpBlock& b : out.blocks) {
        if (b.encoding.empty()) {
            error = "media block on port " + std::to_string(b.port) + " has no a=rtpmap for " +
                    std::to_string(b.payload_type);
            return false;
        }
    }
    return true;
}

} // namespace kestavox::media
