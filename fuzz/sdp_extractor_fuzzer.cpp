// libFuzzer harness: extracts media parameters from arbitrary text and reads every getter.
#include "sdp/sdp_extractor.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

// Runs once before the first input and sets SDP_PARSER_DISABLE_LOGGING to 1, overwriting any value
// the environment already had.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SDP_PARSER_DISABLE_LOGGING", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer's buffer has no terminating NUL, so it is copied into a string whose c_str() has
    // one; a zero byte inside the input still ends the C string there.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every getter's result is added into a volatile, so the compiler keeps each call.
    volatile double sink = 0;
    // The extractor is built once for each of the values 0, 1 and 2 of its second argument, from
    // the same text.
    for (unsigned block = 0; block < 3; ++block) {
        try {
            kestavox::SdpExtractor x(text.c_str(), block);
            // The index runs from -1 up to and including get_stream_num(): a count of 2 gives -1,
            // 0, 1 and 2, four calls of every getter.
            for (int i = -1; i <= x.get_stream_num(); ++i) {
                const char* src = x.get_src_ip(i);
                const char* dst = x.get_dst_ip(i);
                sink = sink + (src ? std::string(src).size() : 0) +
                       (dst ? std::string(dst).size() : 0) + x.get_dst_port(i) + x.get_ttl(i) +
                       static_cast<int>(x.get_media_type(i)) + x.get_packaging_mode(i) +
                       x.get_width(i) + x.get_height(i) + x.get_packet_size(i) + x.get_npackets(i) +
                       x.get_maxudp(i) + x.get_tsmode(i) + x.get_tsdelay(i) + x.get_cmax(i) +
                       x.get_bandwidth(i, SDP_BWTYPE_AS) + x.get_signal(i) + x.get_colometry(i) +
                       x.get_tm(i) + static_cast<int>(x.get_type(i)) + x.get_ptime(i) +
                       x.get_clock_rate(i) + x.get_audio_bit_depth(i) +
                       x.get_audio_channels_num(i) + x.get_rate(i) + x.get_is_rate_integer(i) +
                       x.get_fps(i) + x.get_troff(i) + x.attr_index_to_media_block_index(i);
                // The unrecognized list may be null; in each pair the second string is read only
                // when it is not null.
                if (const auto* u = x.get_unrecognized(i)) {
                    for (const auto& kv : *u)
                        sink = sink + std::string(kv.first).size() +
                               (kv.second ? std::string(kv.second).size() : 0);
                }
            }
            // Sizing for a packet count taken from the input itself.
            const int npackets = size ? data[0] * 64 + (size > 1 ? data[1] : 0) : 0;
            // The count comes from the first two input bytes as data[0] x 64 + data[1]: bytes 3
            // and 5 give 197, and an empty input gives 0.
            sink = sink + x.set_npackets(npackets, block) + x.get_packet_size(0);
        } catch (const std::invalid_argument&) {
        }
    }
    // libFuzzer takes 0 as the normal result of a run.
    return 0;
}
