// Frames to RTP packets, a capture to one flow, and packets to frames (fields).
#include <array>

#include <gtest/gtest.h>

#include "conformance/pcap_writer.h"
#include "tools/conformance/rtp_packet.h"

namespace kestavox::conformance::test {
namespace {

constexpr uint64_t t0 = 1'700'000'000'000'000'000;

TEST(RtpFrame, HeaderFieldsComeOutOfPlainAndTaggedFrames) {
    for (bool vlan : {false, true}) {
        const TestPacket p{.timestamp = 0xdeadbeef,
                           .sequence = 0xfffe,
                           .marker = true,
                           .dst_port = 5006,
                           .vlan = vlan};
        const std::vector<uint8_t> f = rtp_frame(p);
        // nullopt means the frame is not taken for RTP; the time passed in comes back as
        // rtp.time_ns.
        std::optional<ParsedFrame> got = parse_rtp_frame(f, t0);
        ASSERT_TRUE(got) << vlan;
        EXPECT_EQ(got->rtp.time_ns, t0);
        EXPECT_EQ(got->rtp.timestamp, 0xdeadbeefu);
        EXPECT_EQ(got->rtp.sequence, 0xfffe);
        EXPECT_TRUE(got->rtp.marker);
        EXPECT_EQ(got->rtp.payload_type, 96);
        EXPECT_EQ(got->rtp.ssrc, 0x12345678u);
        // The source is the fixed address and port that rtp_frame writes.
        EXPECT_EQ(to_string(got->destination), "239.1.1.1:5006");
        EXPECT_EQ(to_string(got->source), "192.0.2.1:5000");
    }
}

TEST(RtpFrame, IpOptionsAndContributingSourcesAreSkipped) {
    std::vector<uint8_t> f = rtp_frame({.timestamp = 7});
    // Four bytes of IPv4 options (end of list) and one contributing source.
    f[14] = 0x46;
    f.insert(f.begin() + 34, {0, 0, 0, 0});
    f[17] = static_cast<uint8_t>(f[17] + 4);
    f[46] |= 1;
    std::optional<ParsedFrame> got = parse_rtp_frame(f, t0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rtp.timestamp, 7u);
    EXPECT_EQ(got->destination.port, 5004);
}

// An RFC 4175 payload: extended sequence number, then sample row data headers {length, field,
// line, continuation} and the data they announce.
std::vector<uint8_t> payload_2110_20(std::initializer_list<std::array<int, 3>> rows) {
    // The extended sequence number comes first, here 1.
    std::vector<uint8_t> p = {0, 1};
    size_t data = 0;
    size_t i = 0;
    for (const auto& [length, field, line] : rows) {
        // Every header but the last has its continuation bit set.
        const bool more = ++i < rows.size();
        // Length as two bytes, then the field bit with the top bits of the line, the low byte of
        // the line, and the continuation bit with a zero offset.
        p.insert(p.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           static_cast<uint8_t>(field << 7 | line >> 8), static_cast<uint8_t>(line),
                           static_cast<uint8_t>(more ? 0x80 : 0), 0});
        data += static_cast<size_t>(length);
    }
    // All announced data follows the last header, as 0x10 bytes.
    p.resize(p.size() + data, 0x10);
    return p;
}

// The frame of `payload` after a 12-byte RTP header, with `extension` bytes of RTP header
// extension before it and `padding` bytes after it.
std::vector<uint8_t> with_payload(const std::vector<uint8_t>& payload, size_t extension = 0,
                                  uint8_t padding = 0) {
    const size_t size = extension + payload.size() + padding;
    std::vector<uint8_t> f = rtp_frame({.payload = static_cast<uint16_t>(size)});
    // Counted back from the end: the payload region, then the 12-byte RTP header before it.
    const size_t rtp = f.size() - size - 12;
    if (extension) {
        // The X bit. The extension's first two bytes stay as 0x5a filler, and its length counts
        // 32-bit words after its own 4-byte header, so extension = 8 gives 1; extension must be a
        // multiple of 4, at least 4.
        f[rtp] |= 0x10;
        f[rtp + 12 + 2] = 0;
        f[rtp + 12 + 3] = static_cast<uint8_t>(extension / 4 - 1);
    }
    std::copy(payload.begin(), payload.end(), f.begin() + static_cast<long>(rtp + 12 + extension));
    if (padding) {
        // The P bit; the last byte counts the padding including itself, so 4 strips the last four
        // bytes.
        f[rtp] |= 0x20;
        f.back() = padding;
    }
    return f;
}

TEST(RtpFrame, SampleRowHeadersGiveTheLinesAndTheField) {
    struct Case {
        std::vector<uint8_t> frame;
        int32_t last_line;
        bool second_field;
    };
    for (const Case& c : {
             Case{with_payload(payload_2110_20({{1200, 0, 1079}})), 1079, false},
             // A packet across two lines, behind a header extension and before padding.
             Case{with_payload(payload_2110_20({{600, 1, 538}, {600, 1, 539}}), 8, 4), 539, true},
         }) {
        std::optional<ParsedFrame> got = parse_rtp_frame(c.frame, t0);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rtp.last_line, c.last_line);
        EXPECT_EQ(got->rtp.second_field, c.second_field);
    }
    // Headers announcing more data than the payload holds are no such headers.
    std::vector<uint8_t> short_data = payload_2110_20({{1200, 0, 7}});
    // The header announces 1200 bytes but only 1199 follow, so the headers are rejected and no
    // line is reported.
    short_data.pop_back();
    EXPECT_EQ(parse_rtp_frame(with_payload(short_data), t0)->rtp.last_line, -1);
    // The filler read as a row header announces 0x5a5a (23130) bytes, more than the 1200 present.
    EXPECT_EQ(parse_rtp_frame(rtp_frame({}), t0)->rtp.last_line, -1) << "a payload of filler";
}

