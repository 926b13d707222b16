/*
 * Exercises kvox_set_clock and kvox_get_time against a started library over the software adapter.
 * Each test chooses a system, user-handler or PTP clock, then checks which Clock object
 * current_clock() holds, what each time type reads, and whether the low-priority event thread and
 * its calibration timer exist. The software adapter's knobs (swa::fail, fail_clock_reads,
 * set_pci_ids, set_clock_frequency_khz) provoke the refused PTP choices, and TearDown puts them
 * back so the next test sees the default adapter. Some tests swap fake session collections into
 * the globals to hold a stream open, and restore the real ones before cleanup.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/kestavox_envs.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/event_handler_manager.h"
#include "core/time/linux_clock.h"
#include "platform/adapter/adapter_ids.h"
#include "platform/adapter/swa_test_api.h"
#include "registry/fake_sessions.h"

using namespace kestavox;
namespace fs = std::filesystem;

namespace {

// Nanoseconds in one millisecond; every clock value in these tests is in nanoseconds.
constexpr uint64_t k_ms = 1'000'000;
// 37 s in nanoseconds. Under the system clock, library time is expected to run this far ahead of
// system time.
constexpr uint64_t k_tai_offset = 37'000'000'000;

// Builds a PTP clock record for the IPv4 text in ip. Every field of the record starts zeroed, so
// only the type, address and domain are set.
kvox_clock_t ptp_clock(const char* ip) {
    kvox_clock_t c{};
    c.clock_type = KESTAVOX_PTP_CLOCK;
    inet_pton(AF_INET, ip, &c.clock_u.ptp_clock.device_ip);
    c.clock_u.ptp_clock.ptp_domain = 127;
    return c;
}

// A record with only its type set. It serves both for the system clock and for the types the
// library must refuse.
kvox_clock_t typed_clock(uint32_t type) {
    kvox_clock_t c{};
    c.clock_type = type;
    return c;
}

// A user-handler clock record; calling it with a null handler builds one of the refused cases.
kvox_clock_t user_clock(uint64_t (*handler)(void*), void* context) {
    kvox_clock_t c = typed_clock(KESTAVOX_USER_CLOCK_HANDLER);
    c.clock_u.kvox_user_clock_handler.clock_handler = handler;
    c.clock_u.kvox_user_clock_handler.handler_ctx = context;
    return c;
}

// Wall-clock nanoseconds since the epoch. Readings taken before and after a system-clock reading
// bracket that reading.
uint64_t system_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The library started over the software adapter, with the loopback adapter at hand and its
// clock knobs put back after each test.
class ClockSelectionTest : public testing::Test {
protected:
    // The log goes to a directory named by the process id, so separate test processes do not share
    // a file. The adapter's frequency at start is kept in khz_ so that TearDown can put it back.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kvox_clock_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        setenv("KESTAVOX_LOG_FILE", (dir_ / "kv.log").c_str(), 1);
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
        kvox_init_config config{};
        ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);
        // This is the loopback device's adapter, the one whose knobs every test turns and TearDown
        // resets.
        adapter_ = g_p_device_collection->get_device("127.0.0.1")->get_adapter();
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(adapter_->get_hca_caps_frequency_khz(khz_), qfab::STATUS_OK);
    }
    // The knobs are reset before kvox_cleanup, so the next SetUp starts with no faults, the
    // default model and the original frequency. After cleanup, no low-priority event thread may
    // remain.
    void TearDown() override {
        swa::clear_faults();
        swa::fail_clock_reads(*adapter_, 0);
        swa::set_clock_frequency_khz(*adapter_, khz_);
        swa::set_pci_ids(*adapter_, KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEFAULT_DEVICE_ID);
        EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        EXPECT_EQ(g_p_event_handler_manager_low.load(), nullptr);
        unsetenv("KESTAVOX_LOG_FILE");
        unsetenv("KESTAVOX_DISABLE_STDOUT_LOG");
        unsetenv("KESTAVOX_RTC_CLOCK_TIMER_INTERVAL");
        fs::remove_all(dir_);
    }

    // Reads the adapter's real-time clock directly, not through the library, to bracket a library
    // reading.
    uint64_t adapter_now() {
        uint64_t ns = 0;
        EXPECT_EQ(adapter_->get_real_time(ns), qfab::STATUS_OK);
        return ns;
    }
    // Null unless the installed clock is a LinuxClock; after a system or user clock choice, the
    // cast fails.
    static LinuxClock* installed_rtc() { return dynamic_cast<LinuxClock*>(current_clock().get()); }

    fs::path dir_;
    qfab::adapter* adapter_ = nullptr;
    uint32_t khz_ = 0;
};

} // namespace

// No fixture is used here, so the library was never started and the choice must be refused.
TEST(ClockSelection, RefusedWhileTheLibraryIsDown) {
    kvox_clock_t c = typed_clock(KESTAVOX_SYSTEM_CLOCK);
    EXPECT_EQ(kvox_set_clock(&c), KVOX_ERR_NOT_INITIALIZED);
}

// A refused choice changes nothing: not the clock, not its calibration thread.
TEST_F(ClockSelectionTest, RefusedChoicesLeaveTheClock) {
    // When arrange is set, it injects the failure before the call; null_record passes nullptr
    // instead of &record.
    struct Case {
        const char* what;
        kvox_clock_t clock;
        bool null_record;
        std::function<void()> arrange;
        kvox_status_t want;
    };
    // The last three PTP cases use the loopback address, so each fails only through what its
    // arrange step injects.
    const Case cases[] = {
        {"null record", {}, true, nullptr, KVOX_ERR_BAD_PARAM_1},
        {"user clock without a function", user_clock(nullptr, nullptr), false, nullptr,
         KVOX_ERR_BAD_PARAM_1},
        {"type 0", typed_clock(0), false, nullptr, KVOX_ERR_BAD_PARAM_1},
        {"type 3", typed_clock(3), false, nullptr, KVOX_ERR_BAD_PARAM_1},
        {"PTP on an address no adapter carries", ptp_clock("192.0.2.99"), false, nullptr,
         KVOX_ERR_PTP_CLOCK_INIT},
        {"PTP on a model without a real-time clock", ptp_clock("127.0.0.1"), false,
         [this] { swa::set_pci_ids(*adapter_, KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEVICE_M2); },
         KVOX_ERR_PTP_CLOCK_INIT},
        {"PTP when the core clock cannot be queried", ptp_clock("127.0.0.1"), false,
         [] { swa::fail(swa::Fault::verbs_query_device_ex); }, KVOX_ERR_PTP_CLOCK_INIT},
        {"PTP when the real-time clock cannot be read", ptp_clock("127.0.0.1"), false,
         [this] { swa::fail_clock_reads(*adapter_, -1); }, KVOX_ERR_PTP_CLOCK_INIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arrange)
            c.arrange();
        // Taken after arrange and before the call, so equality afterwards shows the refused call
        // installed nothing.
        const std::shared_ptr<Clock> before = current_clock();
        kvox_clock_t record = c.clock;
        testing::internal::CaptureStdout();
        EXPECT_EQ(kvox_set_clock(c.null_record ? nullptr : &record), c.want);
        // Failures go through the logger, which a quiet console keeps off standard output.
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("Error: "), std::string::npos);
        EXPECT_EQ(current_clock(), before);
        // A refused choice must not leave a calibration thread running.
        EXPECT_EQ(g_p_event_handler_manager_low.load(), nullptr);
        // Only PTP choices are checked against the hardware real-time clock flag.
        if (c.clock.clock_type == KESTAVOX_PTP_CLOCK) {
            EXPECT_FALSE(g_is_enable_ptp_hw_rt_clock);
        }
        // Each case restores the knobs itself, so the next case in the loop fails for its own
        // reason alone.
        swa::clear_faults();
        swa::fail_clock_reads(*adapter_, 0);
        swa::set_pci_ids(*adapter_, KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEFAULT_DEVICE_ID);
    }
}

TEST_F(ClockSelectionTest, OpenStreamsKeepTheClock) {
    test::FakeSetup setup;
    kvox_clock_t c = user_clock([](void*) -> uint64_t { return 5; }, nullptr);
    const std::shared_ptr<Clock> before = current_clock();
    {
        // A fake TX collection replaces the global one, so an open stream exists without a real
        // transmit path. exchange hands back the real collection for restoring.
        auto* fake = new SessionCollection<SessionTX>(test::fake_factory(setup));
        SessionCollection<SessionTX>* real = g_p_tx_session_collection.exchange(fake);
        int id = -1;
        ASSERT_EQ(fake->add_session(static_cast<kvox_out_gen_stream_params*>(nullptr), id),
                  KVOX_OK);
        // With any TX stream open, the clock choice is refused with KVOX_ERR_BUSY.
        EXPECT_EQ(kvox_set_clock(&c), KVOX_ERR_BUSY);
        EXPECT_EQ(fake->remove_session(id), KVOX_OK);
        // Puts the real collection back first, then deletes the fake it returns.
        delete g_p_tx_session_collection.exchange(real);
    }
    {
        auto* fake = new SessionCollection<SessionRX>(test::fake_factory(setup));
        SessionCollection<SessionRX>* real = g_p_rx_session_collection.exchange(fake);
        sockaddr_in local{};
        // The record's layout comes with the receive path; the fakes never read it.
        alignas(8) unsigned char attr_storage[256] = {};
        auto* attr = reinterpret_cast<kvox_in_buffer_attr*>(attr_storage);
        int id = -1;
        ASSERT_EQ(fake->add_session(KVOX_RAW_PACKET, local, *attr, KVOX_IN_TIMESTAMP_FORMAT_RAW,
                                    KVOX_IN_FLAG_NONE, id),
                  KVOX_OK);
        // An open RX stream refuses the choice in the same way.
        EXPECT_EQ(kvox_set_clock(&c), KVOX_ERR_BUSY);
        EXPECT_EQ(fake->remove_session(id), KVOX_OK);
        delete g_p_rx_session_collection.exchange(real);
    }
    EXPECT_EQ(current_clock(), before);
    // Both real collections are back and the fakes' streams are removed, so the same choice now
    // succeeds.
    EXPECT_EQ(kvox_set_clock(&c), KVOX_OK);
}

TEST_F(ClockSelectionTest, UserClockThenSystemClockAgain) {
    // Static, so the context pointer stays valid for as long as the installed clock may call the
    // handler.
    static uint64_t value = 777;
    kvox_clock_t user = user_clock([](void* ctx) { return *static_cast<uint64_t*>(ctx); }, &value);
    ASSERT_EQ(kvox_set_clock(&user), KVOX_OK);
    // Under a user clock every time type, the device types included, reads the application's
    // value.
    for (const auto type : {KVOX_TIME_LIBRARY_CLOCK, KVOX_TIME_DEVICE_NS, KVOX_TIME_DEVICE_TICKS}) {
        uint64_t now = 0;
        EXPECT_EQ(kvox_get_time(type, &now), KVOX_OK);
        EXPECT_EQ(now, 777u);
    }
    kvox_clock_t sys = typed_clock(KESTAVOX_SYSTEM_CLOCK);
    ASSERT_EQ(kvox_set_clock(&sys), KVOX_OK);
    const uint64_t before = system_ns();
    uint64_t now = 0;
    ASSERT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_OK);
    // Library time under the system clock is system time plus 37 s, bracketed by readings taken
    // before and after.
    EXPECT_GE(now, before + k_tai_offset);
    EXPECT_LE(now, system_ns() + k_tai_offset);
    // The system clock has no device time.
    EXPECT_EQ(kvox_get_time(KVOX_TIME_DEVICE_NS, &now), KVOX_ERR_NOT_SUPPORTED);
}

TEST_F(ClockSelectionTest, PtpClockAnswersEveryTimeType) {
    // 156.25 MHz is no whole number of MHz: nanoseconds must not be taken from 156 MHz.
    for (const uint32_t khz : {1'000'000u, 156'250u}) {
        SCOPED_TRACE(khz);
        // The frequency is set before the choice, and the installed clock must report exactly this
        // value.
        swa::set_clock_frequency_khz(*adapter_, khz);
        kvox_clock_t c = ptp_clock("127.0.0.1");
        ASSERT_EQ(kvox_set_clock(&c), KVOX_OK);
        EXPECT_TRUE(g_is_enable_ptp_hw_rt_clock);
        ASSERT_NE(installed_rtc(), nullptr);
        EXPECT_EQ(installed_rtc()->frequency_khz(), khz);
        EXPECT_NE(g_p_event_handler_manager_low.load(), nullptr);
        // In PTP mode, the high-priority event thread is set not to sleep.
        EXPECT_FALSE(g_p_event_handler_manager_high.load()->may_sleep());

        // Library time is the adapter's own, without an offset.
        const uint64_t before = adapter_now();
        uint64_t library = 0;
        ASSERT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &library), KVOX_OK);
        const uint64_t after = adapter_now();
        // A 50 ms slack on each side: library time must lie within 50 ms below the earlier adapter
        // reading and 50 ms above the later one.
        EXPECT_GE(library + 50 * k_ms, before);
        EXPECT_LE(library, after + 50 * k_ms);
        // The timer handler's time and library time must fall in the same whole second, so neither
        // adds an offset the other lacks.
        EXPECT_EQ(clock_handler_now() / (1000 * k_ms), library / (1000 * k_ms));

        uint64_t t1 = 0, ns = 0, t2 = 0;
        ASSERT_EQ(kvox_get_time(KVOX_TIME_DEVICE_TICKS, &t1), KVOX_OK);
        ASSERT_EQ(kvox_get_time(KVOX_TIME_DEVICE_NS, &ns), KVOX_OK);
        ASSERT_EQ(kvox_get_time(KVOX_TIME_DEVICE_TICKS, &t2), KVOX_OK);
        // A nanosecond reading taken between two tick readings must lie between their conversions.
        // At 156 250 kHz, 156 250 ticks are 1 ms, not the 1.0016 ms a 156 MHz divisor would give.
        EXPECT_GE(ns, LinuxClock::ticks_to_ns(t1, khz));
        EXPECT_LE(ns, LinuxClock::ticks_to_ns(t2, khz));
        // Type 3 lies outside the time types and is refused as a bad first argument.
        EXPECT_EQ(kvox_get_time(static_cast<kvox_time_type_t>(3), &ns), KVOX_ERR_BAD_PARAM_1);

        // Leaving the PTP clock stops its calibration at once.
        const std::shared_ptr<Clock> rtc = current_clock();
        kvox_clock_t sys = typed_clock(KESTAVOX_SYSTEM_CLOCK);
        ASSERT_EQ(kvox_set_clock(&sys), KVOX_OK);
        // rtc keeps the replaced clock alive so its count can still be read. A count of 0 means
        // its calibration timer is gone.
        EXPECT_EQ(dynamic_cast<RTCClock&>(*rtc).registered_timers(), 0);
    }
}

// Each query fault makes a device-nanosecond read fail with KVOX_ERR_HW_ISSUE and zero its output.
// Faults are not cleared in between, so the second pass runs with both set.
TEST_F(ClockSelectionTest, AdapterQueryFailuresAreHardwareIssues) {
    kvox_clock_t c = ptp_clock("127.0.0.1");
    ASSERT_EQ(kvox_set_clock(&c), KVOX_OK);
    for (const swa::Fault fault :
         {swa::Fault::verbs_query_rt_values, swa::Fault::krx5dv_get_clock_info}) {
        swa::fail(fault);
        uint64_t now = 1;
        // The captured standard error is thrown away, which keeps the expected failure's message
        // out of the test output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(kvox_get_time(KVOX_TIME_DEVICE_NS, &now), KVOX_ERR_HW_ISSUE);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(now, 0u);
    }
    uint64_t now = 0;
    // Tick reads still succeed with both faults set.
    EXPECT_EQ(kvox_get_time(KVOX_TIME_DEVICE_TICKS, &now), KVOX_OK);
}

// A new PTP choice brings its own calibration thread; a failed one keeps the working clock
// and its thread.
TEST_F(ClockSelectionTest, ChoosingPtpAgainReplacesTheThread) {
    kvox_clock_t c = ptp_clock("127.0.0.1");
    ASSERT_EQ(kvox_set_clock(&c), KVOX_OK);
    // A weak pointer, so holding it does not keep the first thread alive; its expiry shows the
    // second choice destroyed that thread.
    const std::weak_ptr<EventHandlerManager> first_thread = g_p_event_handler_manager_low.load();
    const std::shared_ptr<Clock> first = current_clock();
    // An installed PTP clock holds one calibration timer.
    EXPECT_EQ(dynamic_cast<RTCClock&>(*first).registered_timers(), 1);

    ASSERT_EQ(kvox_set_clock(&c), KVOX_OK);
    EXPECT_TRUE(first_thread.expired());
    EXPECT_NE(g_p_event_handler_manager_low.load(), nullptr);
    EXPECT_EQ(dynamic_cast<RTCClock&>(*first).registered_timers(), 0);
    const std::shared_ptr<Clock> second = current_clock();
    EXPECT_NE(second, first);

    // No adapter carries this address, so this choice fails after a working PTP clock is
    // installed.
    kvox_clock_t nowhere = ptp_clock("192.0.2.99");
    const std::shared_ptr<EventHandlerManager> second_thread = g_p_event_handler_manager_low.load();
    EXPECT_EQ(kvox_set_clock(&nowhere), KVOX_ERR_PTP_CLOCK_INIT);
    EXPECT_EQ(current_clock(), second);
    EXPECT_TRUE(g_is_enable_ptp_hw_rt_clock);
    EXPECT_EQ(g_p_event_handler_manager_low.load(), second_thread);
    // The failed choice leaves the second thread running, with its single timer still registered.
    EXPECT_TRUE(second_thread->is_running());
    EXPECT_EQ(dynamic_cast<RTCClock&>(*second).registered_timers(), 1);
}

namespace {

// Counts expiries. registered_timers comes from TimerHandler, so the test can wait until the
// manager has let go of the counter.
class Counter : public TimerHandler {
public:
    void handle_timer_expired(void*) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

} // namespace

// A timer armed in system time still fires under an application clock that counts from 0.
TEST_F(ClockSelectionTest, ArmedTimersFollowTheNewClock) {
    Counter counter;
    // The timer is armed 10 ms ahead in the system clock's handler time, before the clock is
    // replaced by one that starts at 0.
    const std::shared_ptr<EventHandlerManager> high = g_p_event_handler_manager_high.load();
    ASSERT_NE(
        high->register_timer_event(clock_handler_now() + 10 * k_ms, 0, &counter, false, nullptr),
        nullptr);
    // Static because the handler is a captureless lambda converted to a function pointer, and so
    // it cannot capture a local.
    static std::atomic<uint64_t> app_now{0};
    kvox_clock_t c = user_clock([](void*) { return app_now.load(); }, nullptr);
    ASSERT_EQ(kvox_set_clock(&c), KVOX_OK);
    // 1 s on the new clock. The expiry in system time lies far beyond this, so the timer fires
    // only if the clock change moved armed timers onto the new clock's time.
    app_now.store(1000 * k_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The count drops once the thread is back from the callback: only then may the counter go.
    while (counter.registered_timers() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(counter.registered_timers(), 0);
    // A one-shot timer fires exactly once.
    EXPECT_EQ(counter.calls.load(), 1);
}

TEST_F(ClockSelectionTest, CalibrationRunsOnTheLowPriorityThread) {
    // An interval of 1 is read as 1 ms; interval() reports it in nanoseconds.
    setenv("KESTAVOX_RTC_CLOCK_TIMER_INTERVAL", "1", 1);
    kvox_clock_t c = ptp_clock("127.0.0.1");
    ASSERT_EQ(kvox_set_clock(&c), KVOX_OK);
    LinuxClock* rtc = installed_rtc();
    ASSERT_NE(rtc, nullptr);
    EXPECT_EQ(rtc->interval(), static_cast<int64_t>(k_ms));
    // Every calibration publishes the other record; wait for a few, however slow the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int flips = 0;
    // Counts changes of the published index until four are seen or 20 s pass.
    for (int last = rtc->published_index();
         flips < 4 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (const int now = rtc->published_index(); now != last) {
            ++flips;
            last = now;
        }
    }
    EXPECT_GE(flips, 4);
}
