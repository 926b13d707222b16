/*
 * Checks SdpExtractor, which takes SDP text and a media block index and exposes one stream, or two
 * for a redundant pair, through per-index getters. Seed files from the corpus directory run
 * through a parameterised table of expected values, each as written and with CRLF line ends. Bad
 * seeds must make the constructor throw invalid_argument. Further tests build texts with the
 * shared helpers to cover packet sizing under general and block packing, frame-rate sources,
 * connection rules, group handling and ST 2022-8 detection.
 */
#include "sdp/sdp_extractor.h"
#include "sdp/sdp_test_util.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using kestavox::SdpExtractor;
using kestavox::test::crlf;
using kestavox::test::k_video_fmtp;
using kestavox::test::one_block;
using kestavox::test::video_sdp;

// A missing file is reported by EXPECT but still returns an empty string, so the caller goes on
// and fails on its own checks.
std::string read_seed(const std::string& name) {
    std::ifstream in(std::string(KVOX_SDP_CORPUS) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What each seed description must yield for stream 0 of block 0.
struct SeedCase {
    const char* file;
    int streams;
    kv_media_type type;
    uint16_t width, height;
    double fps;
    int is_rate_integer;
    int packet_size, npackets;
    const char* dst_ip;
    const char* src_ip;
    uint16_t port;
    uint8_t ttl;
    uint32_t signal;
    smpte_2110_tp tp;
    int clock_rate;
    int bit_depth, channels;
    double ptime;
};
// Test output names the case, not its bytes.
void PrintTo(const SeedCase& c, std::ostream* os) {
    *os << '"' << c.file << '"';
}

class SdpSeed : public testing::TestWithParam<SeedCase> {};

TEST_P(SdpSeed, ExtractsTheExpectedStream) {
    const SeedCase& c = GetParam();
    const std::string text = read_seed(c.file);
    // Each seed is checked twice, as stored and with every line end turned into CRLF.
    for (const std::string& lines : {text, crlf(text)}) {
        SdpExtractor x(lines.c_str(), 0);
        EXPECT_EQ(x.get_stream_num(), c.streams);
        EXPECT_EQ(x.get_media_type(0), c.type);
        EXPECT_EQ(x.get_width(0), c.width);
        EXPECT_EQ(x.get_height(0), c.height);
        EXPECT_DOUBLE_EQ(x.get_fps(0), c.fps);
        EXPECT_EQ(x.get_is_rate_integer(0), c.is_rate_integer);
        EXPECT_EQ(x.get_packet_size(0), c.packet_size);
        EXPECT_EQ(x.get_npackets(0), c.npackets);
        EXPECT_STREQ(x.get_dst_ip(0), c.dst_ip);
        EXPECT_STREQ(x.get_src_ip(0), c.src_ip);
        EXPECT_EQ(x.get_dst_port(0), c.port);
        EXPECT_EQ(x.get_ttl(0), c.ttl);
        EXPECT_EQ(x.get_signal(0), c.signal);
        EXPECT_EQ(x.get_type(0), c.tp);
        EXPECT_EQ(x.get_clock_rate(0), c.clock_rate);
        EXPECT_EQ(x.get_audio_bit_depth(0), c.bit_depth);
        EXPECT_EQ(x.get_audio_channels_num(0), c.channels);
        EXPECT_DOUBLE_EQ(x.get_ptime(0), c.ptime);
        // Stream 0 of block 0 always maps back to media block 0.
        EXPECT_EQ(x.attr_index_to_media_block_index(0), 0);
        // The rate is bits per second: bytes per packet × packets per frame × frames per second ×
        // 8. For the dup seed that is 1322 × 4115 × 59.94 × 8, about 2.61e9. It is only checked
        // when a packet size is known.
        if (c.packet_size > 0) {
            EXPECT_DOUBLE_EQ(x.get_rate(0), double(c.packet_size) * c.npackets * c.fps * 8);
        }
    }
}

// Exact NTSC-family rates, so EXPECT_DOUBLE_EQ compares them with the extractor's value of the
// same fraction.
constexpr double k5994 = 60000.0 / 1001;
constexpr double k2997 = 30000.0 / 1001;
constexpr auto P = SMPTE_2110_SIGNAL_PROGRESSIVE;
constexpr auto TPN = SMPTE_2110_TP_TPN;
constexpr auto NOTP = SMPTE_2110_TP_NONE;

INSTANTIATE_TEST_SUITE_P(
    Corpus, SdpSeed,
    testing::Values(
        SeedCase{"st2110-20_1080p5994_dup.sdp", 2, KVOX_MEDIA_ST2110_20, 1920, 1080, k5994, 0, 1322,
                 4115, "239.10.21.1", "192.168.10.21", 50020, 64, P, TPN, 90000, 0, 0, 0},
        SeedCase{"st2110-20_2160p50.sdp", 1, KVOX_MEDIA_ST2110_20, 3840, 2160, 50, 1, 8882, 2352,
                 "239.20.0.5", "10.20.0.5", 20000, 32, P, TPN, 90000, 0, 0, 0},
        SeedCase{"st2110-20_1080i5994.sdp", 1, KVOX_MEDIA_ST2110_20, 1920, 1080, k2997, 0, 0, 0,
                 "232.4.40.1", "172.16.4.40", 5000, 16, SMPTE_2110_SIGNAL_INTERLACE, TPN, 90000, 0,
                 0, 0},
        SeedCase{"st2110-22_jxsv_1080p5994.sdp", 1, KVOX_MEDIA_ST2110_22, 1920, 1080, k5994, 0, 0,
                 0, "239.30.5.1", "192.168.30.5", 6000, 64, P, TPN, 90000, 0, 0, 0},
        SeedCase{"st2110-30_l24.sdp", 1, KVOX_MEDIA_ST2110_30_31, 0, 0, -1, -1, 0, 0, "239.40.12.1",
                 "192.168.40.12", 5004, 32, P, NOTP, 48000, 24, 2, 1.0},
        SeedCase{"st2110-30_l16_crlf.sdp", 1, KVOX_MEDIA_ST2110_30_31, 0, 0, -1, -1, 0, 0,
                 "239.0.0.1", "10.0.0.1", 5004, 32, P, NOTP, 48000, 16, 1, 0.125},
        SeedCase{"st2110-31_am824.sdp", 1, KVOX_MEDIA_ST2110_30_31, 0, 0, -1, -1, 0, 0,
                 "239.1.40.2", "10.1.40.2", 5010, 16, P, NOTP, 48000, 32, 2, 0.125},
        SeedCase{"st2110-40_anc.sdp", 1, KVOX_MEDIA_ST2110_40, 0, 0, k5994, 0, 0, 0, "239.50.3.1",
                 "192.168.50.3", 5006, 64, P, NOTP, 90000, 0, 0, 0},
        SeedCase{"st2022-6_hbrmt.sdp", 1, KVOX_MEDIA_ST2022_6, 0, 0, k2997, 0, 0, 0, "239.60.7.1",
                 "192.168.60.7", 7000, 64, P, NOTP, 27000000, 0, 0, 0}));

// Each seed here must be refused by the constructor.
class SdpBadSeed : public testing::TestWithParam<const char*> {};

TEST_P(SdpBadSeed, IsRefused) {
    const std::string text = read_seed(GetParam());
    // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception. A wrong type would escape the catch and fail EXPECT_THROW.
    EXPECT_THROW(
        {
            try {
                SdpExtractor x(text.c_str(), 0);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "sdp is invalid");
                throw;
            }
        },
        std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, SdpBadSeed,
    testing::Values("bad_no_version.sdp", "bad_multicast_without_ttl.sdp", "bad_ttl_overflow.sdp",
                    "bad_port_overflow.sdp", "bad_width_overflow.sdp",
                    "bad_exactframerate_negative.sdp", "bad_colorimetry_overlong.sdp",
                    "bad_mixed_raw_and_smpte291.sdp", "bad_ptime_nan.sdp",
                    "bad_audio_without_ptime.sdp", "bad_yuv420_16bit.sdp", "bad_three_dup_legs.sdp",
                    "bad_missing_source_filter.sdp", "bad_framerate_mismatch.sdp"));

// Building from either leg's block gives both legs, ordered by the group's tags, so stream 1 is
// always the second block. Block 2 does not exist and throws.
TEST(SdpExtractor, DupPairGivesBothLegsInTagOrderFromEitherBlock) {
    const std::string text = read_seed("st2110-20_1080p5994_dup.sdp");
    for (unsigned block : {0u, 1u}) {
        SdpExtractor x(text.c_str(), block);
        ASSERT_EQ(x.get_stream_num(), 2);
        EXPECT_EQ(x.attr_index_to_media_block_index(0), 0);
        EXPECT_EQ(x.attr_index_to_media_block_index(1), 1);
        EXPECT_STREQ(x.get_dst_ip(1), "239.110.21.1");
        EXPECT_STREQ(x.get_src_ip(1), "192.168.110.21");
        EXPECT_EQ(x.get_packet_size(1), 1322);
    }
    EXPECT_THROW(SdpExtractor(text.c_str(), 2), std::invalid_argument);
}

// The seed has one stream, so -1 and 1 are both out of range. Each getter then gives its fixed
// answer: null addresses, zero port and TTL, KVOX_MEDIA_NONE, -1 for sizes and rates, and 2 for
// tsmode.
TEST(SdpExtractor, GettersOutsideTheStreamsAnswerFixedValues) {
    SdpExtractor x(read_seed("st2110-20_2160p50.sdp").c_str(), 0);
    for (int i : {-1, 1}) {
        EXPECT_EQ(x.get_src_ip(i), nullptr);
        EXPECT_EQ(x.get_dst_ip(i), nullptr);
        EXPECT_EQ(x.get_dst_port(i), 0);
        EXPECT_EQ(x.get_ttl(i), 0);
        EXPECT_EQ(x.get_media_type(i), KVOX_MEDIA_NONE);
        EXPECT_EQ(x.get_packet_size(i), -1);
        EXPECT_EQ(x.get_npackets(i), -1);
        EXPECT_EQ(x.get_maxudp(i), -1);
        EXPECT_EQ(x.get_tsmode(i), 2u);
        EXPECT_EQ(x.get_cmax(i), -1);
        EXPECT_EQ(x.get_bandwidth(i, SDP_BWTYPE_AS), -1);
        EXPECT_EQ(x.get_ptime(i), -1.0);
        EXPECT_EQ(x.get_fps(i), -1.0);
        EXPECT_EQ(x.get_rate(i), -1.0);
        EXPECT_EQ(x.get_troff(i), -1);
        EXPECT_EQ(x.attr_index_to_media_block_index(i), -1);
    }
    // Stream 0 then gives the values written in the seed.
    EXPECT_EQ(x.get_cmax(0), 16);
    EXPECT_EQ(x.get_troff(0), 37);
    EXPECT_EQ(x.get_maxudp(0), 8960);
    EXPECT_EQ(x.get_bandwidth(0, SDP_BWTYPE_AS), 10500000);
    EXPECT_EQ(x.get_bandwidth(0, SDP_BWTYPE_TIAS), 0);
    EXPECT_EQ(x.get_colometry(0), SMPTE_2110_COLORIMETRY_BT2100);
}

// Under general packing the packet size is only known after set_npackets, and is worked out from
// the packet count.
TEST(SdpExtractor, GeneralPackingIsSizedOnceThePacketCountIsKnown) {
    SdpExtractor x(read_seed("st2110-20_1080i5994.sdp").c_str(), 0);
    EXPECT_EQ(x.get_packaging_mode(0), SMPTE_2110_PM_GPM);
    ASSERT_EQ(x.set_npackets(1000, 0), 0);
    // 1036800 pixel groups of 5 bytes over 1000 packets: 1037 groups per packet.
    EXPECT_EQ(x.get_packet_size(0), 1037 * 5 + 62);
    EXPECT_EQ(x.get_npackets(0), 1000);
    // A block index that is not one of this extractor's streams is refused.
    EXPECT_EQ(x.set_npackets(1000, 3), -1); // not a block of this stream
    EXPECT_EQ(x.set_npackets(3, 0), -1);    // 345600 groups per packet exceed MAXUDP
    // The failed call also clears the size computed by the earlier successful call, from 5247 back
    // to 0.
    EXPECT_EQ(x.get_packet_size(0), 0);
}

// Builds an fmtp from the shared one by cutting it at "PM=" and appending general packing, with
// the other parameters unchanged.
TEST(SdpExtractor, GeneralPackingCarriesEveryGroup) {
    // With 4320 packets (4 per line) each packet must hold ceil(1036800 / 4320) = 240 groups.
    SdpExtractor x(video_sdp(k_video_fmtp.substr(0, k_video_fmtp.find("PM=")) +
                             "PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN")
                       .c_str(),
                   0);
    ASSERT_EQ(x.set_npackets(4320, 0), 0);
    EXPECT_EQ(x.get_packet_size(0), 240 * 5 + 62);
    // (1262 − 62) / 5 = 240 groups, and 240 × 4320 = 1036800, so every group fits with no packet
    // short.
    EXPECT_GE(uint64_t(x.get_packet_size(0) - 62) / 5 * 4320, 1036800u);
}

// With the shared fmtp the size and count are fixed at 1322 and 4115. set_npackets accepts only
// that same count.
TEST(SdpExtractor, BlockPackingRefusesAnotherPacketCount) {
    SdpExtractor x(video_sdp(k_video_fmtp).c_str(), 0);
    EXPECT_EQ(x.get_packet_size(0), 1322);
    EXPECT_EQ(x.get_npackets(0), 4115);
    EXPECT_EQ(x.set_npackets(4115, 0), 0);
    EXPECT_EQ(x.set_npackets(4000, 0), -1);
}

// For an ST 2110-22 stream the frame rate can come from an a=framerate line when the fmtp has
// none. An fmtp key the extractor does not know, "foo", is kept in the unrecognized list.
TEST(SdpExtractor, St2110_22FrameRateComesFromEitherAttribute) {
    const std::string m = "m=video 5000 RTP/AVP 112";
    const std::string rtp = "a=rtpmap:112 jxsv/90000\na=fmtp:112 width=1920; height=1080; "
                            "TP=2110TPN; foo=bar\n";
    SdpExtractor x(one_block(m, rtp + "a=framerate:25\n").c_str(), 0);
    EXPECT_EQ(x.get_fps(0), 25.0);
    EXPECT_EQ(x.get_is_rate_integer(0), 1);
    ASSERT_EQ(x.get_unrecognized(0)->size(), 1u);
    EXPECT_STREQ(x.get_unrecognized(0)->at(0).first, "foo");
    // Without any frame rate the stream cannot be paced.
    EXPECT_THROW(SdpExtractor(one_block(m, rtp).c_str(), 0), std::invalid_argument);
}

// A media-level IPv6 connection is refused.
TEST(SdpExtractor, NetworkingNeedsIpv4AndASourceFilter) {
    std::string v6 = video_sdp(k_video_fmtp);
    v6.replace(v6.find("c=IN IP4 239.0.0.1/64"), 21, "c=IN IP6 ff0e::1");
    EXPECT_THROW(SdpExtractor(v6.c_str(), 0), std::invalid_argument);
    // Drops the media-level connection line (22 characters with its newline) and puts a
    // session-level one before t=. The stream then takes its address and TTL 5 from the session
    // line.
    std::string session_c = video_sdp(k_video_fmtp);
    session_c.erase(session_c.find("c=IN IP4 239.0.0.1/64\n"), 22);
    session_c.replace(session_c.find("t=0 0"), 5, "c=IN IP4 239.9.9.9/5\nt=0 0");
    SdpExtractor x(session_c.c_str(), 0);
    EXPECT_STREQ(x.get_dst_ip(0), "239.9.9.9");
    EXPECT_EQ(x.get_ttl(0), 5);
}

// A group with LS semantics does not pair its media, so each block gives a single stream.
TEST(SdpExtractor, LipSyncGroupIsNotARedundantPair) {
    const std::string text =
        "v=0\ns=x\nt=0 0\na=group:LS v a\n"
        "m=video 5000 RTP/AVP 96\nc=IN IP4 239.0.0.1/64\n"
        "a=source-filter: incl IN IP4 239.0.0.1 10.0.0.1\na=rtpmap:96 raw/90000\na=fmtp:96 " +
        k_video_fmtp + "\na=mid:v\n" +
        "m=audio 5004 RTP/AVP 97\nc=IN IP4 239.0.0.2/64\n"
        "a=source-filter: incl IN IP4 239.0.0.2 10.0.0.1\na=rtpmap:97 L24/48000/2\n"
        "a=ptime:1\na=mid:a\n";
    SdpExtractor video(text.c_str(), 0);
    EXPECT_EQ(video.get_stream_num(), 1);
    SdpExtractor audio(text.c_str(), 1);
    EXPECT_EQ(audio.get_stream_num(), 1);
    EXPECT_EQ(audio.get_media_type(0), KVOX_MEDIA_ST2110_30_31);
    // The audio stream maps back to media block 1, and it has no frame rate or bit rate, so both
    // report -1.
    EXPECT_EQ(audio.attr_index_to_media_block_index(0), 1);
    EXPECT_EQ(audio.get_fps(0), -1.0);
    EXPECT_EQ(audio.get_rate(0), -1.0);
}

// An SMPTE2022-6 rtpmap whose fmtp has a TP parameter is classed as ST 2022-8 rather than ST
// 2022-6. It keeps the TPW profile and takes its frame rate from a=framerate.
TEST(SdpExtractor, St2022WithTransmitterProfileIsSt2022_8) {
    const std::string text =
        one_block("m=video 7000 RTP/AVP 98",
                  "a=rtpmap:98 SMPTE2022-6/27000000\na=fmtp:98 TP=2110TPW\na=framerate:50\n");
    SdpExtractor x(text.c_str(), 0);
    EXPECT_EQ(x.get_media_type(0), KVOX_MEDIA_ST2022_8);
    EXPECT_EQ(x.get_type(0), SMPTE_2110_TP_TPW);
    EXPECT_EQ(x.get_fps(0), 50.0);
}

} // namespace
