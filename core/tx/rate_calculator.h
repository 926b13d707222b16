#pragma once

#include <cstdint>

#include <kestavox.h>

namespace kestavox {

// What a send ring needs to keep its packets on schedule when the adapter's PTP real-time clock
// drives sending: the firmware's pace as a time element per burst, the ideal inter-packet gap
// as a fraction, and the lag at which the ring inserts one compensation dummy.
struct ptp_rt_clock_scheduling {
    bool enabled = false;
    uint64_t pp_time_element = 0; // one burst, in units of 1 / device_time_granularity ns
    uint64_t kvox_ipg_ns_numerator = 0;
    uint64_t kvox_ipg_ns_denominator = 0;
    uint64_t packets_burst_size = 0;
    uint64_t device_time_granularity = 0;
    int64_t compensation_threshold_ns = 0;
    // Running values, kept by the send ring.
    uint64_t wqes_posted = 0;
    uint64_t compensation_dummies = 0;
    uint64_t leading_dummies = 0; // 0 or 1, for the next request
    uint64_t last_actual_time = 0;
    uint64_t last_expected_time = 0;
    int64_t last_difference = 0;
};

// Turns a stream's timing (packets per second, burst, active time) into its pacing: the
// firmware rate limit of its send socket, the ratio of dummy work requests that fills the slots
// the limit gives beyond the stream's packets, and the PTP scheduling block.
//
// The limiter sends one burst per accurate inter-burst gap during the active part of each
// frame period (RACTIVE of ST 2110-21); where the gap cannot be set exactly, or the stream is
// sent faster on purpose (rate factor), one dummy per DI packets keeps the average at pps.
class RateCalculator {
public:
    // A media stream: pps, rate factor (0 none, 3 audio), inter-burst gap in ns, burst size in
    // bytes on the wire, RACTIVE, packets per burst, packet size on the wire.
    RateCalculator(double pps, double rate_factor, double inter_burst_gap_ns, uint32_t burst_bytes,
                   double ractive, int burst_packets, uint32_t packet_size);
    // A generic stream: `rate` already in wire totals; null or a typical size of 0 means no
    // rate limit.
    RateCalculator(const kvox_out_rate_attr* rate, double ractive, double rate_factor);

    void init_rate(const kvox_out_rate_attr* rate);
    void common_init();
    // 0, or 8 unsupported model, 50 zero accurate gap, 71 no real-time clock on the model
    // while PTP is in use, 13 inter-packet gap not convertible.
    kvox_status_t calculate();
    kvox_status_t change_rate(const kvox_out_rate_attr* rate);
    // The wire rate of a payload rate: every packet of `typical` payload bytes carries
    // `header` bytes more.
    static uint64_t app_rate_to_total_rate(uint64_t rate_bps, uint16_t typical, uint16_t header);

    void set_device_id(uint32_t device_id) { m_device_id = device_id; }

    double get_pps() const { return m_pps; }
    double get_rate_factor() const { return m_rate_factor; }
    double get_inter_burst_gap() const { return m_inter_burst_gap; }
    double get_accurate_inter_burst_gap() const { return m_accurate_inter_burst_gap; }
    double get_inter_packet_gap() const { return m_inter_packet_gap; }
    double get_fw_burst_time() const { return m_fw_burst_time; }
    uint32_t get_burst_bytes() const { return m_burst_bytes; }
    uint32_t get_device_id() const { return m_device_id; }
    // Firmware rate limit in kilobits per second; 0 = none.
    uint32_t get_rate() const { return m_rate_kbps; }
    double get_ractive() const { return m_ractive; }
    double get_dummy_interval() const { return m_dummy_interval; }
    double get_accumulator_seed() const { return m_seed; }
    uint32_t get_burst_packets() const { return m_burst_packets; }
    uint32_t get_packet_size() const { return m_packet_size; }
    const ptp_rt_clock_scheduling& get_ptp_scheduling() const { return m_ptp; }
    // The slot the rate limit gives each WQE, packet size x 8 / firmware rate, in ns; 0 without
    // a limit. The rate is in whole kbit/s, rounded up, so the slot is a little shorter than the
    // inter-packet gap it was computed from.
    double get_slot_time() const;
    // Slots of the vertical gap after `packets` packets (with their pacing dummies) so that
    // they fill `period_ns` of the limit's slots; 0 without a limit.
    double get_gap_slots(double period_ns, double packets) const;

private:
    void update_inter_burst_gap();
    bool update_dummies_num();
    void update_rate();
    kvox_status_t initialize_ptp_rt_clock_scheduling_parameters();
    void initialize_fw_packet_pacing_parameters();

    double m_pps = 0;
    double m_rate_factor = 0;
    double m_inter_burst_gap = 0;
    double m_accurate_inter_burst_gap = 0;
    double m_inter_packet_gap = 0;
    double m_fw_burst_time = 0;
    uint32_t m_burst_bytes = 0;
    uint32_t m_device_id = 0;
    uint32_t m_rate_kbps = 0;
    double m_ractive = 0;
    double m_dummy_interval = 0;
    double m_seed = 0;
    uint32_t m_burst_packets = 0;
    uint32_t m_packet_size = 0;
    ptp_rt_clock_scheduling m_ptp;
};

} // namespace kestavox
