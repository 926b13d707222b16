// The ST 2110-21 figures of synthetic senders whose Cinst and VRX are worked out by hand.
#include <gtest/gtest.h>

#include "conformance/synthetic_sender.h"
#include "tools/conformance/video_check.h"

namespace kestavox::conformance::test {
namespace {

// Bursts of b packets 100 ns apart, one burst every b TRS.
Shape bursts(int64_t b) {
    return groups(b, {100});
}

// The whole of frame 1 `by_ns` late.
Shape late_frame(int64_t by_ns) {
    return [by_ns](uint32_t f, uint32_t j) { return Place{j, {f == 1 ? by_ns : 0}}; };
}

const VideoFormat p1080_5994{60000, 1001, 1080, false, 4320};

VideoReport check(const std::vector<RtpPacket>& packets, VideoCheckSettings s) {
    VideoReport r;
    EXPECT_EQ(check_video(packets, assign_frames(packets), s, r), "");
    return r;
}

struct Case {
    const char* name;
    Sender sender;
    Shape shape;
    SenderType type;
    Alignment alignment;
    uint32_t cinst_max;
    int64_t vrx_max;
    uint64_t late_packets;
    Verdict verdict;
};

class Senders1080p : public ::testing::TestWithParam<Case> {};

TEST_P(Senders1080p, FiguresAndVerdictAreTheHandComputedOnes) {
    const Case& c = GetParam();
    VideoReport r = check(send(c.sender, c.shape), {p1080_5994, c.type, c.alignment});
    EXPECT_EQ(r.cinst_max, c.cinst_max);
    EXPECT_EQ(r.vrx_max, c.vrx_max);
    EXPECT_EQ(r.late_packets, c.late_packets);
    EXPECT_EQ(r.verdict, c.verdict) << verdict_name(r.verdict);
    EXPECT_EQ(r.frames.size(), c.sender.frames);
    EXPECT_EQ(r.wrong_count_frames, 0u);
}

const Sender linear{.trs = k_trs_1080p_linear};
const Sender at_epoch{.from_epoch = true};

INSTANTIATE_TEST_SUITE_P(
    , Senders1080p,
    ::testing::Values(
        // Each packet just before its read time: the bucket (draining every 3510.8 ns, packets
        // every 3707.4 ns) holds only the packet itself; the buffer at most that packet.
        Case{"EvenlySpaced",
             {},
             even,
             SenderType::narrow,
             Alignment::epoch,
             1,
             1,
             0,
             Verdict::narrow},
        Case{"EvenlySpacedFromFirstPacket",
             {},
             even,
             SenderType::narrow,
             Alignment::first_packet,
             1,
             1,
             0,
             Verdict::narrow},
        // Eight packets in 700 ns fill the bucket to 8 (> CMAX 6, <= 16); the buffer holds the
        // burst less the first packet, read at once: 7.
        Case{"BurstsOf8",
             {},
             bursts(8),
             SenderType::narrow,
             Alignment::epoch,
             8,
             7,
             0,
             Verdict::wide},
        // 20 > wide CMAX 16.
        Case{"BurstsOf20",
             {},
             bursts(20),
             SenderType::narrow,
             Alignment::epoch,
             20,
             19,
             0,
             Verdict::not_compliant},
        // Sending from the epoch ignores TRO (172 TRS): the receiver holds 172 packets before it
        // reads the first (> VRX_FULL 9, <= 863).
        Case{"StartingAtTheEpoch", at_epoch,
             [](uint32_t, uint32_t j) {
                 return Place{j, {1}};
             },
             SenderType::narrow, Alignment::epoch, 1, 172, 0, Verdict::wide},
        // The same with stamps cut down: frames 1 and 2 start a third of a ns before their
        // epochs (TFRAME ends in .33 ns). Read against the epoch their RTP timestamps name they
        // are as early as frame 0; a packet stamped below its exact time finds the read of the
        // packet 172 before it not yet done: 173.
        Case{"StartingAThirdOfANanosecondBeforeTheEpoch", at_epoch, even, SenderType::narrow,
             Alignment::epoch, 1, 173, 0, Verdict::wide},
        // A gapped sender read on the linear schedule gets ahead by 0.04 of a packet per
        // packet: ceil(0.04 x 4319) = 173 at the end of the frame.
        Case{"GappedSenderReadLinear",
             {},
             even,
             SenderType::narrow_linear,
             Alignment::epoch,
             1,
             173,
             0,
             Verdict::wide},
        Case{"LinearSenderReadLinear", linear, even, SenderType::narrow_linear, Alignment::epoch, 1,
             1, 0, Verdict::narrow},
        // ... and read on the gapped schedule every packet but the first is late.
        Case{"LinearSenderReadGapped", linear, even, SenderType::narrow, Alignment::epoch, 1, 1,
             3 * 4319, Verdict::not_compliant},
        // Frame 1 leaves 100 us late: every one of its packets misses its read time.
        Case{"LateFrame",
             {},
             late_frame(100'000),
             SenderType::narrow,
             Alignment::epoch,
             1,
             1,
             4320,
             Verdict::not_compliant},
        // Read from each frame's first packet, the late frame is off the period by 100 us (27
        // TRS): more than a narrow receiver's 9 packets of buffer, within a wide one's 863.
        Case{"LateFrameFromFirstPacket",
             {},
             late_frame(100'000),
             SenderType::narrow,
             Alignment::first_packet,
             1,
             1,
             0,
             Verdict::wide},
        // 5 ms = 1349 TRS > 863 (two frames: the late one would overlap a third).
        Case{"VeryLateFrameFromFirstPacket",
             {.frames = 2},
             late_frame(5'000'000),
             SenderType::narrow,
             Alignment::first_packet,
             1,
             1,
             0,
             Verdict::not_compliant}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoCheck, ALateFrameIsLocatedAndMeasured) {
    VideoReport r = check(send({}, late_frame(100'000)), {p1080_5994});
    EXPECT_EQ(r.frames[0].verdict, Verdict::narrow);
    EXPECT_EQ(r.frames[1].verdict, Verdict::not_compliant);
    EXPECT_EQ(r.frames[1].late_packets, 4320u);
    EXPECT_EQ(r.frames[2].verdict, Verdict::narrow);
    // Stamps are cut to the nanosecond: late by just under 100 us.
    EXPECT_GT(r.latest_ns, 99'999.0);
    EXPECT_LE(r.latest_ns, 100'000.0);
    EXPECT_EQ(r.late_at.frame, 1u);
    // 100 us is 26.97 TRS: just after its arrival a packet finds 26 more reads done than
    // packets received.
    EXPECT_EQ(r.vrx_min, -26);
    EXPECT_EQ(r.frames[1].vrx_min, -26);

    VideoCheckSettings from_first{p1080_5994};
    from_first.alignment = Alignment::first_packet;
    r = check(send({}, late_frame(100'000)), from_first);
    EXPECT_EQ(r.off_period_narrow, 2u) << "frame 1 starts late, frame 2 early";
    EXPECT_EQ(r.off_period_wide, 0u);
    EXPECT_NEAR(r.frames[1].interval_ns, 50050000.0 / 3 + 100'000, 1.0);
    EXPECT_NEAR(r.interval_max_ns, 50050000.0 / 3 + 100'000, 1.0);
    EXPECT_NEAR(r.interval_min_ns, 50050000.0 / 3 - 100'000, 1.0);
    EXPECT_NEAR(r.interval_mean_ns, 50050000.0 / 3, 1.0);
}

TEST(VideoCheck, LinearSenderOnTheGappedScheduleFallsBehindByTheScheduleDifference) {
    VideoReport r = check(send(linear), {p1080_5994});
    // Packet 4319: 4319 x (625625/162 - 100100/27) = 667178.86 ns, less the cut to the ns.
    EXPECT_GT(r.latest_ns, 667177.8);
    EXPECT_LE(r.latest_ns, 667178.9);
    EXPECT_EQ(r.late_at.packet, 4319u);
}

TEST(VideoCheck, TheWorstFiguresSayWhereTheyHappened) {
    // Frame 1 sends packets 100..107 as one burst at packet 100's time.
    Shape burst_in_frame_1 = [](uint32_t f, uint32_t j) {
        return f == 1 && j >= 100 && j < 108 ? Place{100, {100 * (j - 100)}} : Place{j};
    };
    VideoReport r = check(send({}, burst_in_frame_1), {p1080_5994});
    EXPECT_EQ(r.cinst_max, 8u);
    EXPECT_EQ(r.cinst_at.frame, 1u);
    EXPECT_EQ(r.cinst_at.packet, 107u);
    EXPECT_EQ(r.vrx_max, 7);
    EXPECT_EQ(r.vrx_at.frame, 1u);
    EXPECT_EQ(r.vrx_at.packet, 107u);
    EXPECT_EQ(r.vrx_at.time_ns, send({}, burst_in_frame_1)[4320 + 107].time_ns);
    EXPECT_EQ(r.frames[0].verdict, Verdict::narrow);
    EXPECT_EQ(r.frames[1].verdict, Verdict::wide);
    EXPECT_EQ(r.frames[2].verdict, Verdict::narrow);
    EXPECT_EQ(r.verdict, Verdict::wide);
    EXPECT_FALSE(meets(r.verdict, SenderType::narrow));
    EXPECT_TRUE(meets(r.verdict, SenderType::wide));
}

TEST(VideoCheck, AFrameMoreThanAPeriodLateIsMeasuredFromItsOwnEpoch) {
    // Frames 1 and 2 leave 20 ms (1.2 periods) late: every packet of theirs is 20 ms after its
    // read, not the 3.3 ms it is after the read of the frame whose epoch came last before it.
    const Shape late_20ms = [](uint32_t f, uint32_t j) {
        return Place{j, {f >= 1 ? 20'000'000 : 0}};
    };
    const VideoReport r = check(send({}, late_20ms), {p1080_5994});
    EXPECT_EQ(r.late_packets, 2u * 4320);
    EXPECT_GT(r.latest_ns, 19'999'999.0);
    EXPECT_LE(r.latest_ns, 20'000'000.0);
    EXPECT_NEAR(r.frames[1].first_after_epoch_ns, 20'000'000 + 637674.07, 1.0);
    EXPECT_EQ(r.verdict, Verdict::not_compliant);
}

TEST(VideoCheck, FramesTheCaptureHoldsPartOfAreShownNotJudged) {
    // Frame 0 late by 100 us and cut at its start, frame 2 late and cut at its end: only the
    // evenly spaced frame 1 is judged.
    std::vector<RtpPacket> packets = send({}, [](uint32_t f, uint32_t j) {
        return Place{j, {f == 1 ? 0 : 100'000}};
    });
    packets.erase(packets.end() - 1000, packets.end());
    packets.erase(packets.begin(), packets.begin() + 300);
    const VideoReport r = check(packets, {p1080_5994});
    EXPECT_TRUE(r.cut_first);
    EXPECT_TRUE(r.cut_last);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_TRUE(r.frames[0].cut);
    EXPECT_FALSE(r.frames[1].cut);
    EXPECT_TRUE(r.frames[2].cut);
    // Their packets are measured where they stand in the frame: frame 0 holds packets 300 on.
    EXPECT_EQ(r.frames[0].late_packets, 4020u);
    EXPECT_EQ(r.frames[2].late_packets, 3320u);
    EXPECT_EQ(r.late_packets, 0u);
    EXPECT_EQ(r.wrong_count_frames, 0u);
    EXPECT_EQ(r.vrx_max, 1);
    EXPECT_EQ(r.verdict, Verdict::narrow);

    // A capture of parts of frames only has nothing to judge.
    VideoReport part;
    const std::vector<RtpPacket> one(packets.begin(), packets.begin() + 100);
    EXPECT_EQ(check_video(one, assign_frames(one), {p1080_5994}, part),
              "no whole frame to judge: the capture holds parts of frames only");
}

TEST(VideoCheck, AnRtpTimestampFarFromItsFrameIsRefusedForEpochReading) {
    std::vector<RtpPacket> packets = send({});
    for (RtpPacket& p : packets)
        p.timestamp += 2 * 90000; // 2 s on the media clock
    VideoReport r;
    // The epoch nearest 2 s on is 120 frames (2.002 s) on; the first packet is TRO after its own.
    EXPECT_EQ(check_video(packets, assign_frames(packets), {p1080_5994}, r)
                  .find("frame 0: its RTP timestamp names an epoch 2.001 s after its first packet"),
              0u);
    VideoCheckSettings from_first{p1080_5994};
    from_first.alignment = Alignment::first_packet;
    EXPECT_EQ(check_video(packets, assign_frames(packets), from_first, r), "");
    EXPECT_EQ(r.verdict, Verdict::narrow);
}

TEST(VideoCheck, AFrameWithoutItsPacketCountIsNotCompliant) {
    std::vector<RtpPacket> packets = send({});
    packets.erase(packets.begin() + 4320 + 4319); // frame 1 loses its last packet
    VideoReport r = check(packets, {p1080_5994});
    EXPECT_EQ(r.model.packets, 4320u) << "NPACKETS is the most common count";
    EXPECT_EQ(r.wrong_count_frames, 1u);
    EXPECT_FALSE(r.frames[1].packet_count_ok);
    EXPECT_EQ(r.frames[1].verdict, Verdict::not_compliant);

    VideoFormat declared = p1080_5994;
    declared.packets_per_frame = 4000;
    r = check(send({}), {declared});
    EXPECT_EQ(r.wrong_count_frames, 3u);
    EXPECT_EQ(r.verdict, Verdict::not_compliant);
}

TEST(VideoCheck, MicrosecondStampsAreNoProofOfLateness) {
    std::vector<RtpPacket> packets = send({});
    for (RtpPacket& p : packets)
        p.time_ns -= p.time_ns % 1000;
    VideoCheckSettings s{p1080_5994, SenderType::narrow, Alignment::first_packet, 1000};
    VideoReport r = check(packets, s);
    EXPECT_EQ(r.late_packets, 0u);
    EXPECT_EQ(r.verdict, Verdict::narrow);
    // Taken for nanosecond stamps, the first packet's cut makes others look late.
    s.time_resolution_ns = 1;
    EXPECT_GT(check(packets, s).late_packets, 0u);
}

// Each format's even sender, on its hand-derived schedule, is narrow.
struct FormatCase {
    const char* name;
    VideoFormat format;
    Sender sender;
};

class EvenSenders : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EvenSenders, AreNarrowInEveryFrame) {
    const FormatCase& c = GetParam();
    for (Alignment a : {Alignment::epoch, Alignment::first_packet}) {
        VideoReport r = check(send(c.sender), {c.format, SenderType::narrow, a});
        EXPECT_EQ(r.frames.size(), c.sender.frames);
        EXPECT_EQ(r.cinst_max, 1u);
        // Each packet leaves at or just before its read: the buffer holds at most that packet.
        EXPECT_LE(r.vrx_max, 1);
        EXPECT_EQ(r.late_packets, 0u);
        for (const FrameFigures& f : r.frames)
            EXPECT_EQ(f.verdict, Verdict::narrow);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , EvenSenders,
    ::testing::Values(
        FormatCase{"P1080_5994", p1080_5994, {}},
        // Fields of 2160 packets every TFRAME / 2; TRS = (100100000/3) x 0.96 / 4320 =
        // 200200/27; TRO = 22 x TFRAME / 1125 = 17617600/27, from each field's epoch.
        FormatCase{"I1080_5994",
                   {30000, 1001, 1080, true, 4320},
                   {.tro = {17617600, 27}, .trs = {200200, 27}, .packets = 2160, .frames = 4}},
        // TRS = TFRAME x 0.96 / 17280 = 25025/27; TRO = 86 x TFRAME / 2250 = 17217200/27.
        FormatCase{"P2160_5994",
                   {60000, 1001, 2160, false, 17280},
                   {.trs = {25025, 27}, .packets = 17280, .frames = 2}},
        // TFRAME = 20 ms; TRS = 20 ms x 0.96 / 1920 = 10 us; TRO = 28 x 20 ms / 750.
        FormatCase{
            "P720_50",
            {50, 1, 720, false, 1920},
            {.period = {20'000'000, 1}, .tro = {2240000, 3}, .trs = {10000, 1}, .packets = 1920}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoCheck, UncheckableInputIsRefused) {
    VideoReport r;
    EXPECT_EQ(check_video({}, {}, {p1080_5994}, r), "no RTP packets to check");
    std::vector<RtpPacket> packets = send({.frames = 1});
    std::vector<FrameSpan> frames = assign_frames(packets);
    frames[0].count -= 1;
    EXPECT_EQ(check_video(packets, frames, {p1080_5994}, r),
              "the frames do not cover the packets in order");
    std::swap(packets[10].time_ns, packets[11].time_ns);
    EXPECT_EQ(check_video(packets, assign_frames(packets), {p1080_5994}, r),
              "departure times go backwards at packet 11");
    std::swap(packets[10].time_ns, packets[11].time_ns);
    VideoFormat unknown = p1080_5994;
    unknown.height = 576;
    EXPECT_NE(check_video(packets, assign_frames(packets), {unknown}, r).find("576p"),
              std::string::npos);
}

} // namespace
} // namespace kestavox::conformance::test
