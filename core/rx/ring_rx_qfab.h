#pragma once

#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/device/device.h"
#include "core/device/mem_allocator.h"
#include "core/rx/ring_rx.h"
#include "core/rx/rx_flow_key.h"
#include "core/rx/sock_data.h"

struct ibv_comp_channel;

namespace kestavox {

namespace steering {
class SteeringLayout;
}
struct SteeredPackets;

// A receive ring over the control-plane library. Construction sizes the striding (or
// placement-order) receive queue, allocates and registers the buffer and lays it out; the queues,
// the completion handler and the flows come with the first attach.
class RingRXQFAB final : public RingRX {
public:
    // One memory block the ring uses: a user or library block, or the pattern key over them.
    struct MemoryRegion {
        uint64_t addr = 0;
        uint64_t size = 0;
        bool pre_registered = false; // `lkey` is valid
        uint32_t lkey = 0;
    };

    // Never throws for a set-up failure: read it with get_status(). Writes back into
    // `buffer_attr` the configured element count, the blocks the library allocated and the
    // blocks' strides.
    RingRXQFAB(kvox_in_stream_type_t rx_type, const sockaddr_in& local_nic_addr,
               kvox_in_buffer_attr& buffer_attr, kvox_in_timestamp_format_t timestamp_format,
               kvox_in_flags_t in_flags);
    ~RingRXQFAB() override;

    kvox_status_t attach_flow(const kvox_in_flow_attr& flow) override;
    kvox_status_t attach_flow_ex(const kvox_in_flow_attr_ex& flow) override;
    kvox_status_t detach_flow(const kvox_in_flow_attr& flow) override;
    kvox_status_t detach_flow_ex(const kvox_in_flow_attr_ex& flow) override;
    kvox_status_t get_event_channel(int* fd) override;
    kvox_status_t request_notification(void* context) override;

    const std::shared_ptr<Device>& device() const { return m_device; }
    // The entries of the pattern key that lays out one queue stride (empty for a direct layout).
    const std::vector<mem_desc>& layout_entries() const { return m_layout; }
    const MemoryRegion& region(int i) const { return m_memory[i]; }
    // The completion queue once the queues exist (null before).
    const kestavox_hw_cq* cq_descriptor() const { return m_cq.get(); }
    int wqe_region() const { return m_wqe_region; }
    // Flows the ring steers to its queue (regular, header-data split and eCPRI).
    size_t attached_flows() const;
    // The stream asked for RTP dynamic header-data split.
    bool hds_enabled() const { return (m_attr_flags & k_hds_bits) != 0; }

private:
    // A key this ring registered; deregistered when the holder goes.
    class RegMemLkeyHandler {
    public:
        RegMemLkeyHandler(uint32_t lkey, std::shared_ptr<Device> device)
            : m_lkey(lkey), m_device(std::move(device)) {}
        ~RegMemLkeyHandler() { m_device->dereg_mem(m_lkey); }
        RegMemLkeyHandler(const RegMemLkeyHandler&) = delete;
        RegMemLkeyHandler& operator=(const RegMemLkeyHandler&) = delete;

    private:
        uint32_t m_lkey;
        std::shared_ptr<Device> m_device;
    };

    using FlowTable =
        std::unordered_map<kvox_in_flow_attr, std::pair<std::unique_ptr<SockData>, uint64_t>,
                           RxFlowHash, RxFlowEqual>;
    using HdsFlowTable =
        std::unordered_map<kvox_in_flow_attr, uint32_t, RxHdsFlowHash, RxFlowEqual>;

    // Set-up (ring_rx_qfab.cpp).
    kvox_status_t init_ring(kvox_in_buffer_attr& buffer_attr);
    kvox_status_t check_stream(const kvox_in_buffer_attr& buffer_attr) const;
    kvox_status_t allocate_memory(kvox_in_buffer_attr& buffer_attr);
    kvox_status_t allocate_mem_block(kvox_in_memblock& block, uint64_t size, int region,
                                     bool pre_registered);
    kvox_status_t create_memory_layout();
    kvox_status_t create_direct_layout();
    kvox_status_t create_umr_layout();
    // The header size the adapter's RTP header-data split pads to; 0 while the adapter has no
    // such configuration.
    int hds_header_size() const;

    // Queues and flows (ring_rx_qfab_flows.cpp); the callers hold m_mutex.
    kvox_status_t attach_flow_create_rq();
    kvox_status_t create_cq_rq();
    kvox_status_t create_dpp_cq_rq();
    bool create_rx_dp(const kestavox_dev_data& dev, const MemoryRegion* region);
    void release_queues();
    uint8_t queue_ts_format() const;
    kvox_status_t attach_regular_flow(const kvox_in_flow_attr& flow);
    kvox_status_t attach_claimed_flow(const kvox_in_flow_attr& flow);
    // The packets a regular flow's rule takes, which one ring at a time may own.
    SteeredPackets steered_packets(const kvox_in_flow_attr& flow) const;
    void release_flow(const kvox_in_flow_attr& flow);
    kvox_status_t detach_regular_flow(const kvox_in_flow_attr& flow);
    kvox_status_t attach_hds_flow(const kvox_in_flow_attr& flow);
    kvox_status_t detach_hds_flow(const kvox_in_flow_attr& flow);
    kvox_status_t attach_ecpri_flow(const kvox_in_flow_attr_ex& flow);
    kvox_status_t detach_ecpri_flow();
    std::shared_ptr<steering::SteeringLayout> steering_layout(int kind, const char* name) const;
    size_t attached_flows_locked() const;

    std::shared_ptr<Device> m_device;
    std::unique_ptr<kestavox_hw_cq> m_cq;
    std::unique_ptr<kestavox_hw_wq> m_wq;
    MemoryRegion m_memory[4];
    std::vector<std::unique_ptr<MemAllocator>> m_allocators;
    std::vector<std::unique_ptr<RegMemLkeyHandler>> m_registered;
    // The pattern key is released before the direct keys it is built over.
    std::unique_ptr<RegMemLkeyHandler> m_pattern_key;
    std::vector<mem_desc> m_layout;
    FlowTable m_flows;
    HdsFlowTable m_hds_flows;
    ibv_comp_channel* m_channel = nullptr;
    qfab::comp_channel* m_qfab_channel = nullptr;
    // Guards the flow tables, the eCPRI handle and the creation of the queues and handler:
    // every attach and detach. A steering layout's own mutex is taken inside it.
    mutable std::mutex m_mutex;
    sockaddr_in m_local{};
    int m_wqe_region = 0;
    uint32_t m_seqn_mask = 0;
    uint32_t m_protocol = k_no_placement;
    int32_t m_ecpri_handle = -1;

    static constexpr uint32_t k_no_placement = 5;
    static constexpr uint64_t k_hds_bits = KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS |
                                           KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS_ALT;
    // RTP header-data split pads the RTP and payload headers to these sizes (without and with
    // CSRC parsing).
    static constexpr int k_hds_header_size = 32;
    static constexpr int k_hds_csrc_header_size = 92;
};

} // namespace kestavox
