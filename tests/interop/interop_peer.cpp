// The library's side of the interoperation tests, run in a network namespace of the test's
// pair with the software adapter serving the veth end on the packet wire. Public API only.
//
//   kvox_interop_peer send --sdp FILE --packets N [--announce]
//     sends the first N packets of the stream FILE describes (tools/media makes them), after
//     announcing the description with SAP when asked; prints "sent N".
//   kvox_interop_peer receive --sdp FILE --local ADDR --frames K --out FILE
//     receives the ST 2110-20 stream FILE describes with header-data split, prints "ready"
//     once its flow is attached, rebuilds K frames from the header and payload strides of
//     every packet and writes them to --out; prints what it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <kestavox.h>

#include "tools/media/format.h"
#include "tools/media/media_streams.h"
#include "tools/media/sap.h"
#include "tools/media/sdp_text.h"
#include "tools/media/video_format.h"

using namespace kestavox::media;

namespace {

// Bounds every wait, so a fault ends the run instead of hanging it.
constexpr uint64_t patience_ns = 60'000'000'000ull;
// The test reads the frames a fill byte would stand out in.
constexpr uint8_t unwritten = 0xA5;

int fail(const std::string& what) {
    std::fprintf(stderr, "kvox_interop_peer: %s\n", what.c_str());
    std::fflush(stderr);
    return 1;
}

bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return static_cast<bool>(in);
}

int send(const std::string& sdp, uint64_t packets, bool with_announce) {
    SdpText text;
    std::string error;
    if (!read_sdp(sdp, text, error))
        return fail(error);
    StreamIdentity id;
    id.first_sequence = 0xFFFFFF00u; // the 16-bit sequence wraps within the run
    auto format = make_format(text.blocks[0], id, error);
    if (!format)
        return fail(error);
    if (with_announce && !announce_sdp(sdp, text.blocks[0].source, error))
        return fail("cannot announce the description: " + error);
    kvox_init_config config{};
    if (kvox_init_version(14, 1, &config) != KVOX_OK)
        return fail("kvox_init_version failed");
    int status = 0;
    {
        MediaSender sender(*format, sdp);
        std::atomic<bool> stop{false};
        if (!sender.create(error) || !sender.run(stop, packets, error))
            status = fail(error);
        const kvox_status_t rc = sender.destroy();
        if (rc != KVOX_OK)
            status = fail("kvox_out_destroy_stream answered " + std::to_string(rc));
        if (status == 0)
            std::printf("sent %" PRIu64 "\n", sender.packets_sent());
    }
    if (kvox_cleanup() != KVOX_OK)
        status = fail("kvox_cleanup failed");
    return status;
}

// RFC 4175 4.3: the sample row data headers of a packet and the pixel data behind them,
// copied into the frame at each row's line and offset.
struct Rebuild {
    const VideoFormat& format;
    uint32_t pgroup_bytes, pgroup_pixels;
    std::vector<std::vector<uint8_t>> frames;
    std::string fault;

    bool place(const std::vector<uint8_t>& p) {
        size_t at = 14; // RTP header and extended sequence number
        struct Row {
            uint32_t length, line, offset;
        };
        std::vector<Row> rows;
        for (bool more = true; more; at += 6) {
            if (at + 6 > p.size())
                return bad("row headers run past the packet");
            const uint32_t length = uint32_t{p[at]} << 8 | p[at + 1];
            const uint32_t line = (uint32_t{p[at + 2]} << 8 | p[at + 3]) & 0x7fff;
            const uint32_t offset = (uint32_t{p[at + 4]} << 8 | p[at + 5]) & 0x7fff;
            more = (p[at + 4] & 0x80) != 0;
            rows.push_back({length, line, offset});
        }
        std::vector<uint8_t>& frame = frames.back();
        for (const Row& r : rows) {
            const size_t into = size_t{r.line} * format.line_bytes() +
                                size_t{r.offset} / pgroup_pixels * pgroup_bytes;
            if (r.line >= format.height() ||
                into + r.length > (size_t{r.line} + 1) * format.line_bytes() ||
                at + r.length > p.size())
                return bad("a row outside the picture or the packet");
            std::memcpy(frame.data() + into, p.data() + at, r.length);
            at += r.length;
        }
        return true;
    }
    bool bad(const char* what) {
        if (fault.empty())
            fault = what;
        return false;
    }
};

