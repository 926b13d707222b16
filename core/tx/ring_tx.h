#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/device/hw_queues.h"
#include "core/device/mem_allocator.h"
#include "core/tx/chunk.h"
#include "core/tx/dp_logic.h"
#include "core/tx/net_header.h"
#include "core/tx/rate_calculator.h"
#include "core/tx/send_queue.h"
#include "core/tx/tx_ring_params.h"
#include "utils/stat/stat_message.h"

namespace kestavox {

class Device;

// One transmit stream's path to the wire: its send queue, the header memory with one header
// stride per packet slot of the stream, an optional pattern key joining header and payload
// memory for multi-packet WQEs, and the data path that posts chunks.
class RingTX {
public:
    RingTX(const base_tx_ring_param& base, const derived_tx_ring_param& derived);
    virtual ~RingTX() = 0;
    RingTX(const RingTX&) = delete;
    RingTX& operator=(const RingTX&) = delete;

    virtual kvox_status_t init(stat_message* ring_stats, uint32_t data_stride_size,
                               uint32_t packet_size);
    virtual kvox_status_t reg_mem(void* addr, size_t len, uint32_t& key) = 0;
    virtual kvox_status_t dereg_mem(uint32_t key);
    virtual kvox_status_t get_event_channel(int* fd) = 0;
    virtual kvox_status_t request_notification(void* context) = 0;
    virtual const sockaddr_in& get_source_address() const = 0;
    virtual const sockaddr_in& get_destination_address() const = 0;
    virtual kvox_status_t change_rate(kvox_out_rate_attr* rate) = 0;

    // 51 without a device.
    static kvox_status_t dereg_mem(const std::shared_ptr<Device>& device, uint32_t key);
    // Whether `key` is the application's registration on the ring's device of memory that
    // holds [addr, addr + len).
    bool user_key_holds(uint32_t key, const void* addr, size_t len) const;

    // Posts `packets` packets of `chunk` from packet `first` on; WQEs written, 0 = no room.
    size_t commit(Chunk& chunk, uint64_t& time, size_t packets, size_t first, bool completion,
                  bool no_trailing_dummies);
    size_t send_dummies(Chunk& chunk, uint16_t count, bool completion);
    // One dummy that asks for the completion of `chunk`, outside the pacing: the last resort
    // when a chunk's own request went out without one.
    size_t send_completion_dummy(Chunk& chunk);
    // WQEs a request of `steps` packets (or pacing dummies, which advance the accumulator the
    // same way) takes now, leading dummies included.
    size_t wqes_needed(size_t steps);
    // The most WQEs such a request can ever take, whatever the pacing state.
    size_t worst_case_wqes(size_t steps) const;
    bool can_complete_send(size_t packets, int extra);
    // Dummy WQEs of the vertical gap after `packets` packets that complete `period_ns`.
    double get_gap_dummies(double period_ns, double packets) const;
    // The next `strides` header strides; null when the ring has fewer than that.
    uint8_t* get_net_addr(size_t strides);
    kvox_status_t create_umr_layout(uint32_t data_key, void* data, size_t data_len);
    void create_dp_logic(const kestavox_dev_data& dev, const kestavox_hw_wq& wq,
                         const kestavox_hw_cq& cq, double dummy_interval, double seed);

    DpLogic* get_dp_logic() { return m_dp_logic.get(); }
    // Packets the send queue has room for now.
    uint16_t get_avail_packets_to_send() {
        return m_dp_logic
                   ? m_dp_logic->get_sender().get_avail_packets_to_send(m_dp_logic->get_free_wqes())
                   : 0;
    }
    uint16_t get_free_wqes() { return m_dp_logic ? m_dp_logic->get_free_wqes() : 0; }
    // The pacing starts afresh: a frame start, an audio window's start, a skip.
    void zero_accumulator() {
        if (m_dp_logic)
            m_dp_logic->set_accumulator(0);
    }
    // Rings the oldest deferred doorbell (timer thread).
    void locked_db() {
        if (m_dp_logic)
            m_dp_logic->get_sender().locked_db();
    }
    // Rings every deferred doorbell due by `time` (timer thread).
    void locked_db_until(uint64_t time) {
        if (m_dp_logic)
            m_dp_logic->get_sender().locked_db_until(time);
    }
    // Takes back the WQEs that wait for a deferred doorbell, their slots free again; how many.
    uint16_t take_back_unrung() {
        if (!m_dp_logic)
            return 0;
        const uint16_t taken = m_dp_logic->get_sender().take_back_unrung();
        m_dp_logic->get_free_wqes() += taken;
        return taken;
    }
    uint32_t get_packet_size() const { return m_packet_size; }
    const uint8_t* get_net_header_template() const {
        return m_net_header ? m_net_header->get_buf() : nullptr;
    }
    uint16_t get_net_hdr_len() const { return m_net_hdr_len; }
    uint16_t get_hdr_stride() const { return m_hdr_stride; }
    uint32_t get_hdr_key() const { return m_hdr_key; }
    uint8_t* get_hdr_base() const { return m_hdr_base; }
    bool is_mp_wqe_enabled() const { return m_mp_wqe; }
    void disable_mp_wqe();
    const kesta_sge& get_pattern_entry() const { return m_pattern_entry; }
    uint64_t get_mem_obtained() const { return m_mem_obtained; }
    const ptp_rt_clock_scheduling& get_ptp_scheduling() const { return m_ptp; }
    std::shared_ptr<Device> get_device() const { return m_device; }

protected:
    // Lays out the header memory from the template: one stride per packet slot, each starting
    // with the template, registered with the adapter.
    kvox_status_t prepare_headers();
    void update_ptp_compensation(size_t written);

    derived_tx_ring_param m_param;
    std::shared_ptr<Device> m_device;
    std::unique_ptr<SQ> m_sq;
    std::unique_ptr<MemAllocator> m_allocator;
    std::unique_ptr<DpLogic> m_dp_logic;
    std::unique_ptr<NetHeader> m_net_header;
    std::string m_source_ip;
    kesta_sge m_pattern_entry{}; // host order
    double m_rate_factor = 0;
    uint8_t* m_hdr_base = nullptr;
    uint64_t m_hdr_len = 0;
    uint64_t m_next_stride = 0;
    uint64_t m_num_strides;
    uint64_t m_mem_obtained = 0;
    stat_message* m_ring_stats = nullptr;
    stat_ring_tx* m_ring_tx_stats = nullptr;
    int m_stream_index;
    uint32_t m_pattern_key = 0;
    uint32_t m_hdr_key = 0;
    uint32_t m_data_stride_size = 0;
    uint32_t m_packet_size = 0;
    uint16_t m_net_hdr_len = 0;
    uint16_t m_hdr_stride = 0;
    uint16_t m_max_usr_hdr;
    bool m_has_app_hdr;
    bool m_mp_wqe;
    uint8_t m_ttl;
    ptp_rt_clock_scheduling m_ptp;
};

// The platform factory: a new ring of this system; the caller owns it.
RingTX* getTXRing(base_tx_ring_param& base, derived_tx_ring_param& derived);

} // namespace kestavox
