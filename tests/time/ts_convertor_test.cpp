/*
 * Tests the conversion of the adapter's raw timestamps to host time. DevToHostTimePelor turns the
 * device's big-endian value into host order and clears bit 63. getTSconvertor picks a converter
 * from the timestamp format and the tick frequency in kHz, and applies the device-to-host strategy
 * it is given before its own step. The cases feed device_order(host), so each one states the value
 * after that first step.
 */
#include <limits>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/time/ts_convertor.h"

using namespace kestavox;

namespace {

// The adapter writes its timestamps big-endian: the raw value of host value v.
uint64_t device_order(uint64_t v) {
    // Reverses all eight bytes, so a value in the lowest byte moves to the top byte.
    return __builtin_bswap64(v);
}

constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();

} // namespace

TEST(DevToHostTimePelor, SwapsAndDropsBit63) {
    struct Case {
        uint64_t raw, host;
    };
    DevToHostTimePelor pelor;
    // 0x80 in the lowest raw byte becomes bit 63 after the swap and is dropped, giving 0; all ones
    // keeps everything but bit 63.
    for (const Case c : {Case{0x0100000000000000ull, 1}, Case{0x0000000000000080ull, 0},
                         Case{0x0807060504030201ull, 0x0102030405060708ull},
                         Case{0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(pelor.convert(c.raw), c.host);
    }
}

TEST(TSConvertor, FormatsTable) {
    struct Case {
        const char* what;
        kvox_in_timestamp_format_t format;
        uint32_t khz;
        uint64_t host; // the value after the device-to-host step
        uint64_t want;
    };
    // Nanoseconds are ticks times 1,000,000 / kHz: at 250,000 kHz, 1000 ticks give 4000 ns, and at
    // 156,250 kHz, 1,000,000 ticks give 6,400,000; 0x7FFF…FFFF times 4 overflows and saturates.
    // RTC takes seconds from bits 32 and up and nanoseconds from the low 30 bits, so (2 << 32) | 5
    // gives 2,000,000,005.
    const Case cases[] = {
        {"raw", KVOX_IN_TIMESTAMP_FORMAT_RAW, 0, 123456789, 123456789},
        {"ns at 1 GHz", KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, 1'000'000, 123456789, 123456789},
        {"ns at 250 MHz", KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, 250'000, 1000, 4000},
        // 156.25 MHz is no whole number of MHz: 6.4 ns per tick.
        {"ns at 156.25 MHz", KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, 156'250, 1'000'000, 6'400'000},
        {"ns beyond 64 bits saturates", KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, 250'000,
         0x7FFFFFFFFFFFFFFFull, k_max},
        {"rtc", KVOX_IN_TIMESTAMP_FORMAT_RTC, 0, (2ull << 32) | 5, 2'000'000'005},
        {"rtc ignores bits 30 and 31", KVOX_IN_TIMESTAMP_FORMAT_RTC, 0,
         (2ull << 32) | (3ull << 30) | 5, 2'000'000'005},
        {"rtc largest seconds", KVOX_IN_TIMESTAMP_FORMAT_RTC, 0, 0x7FFFFFFF00000000ull,
         0x7FFFFFFFull * 1'000'000'000},
    };
    // One strategy instance is shared by every converter built in the loop.
    auto pelor = std::make_shared<DevToHostTimePelor>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto convertor = getTSconvertor(c.format, c.khz, pelor);
        ASSERT_NE(convertor, nullptr);
        EXPECT_EQ(convertor->convert(device_order(c.host)), c.want);
    }
}

TEST(TSConvertor, RefusedFormatsAndFrequencies) {
    auto pelor = std::make_shared<DevToHostTimePelor>();
    // An out-of-range format value yields no converter rather than an exception.
    EXPECT_EQ(getTSconvertor(static_cast<kvox_in_timestamp_format_t>(3), 1'000'000, pelor),
              nullptr);
    // A zero frequency makes the factory return nullptr, while building the nanosecond converter
    // directly throws.
    EXPECT_EQ(getTSconvertor(KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, 0, pelor), nullptr);
    EXPECT_THROW(RawNanoTsConvertor(0, pelor), std::invalid_argument);
    // The frequency matters to the nanosecond format only.
    EXPECT_NE(getTSconvertor(KVOX_IN_TIMESTAMP_FORMAT_RAW, 0, pelor), nullptr);
    EXPECT_NE(getTSconvertor(KVOX_IN_TIMESTAMP_FORMAT_RTC, 0, pelor), nullptr);
}

TEST(TSConvertor, OtherStrategiesAreCalledAndNoneMeansUnchanged) {
    class PlusOne : public DevToHostTimeStrategy {
    public:
        uint64_t convert(uint64_t raw) const override { return raw + 1; }
    };
    // The converter must call whatever strategy it holds: PlusOne turns 41 into 42.
    auto plus_one = getTSconvertor(KVOX_IN_TIMESTAMP_FORMAT_RAW, 0, std::make_shared<PlusOne>());
    EXPECT_EQ(plus_one->convert(41), 42u);
    // With no strategy the raw value passes through, so 0x80 is not byte-swapped.
    auto none = getTSconvertor(KVOX_IN_TIMESTAMP_FORMAT_RAW, 0, nullptr);
    EXPECT_EQ(none->convert(0x80), 0x80u);
}
