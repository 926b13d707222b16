/*
 * Keeps an adapter's real-time clock calibrated against the host steady clock so time can be read
 * without querying the adapter. calibrate, run at start-up and then by a periodic timer, samples
 * both clocks into the unpublished one of two records, measures the rate against that record's
 * previous base and publishes it; readers copy the published record under its sequence count and
 * interpolate. stop_calibration must run before teardown so the event thread stops calling the
 * clock.
 */
#include "core/time/rtc_clock.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/kestavox_envs.h"
#include "platform/qfab/qfab.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

// The default manager is whichever low-priority manager is current when the clock is constructed.
RTCClock::RTCClock(const in_addr& address, uint8_t domain)
    : RTCClock(address, domain, g_p_event_handler_manager_low.load()) {}

RTCClock::RTCClock(const in_addr& /*address*/, uint8_t domain,
                   std::weak_ptr<EventHandlerManager> manager)
    : PTPClock(domain), m_interval(read_interval()), m_manager(std::move(manager)) {
    KLOG_DEBUG("");
    KLOG_INFO("RTC timer update interval is set to {} ns", m_interval);
}

RTCClock::~RTCClock() {
    KLOG_DEBUG("");
    stop_calibration();
}

int64_t RTCClock::read_interval() {
    constexpr int64_t def_ns = KestaVoxEnvs::rtc_clock_timer_interval;
    constexpr int def_ms = static_cast<int>(def_ns / 1'000'000);
    const std::string& name = KestaVoxEnvs::rtc_clock_timer_interval_string;
    int ms = def_ms;
    // When the environment getter rejects the value, the default is returned in ns as it stands;
    // otherwise ms are scaled, so 200 becomes 200,000,000 ns.
    if (!kestavox_get_env_int(name, ms, def_ms, KestaVoxEnvs::rtc_clock_timer_interval_range))
        return def_ns;
    return static_cast<int64_t>(ms) * 1'000'000;
}

double RTCClock::measured_rate(const rtc_calibration& base, uint64_t steady, uint64_t adapter,
                               double fallback) {
    if (steady <= base.steady_base || adapter < base.adapter_base)
        return fallback;
    const uint64_t span = steady - base.steady_base;
    if (span < k_min_rate_span_ns)
        return fallback;
    // Example: base (steady 1,000,000,000, adapter 5,000,000,000) and sample (1,250,000,000,
    // 5,250,025,000) give 250,025,000 / 250,000,000 = 1.0001, within 1e-3 of 1, so it is kept.
    const double rate =
        static_cast<double>(adapter - base.adapter_base) / static_cast<double>(span);
    if (!std::isfinite(rate) || std::fabs(rate - 1.0) > k_max_rate_deviation)
        return fallback;
    return rate;
}

uint64_t RTCClock::interpolate(const rtc_calibration& record, uint64_t steady_now) {
    constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
    const uint64_t elapsed = steady_now > record.steady_base ? steady_now - record.steady_base : 0;
    const double advance = static_cast<double>(elapsed) * record.rate;
    // 2^64 as a double: converting anything at or above it is undefined.
    if (!(advance < 18446744073709551616.0))
        return k_max;
    const uint64_t add = advance > 0 ? static_cast<uint64_t>(advance) : 0;
    // Example: base 5,250,025,000 at rate 1.0001, read 100,000,000 ns later, gives 5,350,035,000.
    return add > k_max - record.adapter_base ? k_max : record.adapter_base + add;
}

rtc_calibration RTCClock::record(int index) const {
    const record_slot& slot = m_records[index & 1];
    rtc_calibration out;
    for (;;) {
        const uint32_t before = slot.seq.load(std::memory_order_acquire);
        if (before & 1)
            continue; // being written right now
        out.rate = slot.rate.load(std::memory_order_relaxed);
        out.steady_base = slot.steady_base.load(std::memory_order_relaxed);
        out.adapter_base = slot.adapter_base.load(std::memory_order_relaxed);
        out.frequency_khz = slot.frequency_khz.load(std::memory_order_relaxed);
        // Orders the field loads before the second sequence load; an unchanged even count means no
        // write overlapped the copy.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) == before)
            return out;
    }
}

