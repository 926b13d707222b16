#include "core/tx/rate_calculator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/device/adapter_models.h"
#include "core/kestavox_envs.h"
#include "core/tx/tx_adapter_models.h"
#include "utils/kvox_math.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// Models after the gap-rounding threshold send audio five times faster than its packets,
// filling the slots in between with dummies.
constexpr double k_exact_model_rate_factor = 5;
// Where a ring's pacing accumulator starts with a rate factor (on those models and on older
// ones): the first packet it sends is followed by this many packets' worth of dummies more.
// Only the pacing of the adapter's real-time clock runs on from there; an audio send window,
// timed on the other clocks, starts its pacing from 0.
constexpr double k_exact_model_seed = 0.25;
constexpr double k_rate_factor_seed = 1.0;
// Older models take the inter-burst gap in whole units of this many ns.
constexpr double k_gap_unit_ns = 64;
// Firmware bursts of the PTP pacing, in packets.
constexpr uint64_t k_fw_burst_default = 30;
constexpr uint64_t k_fw_burst_max = 30000;

uint64_t to_u64_saturated(double v) {
    if (!(v > 0))
        return 0;
    if (v >= 18446744073709551616.0) // 2^64
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

} // namespace

RateCalculator::RateCalculator(double pps, double rate_factor, double inter_burst_gap_ns,
                               uint32_t burst_bytes, double ractive, int burst_packets,
                               uint32_t packet_size)
    : m_pps(pps), m_rate_factor(rate_factor), m_inter_burst_gap(inter_burst_gap_ns),
      m_accurate_inter_burst_gap(inter_burst_gap_ns), m_burst_bytes(burst_bytes),
      m_ractive(ractive),
      // A burst has at least one packet; the gaps per packet divide by it.
      m_burst_packets(static_cast<uint32_t>(std::max(burst_packets, 1))),
      m_packet_size(packet_size) {
    common_init();
}

RateCalculator::RateCalculator(const kvox_out_rate_attr* rate, double ractive, double rate_factor)
    : m_rate_factor(rate_factor), m_ractive(ractive), m_burst_packets(1) {
    if (rate && rate->typical_packet_sz != 0)
        init_rate(rate);
    common_init();
}

void RateCalculator::init_rate(const kvox_out_rate_attr* rate) {
    m_packet_size = rate->typical_packet_sz;
    // A burst whose byte count does not fit in 32 bits is no burst a limiter can take; keep
    // burst bytes exact by bounding the packets instead.
    const uint32_t max_packets = std::numeric_limits<uint32_t>::max() / m_packet_size;
    m_burst_packets = std::clamp<uint32_t>(rate->max_burst_in_pkts / 2, 1, max_packets);
    m_burst_bytes = m_packet_size * m_burst_packets;
    m_pps = static_cast<double>(rate->rate_bps) * 0.125 / m_packet_size;
    m_inter_burst_gap = m_ractive * 1e9 / (m_pps / m_burst_packets);
}

void RateCalculator::common_init() {
    if (m_rate_factor != 0)
        m_seed = g_disable_audio_buffering ? 0 : k_rate_factor_seed;
    m_ptp = ptp_rt_clock_scheduling{};
}

uint64_t RateCalculator::app_rate_to_total_rate(uint64_t rate_bps, uint16_t typical,
                                                uint16_t header) {
    if (typical == 0)
        return rate_bps;
    // The wire size is summed in 32 bits: a large payload plus its header must not wrap.
    const uint32_t wire = uint32_t{typical} + header;
    return to_u64_saturated(static_cast<double>(rate_bps) / (typical * 8.0) * wire * 8);
}

kvox_status_t RateCalculator::change_rate(const kvox_out_rate_attr* rate) {
    if (rate && rate->typical_packet_sz != 0) {
        init_rate(rate);
        common_init();
    }
    return calculate();
}

