// The library against the tools media engineers already trust, in two places. A pair of network
// namespaces joined by a veth pair (scripts/netns_pair.sh, documentation addresses, 239.x
// groups): in the first the library (kvox_interop_peer) serves its veth end on the software
// adapter's packet wire; in the second GStreamer receives or sends, and dumpcap captures for
// tshark. And the host's own loopback, with no setting at all: the library, GStreamer, ffprobe
// and the main job side by side as any user would run them (groups of this process's own,
// since every program on the host shares the loopback). Nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/netns_pair.h"
#include "tests/interop/child_process.h"
#include "tools/media/audio_format.h"
#include "tools/media/sdp_text.h"
#include "tools/media/video_format.h"

namespace kestavox::interop {
namespace {

using media::SdpText;

// Bounds every wait: a fault fails the test instead of hanging it; nothing is timed.
constexpr auto k_patience = std::chrono::seconds(60);

// 720p25 4:2:2 10-bit: 2160 packets a frame, 54,000 a second, which the kernel's UDP path and
// GStreamer's depayloader take without loss on a busy machine.
constexpr uint32_t k_width = 1280, k_height = 720, k_frames = 3;
constexpr uint32_t k_video_packets = 2160 * k_frames;
constexpr uint32_t k_audio_packets = 500; // half a second of 1 ms packets
// The peer's extended sequence numbers start here (its 16-bit sequence wraps in every run).
constexpr uint32_t k_first_sequence = 0xFFFFFF00u;

std::string video_sdp(const std::string& group, int port, const std::string& source) {
    return "v=0\no=- 1 1 IN IP4 " + source + "\ns=kestavox interop video\nt=0 0\n" + "m=video " +
           std::to_string(port) + " RTP/AVP 96\nc=IN IP4 " + group + "/32\n" +
           "a=source-filter: incl IN IP4 " + group + " " + source + "\n" +
           "a=rtpmap:96 raw/90000\n"
           "a=fmtp:96 sampling=YCbCr-4:2:2; width=" +
           std::to_string(k_width) + "; height=" + std::to_string(k_height) +
           "; exactframerate=25; depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; "
           "SSN=ST2110-20:2017; TP=2110TPN\na=mediaclk:direct=0\n";
}

std::string audio_sdp(const std::string& group, int port, const std::string& source) {
    return "v=0\no=- 1 1 IN IP4 " + source + "\ns=kestavox interop audio\nt=0 0\n" + "m=audio " +
           std::to_string(port) + " RTP/AVP 97\nc=IN IP4 " + group + "/32\n" +
           "a=source-filter: incl IN IP4 " + group + " " + source + "\n" +
           "a=rtpmap:97 L24/48000/2\na=ptime:1\na=mediaclk:direct=0\n";
}

// The caps GStreamer's udpsrc gives the stream (what an SDP would tell it).
std::string video_caps() {
    return "application/x-rtp, media=(string)video, clock-rate=(int)90000, "
           "encoding-name=(string)RAW, sampling=(string)YCbCr-4:2:2, depth=(string)10, "
           "width=(string)" +
           std::to_string(k_width) + ", height=(string)" + std::to_string(k_height) +
           ", payload=(int)96";
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Where two byte runs first differ, for a failure message.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) + " expected";
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " differs";
    return "";
}

// Where the library and the other program meet.
struct Place {
    const char* name;
    bool loopback;
};
void PrintTo(const Place& p, std::ostream* os) {
    *os << p.name;
}
const Place k_namespaces{"Namespaces", false}, k_loopback{"Loopback", true};

bool on_path(const std::string& program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Why the tests cannot run on this machine, or "".
std::string missing_tools() {
    for (const char* program : {"ip", "gst-launch-1.0", "gst-inspect-1.0", "tshark", "dumpcap"})
        if (!on_path(program))
            return std::string(program) +
                   " is not installed (scripts/install-deps.sh installs gstreamer1.0-tools, "
                   "gstreamer1.0-plugins-good and tshark)";
    for (const char* element : {"udpsrc", "udpsink", "rtpvrawdepay", "rtpvrawpay", "rtpL24depay",
                                "videotestsrc", "filesink", "tee", "queue"}) {
        std::string out;
        if (run_command({"gst-inspect-1.0", "--exists", element}, out) != 0)
            return std::string("GStreamer has no ") + element +
                   " element (gstreamer1.0-plugins-good)";
    }
    return "";
}

class Interop : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // On the loopback the library runs with no setting of the software adapter at all.
        for (const char* name :
             {"KVOX_SWA_WIRE", "KVOX_SWA_INTERFACES", "KVOX_SWA_PACING", "KVOX_SWA_ALLOW_EXTERNAL"})
            unsetenv(name);
        s_tools_skip = missing_tools();
        s_loopback_skip = geteuid() == 0 ? ""
                                         : "needs root: the loopback's adapter needs packet "
                                           "and raw IP sockets to be seen by other programs";
        s_pair = std::make_unique<swa::test::NetnsPair>();
        if (!s_pair->up(s_pair_skip))
            s_pair.reset();
        s_dir =
            std::filesystem::temp_directory_path() / ("kvox_interop_" + std::to_string(getpid()));
        std::filesystem::create_directories(s_dir);
    }
    static void TearDownTestSuite() {
        s_pair.reset(); // removes both namespaces
        if (!s_dir.empty())
            std::filesystem::remove_all(s_dir);
    }
    void SetUp() override { skip_unless(k_namespaces); }
    void skip_unless(const Place& place) {
        m_place = place;
        for (const std::string* why :
             {&s_tools_skip, m_place.loopback ? &s_loopback_skip : &s_pair_skip})
            if (!why->empty())
                GTEST_SKIP() << *why;
    }

