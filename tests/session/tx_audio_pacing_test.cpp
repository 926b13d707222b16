// ST 2110-30 audio on its packet-time grid: every packet leaves one packet time after the one
// before, counted from the time base the first commit gives, whatever the interval at which
// the stream is re-timed from the clock. The departures are read from the software adapter's
// timing log. The library's clock is held by the test and the adapter's engine is stepped by
// it, so that each re-timed doorbell is taken at its own time however busy the machine is.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/adapter/adapter_ids.h"
#include "tests/session/tx_stream_fixture.h"
#include "tools/conformance/rtp_packet.h"

namespace kestavox::test {
namespace {

namespace cf = kestavox::conformance;

constexpr uint64_t k_chunks = 64;   // of one packet each
constexpr uint16_t k_payload = 300; // RTP header and 1 ms of L24 stereo at 48 kHz
constexpr uint64_t k_ptime_ns = 1'000'000;

struct RetimingCase {
    const char* name;
    const char* interval_us; // KESTAVOX_AUDIO_PACE_INTERVAL; null: the default, 1 s
    uint32_t device_id;      // 0: the adapter's default model, whose slots divide 1 ms
};

void PrintTo(const RetimingCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioRetiming : public TxStreamTest, public ::testing::WithParamInterface<RetimingCase> {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        const RetimingCase& c = GetParam();
        std::filesystem::create_directories(logs());
        env.set("KVOX_SWA_TIMING_LOG", logs().string());
        if (c.interval_us)
            env.set("KESTAVOX_AUDIO_PACE_INTERVAL", c.interval_us);
        else
            env.unset("KESTAVOX_AUDIO_PACE_INTERVAL");
        if (c.device_id != 0)
            env.set("KVOX_SWA_DEVICE_ID", std::to_string(c.device_id));
    }
    void TearDown() override {
        // Whatever a failed test left: the engine gets its thread back and the clock runs past
        // every due time, so that the stream can still be sent and destroyed.
        engine().set_manual(false);
        m_clock.store(m_clock.load() + 3'600'000'000'000);
        for (int id : m_streams)
            kvox_out_cancel_unsent_chunks(id);
        TxStreamTest::TearDown();
    }
    std::filesystem::path logs() const { return m_dir / "timing"; }
    static swa::Engine& engine() { return swa::adapters().front()->model().engine(); }

    // The library clock held by the test, and the engine stepped by it (hold_library_clock).
    void hold_the_clock() {
        ASSERT_NO_FATAL_FAILURE(hold_library_clock(m_clock));
        engine().set_manual(true);
    }
    // Moves the clock to `due`, where a doorbell is queued, and runs what it rings then.
    void ring_at(uint64_t due) {
        m_clock.store(due);
        EXPECT_TRUE(eventually([&] { return engine().step(due) != 0; }))
            << "the doorbell due at " << due << " was never rung";
        while (engine().step(due) != 0) {
        }
    }
    // Sends `k_chunks` packets from a time base 1 ms ahead, ringing each window's doorbell at
    // its start, the one of window `late_window` (if any) `late_ns` after it, and gives the
    // time base and the departures from the timing log.
    void send_windows(std::optional<size_t> late_window, uint64_t late_ns, uint64_t& base,
                      std::vector<uint64_t>& departures);

    std::atomic<uint64_t> m_clock{0};
};

// The chunks that start a send window, each re-timed by its own doorbell: a chunk whose place on
// the time base has reached the end of the window starts the next one, `interval` longer.
std::vector<uint64_t> window_starts(uint64_t base, uint64_t interval) {
    std::vector<uint64_t> starts;
    uint64_t window_end = base;
    for (uint64_t k = 0; k < k_chunks; ++k) {
        const uint64_t at = base + k * k_ptime_ns;
        if (at >= window_end) {
            starts.push_back(at);
            window_end += interval;
        }
    }
    return starts;
}

uint64_t interval_ns(const RetimingCase& c) {
    return c.interval_us ? std::stoull(c.interval_us) * 1000 : 1'000'000'000;
}

void AudioRetiming::send_windows(std::optional<size_t> late_window, uint64_t late_ns,
                                 uint64_t& base, std::vector<uint64_t>& departures) {
    ASSERT_NO_FATAL_FAILURE(hold_the_clock());
    MediaBuffer buffer(1, k_chunks, k_payload, 320);
    const int id = media(audio_sdp("1"), buffer, 0);
    ASSERT_GE(id, 0);
    base = m_clock.load() + 1'000'000;
    for (uint64_t k = 0; k < k_chunks; ++k) {
        auto* p = static_cast<uint8_t*>(next_chunk(id));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0, k_payload);
        p[0] = 0x80; // RTP version 2
        p[1] = 97;
        p[2] = static_cast<uint8_t>(k >> 8);
        p[3] = static_cast<uint8_t>(k);
        // All committed before the first leaves: the first with the time base, the rest at 0.
        ASSERT_EQ(kvox_out_commit(id, k == 0 ? base : 0, 0), KVOX_OK) << "chunk " << k;
    }
    const auto starts = window_starts(base, interval_ns(GetParam()));
    for (size_t w = 0; w < starts.size(); ++w)
        ASSERT_NO_FATAL_FAILURE(ring_at(starts[w] + (late_window == w ? late_ns : 0)));
    destroy(id); // writes the timing log