kvox_status_t RateCalculator::calculate() {
    kvox_status_t status = KVOX_OK;
    if (m_device_id < k_first_supported_device_id) {
        KLOG_ERROR("got invalid device id {}", m_device_id);
        status = KVOX_ERR_NO_SUITABLE_DEVICE;
    } else if (!(m_pps > 0)) {
        m_rate_kbps = 0;
        KLOG_INFO("no rate limit set");
        return KVOX_OK;
    } else {
        update_inter_burst_gap();
        if (update_dummies_num()) {
            update_rate();
        } else {
            status = KVOX_ERR_BAD_PARAM_MIX;
        }
    }
    // A failed calculation is reported as such even when a rate from an earlier one remains.
    if (status == KVOX_OK && m_rate_kbps != 0) {
        if (kvox_status_t ptp = initialize_ptp_rt_clock_scheduling_parameters(); ptp != KVOX_OK)
            return ptp;
        KLOG_DEBUG("rate {} pps {}, DI {:4f}, burst size {} inter burst gap {} accurate ibg {} "
                   "active_time {} , inter packet_gap {}",
                   m_rate_kbps, m_pps, m_dummy_interval, m_burst_bytes, m_inter_burst_gap,
                   m_accurate_inter_burst_gap, m_ractive, m_inter_packet_gap);
        return KVOX_OK;
    }
    if (m_rate_kbps == 0)
        KLOG_INFO("no rate limit set");
    return status;
}

void RateCalculator::update_inter_burst_gap() {
    const bool exact_model = m_device_id > k_gap_rounding_threshold_device_id;
    if (m_rate_factor != 0) {
        if (exact_model) {
            m_rate_factor = k_exact_model_rate_factor;
            m_seed = k_exact_model_seed;
            KLOG_DEBUG("increase rate factor to {}", m_rate_factor);
        }
        m_inter_burst_gap /= m_rate_factor;
    }
    m_accurate_inter_burst_gap =
        exact_model ? m_inter_burst_gap
                    : std::floor(m_inter_burst_gap / k_gap_unit_ns) * k_gap_unit_ns;
    m_inter_packet_gap = m_inter_burst_gap / m_burst_packets;
}

bool RateCalculator::update_dummies_num() {
    // A gap that is zero (or nonsense) leaves no rate to compute.
    if (!(m_accurate_inter_burst_gap > 0)) {
        KLOG_ERROR("accurate_inter_burst_gap is zero! inter burst is {}", m_inter_burst_gap);
        return false;
    }
    // Packets per second the limiter lets through during the active time, beyond those the
    // stream has: each such slot gets a dummy.
    const double extra = m_ractive * 1e9 / (m_accurate_inter_burst_gap / m_burst_packets) - m_pps;
    m_dummy_interval = extra > 0 ? m_pps / extra : 0;
    return true;
}

void RateCalculator::update_rate() {
    // 64-bit: a burst of more than 512 MiB would wrap 32 bits of bit count.
    const double burst_bits = static_cast<double>(uint64_t{m_burst_bytes} * 8);
    const uint64_t bps = to_u64_saturated(std::ceil(burst_bits * 1e9 / m_accurate_inter_burst_gap));
    // Up to the next whole kbit/s: a limiter any slower gives every packet a slot a little
    // longer than its share of the frame, and the last packets of a frame reach an ST 2110-21
    // receiver after it reads them (up to 5 ns late at 1080p59.94). A stream slower than
    // 1 kbit/s still gets a limit: 0 would mean none, at link rate.
    const uint64_t kbps = bps / 1000 + (bps % 1000 != 0 ? 1 : 0);
    m_rate_kbps =
        static_cast<uint32_t>(std::min<uint64_t>(kbps, std::numeric_limits<uint32_t>::max()));
}

double RateCalculator::get_slot_time() const {
    return m_rate_kbps != 0 ? m_packet_size * 8e6 / m_rate_kbps : 0;
}

double RateCalculator::get_gap_slots(double period_ns, double packets) const {
    const double slot = get_slot_time();
    if (!(slot > 0))
        return 0;
    // Counted in the slots the send queue takes rather than in the inter-packet gap: the
    // gap then also gives back what the packets' slightly shorter slots took from the period,
    // and the period holds on average (the gaps' fractions are carried from gap to gap).
    const double paced = packets * (m_dummy_interval > 0 ? 1 + 1 / m_dummy_interval : 1);
    return std::max(0.0, period_ns / slot - paced);
}