    const std::string& a() const { return s_pair->a(); }
    const std::string& b() const { return s_pair->b(); }
    static std::filesystem::path file(const std::string& name) { return s_dir / name; }
    static std::string write(const std::string& name, const std::string& text) {
        std::ofstream(file(name)) << text;
        return file(name).string();
    }
    // The group of stream `n`: on the loopback one of this process's own.
    std::string group(unsigned n) const {
        if (!m_place.loopback)
            return "239.100.7." + std::to_string(n);
        const auto pid = static_cast<unsigned>(getpid());
        return "239.101." + std::to_string(pid % 251) + "." + std::to_string(n);
    }
    // The library's address and the other program's.
    std::string library_address() const { return m_place.loopback ? "127.0.0.1" : "192.0.2.1"; }
    std::string other_address() const { return m_place.loopback ? "127.0.0.1" : "192.0.2.2"; }
    // The interface on which the other program joins groups and sends to them.
    std::string other_interface() const { return m_place.loopback ? "lo" : b(); }

    // The library's side: in the first namespace, on the packet wire of its veth end; or on
    // the host with no setting.
    std::unique_ptr<ChildProcess> library(std::vector<std::string> args) {
        static int runs = 0;
        std::map<std::string, std::string> env{
            {"KESTAVOX_LOG_FILE", file("peer_" + std::to_string(++runs) + ".log").string()},
            {"KESTAVOX_DISABLE_STDOUT_LOG", "1"}};
        std::vector<std::string> argv = {KVOX_INTEROP_PEER};
        if (!m_place.loopback) {
            argv.insert(argv.begin(), {"ip", "netns", "exec", a()});
            env.insert({{"KVOX_SWA_INTERFACES", a()},
                        {"KVOX_SWA_WIRE", "packet"},
                        // The pair's documentation addresses look global; the namespace keeps
                        // them off every real network.
                        {"KVOX_SWA_ALLOW_EXTERNAL", "1"},
                        // Packets leave at their times, as the other host's kernel and
                        // GStreamer expect them.
                        {"KVOX_SWA_PACING", "realtime"}});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, env);
    }
    // The kernel's counters for the library's link and for every CPU's backlog, which tell a
    // loss in the kernel from one in the library.
    std::string kernel_counters() const {
        std::string link, softnet;
        if (m_place.loopback)
            run_command({"ip", "-s", "link", "show", "lo"}, link);
        else
            run_command({"ip", "netns", "exec", a(), "ip", "-s", "link", "show", a()}, link);
        run_command({"cat", "/proc/net/softnet_stat"}, softnet);
        return "\nthe library's link:\n" + link + "backlogs (second column: drops):\n" + softnet;
    }
    // The datagrams the other host's UDP layer could not queue (`InErrors` of /proc/net/snmp:
    // a receive buffer full, as on a machine that holds the receiving program up). On the
    // loopback the whole host's, so other programs' drops count too.
    uint64_t other_host_udp_errors() {
        std::string snmp;
        std::vector<std::string> argv{"cat", "/proc/net/snmp"};
        if (!m_place.loopback)
            argv.insert(argv.begin(), {"ip", "netns", "exec", b()});
        run_command(argv, snmp);
        // Two lines start with "Udp:": the names, then the values.
        std::istringstream in(snmp);
        std::vector<std::string> names, values;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Udp: ", 0) != 0)
                continue;
            std::istringstream words(line.substr(5));
            auto& into = names.empty() ? names : values;
            for (std::string w; words >> w;)
                into.push_back(w);
        }
        for (size_t i = 0; i < names.size() && i < values.size(); ++i)
            if (names[i] == "InErrors")
                return std::strtoull(values[i].c_str(), nullptr, 10);
        return 0;
    }
    // GStreamer's end once it took the packets it was told to: a run that never got them all
    // while the other host dropped datagrams (`errors_before`: its count when it began) cannot
    // tell a packet the library never sent from one the host lost, and is not judged.
    void expect_gstreamer_got_every_packet(ChildProcess& gst, uint64_t errors_before) {
        if (gst.wait(k_patience) == 0)
            return;
        if (const uint64_t dropped = other_host_udp_errors() - errors_before; dropped != 0)
            GTEST_SKIP() << "not judged: the receiving host dropped " << dropped
                         << " UDP datagrams while GStreamer read (its socket's buffer full), so a "
                            "missing packet may be the host's";
        ADD_FAILURE() << "GStreamer did not get every packet, and the host dropped none:\n"
                      << gst.output();
    }
    // Another program: in the second namespace, or on the host beside the library.
    std::unique_ptr<ChildProcess> other_host(std::vector<std::string> argv) {
        if (!m_place.loopback)
            argv.insert(argv.begin(), {"ip", "netns", "exec", b()});
        return std::make_unique<ChildProcess>(argv);
    }
    // GStreamer, once its pipeline plays (its sockets are bound and their groups joined).
    std::unique_ptr<ChildProcess> gstreamer(std::vector<std::string> pipeline) {
        pipeline.insert(pipeline.begin(), "gst-launch-1.0");
        auto gst = other_host(pipeline);
        EXPECT_TRUE(gst->wait_for_output("Setting pipeline to PLAYING", k_patience))
            << gst->output();
        return gst;
    }

    // The packets dumpcap says it has captured so far (it prints its count as it goes).
    static uint64_t captured(ChildProcess& dumpcap) {
        const std::string out = dumpcap.output();
        const size_t at = out.rfind("Packets: ");
        return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 9, nullptr, 10);
    }
    // Datagrams from the first namespace until dumpcap counts `count` packets: it says it
    // captures a little before it does, and it takes what the kernel holds for it a little
    // after the packets went by.
    bool wait_until_captured(ChildProcess& dumpcap, uint64_t count) {
        if (!s_pair->enter(a()))
            return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        s_pair->go_home();
        if (fd < 0)
            return false;
        in_addr from{};
        inet_pton(AF_INET, "192.0.2.1", &from);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof(from));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "239.100.7.99", &to.sin_addr);
        const auto give_up = std::chrono::steady_clock::now() + k_patience;
        while (captured(dumpcap) < count && std::chrono::steady_clock::now() < give_up) {
            sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
        return captured(dumpcap) >= count;
    }

    static inline std::unique_ptr<swa::test::NetnsPair> s_pair;
    static inline std::string s_tools_skip, s_pair_skip, s_loopback_skip;
    static inline std::filesystem::path s_dir;
    Place m_place = k_namespaces;
};