TEST(RasterOf, TheHighestLineAndTheSecondFieldGiveThePicture) {
    std::vector<RtpPacket> packets(3);
    // With no packet carrying a line (all default-built), there is no raster.
    EXPECT_FALSE(raster_of(packets));
    packets[0].last_line = 100;
    packets[1].last_line = 539;
    // Height is the highest line plus one: 539 gives 540.
    EXPECT_EQ(raster_of(packets)->height, 540u);
    EXPECT_FALSE(raster_of(packets)->interlaced);
    packets[2].last_line = 3;
    packets[2].second_field = true;
    // Any second-field packet makes the picture interlaced with twice the field height: 2 × 540 =
    // 1080.
    EXPECT_EQ(raster_of(packets)->height, 1080u);
    EXPECT_TRUE(raster_of(packets)->interlaced);
}

struct NotRtp {
    const char* name;
    size_t offset;
    uint8_t value;
};

class NotRtpFrames : public ::testing::TestWithParam<NotRtp> {};

TEST_P(NotRtpFrames, AreNotTakenForRtp) {
    std::vector<uint8_t> f = rtp_frame({.payload = 20});
    // One byte is overwritten. For example, IHL 4 is under the 20-byte minimum, 0x20 at 20 sets
    // More Fragments, UDP length 8 leaves no room for RTP, and CC = 15 asks for 60 bytes of
    // sources where only 32 bytes of RTP header and payload exist.
    f[GetParam().offset] = GetParam().value;
    EXPECT_FALSE(parse_rtp_frame(f, t0));
    // No cut of a good frame reads past its end.
    const std::vector<uint8_t> good = rtp_frame({.payload = 20});
    // This includes the empty span.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(parse_rtp_frame(std::span(good.data(), cut), t0)) << cut;
}