void RTCClock::write_record(int index, const rtc_calibration& value) {
    record_slot& slot = m_records[index & 1];
    const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_relaxed);
    // The odd count is ordered before any field store, so a reader that sees a new field also sees
    // the count changed.
    std::atomic_thread_fence(std::memory_order_release);
    slot.rate.store(value.rate, std::memory_order_relaxed);
    slot.steady_base.store(value.steady_base, std::memory_order_relaxed);
    slot.adapter_base.store(value.adapter_base, std::memory_order_relaxed);
    slot.frequency_khz.store(value.frequency_khz, std::memory_order_relaxed);
    slot.seq.store(seq + 2, std::memory_order_release);
}

bool RTCClock::calibrate() {
    std::lock_guard<std::mutex> lock(m_calibration_mutex);
    if (!m_adapter)
        return false;
    const int published = m_published.load(std::memory_order_acquire);
    // The record not published is the one written; with two records it was last written two
    // calibrations ago, so the rate spans two intervals.
    const int next = (published + 1) % 2;
    // Starting from that record's last contents means a failed frequency query keeps the previous
    // frequency.
    rtc_calibration sample = record(next);

    uint32_t khz = 0;
    if (m_adapter->get_hca_caps_frequency_khz(khz) == qfab::STATUS_OK)
        sample.frequency_khz = khz;
    uint64_t adapter_ns = 0;
    if (m_adapter->get_real_time(adapter_ns) != qfab::STATUS_OK) {
        // A failed read is skipped: the published sample stays in use until the next one.
        if (!m_read_failed)
            KLOG_WARN("failed reading the adapter real-time clock; keeping the last calibration");
        m_read_failed = true;
        return false;
    }
    m_read_failed = false;
    const uint64_t steady = steady_clock_ns();

    // A record never sampled only gets a base and stays unpublished; the next call writes this
    // same record again, since nothing was published, and measures against this base.
    if (sample.steady_base == 0) {
        sample.steady_base = steady;
        sample.adapter_base = adapter_ns;
        write_record(next, sample);
        return false;
    }
    const rtc_calibration current = record(published);
    // Falls back to the published rate, or 1.0 when none has been measured yet.
    const double fallback = current.steady_base != 0 && current.rate > 0 ? current.rate : 1.0;
    sample.rate = measured_rate(sample, steady, adapter_ns, fallback);
    sample.steady_base = steady;
    sample.adapter_base = adapter_ns;
    write_record(next, sample);
    // Published only after the record is fully written, with release order for readers' acquire
    // load of the index.
    m_published.store(next, std::memory_order_release);
    return true;
}

void RTCClock::handle_timer_expired(void* /*user_data*/) {
    calibrate();
}

kvox_status_t RTCClock::init_rtc_clock() {
    KLOG_DEBUG("");
    if (!m_valid)
        return KVOX_ERR_NOT_INITIALIZED;
    calibrate();
    calibrate();
    if (std::shared_ptr<EventHandlerManager> manager = m_manager.lock()) {
        stop_calibration(); // a second start keeps one timer
        timer_node_t* node =
            manager->register_timer_event(now() + static_cast<uint64_t>(m_interval),
                                          static_cast<uint64_t>(m_interval), this, true, nullptr);
        if (!node) {
            KLOG_ERROR("RTC timer event initialization is failed");
            return KVOX_ERR_NOT_INITIALIZED;
        }
        m_timer_node.store(node);
    }
    return KVOX_OK;
}

void RTCClock::stop_calibration() {
    // The exchange lets only one caller unregister the timer; later calls return at once.
    timer_node_t* node = m_timer_node.exchange(nullptr);
    if (!node)
        return;
    if (std::shared_ptr<EventHandlerManager> manager = m_manager.lock()) {
        manager->unregister_timer_event(this, node);
        // The thread applies the removal after any calibration it is running; a stopped manager
        // has already let its timers go.
        while (registered_timers() > 0 && manager->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace kestavox