int receive(const std::string& sdp, const std::string& local, uint32_t frames,
            const std::string& out) {
    SdpText text;
    std::string error;
    if (!read_sdp(sdp, text, error))
        return fail(error);
    const SdpBlock& block = text.blocks[0];
    auto video = VideoFormat::make(block, {}, error);
    if (!video)
        return fail(error);
    kvox_init_config config{};
    if (kvox_init_version(14, 1, &config) != KVOX_OK)
        return fail("kvox_init_version failed");
    sockaddr_in nic{};
    nic.sin_family = AF_INET;
    inet_pton(AF_INET, local.c_str(), &nic.sin_addr);
    // Header-data split at the first row header: a packet with more rows keeps the rest at
    // the start of its payload stride.
    kvox_in_memblock data{}, hdr{};
    data.max_size = 1500;
    hdr.min_size = hdr.max_size = 20;
    kvox_in_buffer_attr attr{};
    attr.num_of_elems = 65536;
    attr.data = &data;
    attr.hdr = &hdr;
    int id = -1;
    kvox_status_t rc =
        kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &nic, &attr,
                              KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO, &id);
    if (rc != KVOX_OK) {
        kvox_cleanup();
        return fail("kvox_in_create_stream answered " + std::to_string(rc));
    }
    kvox_in_flow_attr flow{};
    flow.local_addr.sin_family = AF_INET;
    flow.local_addr.sin_port = htons(block.port);
    inet_pton(AF_INET, block.address.c_str(), &flow.local_addr.sin_addr);
    flow.remote_addr.sin_family = AF_INET;
    if (!block.source.empty())
        inet_pton(AF_INET, block.source.c_str(), &flow.remote_addr.sin_addr);
    flow.flow_id = 42;
    rc = kvox_in_attach_flow(id, &flow);
    if (rc != KVOX_OK) {
        kvox_in_destroy_stream(id);
        kvox_cleanup();
        return fail("kvox_in_attach_flow answered " + std::to_string(rc));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    Rebuild rebuild{*video, video->pgroup_bytes(), video->pgroup_pixels(), {}, {}};
    rebuild.frames.emplace_back(size_t{video->line_bytes()} * video->height(), unwritten);
    uint64_t packets = 0, gaps = 0, complete = 0;
    int32_t last_seq = -1;
    std::vector<uint8_t> whole;
    kvox_in_completion c{};
    const uint64_t give_up = monotonic_ns() + patience_ns;
    while (complete < frames && monotonic_ns() < give_up && rebuild.fault.empty()) {
        rc = kvox_in_get_next_chunk(id, 1, 1024, 100'000, 0, &c);
        if (rc != KVOX_OK) {
            rebuild.bad("kvox_in_get_next_chunk failed");
            break;
        }
        for (uint32_t i = 0; i < c.chunk_size && complete < frames; ++i) {
            const kvox_in_packet_info& info = c.packet_info_arr[i];
            const auto* h = static_cast<const uint8_t*>(c.hdr_ptr) + size_t{i} * hdr.stride_size;
            const auto* d = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * data.stride_size;
            whole.assign(h, h + info.hdr_size);
            whole.insert(whole.end(), d, d + info.data_size);
            ++packets;
            if (whole.size() < 20 || (whole[0] & 0xC0) != 0x80) {
                rebuild.bad("not an RTP packet");
                break;
            }
            const int32_t seq = whole[2] << 8 | whole[3];
            if (last_seq >= 0 && seq != ((last_seq + 1) & 0xffff))
                ++gaps;
            last_seq = seq;
            if (!rebuild.place(whole))
                break;
            if (whole[1] & 0x80) { // the frame's last packet (RFC 4175 4.1)
                ++complete;
                if (complete < frames)
                    rebuild.frames.emplace_back(size_t{video->line_bytes()} * video->height(),
                                                unwritten);
            }
        }
    }
    std::printf("received %" PRIu64 " packets, %" PRIu64 " frames, %" PRIu64 " sequence gaps%s%s\n",
                packets, complete, gaps, rebuild.fault.empty() ? "" : ": ", rebuild.fault.c_str());
    std::ofstream file(out, std::ios::binary);
    for (uint64_t f = 0; f < complete; ++f)
        file.write(reinterpret_cast<const char*>(rebuild.frames[f].data()),
                   static_cast<std::streamsize>(rebuild.frames[f].size()));
    kvox_in_detach_flow(id, &flow);
    kvox_in_destroy_stream(id);
    kvox_cleanup();
    return complete == frames && gaps == 0 && rebuild.fault.empty() && file ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return fail("usage: kvox_interop_peer send|receive [options]");
    const std::string mode = argv[1];
    std::map<std::string, std::string> opt;
    bool with_announce = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--announce")
            with_announce = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc)
            opt[a] = argv[++i];
        else
            return fail("unknown argument " + a);
    }
    std::string sdp;
    if (!read_file(opt["--sdp"], sdp))
        return fail("cannot read the SDP file " + opt["--sdp"]);
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 0);
    if (mode == "send")
        return send(sdp, std::strtoull(opt["--packets"].c_str(), nullptr, 10), with_announce);
    if (mode == "receive")
        return receive(sdp, opt["--local"],
                       static_cast<uint32_t>(std::strtoul(opt["--frames"].c_str(), nullptr, 10)),
                       opt["--out"]);
    return fail("unknown mode " + mode);
}