// The cases that run in both places.
class InteropIn : public Interop, public testing::WithParamInterface<Place> {
protected:
    void SetUp() override { skip_unless(GetParam()); }
};

std::unique_ptr<media::VideoFormat> video_format(const std::string& sdp) {
    SdpText text;
    std::string error;
    EXPECT_TRUE(media::read_sdp(sdp, text, error)) << error;
    media::StreamIdentity id;
    id.first_sequence = k_first_sequence;
    auto f = media::VideoFormat::make(text.blocks.at(0), id, error);
    EXPECT_NE(f, nullptr) << error;
    return f;
}

TEST_P(InteropIn, GStreamerDepayloadsTheLibrarysVideoByteForByte) {
    const std::string sdp = video_sdp(group(1), 5004, library_address());
    const auto out = file("gst_depayloaded.raw");
    const uint64_t errors = other_host_udp_errors();
    auto gst = gstreamer({"udpsrc", "address=" + group(1), "port=5004",
                          "multicast-iface=" + other_interface(), "buffer-size=33554432",
                          "num-buffers=" + std::to_string(k_video_packets), "caps=" + video_caps(),
                          "!", "rtpvrawdepay", "!", "filesink", "location=" + out.string()});
    auto peer = library({"send", "--sdp", write("library_video.sdp", sdp), "--packets",
                         std::to_string(k_video_packets)});
    ASSERT_EQ(peer->wait(k_patience), 0) << peer->output();
    expect_gstreamer_got_every_packet(*gst, errors);
    if (IsSkipped() || HasFailure())
        return;
    // rtpvrawdepay gives UYVP: the ST 2110-20 4:2:2 10-bit pixel groups, line after line.
    auto format = video_format(sdp);
    std::vector<uint8_t> want;
    for (uint64_t k = 0; k < k_frames; ++k) {
        const auto frame = format->raw_frame(k);
        want.insert(want.end(), frame.begin(), frame.end());
    }
    const auto got = read_bytes(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
}

TEST_P(InteropIn, TheLibraryTakesEveryPacketOfGStreamersVideo) {
    const std::string sdp = video_sdp(group(2), 5006, other_address());
    const auto rebuilt = file("library_rebuilt.raw"), sent = file("gst_sent.raw");
    auto peer =
        library({"receive", "--sdp", write("gst_video.sdp", sdp), "--local", library_address(),
                 "--frames", std::to_string(k_frames), "--out", rebuilt.string()});
    ASSERT_TRUE(peer->wait_for_output("ready", k_patience)) << peer->output();
    // GStreamer's own frames go to a file as they go to the payloader.
    auto gst = gstreamer(
        {"videotestsrc", "num-buffers=" + std::to_string(k_frames), "pattern=smpte", "!",
         "video/x-raw,format=UYVP,width=" + std::to_string(k_width) +
             ",height=" + std::to_string(k_height) + ",framerate=25/1",
         "!", "tee", "name=t", "t.", "!", "queue", "!", "filesink", "location=" + sent.string(),
         "t.", "!", "queue", "!", "rtpvrawpay", "pt=96", "!", "udpsink", "host=" + group(2),
         "port=5006", "multicast-iface=" + other_interface(),
         // From the address the description names (on the host, GStreamer
         // would take the host's main address for a group on lo).
         "bind-address=" + other_address(),
         // A sender has no need to join its group (nor to say so on the
         // host's other interfaces).
         "auto-multicast=false", "sync=false",
         // Paced at twice the stream's rate, as a sender paces: one burst
         // of three frames overflows the kernel's backlog of a loaded host.
         "max-bitrate=1000000000"});
    ASSERT_EQ(gst->wait(k_patience), 0) << gst->output();
    ASSERT_EQ(peer->wait(k_patience), 0) << peer->output();
    EXPECT_NE(peer->output().find(std::to_string(k_frames) + " frames, 0 sequence gaps"),
              std::string::npos)
        << peer->output() << kernel_counters();
    const auto got = read_bytes(rebuilt), want = read_bytes(sent);
    ASSERT_EQ(want.size(), size_t{k_width} * 5 / 2 * k_height * k_frames);
    EXPECT_TRUE(got == want) << first_difference(got, want);
}

TEST_P(InteropIn, GStreamerDepayloadsTheLibrarysL24AudioSampleForSample) {
    const std::string sdp = audio_sdp(group(3), 5008, library_address());
    const auto out = file("gst_audio.raw");
    const uint64_t errors = other_host_udp_errors();
    auto gst = gstreamer({"udpsrc", "address=" + group(3), "port=5008",
                          "multicast-iface=" + other_interface(), "buffer-size=33554432",
                          "num-buffers=" + std::to_string(k_audio_packets),
                          "caps=application/x-rtp, media=(string)audio, clock-rate=(int)48000, "
                          "encoding-name=(string)L24, channels=(int)2, payload=(int)97",
                          "!", "rtpL24depay", "!", "filesink", "location=" + out.string()});
    auto peer = library({"send", "--sdp", write("library_audio.sdp", sdp), "--packets",
                         std::to_string(k_audio_packets)});
    ASSERT_EQ(peer->wait(k_patience), 0) << peer->output();
    expect_gstreamer_got_every_packet(*gst, errors);
    if (IsSkipped() || HasFailure())
        return;
    // rtpL24depay gives the samples as they travel: 24-bit big-endian, channels interleaved.
    SdpText text;
    std::string error;
    ASSERT_TRUE(media::read_sdp(sdp, text, error));
    media::StreamIdentity id;
    id.first_sequence = k_first_sequence;
    auto format = media::AudioFormat::make(text.blocks[0], id, error);
    ASSERT_NE(format, nullptr) << error;
    std::vector<uint8_t> want, packet(format->max_packet_size());
    for (uint64_t n = 0; n < k_audio_packets; ++n) {
        const uint32_t size = format->build(n, packet.data());
        want.insert(want.end(), packet.begin() + 12, packet.begin() + size);
    }
    const auto got = read_bytes(out);
    EXPECT_TRUE(got == want) << first_difference(got, want);
}

INSTANTIATE_TEST_SUITE_P(Places, InteropIn, testing::Values(k_namespaces, k_loopback),
                         [](const auto& info) { return std::string(info.param.name); });

// The main job alone on the host, as a user starts it to watch its stream with another program.
class MainJobOnLoopback : public Interop {
protected:
    void SetUp() override {
        skip_unless(k_loopback);
        if (!IsSkipped() && !on_path("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed (Debian: ffmpeg)";
    }
};

TEST_F(MainJobOnLoopback, FfprobeFindsTheLiveStreamThroughTheSdpTheMainJobWrites) {
    // The main job's own stream, to a group of this process's own.
    const std::string sdp =
        "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=kvox_demo 1080p59.94\nt=0 0\n"
        "m=video 5010 RTP/AVP 96\nc=IN IP4 " +
        group(9) + "/64\na=source-filter: incl IN IP4 " + group(9) +
        " 127.0.0.1\na=rtpmap:96 raw/90000\n"
        "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
        "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n"
        "a=mediaclk:direct=0\n";
    const auto written = file("demo_written.sdp");
    ChildProcess demo(
        {KVOX_DEMO, "--send-only", "--seconds", "120", "--sdp", write("demo.sdp", sdp),
         "--write-sdp", written.string()},
        {{"KESTAVOX_LOG_FILE", file("demo.log").string()}, {"KESTAVOX_DISABLE_STDOUT_LOG", "1"}});
    ASSERT_TRUE(demo.wait_for_output("sent to", k_patience)) << demo.output();
    // ffprobe joins the group on the interface of the address it is given.
    std::string probe;
    ASSERT_EQ(
        run_command({"ffprobe", "-v", "error", "-localaddr", "127.0.0.1", "-protocol_whitelist",
                     "file,udp,rtp", "-i", written.string(), "-show_entries",
                     "stream=codec_name,width,height,avg_frame_rate:packet=size", "-read_intervals",
                     "%+#3", "-of", "compact"},
                    probe, k_patience),
        0)
        << probe;
    EXPECT_NE(probe.find("stream|codec_name=bitpacked|width=1920|height=1080|"
                         "avg_frame_rate=60000/1001"),
              std::string::npos)
        << probe;
    // Three pictures read off the live stream, each of 1920 x 1080 4:2:2 10-bit samples.
    size_t pictures = 0;
    for (size_t at = 0; (at = probe.find("packet|size=5184000\n", at)) != std::string::npos; ++at)
        ++pictures;
    EXPECT_EQ(pictures, 3u) << probe;
    EXPECT_EQ(demo.interrupt(k_patience), 0) << demo.output();
}

// One row of tshark's RTP stream statistics: where the stream went, the payload as tshark
// names it, its packets and losses, and whether it saw a problem.
struct StreamRow {
    std::string destination, payload, problems;
    uint64_t packets = 0;
    int64_t lost = -1;
};

std::vector<StreamRow> rtp_streams(const std::string& text) {
    std::vector<StreamRow> rows;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream f(line);
        std::string start, end, src, sport, dst, dport, ssrc, payload, packets, lost;
        if (!(f >> start >> end >> src >> sport >> dst >> dport >> ssrc >> payload >> packets >>
              lost) ||
            ssrc.rfind("0x", 0) != 0)
            continue;
        StreamRow r;
        r.destination = dst + ":" + dport;
        r.payload = payload;
        r.packets = std::strtoull(packets.c_str(), nullptr, 10);
        r.lost = std::strtoll(lost.c_str(), nullptr, 10);
        // After the loss percentage: three deltas and three jitters, then the problem mark.
        std::string word;
        std::vector<std::string> rest;
        while (f >> word)
            rest.push_back(word);
        r.problems = rest.size() > 7 ? rest[7] : "";
        rows.push_back(r);
    }
    return rows;
}

TEST_F(Interop, TsharkReadsTheLibrarysStreamsAsTheirSdpsSayWithoutSequenceErrors) {
    const auto capture = file("capture.pcapng");
    // A capture buffer that holds all the test sends (some 9 MB): dumpcap may be held up for
    // as long as the machine likes without the kernel dropping what it has not yet read.
    auto dumpcap = other_host({"dumpcap", "-i", b(), "-B", "32", "-w", capture.string()});
    ASSERT_TRUE(dumpcap->wait_for_output("Capturing on", k_patience)) << dumpcap->output();
    ASSERT_TRUE(wait_until_captured(*dumpcap, 1)) << dumpcap->output();
    const uint64_t before = captured(*dumpcap);
    // Each stream is announced (SAP, RFC 2974) with its description before it starts, as an
    // analyser learns of the streams it decodes.
    const std::string video = video_sdp("239.100.7.4", 5004, "192.0.2.1");
    const std::string audio = audio_sdp("239.100.7.5", 5008, "192.0.2.1");
    auto v = library({"send", "--announce", "--sdp", write("announced_video.sdp", video),
                      "--packets", std::to_string(k_video_packets)});
    ASSERT_EQ(v->wait(k_patience), 0) << v->output();
    auto a = library({"send", "--announce", "--sdp", write("announced_audio.sdp", audio),
                      "--packets", std::to_string(k_audio_packets)});
    ASSERT_EQ(a->wait(k_patience), 0) << a->output();
    // Both streams, both announcements and a probe after them; dumpcap has written what it
    // captured once it ends.
    ASSERT_TRUE(wait_until_captured(*dumpcap, before + k_video_packets + k_audio_packets + 3))
        << dumpcap->output();
    ASSERT_EQ(dumpcap->interrupt(k_patience), 0) << dumpcap->output();

    std::string stats;
    ASSERT_EQ(run_command({"tshark", "-r", capture.string(), "-d", "udp.port==5004,rtp", "-d",
                           "udp.port==5008,rtp", "-q", "-z", "rtp,streams"},
                          stats),
              0)
        << stats;
    const auto rows = rtp_streams(stats);
    struct Want {
        std::string destination, payload;
        uint64_t packets;
    } wants[] = {{"239.100.7.4:5004", "raw", k_video_packets},
                 {"239.100.7.5:5008", "L24", k_audio_packets}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.destination);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const StreamRow& r) {
            return r.destination == w.destination;
        });
        ASSERT_NE(row, rows.end()) << stats;
        // The payload named as the SDP's a=rtpmap names it: tshark decodes the stream by it.
        EXPECT_EQ(row->payload, w.payload) << stats;
        EXPECT_EQ(row->packets, w.packets) << stats << dumpcap->output();
        EXPECT_EQ(row->lost, 0) << stats << dumpcap->output();
        EXPECT_EQ(row->problems, "") << "tshark saw sequence errors:\n" << stats;
    }

    // Every RTP packet carries the SDP's payload type and was set up by its announcement,
    // whose rtpmap tshark read with the SDP's clock rate.
    std::string fields;
    ASSERT_EQ(run_command({"tshark", "-r", capture.string(), "-Y", "rtp || sdp", "-T", "fields",
                           "-E", "separator=;", "-e", "frame.number", "-e", "ip.dst", "-e",
                           "rtp.p_type", "-e", "rtp.setup-frame", "-e", "sdp.sample_rate"},
                          fields),
              0)
        << fields;
    std::map<std::string, std::string> rate_of_frame; // SAP frame -> the rtpmap's clock rate
    std::map<std::string, uint64_t> packets;
    std::map<std::string, std::set<std::string>> types, setups;
    std::stringstream in(fields);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ';'))
            f.push_back(cell);
        f.resize(5);
        if (!f[4].empty()) {
            rate_of_frame[f[0]] = f[4];
        } else if (!f[2].empty()) {
            ++packets[f[1]];
            types[f[1]].insert(f[2]);
            setups[f[1]].insert(f[3]);
        }
    }
    struct Setup {
        std::string group, type, rate;
        uint64_t packets;
    } set_ups[] = {{"239.100.7.4", "96", "90000", k_video_packets},
                   {"239.100.7.5", "97", "48000", k_audio_packets}};
    for (const Setup& s : set_ups) {
        SCOPED_TRACE(s.group);
        EXPECT_EQ(packets[s.group], s.packets) << fields;
        EXPECT_EQ(types[s.group], std::set<std::string>{s.type});
        ASSERT_EQ(setups[s.group].size(), 1u) << "one announcement set the stream up";
        EXPECT_EQ(rate_of_frame[*setups[s.group].begin()], s.rate) << fields;
    }
}

} // namespace
} // namespace kestavox::interop
