// SDP parse time against the size of the description: ST 2110-20 media blocks in ST 2022-7
// pairs (one a=group:DUP per pair), one media block with many attributes, and many groups of
// one tag each. Parse time must grow linearly; each case reports its time per block (or line)
// and its ratio to reading the same text line by line, measured in the same run.
//
//   bench_sdp_parse [--benchmark_filter=...]   the sizes are the Args below
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <kestavox_sdp.h>

namespace {

// ST 2110-20 video, 1080p59.94, one leg of a pair (RFC 4566, RFC 4570, RFC 5888).
std::string video_block(size_t i) {
    const std::string n = std::to_string(i);
    const std::string group = std::to_string(i / 2 % 250);
    const std::string host = std::to_string(i % 250 + 1);
    return "m=video " + std::to_string(50000 + i % 10000) +
           " RTP/AVP 96\n"
           "c=IN IP4 239.10." +
           group + "." + host +
           "/64\n"
           "a=source-filter: incl IN IP4 239.10." +
           group + "." + host + " 192.168.10." + host +
           "\n"
           "a=rtpmap:96 raw/90000\n"
           "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; "
           "exactframerate=60000/1001; depth=10; TCS=SDR; colorimetry=BT709; PM=2110BPM; "
           "SSN=ST2110-20:2017; TP=2110TPN; \n"
           "a=mediaclk:direct=0\n"
           "a=mid:" +
           (i % 2 ? "s" : "p") + std::to_string(i / 2) + "\n";
}

const std::string k_session_head = "v=0\n"
                                   "o=- 1443716955 1443716955 IN IP4 192.168.10.21\n"
                                   "s=Bench\n"
                                   "t=0 0\n";

// `blocks` media blocks, paired by one a=group:DUP each.
std::string paired_description(size_t blocks) {
    std::string text = k_session_head;
    for (size_t i = 0; i + 1 < blocks; i += 2)
        text += "a=group:DUP p" + std::to_string(i / 2) + " s" + std::to_string(i / 2) + "\n";
    for (size_t i = 0; i < blocks; ++i)
        text += video_block(i);
    return text;
}

// One media block with `lines` attribute lines that the parser keeps.
std::string attribute_description(size_t lines) {
    std::string text = k_session_head + "m=video 50000 RTP/AVP 96\n";
    for (size_t i = 0; i < lines; ++i)
        text += "a=framerate:" + std::to_string(25 + i % 35) + "\n";
    return text;
}

// `groups` groups of one tag each, one media block per tag.
std::string group_description(size_t groups) {
    std::string text = k_session_head;
    for (size_t i = 0; i < groups; ++i)
        text += "a=group:LS t" + std::to_string(i) + "\n";
    for (size_t i = 0; i < groups; ++i)
        text += "m=video " + std::to_string(50000 + i % 10000) + " RTP/AVP 96\na=mid:t" +
                std::to_string(i) + "\n";
    return text;
}

int parse_once(const std::string& text, const sdp_module* module) {
    sdp_session* session = sdp_parser_init(SDP_STREAM_TYPE_CHAR, text.c_str());
    const int status = session ? sdp_session_parse(session, module) : -1;
    sdp_parser_uninit(session);
    return status;
}

// The baseline: the same text read line by line through the parser's own stream, nothing
// parsed. Seconds per pass, best of a few.
double line_read_seconds(const std::string& text) {
    double best = 1e30;
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        sdp_stream* stream = sdp_stream_open(SDP_STREAM_TYPE_CHAR, text.c_str());
        char* line = nullptr;
        size_t capacity = 0;
        size_t lines = 0;
        while (sdp_stream_getline(&line, &capacity, stream) >= 0)
            ++lines;
        free(line);
        sdp_stream_close(stream);
        benchmark::DoNotOptimize(lines);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void run(benchmark::State& state, const std::string& text, const sdp_module* module,
         const char* unit) {
    const auto n = static_cast<size_t>(state.range(0));
    setenv("SDP_PARSER_DISABLE_LOGGING", "1", 1);
    if (parse_once(text, module) != SDP_STATUS_OK) {
        state.SkipWithError("the description does not parse");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(parse_once(text, module));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_parse = total / static_cast<double>(state.iterations());
    state.SetComplexityN(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
    state.counters[std::string("ns/") + unit] = per_parse * 1e9 / static_cast<double>(n);
    state.counters["x_line_read"] = per_parse / line_read_seconds(text);
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_SdpParsePairedBlocks(benchmark::State& state) {
    run(state, paired_description(static_cast<size_t>(state.range(0))), smpte2110, "block");
}
BENCHMARK(BM_SdpParsePairedBlocks)
    ->ArgName("blocks")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_SdpParseAttributes(benchmark::State& state) {
    run(state, attribute_description(static_cast<size_t>(state.range(0))), no_specific, "line");
}
BENCHMARK(BM_SdpParseAttributes)
    ->ArgName("lines")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_SdpParseGroups(benchmark::State& state) {
    run(state, group_description(static_cast<size_t>(state.range(0))), no_specific, "group");
}
BENCHMARK(BM_SdpParseGroups)
    ->ArgName("groups")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
