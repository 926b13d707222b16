#pragma once

#include <cstdint>
#include <memory>

#include <kestavox.h>

namespace kestavox {

// Undoes the adapter's representation of a completion timestamp.
class DevToHostTimeStrategy {
public:
    DevToHostTimeStrategy() = default;
    virtual ~DevToHostTimeStrategy() = default;
    DevToHostTimeStrategy(const DevToHostTimeStrategy&) = delete;
    DevToHostTimeStrategy& operator=(const DevToHostTimeStrategy&) = delete;

    virtual uint64_t convert(uint64_t raw) const = 0;
};

// The adapter writes its completion timestamps big-endian, with bit 63 reserved.
class DevToHostTimePelor : public DevToHostTimeStrategy {
public:
    static constexpr uint64_t k_value_mask = 0x7FFF'FFFF'FFFF'FFFFull;

    uint64_t convert(uint64_t raw) const override { return to_host(raw); }
    static uint64_t to_host(uint64_t raw) { return __builtin_bswap64(raw) & k_value_mask; }
};

// Turns a completion timestamp into the format a receive stream asked for. `convert` runs once
// per received packet.
class TSConvertInterface {
public:
    // A null strategy passes the adapter's value through unchanged.
    explicit TSConvertInterface(std::shared_ptr<DevToHostTimeStrategy> strategy);
    virtual ~TSConvertInterface() = default;
    TSConvertInterface(const TSConvertInterface&) = delete;
    TSConvertInterface& operator=(const TSConvertInterface&) = delete;

    virtual uint64_t convert(uint64_t raw) const = 0;

protected:
    uint64_t to_host(uint64_t raw) const {
        if (m_pelor)
            return DevToHostTimePelor::to_host(raw); // inline: no virtual call per packet
        return m_strategy ? m_strategy->convert(raw) : raw;
    }

    std::shared_ptr<DevToHostTimeStrategy> m_strategy;

private:
    bool m_pelor;
};

// KVOX_IN_TIMESTAMP_FORMAT_RAW: adapter clock ticks.
class RawTsConvertor : public TSConvertInterface {
public:
    using TSConvertInterface::TSConvertInterface;
    uint64_t convert(uint64_t raw) const override { return to_host(raw); }
};

// KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO: adapter clock ticks in ns.
class RawNanoTsConvertor : public TSConvertInterface {
public:
    // Throws std::invalid_argument for a frequency of 0.
    RawNanoTsConvertor(uint32_t frequency_khz, std::shared_ptr<DevToHostTimeStrategy> strategy);
    uint64_t convert(uint64_t raw) const override { return ticks_to_ns(to_host(raw), m_factor); }

    // ns per tick; any frequency, including ones that are no whole number of MHz.
    static double factor_of(uint32_t frequency_khz) { return 1e6 / frequency_khz; }
    // Saturates at the largest u64 instead of overflowing the conversion. Inline: it runs once
    // per received packet.
    static uint64_t ticks_to_ns(uint64_t ticks, double factor) {
        // 2^64 as a double; a product at or above it does not fit (and converting it is
        // undefined).
        constexpr double k_limit = 18446744073709551616.0;
        const double ns = static_cast<double>(ticks) * factor;
        if (!(ns < k_limit))
            return ~uint64_t{0};
        return ns > 0 ? static_cast<uint64_t>(ns) : 0;
    }
    double factor() const { return m_factor; }

private:
    double m_factor;
};

// KVOX_IN_TIMESTAMP_FORMAT_RTC: the adapter real-time clock in ns.
class RTCTsConvertor : public TSConvertInterface {
public:
    using TSConvertInterface::TSConvertInterface;
    uint64_t convert(uint64_t raw) const override { return rtc_to_ns(to_host(raw)); }

    // The real-time format holds seconds in bits 32-62 and nanoseconds in bits 0-29; bits 30
    // and 31 are not part of the value.
    static uint64_t rtc_to_ns(uint64_t value) {
        return ((value >> 32) & 0x7FFF'FFFFull) * 1'000'000'000ull + (value & 0x3FFF'FFFFull);
    }
};

// A convertor for `format` that shares `strategy`; null for an unknown format, and for the
// nanosecond format when the adapter reported no frequency (the result would be meaningless).
std::unique_ptr<TSConvertInterface> getTSconvertor(kvox_in_timestamp_format_t format,
                                                   uint32_t frequency_khz,
                                                   std::shared_ptr<DevToHostTimeStrategy> strategy);

} // namespace kestavox
