// Frames to RTP packets, a capture to one flow, and packets to frames (fields).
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
        std::optional<ParsedFrame> got = parse_rtp_frame(f, t0);
        ASSERT_TRUE(got) << vlan;
        EXPECT_EQ(got->rtp.time_ns, t0);
        EXPECT_EQ(got->rtp.timestamp, 0xdeadbeefu);
        EXPECT_EQ(got->rtp.sequence, 0xfffe);
        EXPECT_TRUE(got->rtp.marker);
        EXPECT_EQ(got->rtp.payload_type, 96);
        EXPECT_EQ(got->rtp.ssrc, 0x12345678u);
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

struct NotRtp {
    const char* name;
    size_t offset;
    uint8_t value;
};

class NotRtpFrames : public ::testing::TestWithParam<NotRtp> {};

TEST_P(NotRtpFrames, AreNotTakenForRtp) {
    std::vector<uint8_t> f = rtp_frame({.payload = 20});
    f[GetParam().offset] = GetParam().value;
    EXPECT_FALSE(parse_rtp_frame(f, t0));
    // No cut of a good frame reads past its end.
    const std::vector<uint8_t> good = rtp_frame({.payload = 20});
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
    frames.push_back({0xff, 0xff}); // a runt frame
    times.push_back(t0 + 10);
    f.write(pcap_bytes(frames, times));

    Capture c;
    std::string e = read_capture(f.path(), std::nullopt, c);
    EXPECT_NE(e.find("more than one flow (239.1.1.1:5004 (3 packets), 239.1.1.1:5006 (3 packets))"),
              std::string::npos)
        << e;
    ASSERT_EQ(read_capture(f.path(), parse_destination("239.1.1.1:5006"), c), "");
    EXPECT_EQ(c.packets.size(), 3u);
    EXPECT_EQ(c.other_flows, 3u);
    EXPECT_EQ(c.not_rtp, 1u);
    EXPECT_EQ(c.records, 7u);
    EXPECT_EQ(c.sequence_gaps, 0u);
    EXPECT_EQ(c.packets[2].time_ns, t0 + 5);
}

TEST(ReadCapture, RefusesDeparturesGoingBackAndCountsSequenceBreaks) {
    TempFile f("order.pcap");
    f.write(pcap_bytes({{.time_ns = t0, .sequence = 65535},
                        {.time_ns = t0 + 5, .sequence = 0},
                        {.time_ns = t0 + 6, .sequence = 2}}));
    Capture c;
    ASSERT_EQ(read_capture(f.path(), std::nullopt, c), "");
    EXPECT_EQ(c.sequence_gaps, 1u) << "65535 -> 0 wraps; 0 -> 2 is a break";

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
