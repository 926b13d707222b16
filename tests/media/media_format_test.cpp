// The packets of every media kind, read back against the standards field by field: RTP header
// (RFC 3550), extended sequence number and sample row data headers (RFC 4175, ST 2110-20),
// pixel groups, PCM and AM824 samples (ST 2110-30/-31), ancillary data packets (RFC 8331,
// ST 291-1) and the payload headers of ST 2110-22 (RFC 9134) and ST 2022-6.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tools/media/audio_format.h"
#include "tools/media/format.h"
#include "tools/media/video_format.h"

namespace kestavox::media {
namespace {

std::string sdp_of(const std::string& media, const std::string& rtpmap, const std::string& more) {
    return "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=t\nt=0 0\n" + media +
           "\nc=IN IP4 239.1.1.1/32\na=source-filter: incl IN IP4 239.1.1.1 127.0.0.1\n" + rtpmap +
           "\n" + more;
}

std::string video_sdp(const std::string& params) {
    return sdp_of("m=video 5004 RTP/AVP 96", "a=rtpmap:96 raw/90000",
                  "a=fmtp:96 " + params + "; TP=2110TPN\n");
}

const char* k_1080p = "sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
                      "depth=10; PM=2110GPM";

std::unique_ptr<Format> format_of(const std::string& sdp, StreamIdentity id = {}) {
    SdpText text;
    std::string error;
    EXPECT_TRUE(read_sdp(sdp, text, error)) << error;
    if (text.blocks.empty())
        return nullptr;
    auto f = make_format(text.blocks[0], id, error);
    EXPECT_NE(f, nullptr) << error;
    return f;
}

std::vector<uint8_t> packet(const Format& f, uint64_t n) {
    std::vector<uint8_t> p(f.max_packet_size() + 16, 0xEE);
    p.resize(f.build(n, p.data()));
    return p;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Reads bits most significant first, as RFC 4175 and RFC 8331 pack them.
struct BitReader {
    const uint8_t* p;
    uint64_t pos = 0;
    uint32_t take(uint32_t bits) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < bits; ++i, ++pos)
            v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1);
        return v;
    }
};

TEST(MediaFormat, VideoPacketsCarryTheirLineAndOffsetInRfc4175Headers) {
    StreamIdentity id;
    id.first_sequence = 0x0001FFFE;
    id.first_frame = 1000;
    id.ssrc = 0x11223344;
    auto f = format_of(video_sdp(k_1080p), id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->packets_per_frame(), 4320u);
    EXPECT_EQ(f->header_size(), 20u);
    EXPECT_EQ(f->max_packet_size(), 1220u);
    EXPECT_EQ(f->min_packet_size(), 1220u);
    struct Case {
        uint64_t n;
        bool marker;
        uint16_t line, offset;
        uint32_t timestamp;
    } cases[] = {
        // 90 kHz x 1001 / 60000 = 1501.5 ticks a frame: frame 1000 at 1501500, 1001 at
        // floor(1503001.5).
        {0, false, 0, 0, 1501500},         {3, false, 0, 1440, 1501500}, {4, false, 1, 0, 1501500},
        {4319, true, 1079, 1440, 1501500}, {4320, false, 0, 0, 1503001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const auto p = packet(*f, c.n);
        ASSERT_EQ(p.size(), 1220u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], (c.marker ? 0x80 : 0) | 96);
        const uint32_t seq = static_cast<uint32_t>(0x0001FFFE + c.n);
        EXPECT_EQ(be16(&p[2]), static_cast<uint16_t>(seq));
        EXPECT_EQ(be32(&p[4]), c.timestamp);
        EXPECT_EQ(be32(&p[8]), 0x11223344u);
        EXPECT_EQ(be16(&p[12]), seq >> 16) << "extended sequence number";
        EXPECT_EQ(be16(&p[14]), 1200) << "length";
        EXPECT_EQ(be16(&p[16]), c.line) << "F and line";
        EXPECT_EQ(be16(&p[18]), c.offset) << "C and offset";
    }
    // The picture's first pixel group: the white bar, Cb 512 Y 721 Cr 512 Y 721, ten bits
    // each, most significant first.
    const auto p0 = packet(*f, 0);
    EXPECT_EQ(std::vector<uint8_t>(p0.begin() + 20, p0.begin() + 25),
              (std::vector<uint8_t>{0x80, 0x2D, 0x18, 0x02, 0xD1}));
    // The bars move: frame 1's first pixel group is frame 0's fifth; and a packet's pixels are
    // those of the raw frame at its line and offset.
    const auto next = packet(*f, 4320);
    EXPECT_EQ(std::vector<uint8_t>(next.begin() + 20, next.begin() + 25),
              std::vector<uint8_t>(p0.begin() + 40, p0.begin() + 45));
    const auto* video = dynamic_cast<const VideoFormat*>(f.get());
    ASSERT_NE(video, nullptr);
    const std::vector<uint8_t> raw = video->raw_frame(0);
    ASSERT_EQ(raw.size(), 4800u * 1080);
    const auto p5 = packet(*f, 4 * 700 + 2); // line 700, pixels 960 on
    EXPECT_EQ(0, std::memcmp(p5.data() + 20, raw.data() + 4800 * 700 + 2400, 1200));
}

