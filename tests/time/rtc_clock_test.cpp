#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/time/linux_clock.h"
#include "core/time/rtc_clock.h"
#include "manual_clock.h"
#include "manual_manager.h"
#include "platform/adapter/swa_test_api.h"

using namespace kestavox;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t k_ms = 1'000'000;

// The sampling and interpolation of the adapter clock over one software adapter, without the
// device lookup: the test hands the adapter over and calls the calibrations itself.
class TestRtc : public RTCClock {
public:
    TestRtc(qfab::adapter* adapter, std::weak_ptr<EventHandlerManager> manager)
        : RTCClock(in_addr{}, 0, std::move(manager)) {
        m_adapter = adapter;
        m_valid = true;
    }
    ~TestRtc() override { stop_calibration(); }

    kvox_status_t get_time(kvox_time_type_t, uint64_t* out) override {
        *out = interpolated_now();
        return KVOX_OK;
    }
    void handle_timer_expired(void* data) override {
        fired.fetch_add(1);
        RTCClock::handle_timer_expired(data);
    }
    using RTCClock::calibrate;

    std::atomic<int> fired{0};
};

class RtcClockTest : public testing::Test {
protected:
    void SetUp() override {
        adapter_ = swa::adapters().front();
        clock_ = std::make_unique<TestRtc>(adapter_, std::weak_ptr<EventHandlerManager>());
    }
    void TearDown() override {
        swa::set_clock_drift_ppm(*adapter_, 0);
        swa::fail_clock_reads(*adapter_, 0);
    }
    uint64_t adapter_now() {
        uint64_t ns = 0;
        EXPECT_EQ(adapter_->get_real_time(ns), qfab::STATUS_OK);
        return ns;
    }
    // Two samples publish the first record, a third starts the other one, and a fourth after
    // `pause` publishes it with the rate measured since the third. `sampling`, when given,
    // receives how long those two samples' calls took together: each sample reads the
    // adapter's clock and the steady clock within its call, so the two are off by no more.
    void sample_over(std::chrono::milliseconds pause, const std::function<void()>& before = {},
                     std::chrono::nanoseconds* sampling = nullptr) {
        const auto timed = [&](bool& published) {
            const auto start = std::chrono::steady_clock::now();
            published = clock_->calibrate();
            return std::chrono::steady_clock::now() - start;
        };
        bool published = false;
        ASSERT_FALSE(clock_->calibrate());
        ASSERT_TRUE(clock_->calibrate());
        const auto third = timed(published);
        ASSERT_FALSE(published);
        std::this_thread::sleep_for(pause);
        if (before)
            before();
        const auto fourth = timed(published);
        ASSERT_TRUE(published);
        ASSERT_EQ(clock_->published_index(), 0);
        if (sampling)
            *sampling = third + fourth;
    }

    qfab::adapter* adapter_ = nullptr;
    std::unique_ptr<TestRtc> clock_;
};

} // namespace

