// SDP parse time against the size of the description: ST 2110-20 media blocks in ST 2022-7
// pairs (one a=group:DUP per pair), one media block with many attributes, and many groups of
// one tag each. Each case reports its time per block (or line, or group) and its ratio to
// reading the same text line by line, measured in the same run; at the end a table gives, for
// every size, the time per unit and its growth over the smallest size, beside what the parsed
// session holds in memory:
//   - its records (sdp_media, sdp_attr, sdp_media_fmt, sdp_group_tag) in bytes per unit;
//   - page faults per unit while parsing;
//   - the time per unit to allocate those records zero-filled and free them again, in the
//     parser's order (a baseline measured in the same run: the memory alone, nothing parsed).
// The parser's instruction count per unit is the same at every size; its time per unit grows
// with the session's memory: once the records outgrow the caches, and once the freed session
// exceeds the allocator's trim threshold, so that the next parse faults its pages in again
// (GLIBC_TUNABLES=glibc.malloc.trim_threshold=<bytes> moves that point).
//
//   bench_sdp_parse [--benchmark_filter=...]   the sizes are the Args below
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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

// The sizes of a parsed session's records, in the order the parser allocates them: the
// session-level group attributes with their tags (their lines come first), then each media
// block with its further formats and its attributes. Strings and the format modules' parameter
// records are left out.
std::vector<size_t> record_sizes(const std::string& text, const sdp_module* module) {
    std::vector<size_t> sizes{sizeof(sdp_session)};
    sdp_session* session = sdp_parser_init(SDP_STREAM_TYPE_CHAR, text.c_str());
    if (!session || sdp_session_parse(session, module) != SDP_STATUS_OK) {
        sdp_parser_uninit(session);
        return {};
    }
    const auto add_attributes = [&sizes](const sdp_attr* attr) {
        for (; attr; attr = attr->next) {
            sizes.push_back(sizeof(sdp_attr));
            if (attr->type == SDP_ATTR_GROUP)
                for (const sdp_group_tag* t = attr->value.group.tags; t; t = t->next)
                    sizes.push_back(sizeof(sdp_group_tag));
        }
    };
    add_attributes(session->attributes);
    for (const sdp_media* m = session->media; m; m = m->next) {
        sizes.push_back(sizeof(sdp_media));
        for (const sdp_media_fmt* f = m->fmt.next; f; f = f->next)
            sizes.push_back(sizeof(sdp_media_fmt));
        add_attributes(m->attributes);
    }
    sdp_parser_uninit(session);
    return sizes;
}

// The memory baseline: the records allocated zero-filled, then freed in the same order, as a
// parse and sdp_parser_uninit do. Seconds per pass, best of a few.
double records_seconds(const std::vector<size_t>& sizes) {
    std::vector<void*> blocks(sizes.size());
    double best = 1e30;
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < sizes.size(); ++i)
            blocks[i] = calloc(1, sizes[i]);
        benchmark::DoNotOptimize(blocks.data());
        for (void* block : blocks)
            free(block);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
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

long minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// One size of one case, for the table at the end.
struct SizeFigures {
    const char* unit;
    double parse_ns = 0;
    double record_bytes = 0;
    double faults = 0;
    double records_ns = 0;
};
// Case name -> size -> figures (the last run of each).
std::map<std::string, std::map<size_t, SizeFigures>> g_table;

void run(benchmark::State& state, const char* name, const std::string& text,
         const sdp_module* module, const char* unit) {
    const auto n = static_cast<size_t>(state.range(0));
    setenv("SDP_PARSER_DISABLE_LOGGING", "1", 1);
    if (parse_once(text, module) != SDP_STATUS_OK) {
        state.SkipWithError("the description does not parse");
        return;
    }
    double total = 0;
    const long faults_before = minor_faults();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(parse_once(text, module));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double parses = static_cast<double>(state.iterations());
    const double units = static_cast<double>(n);
    const double per_parse = total / parses;
    SizeFigures& f = g_table[name][n];
    f.unit = unit;
    f.parse_ns = per_parse * 1e9 / units;
    f.faults = static_cast<double>(minor_faults() - faults_before) / parses / units;
    const std::vector<size_t> sizes = record_sizes(text, module);
    double bytes = 0;
    for (size_t size : sizes)
        bytes += static_cast<double>(size);
    f.record_bytes = bytes / units;
    f.records_ns = records_seconds(sizes) * 1e9 / units;

    state.SetComplexityN(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
    state.counters[std::string("ns/") + unit] = f.parse_ns;
    state.counters["x_line_read"] = per_parse / line_read_seconds(text);
    state.counters["bytes"] = static_cast<double>(text.size());
}

void print_table() {
    for (const auto& [name, sizes] : g_table) {
        if (sizes.empty())
            continue;
        const SizeFigures& first = sizes.begin()->second;
        std::printf("\n%s\n%10s %12s %8s %14s %12s %14s %8s\n", name.c_str(), first.unit,
                    "parse ns", "growth", "record bytes", "page faults", "records ns", "growth");
        for (const auto& [n, f] : sizes)
            std::printf("%10zu %12.1f %7.2fx %14.0f %12.3f %14.1f %7.2fx\n", n, f.parse_ns,
                        f.parse_ns / first.parse_ns, f.record_bytes, f.faults, f.records_ns,
                        f.records_ns / first.records_ns);
    }
}

void BM_SdpParsePairedBlocks(benchmark::State& state) {
    run(state, "ST 2110-20 blocks in ST 2022-7 pairs, per block",
        paired_description(static_cast<size_t>(state.range(0))), smpte2110, "block");
}
BENCHMARK(BM_SdpParsePairedBlocks)
    ->ArgName("blocks")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_SdpParseAttributes(benchmark::State& state) {
    run(state, "a=framerate lines in one block, per line",
        attribute_description(static_cast<size_t>(state.range(0))), no_specific, "line");
}
BENCHMARK(BM_SdpParseAttributes)
    ->ArgName("lines")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_SdpParseGroups(benchmark::State& state) {
    run(state, "groups of one tag, per group",
        group_description(static_cast<size_t>(state.range(0))), no_specific, "group");
}
BENCHMARK(BM_SdpParseGroups)
    ->ArgName("groups")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