TEST(MediaFormat, InterlacedFieldsEachEndWithTheMarkerAndTheirOwnTimestamp) {
    StreamIdentity id;
    id.first_frame = 7;
    auto f = format_of(
        video_sdp("sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=30000/1001; "
                  "depth=10; interlace"),
        id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->packets_per_frame(), 4320u);
    const auto last_of_first = packet(*f, 2159), first_of_second = packet(*f, 2160);
    EXPECT_EQ(last_of_first[1] & 0x80, 0x80);
    EXPECT_EQ(be16(&last_of_first[16]), 539) << "field 1, line 539";
    EXPECT_EQ(be16(&first_of_second[16]), 0x8000) << "field 2, line 0";
    // Fields 14 and 15 since the epoch, 1501.5 ticks apart.
    EXPECT_EQ(be32(&last_of_first[4]), 21021u);
    EXPECT_EQ(be32(&first_of_second[4]), 22522u);
    EXPECT_EQ(packet(*f, 4319)[1] & 0x80, 0x80);
}

TEST(MediaFormat, PixelGroupsOfEachSamplingAndDepth) {
    struct Case {
        const char* sampling;
        const char* depth;
        uint32_t width;
        uint32_t line_bytes; // RFC 4175 pixel groups a line
    } cases[] = {
        {"YCbCr-4:2:2", "8", 1920, 1920 * 2},
        {"YCbCr-4:2:2", "10", 1920, 4800},
        {"YCbCr-4:2:2", "12", 1920, 1920 * 3},
        {"YCbCr-4:2:2", "16", 1280, 1280 * 4},
        {"YCbCr-4:4:4", "10", 1920, 1920 / 4 * 15},
        {"YCbCr-4:4:4", "12", 1920, 1920 / 2 * 9},
        {"RGB", "8", 1280, 1280 * 3},
        {"RGB", "16f", 1280, 1280 * 6},
        {"KEY", "10", 1920, 1920 / 4 * 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sampling) + " " + c.depth);
        auto f = format_of(video_sdp(std::string("sampling=") + c.sampling +
                                     "; width=" + std::to_string(c.width) +
                                     "; height=720; exactframerate=50; depth=" + c.depth));
        ASSERT_NE(f, nullptr);
        const auto* v = dynamic_cast<const VideoFormat*>(f.get());
        EXPECT_EQ(v->line_bytes(), c.line_bytes);
        // A line's packets carry it whole, none larger than 1200 pixel bytes.
        uint32_t line = 0, i = 0;
        for (; i < f->packets_per_frame() && be16(&packet(*f, i)[16]) == 0; ++i)
            line += f->packet_size(i) - 20;
        EXPECT_EQ(line, c.line_bytes);
        EXPECT_LE(f->max_packet_size(), 1220u);
        EXPECT_EQ(f->packets_per_frame(), 720 * i);
    }
}