kvox_status_t RateCalculator::initialize_ptp_rt_clock_scheduling_parameters() {
    if (!g_is_enable_ptp_hw_rt_clock)
        return KVOX_OK;
    if (ptp_rt_clock_device_ids.count(static_cast<int>(m_device_id)) == 0) {
        KLOG_ERROR("The chosen device doesn't support PTP HW real time clock");
        return KVOX_ERR_NO_PTP_RT_CLOCK;
    }
    // The granularity is the unit of the firmware pacing computed next.
    m_ptp.device_time_granularity = device_time_granularity_by_id.at(static_cast<int>(m_device_id));
    initialize_fw_packet_pacing_parameters();
    m_ptp.enabled = true;
    m_ptp.packets_burst_size = m_burst_packets;

    const auto [numerator, denominator] =
        convert_decimal_to_rational(m_inter_packet_gap, 1'000'000'000);
    if (numerator == -1 || denominator == -1) {
        KLOG_ERROR("Failed to convert inter packet gap to rational number");
        return KVOX_ERR_INTERNAL;
    }
    m_ptp.kvox_ipg_ns_numerator = static_cast<uint64_t>(numerator);
    m_ptp.kvox_ipg_ns_denominator = static_cast<uint64_t>(denominator);
    // Half a packet's share of a firmware burst: a larger lag is worth one dummy.
    m_ptp.compensation_threshold_ns = static_cast<int64_t>(m_fw_burst_time / m_burst_packets * 0.5);
    KLOG_DEBUG("pp_time_element {} | device_time_granularity: {} | kvox_ipg_ns_numerator: {} | "
               "kvox_ipg_ns_denominator: {} | packets_burst_size: {} | "
               "compensation_threshold_ns: {} [ns]",
               m_ptp.pp_time_element, m_ptp.device_time_granularity, m_ptp.kvox_ipg_ns_numerator,
               m_ptp.kvox_ipg_ns_denominator, m_ptp.packets_burst_size,
               m_ptp.compensation_threshold_ns);
    return KVOX_OK;
}

void RateCalculator::initialize_fw_packet_pacing_parameters() {
    uint64_t burst = k_fw_burst_default;
    if (m_packet_size != 0 && m_burst_bytes >= m_packet_size)
        burst = std::clamp<uint64_t>(m_burst_bytes / m_packet_size, 1, k_fw_burst_max);
    const uint64_t granularity = std::max<uint64_t>(m_ptp.device_time_granularity, 1);
    const double numerator = static_cast<double>(burst) * granularity * m_packet_size * 8e9;
    auto element_of = [&](uint64_t rate) -> uint64_t {
        return rate == 0 ? 0 : to_u64_saturated(numerator / (static_cast<double>(rate) * 1000));
    };
    // The firmware's burst at `rate` takes longer than the gap the stream needs.
    auto too_slow = [&](uint64_t rate) {
        return static_cast<double>(element_of(rate) / granularity) > m_inter_burst_gap;
    };

    // The smallest rate from the computed one on at which a burst fits its gap. The burst time
    // only falls as the rate grows, so it is searched, not stepped through one kbit/s at a
    // time: a burst far beyond its gap would take billions of steps.
    uint64_t rate = m_rate_kbps;
    if (too_slow(rate)) {
        uint64_t low = rate;
        uint64_t high = std::numeric_limits<uint32_t>::max();
        if (too_slow(high)) {
            KLOG_WARN("burst of {} packets does not fit the inter-burst gap {} at any rate", burst,
                      m_inter_burst_gap);
            rate = high;
        } else {
            while (high - low > 1) {
                const uint64_t mid = low + (high - low) / 2;
                (too_slow(mid) ? low : high) = mid;
            }
            rate = high;
        }
    }
    m_rate_kbps = static_cast<uint32_t>(rate);
    m_ptp.pp_time_element = element_of(rate);
    m_fw_burst_time = static_cast<double>(m_ptp.pp_time_element / granularity);
}

} // namespace kestavox
