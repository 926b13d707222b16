// Pacing of ST 2110 media and generic streams: firmware rate, accurate gap, dummy ratio and the
// PTP scheduling block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/kestavox_envs.h"
#include "core/tx/rate_calculator.h"
#include "platform/adapter/adapter_ids.h"
#include "tests/memory/log_capture.h"

namespace kestavox::test {
namespace {

// A model that takes gaps in whole 64 ns units, and one that takes them exactly.
constexpr uint32_t k_rounding_model = KVOX_SWA_DEVICE_FIRST_SUPPORTED;
constexpr uint32_t k_exact_model = KVOX_SWA_DEVICE_LATEST;

class RateTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ptp_ = g_is_enable_ptp_hw_rt_clock;
        saved_buffering_ = g_disable_audio_buffering;
        g_is_enable_ptp_hw_rt_clock = false;
        g_disable_audio_buffering = false;
    }
    void TearDown() override {
        g_is_enable_ptp_hw_rt_clock = saved_ptp_;
        g_disable_audio_buffering = saved_buffering_;
    }
    static kvox_status_t calculate_on(RateCalculator& calc, uint32_t device_id) {
        calc.set_device_id(device_id);
        return calc.calculate();
    }

private:
    bool saved_ptp_ = false;
    bool saved_buffering_ = false;
};

// ----------------------------------------------------------------------------------------------
// ST 2110-20 video.

struct VideoCase {
    const char* name;
    double frame_rate;
    uint32_t packets_per_frame;
    int burst; // packets; from CMAX of ST 2110-21, halved
    uint32_t device_id;
    double accurate_gap; // 0: the gap itself
};
// Test output names the case, not its bytes.
void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.name;
}

// 4:2:2 10-bit, 1200 payload bytes (480 pixels) per packet, 1262 bytes on the wire.
constexpr uint32_t k_wire_packet = 1262;
// RACTIVE of ST 2110-21 for 1125- and 2250-line systems: 1080/1125 = 2160/2250.
constexpr double k_ractive = 0.96;

class VideoRateTest : public RateTest, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(VideoRateTest, LimiterCarriesTheFrameInItsActiveTime) {
    const VideoCase& c = GetParam();
    // ST 2110-21 gapped PRS: TRS = TFRAME x RACTIVE / NPACKETS.
    const double trs_ns = 1e9 / c.frame_rate * k_ractive / c.packets_per_frame;
    const double pps = c.packets_per_frame * c.frame_rate;
    const double gap = c.burst * trs_ns;
    RateCalculator calc(pps, 0, gap, c.burst * k_wire_packet, k_ractive, c.burst, k_wire_packet);
    ASSERT_EQ(calculate_on(calc, c.device_id), KVOX_OK);

    const double accurate = c.accurate_gap != 0 ? c.accurate_gap : gap;
    EXPECT_DOUBLE_EQ(calc.get_accurate_inter_burst_gap(), accurate);
    EXPECT_DOUBLE_EQ(calc.get_inter_packet_gap(), trs_ns);
    EXPECT_EQ(calc.get_accumulator_seed(), 0.0);

