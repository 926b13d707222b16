#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/time/event_handler_manager.h"
#include "core/time/ptp_clock.h"
#include "core/time/timer_handler.h"

namespace qfab {
class adapter;
}

namespace kestavox {

// One calibration: the adapter's real-time clock against the host's steady clock.
struct rtc_calibration {
    double rate = 0;            // adapter ns per steady ns
    uint64_t steady_base = 0;   // host steady clock, ns; 0: never sampled
    uint64_t adapter_base = 0;  // adapter real-time clock, ns
    uint32_t frequency_khz = 0; // adapter clock frequency at the sample (informational)
};

// An adapter's PTP-disciplined real-time clock, read without touching the adapter: a periodic
// timer on the low-priority event thread samples the adapter against the host's steady clock,
// and a time request interpolates from the latest published sample at the measured rate.
//
// The samples alternate between two records: a calibration writes the record that is not
// published and then publishes it, so a rate is always measured over the two periods since the
// record was last written. Each record is also guarded by a sequence count, so a reader that
// stalled long enough for the record to be rewritten retries instead of mixing two samples.
class RTCClock : public PTPClock, public TimerHandler {
public:
    // A rate measured over less than this is dominated by the latency of reading the adapter:
    // the previous rate is kept instead.
    static constexpr uint64_t k_min_rate_span_ns = 10'000'000;
    // A PTP servo slews an oscillator by a few hundred ppm at most; a larger apparent rate is a
    // step of the clock (or a bad read), which moves the base but must not skew the rate.
    static constexpr double k_max_rate_deviation = 1e-3;

    // Samples are scheduled on `manager` (the current low-priority manager by default).
    RTCClock(const in_addr& address, uint8_t domain);
    RTCClock(const in_addr& address, uint8_t domain, std::weak_ptr<EventHandlerManager> manager);
    ~RTCClock() override;

    // One calibration (the timer's work); `user_data` is not used.
    void handle_timer_expired(void* user_data) override;
    // Two calibrations, then the periodic one on the low-priority thread. 6 when not valid or
    // when the timer cannot be registered.
    kvox_status_t init_rtc_clock();
    // Removes the calibration timer and waits until the event thread no longer holds this clock.
    // Whoever uninstalls the clock calls it first: the last reference to a clock may be dropped
    // on the event thread itself, which cannot wait for its own timer.
    void stop_calibration();

    int64_t interval() const { return m_interval; }
    int published_index() const { return m_published.load(std::memory_order_acquire); }
    rtc_calibration record(int index) const;
    rtc_calibration published() const { return record(published_index()); }

    // KESTAVOX_RTC_CLOCK_TIMER_INTERVAL (ms) in ns; unset, not a number or not positive: 125 ms.
    static int64_t read_interval();
    // The rate to publish for a sample (steady, adapter) against `base`; `fallback` when the
    // span is too short, a clock went backwards, or the result is implausible.
    static double measured_rate(const rtc_calibration& base, uint64_t steady, uint64_t adapter,
                                double fallback);
    // The adapter time at `steady_now`; saturates instead of wrapping.
    static uint64_t interpolate(const rtc_calibration& record, uint64_t steady_now);

protected:
    // One sample; true when a record was published.
    bool calibrate();
    // Library time from the published record, as `get_time` type 0 reports it.
    uint64_t interpolated_now() const { return interpolate(published(), steady_clock_ns()); }

    qfab::adapter* m_adapter = nullptr;

private:
    struct record_slot {
        std::atomic<uint32_t> seq{0}; // odd while the record is being written
        std::atomic<double> rate{0};
        std::atomic<uint64_t> steady_base{0};
        std::atomic<uint64_t> adapter_base{0};
        std::atomic<uint32_t> frequency_khz{0};
    };
    void write_record(int index, const rtc_calibration& value);

    int64_t m_interval;
    record_slot m_records[2];
    std::atomic<int> m_published{0};
    std::atomic<timer_node_t*> m_timer_node{nullptr};
    std::weak_ptr<EventHandlerManager> m_manager;
    std::mutex m_calibration_mutex; // serialises calibrations: one writer of the records
    bool m_read_failed = false;     // last sample failed; logged once per run of failures
};

} // namespace kestavox
