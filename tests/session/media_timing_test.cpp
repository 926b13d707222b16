// The ST 2110-21 figures of media streams, checked against hand-computed values.
#include <gtest/gtest.h>

#include <ostream>

#include "core/session/media_timing.h"
#include "core/session/session_tx_media.h"

namespace kestavox::test {
namespace {

// One expected result of compute_media_timing: the status, and for KVOX_OK, RACTIVE, TRS in
// seconds, packets per burst, and the group key in nanoseconds.
struct TimingCase {
    const char* name;
    media_timing_input in;
    kvox_status_t status;
    double ractive;
    double trs_s;
    uint32_t burst;
    double period_key;
};
void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds video input; pps is packets per frame times fps. The default divisor 2 halves CMAX, and a
// requested CMAX of 0 asks for none.
media_timing_input video(kv_media_type type, smpte_2110_tp tp, uint32_t signal, uint16_t height,
                         double fps, uint32_t packets, int divisor = 2, int requested = 0) {
    media_timing_input in;
    in.type = type;
    in.tp = tp;
    in.signal = signal;
    in.height = height;
    in.fps = fps;
    in.packets_per_frame = packets;
    in.pps = packets * fps;
    in.cmax_divisor = divisor;
    in.requested_cmax = requested;
    return in;
}

constexpr double k_5994 = 60000.0 / 1001.0;
constexpr double k_progressive = SMPTE_2110_SIGNAL_PROGRESSIVE;
constexpr double k_interlaced = SMPTE_2110_SIGNAL_INTERLACE;

// Audio needs only the packet time. pps comes from it, for example 1e6 / 125 = 8000.
media_timing_input audio(double ptime_us) {
    media_timing_input in;
    in.type = KVOX_MEDIA_ST2110_30_31;
    in.ptime_us = ptime_us;
    in.pps = 1e6 / ptime_us;
    return in;
}

class MediaTiming : public testing::TestWithParam<TimingCase> {};

// For an error case only the status is compared, since nothing else is expected in `out`.
TEST_P(MediaTiming, FollowsTheStreamsKind) {
    const TimingCase& c = GetParam();
    media_timing out;
    ASSERT_EQ(compute_media_timing(c.in, out), c.status);
    if (c.status != KVOX_OK)
        return;
    // trs_s is compared within 1e-15 instead of to the last ulp, because it is about 1e-8 seconds
    // and builds up rounding over several divisions.
    EXPECT_DOUBLE_EQ(out.ractive, c.ractive);
    EXPECT_NEAR(out.trs_s, c.trs_s, 1e-15);
    EXPECT_EQ(out.burst, c.burst);
    EXPECT_DOUBLE_EQ(out.period_key, c.period_key);
}

// CMAX (ST 2110-21 8.1): narrow max(4, floor(NPACKETS x fps / (43200 x RACTIVE))), here
// halved for the firmware's burst, and the burst one packet less.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MediaTiming,
    testing::Values(
        // 4320 x 59.94 / (43200 x 0.96) = 6.24 -> CMAX 6 / 2 = 3 -> burst 2.
        TimingCase{
            "1080p59.94 narrow",
            video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_progressive, 1080, k_5994, 4320),
            KVOX_OK, 0.96, (1001.0 / 60000) * 0.96 / 4320, 2, 1e9 / k_5994},
        // Undivided (the PTP clock on 2160 lines): CMAX 6 -> burst 5; a requested CMAX of 3 wins.
        TimingCase{
            "1080p59.94 undivided",
            video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_progressive, 1080, k_5994, 4320, 1),
            KVOX_OK, 0.96, (1001.0 / 60000) * 0.96 / 4320, 5, 1e9 / k_5994},
        TimingCase{
            "requested CMAX",
            video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_progressive, 1080, k_5994, 4320, 1, 3),
            KVOX_OK, 0.96, (1001.0 / 60000) * 0.96 / 4320, 3, 1e9 / k_5994},
        // A requested CMAX above the computed one is not taken.
        TimingCase{
            "requested CMAX too large",
            video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_progressive, 1080, k_5994, 4320, 1, 9),
            KVOX_OK, 0.96, (1001.0 / 60000) * 0.96 / 4320, 5, 1e9 / k_5994},
        // Interlaced 1080 lines: RACTIVE still 1080/1125, the key 100 us off the progressive one.
        TimingCase{
            "1080i59.94",
            video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_interlaced, 1080, k_5994 / 2, 4320),
            KVOX_OK, 0.96, (2002.0 / 60000) * 0.96 / 4320, 1, 2e9 / k_5994 + 1e5},
        TimingCase{"576i50",
                   video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_interlaced, 576, 25, 2000),
                   KVOX_OK, 0.9216, (1.0 / 25) * 0.9216 / 2000, 1, 4e7 + 1e5},
        TimingCase{
            "480i59.94",
            video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_TPN, k_interlaced, 480, k_5994 / 2, 2000),
            KVOX_OK, 487.0 / 525, (2002.0 / 60000) * (487.0 / 525) / 2000, 1, 2e9 / k_5994 + 1e5},
        TimingCase{"unspecified sender type",
                   video(KVOX_MEDIA_ST2110_20, SMPTE_2110_TP_NONE, k_progressive, 1080, 50, 4320),
                   KVOX_ERR_BAD_PARAM_1, 0, 0, 0, 0},
        // ST 2110-22 wide: j = 2000 x 50 / 21600 = 4 < 16 -> W = 15 -> burst 15 / 2 - 1 = 6.
        TimingCase{"2110-22 wide",
                   video(KVOX_MEDIA_ST2110_22, SMPTE_2110_TP_TPW, k_progressive, 1080, 50, 2000),
                   KVOX_OK, (100000.0 - 50) / 100000, ((100000.0 - 50) / 100000) / 100000, 6, 2e7},
        // Narrow: W = max(4 - 1, 3) = 3 < 4 -> burst 1.
        TimingCase{"2110-22 narrow",
                   video(KVOX_MEDIA_ST2110_22, SMPTE_2110_TP_TPN, k_progressive, 1080, 50, 2000),
                   KVOX_OK, (100000.0 - 50) / 100000, ((100000.0 - 50) / 100000) / 100000, 1, 2e7},
        TimingCase{"2110-22 without sender type",
                   video(KVOX_MEDIA_ST2110_22, SMPTE_2110_TP_NONE, k_progressive, 1080, 50, 2000),
                   KVOX_ERR_BAD_PARAM_1, 0, 0, 0, 0},
        TimingCase{"2022-6",
                   video(KVOX_MEDIA_ST2022_6, SMPTE_2110_TP_NONE, k_progressive, 1080, 25, 4000),
                   KVOX_OK, 0.999, 0.999 / 100000, 1, 4e7},
        // Audio keeps its own timers: no group key, a packet every ptime.
        TimingCase{"audio 125 us", audio(125), KVOX_OK, 1, 125e-6, 1, 0},
        TimingCase{"audio 1 ms", audio(1000), KVOX_OK, 1, 1e-3, 1, 0}));

// Halving is skipped only when the first argument is true and the stream has 2160 lines; the other
// two combinations keep it. is_video_kind counts ST 2022-8 as video but not audio or ancillary
// data.
TEST(MediaTimingHelpers, CmaxIsHalvedUnlessThePtpClockDrivesA2160LineStream) {
    EXPECT_TRUE(SessionTxMedia::is_limit_max_burst_to_half_cmax(false, 2160));
    EXPECT_TRUE(SessionTxMedia::is_limit_max_burst_to_half_cmax(true, 1080));
    EXPECT_FALSE(SessionTxMedia::is_limit_max_burst_to_half_cmax(true, 2160));
    EXPECT_TRUE(is_video_kind(KVOX_MEDIA_ST2022_8));
    EXPECT_FALSE(is_video_kind(KVOX_MEDIA_ST2110_30_31));
    EXPECT_FALSE(is_video_kind(KVOX_MEDIA_ST2110_40));
}

} // namespace
} // namespace kestavox::test
