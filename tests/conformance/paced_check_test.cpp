// Audio and ancillary streams: a packet (or a frame's packets) every period, bursts no larger
// than the stream's setting.
#include <gtest/gtest.h>

#include "tools/conformance/paced_check.h"

namespace kestavox::conformance::test {
namespace {

constexpr uint64_t t0 = 1'700'000'000'000'000'000;

struct Case {
    const char* name;
    Rational period;
    uint32_t burst;
    // Departure of packet i (sequence number i) after t0; negative: the packet is lost.
    std::function<int64_t(int64_t)> at;
    bool compliant;
    uint32_t largest_burst;
    double envelope_ns;
};

std::vector<RtpPacket> audio(const Case& c, uint32_t count = 200) {
    std::vector<RtpPacket> out;
    for (uint32_t i = 0; i < count; ++i)
        if (c.at(i) >= 0)
            out.push_back({.time_ns = t0 + static_cast<uint64_t>(c.at(i)),
                           .timestamp = 48 * i,
                           .sequence = static_cast<uint16_t>(65500 + i)});
    return out;
}

class AudioStreams : public ::testing::TestWithParam<Case> {};

TEST_P(AudioStreams, KeepThePacketTimeWithinTheBurstSetting) {
    const Case& c = GetParam();
    PacedReport r;
    ASSERT_EQ(check_paced(audio(c), {c.period, false, c.burst}, r), "");
    EXPECT_EQ(r.compliant, c.compliant);
    EXPECT_EQ(r.largest_burst, c.largest_burst);
    EXPECT_DOUBLE_EQ(r.envelope_ns, c.envelope_ns);
}

constexpr Rational ms{1'000'000, 1};
constexpr Rational us125{125'000, 1};

INSTANTIATE_TEST_SUITE_P(
    , AudioStreams,
    ::testing::Values(
        Case{"Every1ms", ms, 1, [](int64_t i) { return 1'000'000 * i; }, true, 1, 0},
        Case{"Every125us", us125, 1, [](int64_t i) { return 125'000 * i; }, true, 1, 0},
        // Within a quarter period either way: never two packets within half a period.
        Case{"Jittered", ms, 1,
             [](int64_t i) { return 1'000'000 * i + (i % 2 ? 200'000 : -200'000) + 200'000; }, true,
             1, 400'000},
        // Pairs 100 ns apart every 2 ms: a burst of 2.
        Case{"PairsWithBurst1", ms, 1,
             [](int64_t i) { return 2'000'000 * (i / 2) + 100 * (i % 2); }, false, 2, 999'900},
        Case{"PairsWithBurst2", ms, 2,
             [](int64_t i) { return 2'000'000 * (i / 2) + 100 * (i % 2); }, true, 2, 999'900},
        // From packet 10 on, the stream is 1.5 packet times behind.
        Case{"Stalls", ms, 1, [](int64_t i) { return 1'000'000 * i + (i >= 10 ? 1'500'000 : 0); },
             false, 1, 1'500'000},
        // A lost packet keeps its place: the others are on time.
        Case{"LostPacket", us125, 1, [](int64_t i) -> int64_t { return i == 7 ? -1 : 125'000 * i; },
             true, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioStream, IntervalsAndLocations) {
    Case c{"", ms, 1, [](int64_t i) { return 1'000'000 * i + (i == 50 ? 300'000 : 0); }};
    PacedReport r;
    ASSERT_EQ(check_paced(audio(c), {ms, false, 1}, r), "");
    EXPECT_EQ(r.packets, 200u);
    EXPECT_EQ(r.periods, 200u);
    EXPECT_DOUBLE_EQ(r.interval_mean_ns, 1'000'000);
    EXPECT_DOUBLE_EQ(r.interval_min_ns, 700'000);
    EXPECT_DOUBLE_EQ(r.interval_max_ns, 1'300'000);
    EXPECT_EQ(r.latest_at_ns, t0 + 50'300'000);
    EXPECT_TRUE(r.compliant);
}

// Ancillary data: two packets per frame, back to back, every 1001/60000 s.
std::vector<RtpPacket> ancillary(uint32_t frames, int64_t frame_3_late_ns) {
    std::vector<RtpPacket> out;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t j = 0; j < 2; ++j)
            out.push_back({.time_ns = t0 + f * 50'050'000ull / 3 + 100 * j +
                                      static_cast<uint64_t>(f == 3 ? frame_3_late_ns : 0),
                           .timestamp = 1501 * f,
                           .sequence = static_cast<uint16_t>(out.size()),
                           .marker = j == 1});
    return out;
}

TEST(AncillaryStreams, AFramesPacketsFormOneBurstEveryFramePeriod) {
    const Rational frame{50'050'000, 3};
    PacedReport r;
    ASSERT_EQ(check_paced(ancillary(10, 0), {frame, true, 2}, r), "");
    EXPECT_TRUE(r.compliant);
    EXPECT_EQ(r.largest_burst, 2u);
    EXPECT_EQ(r.periods, 10u);
    EXPECT_NEAR(r.interval_mean_ns, 50'050'000.0 / 3, 1.0);

    ASSERT_EQ(check_paced(ancillary(10, 0), {frame, true, 1}, r), "");
    EXPECT_FALSE(r.compliant) << "a burst of 2 against a setting of 1";

    // A frame late by a whole period (its packets then follow the next frame's closely).
    ASSERT_EQ(check_paced(ancillary(10, 50'050'000 / 3 - 1000), {frame, true, 2}, r), "");
    EXPECT_FALSE(r.compliant);
    EXPECT_GT(r.envelope_ns, 50'050'000.0 / 3 - 1002);
}

TEST(PacedCheck, NothingToCheckOrNoPeriodIsRefused) {
    PacedReport r;
    EXPECT_NE(check_paced({}, {ms, false, 1}, r), "");
    EXPECT_NE(check_paced({{}}, {{0, 1}, false, 1}, r), "");
    EXPECT_NE(check_paced({{}}, {ms, false, 0}, r), "");
}

} // namespace
} // namespace kestavox::conformance::test