    // Slots the limiter gives in the active time of a frame: the frame's packets, and a dummy
    // in every slot beyond them.
    const double slots = k_ractive * 1e9 / c.frame_rate / accurate * c.burst;
    const double dummies =
        calc.get_dummy_interval() > 0 ? c.packets_per_frame / calc.get_dummy_interval() : 0.0;
    EXPECT_NEAR(dummies, slots - c.packets_per_frame, 1e-6);
    // The limiter's rate moves those slots in the active time.
    const double carried =
        calc.get_rate() * 1000.0 * k_ractive / c.frame_rate / (k_wire_packet * 8.0);
    EXPECT_NEAR(carried, slots, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoRateTest,
    ::testing::Values(
        // 1080p59.94: 4320 packets per frame; narrow CMAX 6 and wide CMAX 12 (ST 2110-21),
        // halved, less one.
        VideoCase{"Narrow1080p5994Rounded", 60000.0 / 1001, 4320, 2, k_rounding_model, 7360},
        VideoCase{"Narrow1080p5994Exact", 60000.0 / 1001, 4320, 2, k_exact_model, 0},
        VideoCase{"Wide1080p5994Rounded", 60000.0 / 1001, 4320, 5, k_rounding_model, 18496},
        // 2160p50: 17280 packets per frame; narrow CMAX 20, wide CMAX 41, halved, less one.
        VideoCase{"Narrow2160p50Rounded", 50, 17280, 9, k_rounding_model, 9984},
        VideoCase{"Narrow2160p50Exact", 50, 17280, 9, k_exact_model, 0},
        VideoCase{"Wide2160p50Rounded", 50, 17280, 19, k_rounding_model, 21056}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RateTest, OlderModelsRoundTheGapDownTo64Nanoseconds) {
    RateCalculator calc(1e9 / 1000.9, 0, 1000.9, 1000, 1, 1, 1000);
    ASSERT_EQ(calculate_on(calc, k_rounding_model), KVOX_OK);
    EXPECT_EQ(calc.get_accurate_inter_burst_gap(), 960.0);
    // 1000.9 / 960: the limiter is 4.26 % fast, one dummy per 23.5 packets.
    EXPECT_NEAR(calc.get_dummy_interval(), 960 / (1000.9 - 960), 1e-9);
}

// ----------------------------------------------------------------------------------------------
// ST 2110-30 audio: sent at three (older models) or five times its packet rate, the slots
// between packets filled with dummies; pacing counts the network headers only.

struct AudioCase {
    const char* name;
    double ptime_us; // ST 2110-30 packet time
    uint32_t device_id;
    bool disable_buffering;
    double factor;
    double seed;
    double accurate_gap;
    double dummy_interval; // accurate gap / (packet time - accurate gap)
    uint32_t rate_kbps;
};
// Test output names the case, not its bytes.
void PrintTo(const AudioCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioRateTest : public RateTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(AudioRateTest, SendsFasterAndFillsWithDummies) {
    const AudioCase& c = GetParam();
    g_disable_audio_buffering = c.disable_buffering;
    const uint32_t header = 42;
    RateCalculator calc(1e6 / c.ptime_us, 3, c.ptime_us * 1000, header, 1, 1, header);
    EXPECT_EQ(calc.get_accumulator_seed(), c.disable_buffering ? 0.0 : 1.0);
    ASSERT_EQ(calculate_on(calc, c.device_id), KVOX_OK);
    EXPECT_EQ(calc.get_rate_factor(), c.factor);
    EXPECT_EQ(calc.get_accumulator_seed(), c.seed);
    EXPECT_DOUBLE_EQ(calc.get_accurate_inter_burst_gap(), c.accurate_gap);
    EXPECT_NEAR(calc.get_dummy_interval(), c.dummy_interval, 1e-6);
    EXPECT_EQ(calc.get_rate(), c.rate_kbps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioRateTest,
    ::testing::Values(
        // 336 bits every 333312 ns is 1008.06 kbit/s: the limiter gets 1009, never less.
        AudioCase{"Ptime1msRounded", 1000, k_rounding_model, false, 3, 1.0, 333312,
                  333312.0 / (1e6 - 333312), 1009},
        AudioCase{"Ptime1msRoundedNoBuffering", 1000, k_rounding_model, true, 3, 0.0, 333312,
                  333312.0 / (1e6 - 333312), 1009},
        AudioCase{"Ptime1msExact", 1000, k_exact_model, false, 5, 0.25, 200000, 0.25, 1680},
        AudioCase{"Ptime1msExactNoBuffering", 1000, k_exact_model, true, 5, 0.25, 200000, 0.25,
                  1680},
        AudioCase{"Ptime125usRounded", 125, k_rounding_model, false, 3, 1.0, 41664,
                  41664.0 / (125e3 - 41664), 8065},
        AudioCase{"Ptime125usExact", 125, k_exact_model, false, 5, 0.25, 25000, 0.25, 13440}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------------
// Generic streams.

TEST_F(RateTest, GenericStreamPacesItsWireRate) {
    // 100 Mbit/s of 1000-byte payloads is 104.2 Mbit/s with 42-byte headers.
    const uint64_t wire = RateCalculator::app_rate_to_total_rate(100'000'000, 1000, 42);
    ASSERT_EQ(wire, 104'200'000u);
    kvox_out_rate_attr rate{wire, 5, 1042, 0};
    RateCalculator calc(&rate, 1, 0);
    EXPECT_EQ(calc.get_burst_packets(), 2u);
    EXPECT_EQ(calc.get_burst_bytes(), 2084u);
    EXPECT_DOUBLE_EQ(calc.get_pps(), 12500);
    EXPECT_DOUBLE_EQ(calc.get_inter_burst_gap(), 160000);
    for (uint32_t model : {k_rounding_model, k_exact_model}) {
        ASSERT_EQ(calculate_on(calc, model), KVOX_OK);
        EXPECT_EQ(calc.get_rate(), 104200u);
        EXPECT_EQ(calc.get_dummy_interval(), 0.0);
    }
    // A new rate is computed from scratch.
    kvox_out_rate_attr doubled{2 * wire, 5, 1042, 0};
    ASSERT_EQ(calc.change_rate(&doubled), KVOX_OK);
    EXPECT_EQ(calc.get_rate(), 208400u);
    EXPECT_DOUBLE_EQ(calc.get_inter_burst_gap(), 80000);
}

TEST_F(RateTest, GenericStreamWithoutRateHasNoLimit) {
    LogCapture log;
    kvox_out_rate_attr no_size{1'000'000, 4, 0, 0};
    for (const kvox_out_rate_attr* rate : {static_cast<kvox_out_rate_attr*>(nullptr), &no_size}) {
        RateCalculator calc(rate, 1, 0);
        EXPECT_EQ(calculate_on(calc, k_exact_model), KVOX_OK);
        EXPECT_EQ(calc.get_rate(), 0u);
        EXPECT_EQ(calc.get_dummy_interval(), 0.0);
    }
    EXPECT_EQ(log.count("no rate limit set"), 2u);
}

TEST_F(RateTest, BurstIsHalfTheMaximumAndAtLeastOnePacket) {
    const std::pair<uint32_t, uint32_t> cases[] = {{5, 2}, {0, 1}, {1, 1}, {64, 32}};
    for (auto [max_burst, burst] : cases) {
        kvox_out_rate_attr rate{10'000'000, max_burst, 1000, 0};
        EXPECT_EQ(RateCalculator(&rate, 1, 0).get_burst_packets(), burst) << max_burst;
    }
    // A burst whose byte count would not fit 32 bits is bounded, not wrapped.
    kvox_out_rate_attr huge{10'000'000, std::numeric_limits<uint32_t>::max(), 1500, 0};
    RateCalculator calc(&huge, 1, 0);
    EXPECT_EQ(uint64_t{calc.get_burst_bytes()}, uint64_t{calc.get_burst_packets()} * 1500);
}

TEST_F(RateTest, WireRateOfAPayloadRate) {
    struct Case {
        uint64_t rate_bps;
        uint16_t typical;
        uint16_t header;
        uint64_t wire_bps;
    };
    const Case cases[] = {
        {100'000'000, 1000, 42, 104'200'000},
        {1'000'000'000, 1458, 42, 1'028'806'584},
        {5'000'000, 0, 42, 5'000'000},          // no packet size: nothing to add
        {524'000'000, 65500, 100, 524'800'000}, // the wire size does not wrap 16 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(RateCalculator::app_rate_to_total_rate(c.rate_bps, c.typical, c.header),
                  c.wire_bps)
            << c.rate_bps << " " << c.typical;
}

TEST_F(RateTest, LimitsStayInRange) {
    // Below 1 kbit/s: the slowest limit, never "no limit".
    kvox_out_rate_attr slow{500, 2, 100, 0};
    RateCalculator slow_calc(&slow, 1, 0);
    ASSERT_EQ(calculate_on(slow_calc, k_exact_model), KVOX_OK);
    EXPECT_EQ(slow_calc.get_rate(), 1u);

    // A burst of 600 MB per second: its bit count needs more than 32 bits.
    RateCalculator big(1000, 0, 1e9, 600'000'000, 1, 1000, 600'000);
    ASSERT_EQ(calculate_on(big, k_exact_model), KVOX_OK);
    EXPECT_EQ(big.get_rate(), 4'800'000u);

    // Faster than the rate field can say: the largest limit.
    RateCalculator fast(1e9, 0, 1, 9000, 1, 1, 9000);
    ASSERT_EQ(calculate_on(fast, k_exact_model), KVOX_OK);
    EXPECT_EQ(fast.get_rate(), std::numeric_limits<uint32_t>::max());
}

// ----------------------------------------------------------------------------------------------
// Failures.

TEST_F(RateTest, FailuresAreReported) {
    LogCapture log;
    RateCalculator legacy(1000, 0, 1e6, 1262, 1, 1, 1262);
    EXPECT_EQ(calculate_on(legacy, KVOX_SWA_DEVICE_LEGACY), KVOX_ERR_NO_SUITABLE_DEVICE);
    EXPECT_EQ(log.count("got invalid device id 20736"), 1u);

    // A rate left from an earlier calculation does not turn a failure into success.
    ASSERT_EQ(calculate_on(legacy, k_exact_model), KVOX_OK);
    ASSERT_NE(legacy.get_rate(), 0u);
    EXPECT_EQ(calculate_on(legacy, KVOX_SWA_DEVICE_LEGACY), KVOX_ERR_NO_SUITABLE_DEVICE);

    // A gap below 64 ns rounds to nothing on older models.
    RateCalculator tight(2e7, 0, 50, 1262, 1, 1, 1262);
    EXPECT_EQ(calculate_on(tight, k_rounding_model), KVOX_ERR_BAD_PARAM_MIX);
    EXPECT_EQ(log.count("accurate_inter_burst_gap is zero! inter burst is 50"), 1u);
}

// ----------------------------------------------------------------------------------------------
// PTP real-time clock scheduling.

class PtpRateTest : public RateTest {
protected:
    void SetUp() override {
        RateTest::SetUp();
        g_is_enable_ptp_hw_rt_clock = true;
    }
    // Burst time in ns of the firmware's pacing at `rate` kbit/s.
    static uint64_t burst_time(const RateCalculator& calc, uint64_t burst, uint64_t rate) {
        const uint64_t g = 8192;
        const double element = static_cast<double>(burst) * g * calc.get_packet_size() * 8e9 /
                               (static_cast<double>(rate) * 1000);
        return static_cast<uint64_t>(element) / g;
    }
};

TEST_F(PtpRateTest, ModelWithoutRealTimeClockIsRefused) {
    LogCapture log;
    RateCalculator calc(1000, 0, 1e6, 1262, 1, 1, 1262);
    EXPECT_EQ(calculate_on(calc, KVOX_SWA_DEVICE_M2), KVOX_ERR_NO_PTP_RT_CLOCK);
    EXPECT_EQ(log.count("The chosen device doesn't support PTP HW real time clock"), 1u);
}

TEST_F(PtpRateTest, SchedulingBlockDescribesTheFirmwarePace) {
    const double frame_rate = 60000.0 / 1001;
    const double trs = 1e9 / frame_rate * k_ractive / 4320;
    RateCalculator calc(4320 * frame_rate, 0, 2 * trs, 2 * k_wire_packet, k_ractive, 2,
                        k_wire_packet);
    ASSERT_EQ(calculate_on(calc, k_exact_model), KVOX_OK);
    const ptp_rt_clock_scheduling& ptp = calc.get_ptp_scheduling();
    EXPECT_TRUE(ptp.enabled);
    EXPECT_EQ(ptp.device_time_granularity, 8192u);
    EXPECT_EQ(ptp.packets_burst_size, 2u);
    ASSERT_NE(ptp.kvox_ipg_ns_denominator, 0u);
    EXPECT_NEAR(double(ptp.kvox_ipg_ns_numerator) / ptp.kvox_ipg_ns_denominator, trs, 1e-6);
    EXPECT_EQ(ptp.pp_time_element / 8192, uint64_t(calc.get_fw_burst_time()));
    EXPECT_LE(calc.get_fw_burst_time(), calc.get_inter_burst_gap());
    EXPECT_EQ(ptp.compensation_threshold_ns, int64_t(calc.get_fw_burst_time() / 2 * 0.5));
    EXPECT_EQ(ptp.wqes_posted, 0u);
}

TEST_F(PtpRateTest, FirmwareRateRisesToTheSmallestThatFitsTheGap) {
    // Burst bytes below one packet: the firmware bursts 30 packets, far beyond a 10 us gap at
    // the 800 Mbit/s the burst bytes ask for.
    RateCalculator calc(100'000, 0, 10'000, 1000, 1, 1, 1500);
    ASSERT_EQ(calculate_on(calc, k_exact_model), KVOX_OK);
    const uint64_t rate = calc.get_rate();
    EXPECT_GT(rate, 800'000u);
    EXPECT_LE(burst_time(calc, 30, rate), 10'000u);
    EXPECT_GT(burst_time(calc, 30, rate - 1), 10'000u);
    EXPECT_EQ(double(burst_time(calc, 30, rate)), calc.get_fw_burst_time());
}

TEST_F(PtpRateTest, BurstThatFitsNoRateStopsAtTheLargest) {
    LogCapture log;
    RateCalculator calc(1, 0, 0.5, 270'000'000, 1, 1, 9000);
    ASSERT_EQ(calculate_on(calc, k_exact_model), KVOX_OK);
    EXPECT_EQ(calc.get_rate(), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(log.count("does not fit the inter-burst gap"), 1u);
}

} // namespace
} // namespace kestavox::test
