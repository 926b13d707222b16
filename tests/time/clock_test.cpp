/*
 * Unit tests of the Clock kinds without a started library: SysClock's readings and offsets,
 * ExternalClock wrapping an application handler (installed by test::ManualClock and then read
 * through current_clock()), PTPClock's handler through a fake subclass, and the global g_clock
 * read by clock_handler_now. Tests that replace g_clock save it and store it back afterwards. One
 * test swaps g_clock from two threads while four readers call clock_handler_now.
 */
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time/clock.h"
#include "core/time/ptp_clock.h"
#include "manual_clock.h"

using namespace kestavox;

namespace {

uint64_t system_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The same 37 s in nanoseconds that SysClock reports as its library offset.
constexpr uint64_t k_tai_offset = 37'000'000'000;

} // namespace

TEST(SysClock, LibraryTimeIsSystemTimePlusTaiOffset) {
    SysClock clock;
    const uint64_t before = system_ns();
    uint64_t value = 0;
    ASSERT_EQ(clock.get_time(KVOX_TIME_LIBRARY_CLOCK, &value), KVOX_OK);
    const uint64_t after = system_ns();
    EXPECT_GE(value, before + k_tai_offset);
    EXPECT_LE(value, after + k_tai_offset);
}

TEST(SysClock, HandlerHasNoOffset) {
    SysClock clock;
    const uint64_t before = system_ns();
    const uint64_t value = clock.now();
    EXPECT_GE(value, before);
    EXPECT_LE(value, system_ns());
    // now() reads system time with no offset, and the handler it hands out is SysClock's static
    // function.
    EXPECT_EQ(clock.handler(), &SysClock::sys_clock_time_handler);
}

TEST(SysClock, DeviceTimeTypesAreRefused) {
    struct Case {
        int type;
        kvox_status_t want;
    };
    SysClock clock;
    // The device types are unsupported, while 3 and -1 are bad parameters. Either way the output
    // is zeroed, which is why value starts at 12345.
    for (const Case c : {Case{KVOX_TIME_DEVICE_NS, KVOX_ERR_NOT_SUPPORTED},
                         Case{KVOX_TIME_DEVICE_TICKS, KVOX_ERR_NOT_SUPPORTED},
                         Case{3, KVOX_ERR_BAD_PARAM_1}, Case{-1, KVOX_ERR_BAD_PARAM_1}}) {
        SCOPED_TRACE(c.type);
        uint64_t value = 12345;
        EXPECT_EQ(clock.get_time(static_cast<kvox_time_type_t>(c.type), &value), c.want);
        EXPECT_EQ(value, 0u);
    }
    // A null output is reported as a fault in the second parameter.
    EXPECT_EQ(clock.get_time(KVOX_TIME_LIBRARY_CLOCK, nullptr), KVOX_ERR_BAD_PARAM_2);
}

TEST(ExternalClock, ReturnsTheApplicationValueForEveryType) {
    test::ManualClock manual(1'000'000);
    std::shared_ptr<Clock> clock = current_clock();
    // Types 0, 1, 2 and the out-of-range 7 all return the application value, so an external clock
    // does not check the type.
    for (int type : {0, 1, 2, 7}) {
        uint64_t value = 0;
        EXPECT_EQ(clock->get_time(static_cast<kvox_time_type_t>(type), &value), KVOX_OK);
        EXPECT_EQ(value, 1'000'000u);
    }
    EXPECT_EQ(clock_handler_now(), 1'000'000u);
}

TEST(ExternalClock, NullHandlerIsRefused) {
    EXPECT_THROW(ExternalClock(nullptr, nullptr), std::invalid_argument);
}

TEST(GlobalClock, NoClockReadsZero) {
    // With no clock installed, clock_handler_now reads 0; the previous clock is then stored back.
    std::shared_ptr<Clock> previous = g_clock.exchange(nullptr);
    EXPECT_EQ(clock_handler_now(), 0u);
    g_clock.store(previous);
}

namespace {

class FakePtpClock : public PTPClock {
public:
    explicit FakePtpClock(uint8_t domain) : PTPClock(domain) {}
    // Replaces get_time, so the test sets both the value and the status that now() reads.
    kvox_status_t get_time(kvox_time_type_t, uint64_t* out) override {
        *out = time;
        return status;
    }
    uint64_t time = 0;
    kvox_status_t status = KVOX_OK;
};

} // namespace

TEST(PTPClock, HandlerReadsTheClockAndGivesZeroOnFailure) {
    FakePtpClock clock(127);
    EXPECT_EQ(clock.domain(), 127);
    // A new PTP clock is not valid yet, and its offset is the 37 s TAI offset.
    EXPECT_FALSE(clock.is_valid());
    EXPECT_EQ(clock.offset(), static_cast<int64_t>(k_tai_offset));
    clock.time = 42;
    EXPECT_EQ(clock.now(), 42u);
    clock.status = KVOX_ERR_HW_ISSUE;
    // A failing read makes now() return 0, and the static handler returns 0 for a null context.
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(PTPClock::ptp_clock_time_handler(nullptr), 0u);
}

// Readers keep the clock they fetched alive while the selection replaces the global one, from
// two threads at once.
TEST(ClockConcurrency, ReadersSurviveClockReplacement) {
    std::shared_ptr<Clock> previous = g_clock.load();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load())
                (void)clock_handler_now();
        });
    // Alternates 1000 times between a system and an external clock, run at once from a second
    // thread and from this one.
    auto replace = [] {
        for (int i = 0; i < 1000; ++i) {
            if (i % 2)
                g_clock.store(std::make_shared<SysClock>());
            else
                g_clock.store(std::make_shared<ExternalClock>(
                    [](void*) -> uint64_t { return 7; }, nullptr));
        }
    };
    std::thread writer(replace);
    replace();
    writer.join();
    stop.store(true);
    for (auto& t : readers)
        t.join();
    g_clock.store(previous);
}

// An absolute time an application gives counts the base get_time answers; timers count the
// handler's. Both name one instant on every clock.
TEST(Clock, ApplicationTimesConvertToTheHandlersBase) {
    SysClock sys;
    uint64_t library = 0;
    ASSERT_EQ(sys.get_time(KVOX_TIME_LIBRARY_CLOCK, &library), KVOX_OK);
    EXPECT_EQ(sys.library_offset(), k_tai_offset);
    // To handler time subtracts 37 s and to library time adds it back. A library time below the
    // offset gives 0 rather than wrapping.
    EXPECT_EQ(sys.to_library_time(sys.to_handler_time(library)), library);
    EXPECT_EQ(sys.to_handler_time(library) + k_tai_offset, library);
    EXPECT_EQ(sys.to_handler_time(k_tai_offset - 1), 0u) << "before the epoch";

    test::ManualClock manual(5'000);
    const std::shared_ptr<Clock> external = current_clock();
    // The external and PTP clocks pass a given time to handler time unchanged.
    EXPECT_EQ(external->library_offset(), 0u);
    EXPECT_EQ(external->to_handler_time(5'000), 5'000u);
    FakePtpClock ptp(0);
    EXPECT_EQ(ptp.to_handler_time(7), 7u);
}