TEST(MediaFormat, WhatCannotBeMadeIsRefusedWithTheReason) {
    struct Case {
        std::string sdp;
        const char* reason;
    } cases[] = {
        {video_sdp("sampling=YCbCr-4:2:0; width=1920; height=1080; exactframerate=50; depth=10"),
         "sampling"},
        {video_sdp("sampling=YCbCr-4:2:2; width=1921; height=1080; exactframerate=50; depth=10"),
         "picture size"},
        {video_sdp("sampling=YCbCr-4:2:2; width=1920; height=1080; depth=10"), "exactframerate"},
        {sdp_of("m=audio 5006 RTP/AVP 97", "a=rtpmap:97 L24/44100/2", "a=ptime:1\n"),
         "whole number"},
        {sdp_of("m=audio 5006 RTP/AVP 97", "a=rtpmap:97 L24/48000/16", "a=ptime:1\n"), "MTU"},
    };
    for (const Case& c : cases) {
        SdpText text;
        std::string error;
        ASSERT_TRUE(read_sdp(c.sdp, text, error)) << error;
        EXPECT_EQ(make_format(text.blocks[0], {}, error), nullptr) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(MediaFormat, AudioSamplesAreBigEndianAndCountedByTheTimestamp) {
    StreamIdentity id;
    id.first_frame = 5;
    for (const char* encoding : {"L16", "L24", "AM824"}) {
        SCOPED_TRACE(encoding);
        auto f =
            format_of(sdp_of("m=audio 5006 RTP/AVP 97",
                             std::string("a=rtpmap:97 ") + encoding + "/48000/2", "a=ptime:1\n"),
                      id);
        ASSERT_NE(f, nullptr);
        const auto& a = dynamic_cast<const AudioFormat&>(*f);
        const uint32_t bytes = a.bytes_per_sample();
        EXPECT_EQ(f->max_packet_size(), 12 + 48 * 2 * bytes);
        EXPECT_EQ(f->period_ns(), 1e6);
        const auto p = packet(*f, 3);
        EXPECT_EQ(be32(&p[4]), (5 + 3) * 48u) << "samples since the epoch";
        // Channel 1 of the packet's sample 10 (stream sample 3 * 48 + 10).
        const uint8_t* s = &p[12 + (10 * 2 + 1) * bytes];
        const auto v = static_cast<uint32_t>(a.sample(3 * 48 + 10, 1)) & 0xffffff;
        const uint8_t* bits = bytes == 4 ? s + 1 : s;
        if (bytes == 2)
            EXPECT_EQ(be16(bits), v >> 8);
        else
            EXPECT_EQ(uint32_t{bits[0]} << 16 | uint32_t{bits[1]} << 8 | bits[2], v);
        if (bytes == 4) {
            // AM824: F on the first subframe of a frame only, B on the first frame of a
            // 192-frame block, P giving even parity.
            EXPECT_EQ(s[0] & 0x30, 0x00);
            EXPECT_EQ(p[12] & 0x10, 0x10);
            const auto block_start = packet(*f, 4); // sample 192
            EXPECT_EQ(block_start[12] & 0x20, 0x20);
            EXPECT_EQ((__builtin_popcount(v) + (s[0] & 1)) % 2, 0);
        }
    }
}

TEST(MediaFormat, AncillaryPacketsHoldOneSt291PacketWithItsChecksum) {
    auto f = format_of(sdp_of("m=video 5008 RTP/AVP 100", "a=rtpmap:100 smpte291/90000",
                              "a=fmtp:100 DID_SDID={0x61,0x02}; SSN=ST2110-40:2018; "
                              "exactframerate=50\n"));
    ASSERT_NE(f, nullptr);
    const auto p = packet(*f, 9);
    EXPECT_EQ(p[1] & 0x80, 0x80) << "one packet, the frame's last";
    EXPECT_EQ(be16(&p[14]), p.size() - 20) << "Length";
    EXPECT_EQ(p[16], 1) << "ANC_Count";
    BitReader r{&p[20]};
    EXPECT_EQ(r.take(1), 0u);  // C
    EXPECT_EQ(r.take(11), 9u); // Line_Number
    r.take(12 + 1 + 7);
    uint32_t sum = 0;
    auto word = [&] {
        const uint32_t w = r.take(10);
        // b8 even parity over b0-b7, b9 its inverse (ST 291-1).
        EXPECT_EQ((w >> 8) & 1, static_cast<uint32_t>(__builtin_popcount(w & 0xff) & 1));
        EXPECT_EQ((w >> 9) & 1, ((w >> 8) & 1) ^ 1);
        sum += w & 0x1ff;
        return w & 0xff;
    };
    EXPECT_EQ(word(), 0x61u);
    EXPECT_EQ(word(), 0x02u);
    const uint32_t count = word();
    for (uint32_t i = 0; i < count; ++i)
        word();
    const uint32_t checksum = r.take(10);
    EXPECT_EQ(checksum & 0x1ff, sum & 0x1ff);
    EXPECT_EQ(checksum >> 9, ((checksum >> 8) & 1) ^ 1);
    EXPECT_LE((r.pos + 31) / 32 * 4, p.size() - 20u);
}

TEST(MediaFormat, CodedPayloadHeaders) {
    auto xs = format_of(sdp_of("m=video 5010 RTP/AVP 112", "a=rtpmap:112 jxsv/90000",
                               "a=fmtp:112 exactframerate=50; SSN=ST2110-22:2019; TP=2110TPN\n"));
    ASSERT_NE(xs, nullptr);
    EXPECT_EQ(xs->header_size(), 16u);
    const uint32_t ppf = xs->packets_per_frame();
    // RFC 9134: T = 1, L on the frame's last packet, F counter = frame, P counter = packet.
    const auto first = packet(*xs, ppf * 3 + 1), last = packet(*xs, ppf * 4 - 1);
    EXPECT_EQ(be32(&first[12]), 1u << 31 | 3u << 22 | 1u);
    EXPECT_EQ(be32(&last[12]), 1u << 31 | 1u << 29 | 3u << 22 | (ppf - 1));
    auto sdi = format_of(sdp_of("m=video 5012 RTP/AVP 98", "a=rtpmap:98 SMPTE2022-6/27000000",
                                "a=framerate:29.97\n"));
    ASSERT_NE(sdi, nullptr);
    EXPECT_EQ(sdi->packet_size(0), 12u + 8 + 1376);
    EXPECT_EQ(sdi->packets_per_frame(), 4497u) << "a 1125-line SDI frame in 1376-byte pieces";
    EXPECT_DOUBLE_EQ(sdi->period_ns(), 1e9 * 1001 / 30000);
    EXPECT_EQ(packet(*sdi, 4497 * 2 + 5)[13], 2) << "frame count";
}

// Where each frame's first packet is due: video of an ST 2110-21 sender type at its epoch +
// TRO, where a receiver starts reading it, worked out by hand (ST 2110-21 TRO_DEFAULT, TFRAME
// the frame period): 1080p59.94 43 x 50050000/3 / 1125 = 637674.07 ns; 1080i59.94, from each
// field's epoch, 22 x 100100000/3 / 1125 = 652503.70 ns; 720p50 28 x 20 ms / 750 = 746666.67 ns;
// 2160p59.94 86 x 50050000/3 / 2250 = 637674.07 ns; TROFF in microseconds. The rest at the
// epoch. Frame 0 is the first frame of the time scale's 1.7017e18 ns (a whole number of every
// one of these periods).
struct StartCase {
    const char* name;
    std::string sdp;
    uint64_t first_frame;
    uint64_t frame0_after_epoch; // ns, rounded down
    uint64_t frame1_after_epoch;
};

class FrameStarts : public ::testing::TestWithParam<StartCase> {};

TEST_P(FrameStarts, AreTheEpochPlusTheReadOffset) {
    const StartCase& c = GetParam();
    StreamIdentity id;
    id.first_frame = c.first_frame;
    auto f = format_of(c.sdp, id);
    ASSERT_NE(f, nullptr);
    constexpr uint64_t epoch = 1'701'700'000'000'000'000;
    EXPECT_EQ(f->start_time(0) - epoch, c.frame0_after_epoch);
    EXPECT_EQ(f->start_time(1) - epoch, c.frame1_after_epoch);
}

// 4:2:2 10-bit video of that size and exactframerate, with `more` fmtp parameters.
std::string video_of(int width, int height, const char* rate, const char* more = "") {
    return video_sdp("sampling=YCbCr-4:2:2; width=" + std::to_string(width) +
                     "; height=" + std::to_string(height) + "; exactframerate=" + rate +
                     "; depth=10; PM=2110GPM" + more);
}

INSTANTIATE_TEST_SUITE_P(
    , FrameStarts,
    ::testing::Values(
        // Frame 1: 50050000/3 + 17217200/27 = 17321007.4 ns.
        StartCase{"P1080_5994", video_sdp(k_1080p), 102'000'000'000, 637674, 17321007},
        // Frame 1: 100100000/3 + 652503.70 = 34019170.4 ns.
        StartCase{"I1080_5994", video_of(1920, 1080, "30000/1001", "; interlace"), 51'000'000'000,
                  652503, 34019170},
        StartCase{"P720_50", video_of(1280, 720, "50"), 85'085'000'000, 746666, 20746666},
        StartCase{"P2160_5994", video_of(3840, 2160, "60000/1001"), 102'000'000'000, 637674,
                  17321007},
        StartCase{"Troff", video_of(1280, 720, "50", "; TROFF=500"), 85'085'000'000, 500000,
                  20500000},
        // A raster ST 2110-21's table does not hold, PsF, and streams without a sender type.
        StartCase{"P1200_50", video_of(1920, 1200, "50"), 85'085'000'000, 0, 20000000},
        StartCase{"Psf1080_2997", video_of(1920, 1080, "30000/1001", "; interlace; segmented"),
                  51'000'000'000, 0, 33366666},
        StartCase{"NoSenderType",
                  sdp_of("m=video 5004 RTP/AVP 96", "a=rtpmap:96 raw/90000",
                         std::string("a=fmtp:96 ") + k_1080p + "\n"),
                  102'000'000'000, 0, 16683333},
        StartCase{"Audio",
                  sdp_of("m=audio 5006 RTP/AVP 97", "a=rtpmap:97 L24/48000/2", "a=ptime:1\n"),
                  1'701'700'000'000, 0, 1000000}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestavox::media