// Offsets: Ethernet 0..13, IPv4 14..33, UDP 34..41, RTP 42..
INSTANTIATE_TEST_SUITE_P(
    , NotRtpFrames,
    ::testing::Values(NotRtp{"Arp", 13, 0x06}, NotRtp{"Ipv6Version", 14, 0x65},
                      NotRtp{"ShortIpHeader", 14, 0x44}, NotRtp{"Tcp", 23, 6},
                      NotRtp{"Fragment", 20, 0x20}, NotRtp{"IpLengthBeyondFrame", 16, 0xff},
                      NotRtp{"UdpLengthBeyondIp", 38, 0xff}, NotRtp{"UdpTooShortForRtp", 39, 8},
                      NotRtp{"RtpVersion1", 42, 0x40}, NotRtp{"CsrcBeyondPacket", 42, 0x8f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCapture, KeepsTheFlowAskedForAndCountsTheRest) {
    std::vector<TestPacket> packets;
    // Ports alternate 5006 and 5004. Each port gets sequences 0, 1 and 2 (i / 2) at times t0 + i.
    for (uint16_t i = 0; i < 6; ++i)
        packets.push_back({.time_ns = t0 + i,
                           .sequence = static_cast<uint16_t>(i / 2),
                           .dst_port = static_cast<uint16_t>(i % 2 ? 5006 : 5004)});
    TempFile f("flows.pcap");
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint64_t> times;
    for (const TestPacket& p : packets) {
        frames.push_back(rtp_frame(p));
        times.push_back(p.time_ns);
    }
    // Too short to parse, so it counts as not RTP, but it is still the seventh record.
    frames.push_back({0xff, 0xff}); // a runt frame
    times.push_back(t0 + 10);
    f.write(pcap_bytes(frames, times));

    Capture c;
    // With no destination given and two RTP flows present, the capture is refused and each flow is
    // listed with its packet count.
    std::string e = read_capture(f.path(), std::nullopt, c);
    EXPECT_NE(e.find("more than one flow (239.1.1.1:5004 (3 packets), 239.1.1.1:5006 (3 packets))"),
              std::string::npos)
        << e;
    ASSERT_EQ(read_capture(f.path(), parse_destination("239.1.1.1:5006"), c), "");
    EXPECT_EQ(c.packets.size(), 3u);
    // The three 5004 packets count as other flows. Sequences 0, 1 and 2 on 5006 are contiguous,
    // and the third of them is i = 5, sent at t0 + 5.
    EXPECT_EQ(c.other_flows, 3u);
    EXPECT_EQ(c.not_rtp, 1u);
    EXPECT_EQ(c.records, 7u);
    EXPECT_EQ(c.sequence_gaps, 0u);
    EXPECT_EQ(c.packets[2].time_ns, t0 + 5);
}

TEST(ReadCapture, RefusesDeparturesGoingBackAndCountsSequenceBreaks) {
    TempFile f("order.pcap");
    // 65535 to 0 is the expected wrap, while 0 to 2 skips 1.
    f.write(pcap_bytes({{.time_ns = t0, .sequence = 65535},
                        {.time_ns = t0 + 5, .sequence = 0},
                        {.time_ns = t0 + 6, .sequence = 2}}));
    Capture c;
    ASSERT_EQ(read_capture(f.path(), std::nullopt, c), "");
    EXPECT_EQ(c.sequence_gaps, 1u) << "65535 -> 0 wraps; 0 -> 2 is a break";

    // Rewriting truncates the same file. The second record, counted from 0 as record 1, departs
    // before the first.
    f.write(pcap_bytes({{.time_ns = t0 + 5, .sequence = 0}, {.time_ns = t0, .sequence = 1}}));
    EXPECT_NE(read_capture(f.path(), std::nullopt, c).find("go backwards at record 1"),
              std::string::npos);
}

TEST(Destination, ParsesAddressAndPortOnly) {
    EXPECT_EQ(parse_destination("239.0.0.1:5004"), (Destination{0xef000001, 5004}));
    for (const char* bad : {"239.0.0.1", "239.0.0.1:", "239.0.0.1:0", "239.0.0.1:65536",
                            "239.0.0.1:-5", "239.0.0:5004", "host:5004", "239.0.0.1:5004x"})
        EXPECT_FALSE(parse_destination(bad)) << bad;
}

struct Assignment {
    const char* name;
    std::vector<std::pair<uint32_t, bool>> packets;  // RTP timestamp, marker
    std::vector<std::pair<size_t, uint32_t>> frames; // first, count
};

class FrameAssignment : public ::testing::TestWithParam<Assignment> {};

TEST_P(FrameAssignment, FramesEndAtMarkersAndTimestampChanges) {
    std::vector<RtpPacket> packets;
    for (auto [ts, marker] : GetParam().packets)
        packets.push_back({.timestamp = ts, .marker = marker});
    std::vector<std::pair<size_t, uint32_t>> got;
    // Each span gives its first packet and its count. A frame ends at a marker or where the next
    // packet's timestamp differs, so in LostMarker the change from 10 to 11 closes a frame of 2.
    for (const FrameSpan& f : assign_frames(packets))
        got.push_back({f.first, f.count});
    EXPECT_EQ(got, GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    , FrameAssignment,
    ::testing::Values(
        Assignment{"Markers", {{10, 0}, {10, 0}, {10, 1}, {11, 0}, {11, 1}}, {{0, 3}, {3, 2}}},
        Assignment{"LostMarker", {{10, 0}, {10, 0}, {11, 0}, {11, 1}}, {{0, 2}, {2, 2}}},
        // Interlaced: each field has its own timestamp and marker.
        Assignment{
            "Fields", {{0, 0}, {0, 1}, {1501, 0}, {1501, 1}, {3003, 1}}, {{0, 2}, {2, 2}, {4, 1}}},
        // A marker ends the frame even when the next one repeats the timestamp.
        Assignment{"RepeatedTimestamp", {{5, 1}, {5, 1}, {5, 0}}, {{0, 1}, {1, 1}, {2, 1}}},
        Assignment{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestavox::conformance::test