    std::optional<cf::Capture> capture;
    for (const auto& e : std::filesystem::directory_iterator(logs())) {
        if (e.path().extension() == ".pcap") {
            ASSERT_FALSE(capture.has_value()) << "one send queue, one timing log";
            ASSERT_EQ(cf::read_capture(e.path().string(), std::nullopt, capture.emplace()), "");
        }
    }
    ASSERT_TRUE(capture.has_value()) << "no timing log in " << logs();
    ASSERT_EQ(capture->packets.size(), k_chunks);
    for (const auto& packet : capture->packets)
        departures.push_back(packet.time_ns);
}

TEST_P(AudioRetiming, EveryPacketLeavesOnItsPacketTimeGrid) {
    uint64_t base = 0;
    std::vector<uint64_t> departures;
    ASSERT_NO_FATAL_FAILURE(send_windows(std::nullopt, 0, base, departures));
    for (uint64_t k = 0; k < k_chunks; ++k)
        EXPECT_EQ(departures[k], base + k * k_ptime_ns)
            << "packet " << k << ", " << static_cast<int64_t>(departures[k] - base)
            << " ns after the time base";
}

// A window whose doorbell came late leaves late, as far as its doorbell; the next window is
// re-timed from the clock and leaves on the grid again, whatever the slots of the late one.
TEST_P(AudioRetiming, ALateDoorbellMovesOnlyItsOwnWindow) {
    const RetimingCase& c = GetParam();
    const auto starts = window_starts(0, interval_ns(c));
    if (starts.size() < 3)
        GTEST_SKIP() << "the run holds fewer than three windows";
    constexpr uint64_t late = 100'000;
    uint64_t base = 0;
    std::vector<uint64_t> departures;
    ASSERT_NO_FATAL_FAILURE(send_windows(1, late, base, departures));
    for (uint64_t k = 0; k < k_chunks; ++k) {
        const uint64_t at = k * k_ptime_ns;
        const bool in_late_window = at >= starts[1] && at < starts[2];
        // Packets after the first of the late window follow it by the pacing slots: on the
        // older model's grid of 64 ns only a re-timed packet is exact.
        const bool exact = !in_late_window || at == starts[1] || c.device_id == 0;
        const uint64_t want = base + at + (in_late_window ? late : 0);
        const int64_t off = static_cast<int64_t>(departures[k] - want);
        if (exact)
            EXPECT_EQ(off, 0) << "packet " << k;
        else
            EXPECT_LT(std::abs(off), 1'000) << "packet " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, AudioRetiming,
    ::testing::Values(
        RetimingCase{"DefaultInterval", nullptr, 0}, RetimingCase{"HalfAPacketTime", "500", 0},
        RetimingCase{"OnePacketTime", "1000", 0}, RetimingCase{"JustOverAPacketTime", "1001", 0},
        RetimingCase{"OneAndAHalfPacketTimes", "1500", 0},
        RetimingCase{"TenPacketTimes", "10000", 0},
        // Slots of a third of a packet time, in whole 64 ns: only a packet re-timed
        // from the clock is exactly on the grid, here every one.
        RetimingCase{"OlderModelOnePacketTime", "1000", KVOX_SWA_DEVICE_FIRST_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestavox::test