TEST(RtcClockMath, MeasuredRate) {
    struct Case {
        const char* what;
        uint64_t steady, adapter;
        double want;
    };
    const rtc_calibration base{1.0, 1'000'000'000, 5'000'000'000, 0};
    constexpr double fallback = 0.5;
    const Case cases[] = {
        {"100 ppm fast over 125 ms", base.steady_base + 125 * k_ms,
         base.adapter_base + 125 * k_ms + 12'500, 1.0001},
        {"span below the minimum", base.steady_base + 9 * k_ms, base.adapter_base + 9 * k_ms,
         fallback},
        {"steady clock did not move", base.steady_base, base.adapter_base + 1, fallback},
        {"adapter went backwards", base.steady_base + 125 * k_ms, base.adapter_base - 1, fallback},
        {"adapter stepped forward", base.steady_base + 125 * k_ms,
         base.adapter_base + 125 * k_ms + k_ms, fallback},
        {"adapter stood still", base.steady_base + 125 * k_ms, base.adapter_base, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(RTCClock::measured_rate(base, c.steady, c.adapter, fallback), c.want);
    }
}

TEST(RtcClockMath, Interpolate) {
    struct Case {
        const char* what;
        rtc_calibration record;
        uint64_t steady_now, want;
    };
    const Case cases[] = {
        {"rate 1", {1.0, 100, 1'000'000, 0}, 150, 1'000'050},
        {"rate 2", {2.0, 100, 1'000'000, 0}, 150, 1'000'100},
        {"reading older than the sample", {1.0, 100, 1'000'000, 0}, 50, 1'000'000},
        {"no rate yet", {0.0, 0, 0, 0}, 12345, 0},
        {"saturates at the top", {1.0, 0, k_max - 10, 0}, 100, k_max},
        {"huge advance saturates", {2.0, 0, 0, 0}, k_max, k_max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RTCClock::interpolate(c.record, c.steady_now), c.want);
    }
}

TEST(RtcClockMath, IntervalSetting) {
    struct Case {
        const char* text; // nullptr: unset
        int64_t want;
    };
    const char* name = "KESTAVOX_RTC_CLOCK_TIMER_INTERVAL";
    for (const Case c : {Case{nullptr, 125 * k_ms}, Case{"", 125 * k_ms}, Case{"1000", 1000 * k_ms},
                         Case{"3000", 3000 * k_ms}, Case{"0", 125 * k_ms}, Case{"-5", 125 * k_ms},
                         Case{"soon", 125 * k_ms}, Case{"99999999999", 125 * k_ms}}) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        if (c.text)
            setenv(name, c.text, 1);
        else
            unsetenv(name);
        EXPECT_EQ(RTCClock::read_interval(), c.want);
    }
    unsetenv(name);
}

TEST(LinuxClockMath, CoreClockAndTicks) {
    struct Case {
        uint64_t reported, khz, ticks, ns;
    };
    constexpr uint64_t big = 1ull << 62;
    for (const Case c :
         {Case{1'000'000, 1'000'000, 123, 123}, Case{800, 800'000, 8, 10},
          Case{156'250, 156'250, 5, 32}, Case{250'000, 250'000, big, k_max}, Case{0, 0, 7, 0}}) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(LinuxClock::core_clock_khz(c.reported), c.khz);
        EXPECT_EQ(LinuxClock::ticks_to_ns(c.ticks, c.khz), c.ns);
    }
}

// Each sample goes to the record that is not published; a record that never held one only
// takes its base, and a rate over the microseconds between back-to-back samples is not trusted.
TEST_F(RtcClockTest, SamplesAlternateBetweenRecords) {
    EXPECT_FALSE(clock_->calibrate());
    EXPECT_EQ(clock_->published_index(), 0);
    EXPECT_EQ(clock_->record(0).steady_base, 0u);
    EXPECT_NE(clock_->record(1).steady_base, 0u);

    EXPECT_TRUE(clock_->calibrate());
    EXPECT_EQ(clock_->published_index(), 1);
    EXPECT_EQ(clock_->published().rate, 1.0);
    EXPECT_NE(clock_->published().frequency_khz, 0u);

    EXPECT_FALSE(clock_->calibrate());
    EXPECT_EQ(clock_->published_index(), 1);
    EXPECT_TRUE(clock_->calibrate());
    EXPECT_EQ(clock_->published_index(), 0);
    EXPECT_EQ(clock_->published().rate, 1.0);
}

TEST_F(RtcClockTest, DriftIsMeasured) {
    swa::set_clock_drift_ppm(*adapter_, 500);
    // Two samples 200 ms apart whose calls took 40 us together leave the rate within 2e-4 of
    // the drift. Calls that took longer may have lost the thread between a sample's two clocks
    // (another process on the processor, a virtual processor gone): only then is the
    // measurement made again. A rate from quick samples is the library's, held to the bound.
    constexpr auto k_quick = 40us;
    std::chrono::nanoseconds sampling{};
    for (int attempt = 0; attempt < 10; ++attempt) {
        clock_ = std::make_unique<TestRtc>(adapter_, std::weak_ptr<EventHandlerManager>());
        ASSERT_NO_FATAL_FAILURE(sample_over(200ms, {}, &sampling));
        if (sampling <= k_quick)
            break;
    }
    ASSERT_LE(sampling.count(), std::chrono::nanoseconds(k_quick).count())
        << "ns for the two samples in the last of ten measurements: held up or slow every time";
    EXPECT_NEAR(clock_->published().rate, 1.0005, 2e-4);
}

TEST_F(RtcClockTest, StepsMoveTheBaseAndKeepTheRate) {
    for (const int64_t step : {int64_t{5'000'000'000}, int64_t{-5'000'000'000}}) {
        SCOPED_TRACE(step);
        clock_ = std::make_unique<TestRtc>(adapter_, std::weak_ptr<EventHandlerManager>());
        sample_over(20ms, [&] { swa::step_clock(*adapter_, step); });
        EXPECT_EQ(clock_->published().rate, 1.0);
        // Library time follows the adapter across the step.
        const uint64_t before = adapter_now();
        const uint64_t library = clock_->now();
        const uint64_t after = adapter_now();
        EXPECT_GE(library + 50 * k_ms, before);
        EXPECT_LE(library, after + 50 * k_ms);
        swa::step_clock(*adapter_, -step);
    }
}

TEST_F(RtcClockTest, FailedReadKeepsThePublishedSample) {
    ASSERT_FALSE(clock_->calibrate());
    ASSERT_TRUE(clock_->calibrate());
    const rtc_calibration published = clock_->published();
    swa::fail_clock_reads(*adapter_, 1);
    EXPECT_FALSE(clock_->calibrate());
    EXPECT_EQ(clock_->published_index(), 1);
    EXPECT_EQ(clock_->published().adapter_base, published.adapter_base);
    EXPECT_FALSE(clock_->calibrate()); // the read works again: the other record takes its base
    EXPECT_TRUE(clock_->calibrate());
}

TEST_F(RtcClockTest, NotValidRefusesToStart) {
    class Invalid : public RTCClock {
    public:
        Invalid() : RTCClock(in_addr{}, 0, std::weak_ptr<EventHandlerManager>()) {}
        kvox_status_t get_time(kvox_time_type_t, uint64_t*) override { return KVOX_OK; }
    } invalid;
    EXPECT_EQ(invalid.init_rtc_clock(), KVOX_ERR_NOT_INITIALIZED);
}

// The calibration timer fires on its event thread; the clock is destroyed only after that
// thread has let the timer go.
TEST_F(RtcClockTest, TimerCalibratesAndDestructionWaitsForIt) {
    test::ManualClock manual(0);
    auto manager = std::make_shared<test::ManualManager>();
    clock_ = std::make_unique<TestRtc>(adapter_, manager);
    ASSERT_EQ(clock_->init_rtc_clock(), KVOX_OK);
    EXPECT_EQ(clock_->registered_timers(), 1);
    EXPECT_EQ(manager->step(), 0u);
    manual.set(clock_->now() + 2 * static_cast<uint64_t>(clock_->interval()));
    EXPECT_EQ(manager->step(), 1u);
    EXPECT_EQ(clock_->fired.load(), 1);

    std::atomic<bool> gone{false};
    std::thread destroyer([&] {
        clock_.reset();
        gone.store(true);
    });
    while (!gone.load()) {
        manager->step();
        std::this_thread::yield();
    }
    destroyer.join();
    EXPECT_TRUE(manager->timer().empty());
}

TEST_F(RtcClockTest, ClockOutlivingItsThreadIsDestroyedAtOnce) {
    test::ManualClock manual(0);
    auto manager = std::make_shared<test::ManualManager>();
    clock_ = std::make_unique<TestRtc>(adapter_, manager);
    ASSERT_EQ(clock_->init_rtc_clock(), KVOX_OK);
    manager->step();
    manager.reset();
    EXPECT_EQ(clock_->registered_timers(), 0);
    clock_.reset(); // must not wait
}
