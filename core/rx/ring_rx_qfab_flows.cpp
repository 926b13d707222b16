// A receive ring's queues, completion handler and flows: created with the first attached flow,
// kept until the ring goes.

#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <infiniband/verbs.h>

#include "core/device/device_resource_collection.h"
#include "core/kestavox_envs.h"
#include "core/rx/ring_rx_qfab.h"
#include "core/rx/rx_adapter_models.h"
#include "core/rx/rx_buffer_size.h"
#include "core/rx/rx_handler_dpp.h"
#include "core/steering/rtp_dhds_steering_layout.h"
#include "core/steering/steering_layout.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

// The packets a regular flow's rule takes on one adapter: destination address and port, and the
// sender's address (the source port is not matched). Two streams' rules for the same packets
// would leave every packet to the older one, so one stream at a time owns them.
struct SteeredPackets {
    // The ring's own local adapter address, so the same destination, port and sender on two
    // adapters are different keys.
    uint32_t adapter;
    uint32_t dst;
    uint16_t port;
    uint32_t src;
    // The defaulted comparison orders members as declared (adapter, dst, port, src), and the
    // std::map of owners below uses that order as its key order.
    auto operator<=>(const SteeredPackets&) const = default;
};

namespace {

// The regular queue path uses these two as the fallback for the user settings; the placement path
// always uses them unchanged.
constexpr uint16_t k_default_moderation_count = 1024;
constexpr uint16_t k_default_moderation_period = 4095; // us

// Dotted text for log messages; the same text is the key under which device resources are looked
// up.
std::string ip_of(const sockaddr_in& address) {
    return kestavox_inet_ntoa(address.sin_addr);
}

// Process-wide record of which ring owns each set of steered packets, and how many of that ring's
// regular flows use them.
class RegularFlowOwners {
public:
    // False when another ring owns the packets; a ring may claim them once per flow.
    bool claim(const SteeredPackets& packets, const void* ring) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // try_emplace inserts (ring, 0) only when the packets are new; an existing entry is left
        // as it is, so the test below sees the real owner.
        auto [it, added] = m_owners.try_emplace(packets, ring, 0);
        if (it->second.first != ring)
            return false;
        // Example: ring A claims P and gets (A, 1); a second flow of A with only another source
        // port maps to P and gets (A, 2); ring B then gets false for P.
        ++it->second.second;
        return true;
    }
    void release(const SteeredPackets& packets, const void* ring) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_owners.find(packets);
        // Only the owner counts down, so a ring that never claimed cannot drop another's entry; at
        // zero the entry goes and any ring may claim the packets again.
        if (it != m_owners.end() && it->second.first == ring && --it->second.second == 0)
            m_owners.erase(it);
    }

private:
    std::mutex m_mutex;
    std::map<SteeredPackets, std::pair<const void*, size_t>> m_owners; // owner and its flows
};

// Never destroyed: rings may go after static destruction has begun.
RegularFlowOwners& regular_flow_owners() {
    // A function-local static is initialized once even when several threads call this at the same
    // time.
    static auto* owners = new RegularFlowOwners;
    return *owners;
}

} // namespace

SteeredPackets RingRXQFAB::steered_packets(const kvox_in_flow_attr& flow) const {
    return {m_local.sin_addr.s_addr, flow.local_addr.sin_addr.s_addr, flow.local_addr.sin_port,
            flow.remote_addr.sin_addr.s_addr};
}

size_t RingRXQFAB::attached_flows_locked() const {
    // Counts the eCPRI flow as one while a handle is held; callers must already hold m_mutex.
    return m_flows.size() + m_hds_flows.size() + (m_ecpri_handle >= 0 ? 1 : 0);
}

// Takes m_mutex, which is not recursive: code already inside an attach or detach must call
// attached_flows_locked() instead.
size_t RingRXQFAB::attached_flows() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return attached_flows_locked();
}

uint8_t RingRXQFAB::queue_ts_format() const {
    // RTC selects real-time stamps for the queue; every other format gets the free-running clock.
    return m_timestamp_format == KVOX_IN_TIMESTAMP_FORMAT_RTC ? qfab::TS_FORMAT_REAL_TIME
                                                              : qfab::TS_FORMAT_FREE_RUNNING;
}

// ---------------------------------------------------------------------------------------------
// Queues and handler.

kvox_status_t RingRXQFAB::attach_flow_create_rq() {
    // The handler is the last thing both creation paths build, so a non-null handler means the
    // channel, completion queue and work queue already exist.
    if (handler()) {
        // A placement-order queue places one flow's sequence values: a second flow would
        // overwrite the first one's packets. Once that flow is gone the queues serve the next.
        if (is_placement() && attached_flows_locked() != 0) {
            KLOG_ERROR("Only one flow can be attached to DPP = {}", m_protocol);
            return KVOX_ERR_UNAVAILABLE;
        }
        return KVOX_OK;
    }
    // Placement rings get the placement-order queue pair; all others get the striding queue.
    const kvox_status_t rc = is_placement() ? create_dpp_cq_rq() : create_cq_rq();
    if (rc != KVOX_OK) {
        KLOG_ERROR("create_cq/create_dpp_cq failed = {}", static_cast<int>(rc));
        // The next attach starts again from a clean ring.
        release_queues();
    }
    // On success the handler is installed and later calls take the early return above.
    return rc;
}

kvox_status_t RingRXQFAB::create_cq_rq() {
    // The channel comes first because the completion queue is created on it.
    if (const kvox_status_t rc = m_device->create_comp_channel(m_channel, m_qfab_channel);
        rc != KVOX_OK) {
        KLOG_ERROR("failed creating comp channel {}", static_cast<int>(rc));
        return rc;
    }
    // The completion queue is sized from the whole buffer's stride count, passed through
    // next_pow2.
    const uint32_t cq_size = next_pow2(buffer_strides());
    uint16_t count = k_default_moderation_count;
    uint16_t period = k_default_moderation_period;
    // count and period start at the defaults and are handed with the cq_moderation_range limits to
    // the user-environment lookup, which may replace them.
    kestavox_get_user_env(KestaVoxEnvs::cq_moderation_rx_packet_count, count,
                          k_default_moderation_count, true, KestaVoxEnvs::cq_moderation_range);
    kestavox_get_user_env(KestaVoxEnvs::cq_moderation_rx_period_usec, period,
                          k_default_moderation_period, true, KestaVoxEnvs::cq_moderation_range);
    // The library's moderation struct takes the period before the count.
    const qfab::cq_moderation moderation{period, count};
    if (const kvox_status_t rc =
            m_device->create_cq(cq_size, moderation, m_channel, m_qfab_channel, m_cq);
        rc != KVOX_OK) {
        KLOG_ERROR("failed creating cql {}", static_cast<int>(rc));
        m_cq.reset(); // nothing of it is left on the device
        return rc;
    }
    // The striding queue completes onto the queue just made, by its number, with the stride size,
    // strides per WQE, WQE count and timestamp clock from the geometry.
    if (const kvox_status_t rc = m_device->create_striding_rq(queue_stride(), strides(), m_cq->cqn,
                                                              wqe_count(), m_wq, queue_ts_format());
        rc != KVOX_OK) {
        KLOG_ERROR("failed wq {}", static_cast<int>(rc));
        m_wq.reset();
        return rc;
    }
    // A moderation failure is only logged: the queues stay and set-up goes on.
    if (const kvox_status_t rc = m_device->set_cq_moderation(m_cq->cqn, period, count);
        rc != KVOX_OK)
        KLOG_ERROR("failed setting CQ moderation {}", static_cast<int>(rc));
    const kestavox_dev_data dev{m_device->get_vendor_id(), m_device->get_device_id(), 0};
    // The regular handler cuts the WQE region into one scatter entry per WQE; a false result
    // becomes NO_SUITABLE_DEVICE and the caller releases the queues.
    if (!create_rx_dp(dev, &m_memory[m_wqe_region]))
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    return KVOX_OK;
}

// Unlike the striding path, the completion queue is sized from strides() and the device gets the
// wire protocol, the WQE region's key and the scatter offset, so the handler later needs no memory
// region.
kvox_status_t RingRXQFAB::create_dpp_cq_rq() {
    if (const kvox_status_t rc = m_device->create_comp_channel(m_channel, m_qfab_channel);
        rc != KVOX_OK) {
        KLOG_ERROR("failed creating comp channel {}", static_cast<int>(rc));
        return rc;
    }
    if (const kvox_status_t rc =
            m_device->create_dpp_cq(next_pow2(strides()), m_channel, m_qfab_channel, m_cq);
        rc != KVOX_OK) {
        KLOG_ERROR("failed creating cql {}", static_cast<int>(rc));
        m_cq.reset(); // nothing of it is left on the device
        return rc;
    }
    if (const kvox_status_t rc = m_device->create_dpp_rq(
            queue_stride(), strides(), m_cq->cqn, static_cast<qfab::qfab_ibq_protocol>(m_protocol),
            m_memory[m_wqe_region].lkey, m_geometry.scatter_offset, m_wq, queue_ts_format());
        rc != KVOX_OK) {
        KLOG_ERROR("failed wq {}", static_cast<int>(rc));
        m_wq.reset();
        return rc;
    }
    // The placement path applies the fixed defaults; user moderation settings are not read here.
    if (const kvox_status_t rc = m_device->set_cq_moderation(m_cq->cqn, k_default_moderation_period,
                                                             k_default_moderation_count);
        rc != KVOX_OK)
        KLOG_ERROR("failed setting CQ moderation {}", static_cast<int>(rc));
    const kestavox_dev_data dev{m_device->get_vendor_id(), m_device->get_device_id(), 0};
    if (!create_rx_dp(dev, nullptr))
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    return KVOX_OK;
}

bool RingRXQFAB::create_rx_dp(const kestavox_dev_data& dev, const MemoryRegion* region) {
    // Vendor and device checks come before the handler is built, so an unsupported adapter leaves
    // no handler.
    if (!is_supported_vendor(dev.vendor_id)) {
        KLOG_CRITICAL("vendor id {} is not supported by Kestavox, please contact support",
                      dev.vendor_id);
        return false;
    }
    if (dev.device_id < k_first_supported_device_id) {
        KLOG_CRITICAL("device id {}  is not supported by Kestavox, please contact support",
                      dev.device_id);
        return false;
    }
    // A set consumer index pointer means a handler already consumes this completion queue; a
    // second one would take its completions.
    if (m_cq->cons_index_ptr) {
        KLOG_ERROR("This CQ is already used by a different session!, please attach this flow to "
                   "that session. cq num is {} cq idx is {}",
                   m_cq->cqn, *m_cq->cons_index_ptr);
        return false;
    }
    // The handler reads the same geometry that sized the queues, so its stride and WQE counts
    // match the device's.
    const rx_geometry& g = m_geometry;
    RxHandler* created = nullptr;
    // The placement handler gets the sequence mask and packet limit; the regular one gets the
    // stride and WQE layout as scatter entries.
    if (is_placement()) {
        created =
            new (std::nothrow) RxHandlerDpp(*m_wq, *m_cq, g.strides, m_seqn_mask, g.packet_limit);
    } else {
        std::vector<kesta_sge> sges(g.wqes);
        // Example: 512 strides of 2048 bytes give 1,048,576 bytes per WQE, so WQE 3 starts at
        // region->addr + 3,145,728, all under the region's key; the product is taken in 64 bits.
        const uint64_t wqe_bytes = uint64_t{g.strides} * g.queue_stride;
        for (uint32_t i = 0; i < g.wqes; ++i)
            sges[i] = kesta_sge{region->addr + i * wqe_bytes, static_cast<uint32_t>(wqe_bytes),
                                region->lkey};
        // A packet longer than the stride's parts was cut by the layout: never delivered.
        created = new (std::nothrow) RxHandler(*m_wq, *m_cq, sges, g.strides, g.packet_limit);
    }
    // new (std::nothrow) yields null rather than throwing, so an allocation failure turns into a
    // false result.
    if (!created) {
        KLOG_ERROR("failed allocating the completion handler");
        return false;
    }
    // The exchange publishes the finished handler with acquire-release order, so readers of
    // handler() see it fully built; any handler it replaces is deleted.
    delete m_handler.exchange(created, std::memory_order_acq_rel);
    KLOG_DEBUG("using {} strides with {} wqes, each stride size is {} rx_dp {}", g.strides, g.wqes,
               g.queue_stride, static_cast<void*>(created));
    return true;
}

void RingRXQFAB::release_queues() {
    // The handler goes first because it holds references to the work and completion queues
    // destroyed below.
    delete m_handler.exchange(nullptr, std::memory_order_acq_rel);
    // Each piece is destroyed only if it exists, so this also cleans up after a creation that
    // stopped halfway.
    if (m_wq && m_device)
        m_device->destroy_rq(m_wq);
    m_wq.reset();
    if (m_cq && m_device)
        m_device->destroy_cq(m_cq, m_channel, m_qfab_channel);
    m_cq.reset();
    // The channel goes last because the completion queue was created on it.
    if (m_channel && m_device)
        m_device->destroy_comp_channel(m_channel, m_qfab_channel);
    m_channel = nullptr;
}

kvox_status_t RingRXQFAB::get_event_channel(int* fd) {
    // The argument is checked before the mutex is taken; a null fd changes nothing.
    if (!fd)
        return KVOX_ERR_BAD_PARAM_1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The channel and handler exist only after the first attach created the queues, so an earlier
    // call gets NOT_READY.
    if (!m_channel || !handler())
        return KVOX_ERR_NOT_READY;
    *fd = m_channel->fd;
    return KVOX_OK;
}

// Returns OK once the queue is armed, BUSY while completions wait to be taken, NOT_READY before
// the first attach, or the pre-arm error.
kvox_status_t RingRXQFAB::request_notification(void* context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The handler is read under the mutex that also guards its creation, so it cannot be swapped
    // during this call.
    RxHandler* h = handler();
    // Every piece needed to arm must exist; any missing one means no flow has made the queues yet.
    if (!m_channel || !m_cq || !h)
        return KVOX_ERR_NOT_READY;
    // Events left on the channel by earlier requests go first. Each woke the application
    // already; what it announced was taken since, or waits at the consumer counter below.
    if (const kvox_status_t rc = m_device->pre_arm_cq(m_cq, m_channel, m_qfab_channel, context);
        rc != KVOX_OK && rc != KVOX_ERR_BUSY)
        return rc;
    // Completions not taken yet: the application takes them before it waits, whatever chunk
    // it still holds.
    if (h->completion_waiting())
        return KVOX_ERR_BUSY;
    // Armed at the consumer counter, the channel also wakes for a completion that landed since
    // the test above.
    return Device::arm_cq(m_cq, h->consumer_counter(), 0);
}

// ---------------------------------------------------------------------------------------------
// Flows.

kvox_status_t RingRXQFAB::attach_flow(const kvox_in_flow_attr& flow) {
    // One lock per call covers the table checks, the queue creation and the device rule together.
    std::lock_guard<std::mutex> lock(m_mutex);
    // A header-data split ring sends every flow to the split steering layout; other rings use
    // per-flow device rules.
    return hds_enabled() ? attach_hds_flow(flow) : attach_regular_flow(flow);
}

kvox_status_t RingRXQFAB::detach_flow(const kvox_in_flow_attr& flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return hds_enabled() ? detach_hds_flow(flow) : detach_regular_flow(flow);
}

kvox_status_t RingRXQFAB::attach_flow_ex(const kvox_in_flow_attr_ex& flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queues are created before the application layer type is checked.
    if (const kvox_status_t rc = attach_flow_create_rq(); rc != KVOX_OK) {
        KLOG_ERROR("Failed to create receive queue");
        return rc;
    }
    if (flow.app_layer_type == KVOX_IN_FLOW_APP_LAYER_EX_ECPRI)
        return attach_ecpri_flow(flow);
    KLOG_ERROR("App layer type {} is not supported", flow.app_layer_type);
    return KVOX_ERR_BAD_PARAM_1;
}

kvox_status_t RingRXQFAB::detach_flow_ex(const kvox_in_flow_attr_ex& flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only one eCPRI flow exists per ring, so it is detached by the stored handle and the flow's
    // other fields are not read.
    if (flow.app_layer_type == KVOX_IN_FLOW_APP_LAYER_EX_ECPRI)
        return detach_ecpri_flow();
    KLOG_ERROR("App layer type {} is not supported", flow.app_layer_type);
    return KVOX_ERR_BAD_PARAM_1;
}

kvox_status_t RingRXQFAB::attach_regular_flow(const kvox_in_flow_attr& flow) {
    // The text forms are built once for the error messages below.
    const std::string local = ip_of(flow.local_addr);
    const std::string remote = ip_of(flow.remote_addr);
    // An exact duplicate is rejected before claiming, so a repeat attach does not raise this
    // ring's count in the owner table.
    if (m_flows.count(flow)) {
        KLOG_ERROR("Found existing flow with local address {} local port {} remote address {} "
                   "remote port {} flow tag {} ",
                   local, ntohs(flow.local_addr.sin_port), remote, ntohs(flow.remote_addr.sin_port),
                   flow.flow_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    const SteeredPackets packets = steered_packets(flow);
    // Claiming comes before any device work, so a flow whose packets another ring owns creates no
    // queues or sockets.
    if (!regular_flow_owners().claim(packets, this)) {
        KLOG_ERROR("Flow with local address {} local port {} remote address {} is attached to "
                   "another stream",
                   local, ntohs(flow.local_addr.sin_port), remote);
        return KVOX_ERR_BAD_PARAM_1;
    }
    const kvox_status_t rc = attach_claimed_flow(flow);
    if (rc != KVOX_OK)
        regular_flow_owners().release(packets, this);
    return rc;
}

kvox_status_t RingRXQFAB::attach_claimed_flow(const kvox_in_flow_attr& flow) {
    // Each step below returns early on failure; nothing is added to m_flows and the socket object
    // is destroyed on return.
    if (const kvox_status_t rc = attach_flow_create_rq(); rc != KVOX_OK) {
        KLOG_ERROR("Failed to create RQ, status {}", static_cast<int>(rc));
        return rc;
    }
    // The socket joins the multicast group for the flow's destination and is kept with the flow
    // until its detach.
    auto sock = std::make_unique<SockData>(flow, m_local);
    if (const kvox_status_t rc = sock->connect(); rc != KVOX_OK) {
        KLOG_ERROR("socket connect failed = {}", static_cast<int>(rc));
        return rc;
    }
    if (const kvox_status_t rc = sock->join_mc(); rc != KVOX_OK) {
        KLOG_ERROR("Join to multicast group failed = {}", static_cast<int>(rc));
        return rc;
    }
    uint64_t handle = 0;
    // Source port 0 leaves it out of the rule, matching SteeredPackets; matching packets go to
    // this ring's work queue and handle identifies the rule for detach.
    if (const kvox_status_t rc = m_device->attach_flow_rule(
            flow.local_addr.sin_addr.s_addr, flow.remote_addr.sin_addr.s_addr,
            flow.local_addr.sin_port, 0, flow.flow_id, m_wq->wq_num, handle);
        rc != KVOX_OK) {
        KLOG_ERROR("attach flow failed = {}", static_cast<int>(rc));
        return rc;
    }
    // The table owns the socket and the rule handle for as long as the flow stays attached.
    m_flows.emplace(flow, std::make_pair(std::move(sock), handle));
    KLOG_DEBUG("attached flow");
    return KVOX_OK;
}

void RingRXQFAB::release_flow(const kvox_in_flow_attr& flow) {
    // Gives back one of this ring's counts on the flow's packets; the last one frees them for
    // other rings.
    regular_flow_owners().release(steered_packets(flow), this);
}

kvox_status_t RingRXQFAB::detach_regular_flow(const kvox_in_flow_attr& flow) {
    const auto it = m_flows.find(flow);
    if (it == m_flows.end()) {
        KLOG_ERROR("Failed finding flow with local address {} local port {} remote address {} "
                   "remote port {} flow tag {} ",
                   ip_of(flow.local_addr), ntohs(flow.local_addr.sin_port), ip_of(flow.remote_addr),
                   ntohs(flow.remote_addr.sin_port), flow.flow_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // If the device refuses, the flow stays in m_flows and keeps its claim, so the detach can be
    // retried.
    const kvox_status_t rc = m_device->detach_flow(it->second.second);
    if (rc == KVOX_OK) {
        release_flow(flow);
        m_flows.erase(it);
    }
    return rc;
}

std::shared_ptr<steering::SteeringLayout> RingRXQFAB::steering_layout(int kind,
                                                                      const char* name) const {
    std::shared_ptr<steering::SteeringLayout> layout;
    // Without the global collection the layout stays null and the error below is logged; callers
    // turn null into KVOX_ERR_STEERING.
    if (g_p_device_resource_collection)
        layout = g_p_device_resource_collection->get_resource(
            ip_of(m_local), static_cast<SteeringLayoutType>(kind));
    if (!layout)
        KLOG_ERROR("device {} has no {} steering layout: set its device configuration first",
                   ip_of(m_local), name);
    return layout;
}

int RingRXQFAB::hds_header_size() const {
    const auto type = SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS;
    // has_resource is asked first, so an adapter with no split configuration gives 0 without a
    // lookup.
    if (!g_p_device_resource_collection ||
        !g_p_device_resource_collection->has_resource(
            ip_of(m_local), DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT,
            static_cast<int>(type)))
        return 0;
    // A layout of another class under this type fails the cast and also gives 0.
    const auto layout = std::dynamic_pointer_cast<steering::RTPDHDSSteeringLayout>(
        g_p_device_resource_collection->get_resource(ip_of(m_local), type));
    return layout ? layout->padded_header_size() : 0;
}

kvox_status_t RingRXQFAB::attach_hds_flow(const kvox_in_flow_attr& flow) {
    if (!hds_enabled()) {
        KLOG_ERROR("RTP dynamic header data split is not enabled for this ring");
        return KVOX_ERR_BAD_PARAM_1;
    }
    const auto layout =
        steering_layout(static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
                        "RTP header-data split");
    if (!layout)
        return KVOX_ERR_STEERING;
    // The configuration may have come after the stream: its padded header must be the stream's
    // header stride, or every payload stride would start off by the difference.
    const auto* rtp = dynamic_cast<const steering::RTPDHDSSteeringLayout*>(layout.get());
    const int needed = rtp ? rtp->padded_header_size() : 0;
    // Raw packet streams keep the network headers in the header stride; example: a header stride
    // of 74 with net_len 42 leaves 32, which equals a padded header of 32.
    const int stride =
        m_geometry.hdr_stride - (m_rx_type == KVOX_RAW_PACKET ? m_geometry.net_len : 0);
    // A needed size of 0 means the layout is not the RTP split class, and the size check is
    // skipped.
    if (needed != 0 && stride != needed) {
        KLOG_WARN("RTP dynamic header data split needs a header block of {} bytes, the stream has "
                  "{}",
                  needed, stride);
        return KVOX_ERR_BAD_PARAM_3;
    }
    // A flow already in this ring, or already in the shared layout from any ring, is rejected.
    if (m_hds_flows.count(flow) || layout->is_flow_exist(flow))
        return KVOX_ERR_BAD_PARAM_1;
    // Queues are created only after all checks pass, so a rejected first flow leaves none behind.
    if (const kvox_status_t rc = attach_flow_create_rq(); rc != KVOX_OK) {
        KLOG_ERROR("Failed to create RQ, status {}", static_cast<int>(rc));
        return rc;
    }
    uint32_t id = 0;
    // The layout returns the id that later detaches this flow; matching packets go to this ring's
    // work queue.
    if (const kvox_status_t rc = layout->attach_flow(id, &flow, m_wq->wq_num); rc != KVOX_OK) {
        KLOG_ERROR("Device failed to attach RTP dynamic header data split flow, status {}",
                   static_cast<int>(rc));
        return rc;
    }
    m_hds_flows.emplace(flow, id);
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::detach_hds_flow(const kvox_in_flow_attr& flow) {
    if (!hds_enabled()) {
        KLOG_ERROR("RTP dynamic header data split is not enabled for this ring");
        return KVOX_ERR_BAD_PARAM_1;
    }
    const auto it = m_hds_flows.find(flow);
    if (it == m_hds_flows.end())
        return KVOX_ERR_BAD_PARAM_1;
    const auto layout =
        steering_layout(static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
                        "RTP header-data split");
    if (!layout)
        return KVOX_ERR_STEERING;
    // On failure the table entry stays, so a later detach can retry with the same id.
    if (const kvox_status_t rc = layout->detach_flow(it->second); rc != KVOX_OK) {
        KLOG_ERROR("Device failed to detach RTP dynamic header data split flow, status {}",
                   static_cast<int>(rc));
        return rc;
    }
    m_hds_flows.erase(it);
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::attach_ecpri_flow(const kvox_in_flow_attr_ex& flow) {
    // eCPRI flows need the placement-order queue, and the queue's wire protocol must be eCPRI.
    if (!is_placement()) {
        KLOG_ERROR("Supported only with dpp enabled");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (m_protocol != qfab::QFAB_IBQ_PROTOCOL_ECPRI) {
        KLOG_ERROR("Wire protocol is not supported");
        return KVOX_ERR_BAD_PARAM_2;
    }
    // Bit fields cannot be formatted by reference: each is read into a plain value.
    const auto field = [](uint64_t v) { return v; };
    KLOG_DEBUG("Attach eCPRI flow:");
    KLOG_DEBUG("Destination mac: mask {:#x}, value {:#x}", field(flow.l2_mask.dst_mac),
               field(flow.l2_value.dst_mac));
    KLOG_DEBUG("Source mac: mask {:#x}, value {:#x}", field(flow.l2_mask.src_mac),
               field(flow.l2_value.src_mac));
    KLOG_DEBUG("Vlan id: mask {:#x}, value {:#x}", field(flow.l2_mask.vlan_id),
               field(flow.l2_value.vlan_id));
    KLOG_DEBUG("Pc id: mask {:#x}, value {:#x}", field(flow.ecpri_mask.pc_id),
               field(flow.ecpri_value.pc_id));
    KLOG_DEBUG("slot id: mask {:#x}, value {:#x}", field(flow.ecpri_mask.slot_id),
               field(flow.ecpri_value.slot_id));
    KLOG_DEBUG("Subframe id: mask {:#x}, value {:#x}", field(flow.ecpri_mask.subframe_id),
               field(flow.ecpri_value.subframe_id));
    KLOG_DEBUG("Section id: mask {:#x}, value {:#x}", field(flow.ecpri_mask.section_id),
               field(flow.ecpri_value.section_id));
    // The eCPRI layout belongs to the adapter, looked up by the ring's local address.
    const auto layout =
        steering_layout(static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI), "eCPRI");
    if (!layout)
        return KVOX_ERR_STEERING;
    uint32_t id = 0;
    if (const kvox_status_t rc = layout->attach_flow(id, &flow, m_wq->wq_num); rc != KVOX_OK) {
        KLOG_ERROR("Device failed to attach eCPRI flow, status {}", static_cast<int>(rc));
        return rc;
    }
    // The id is stored as signed so that -1 can mark that no eCPRI flow is attached.
    m_ecpri_handle = static_cast<int32_t>(id);
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::detach_ecpri_flow() {
    // A negative handle means nothing was attached, or it was already detached.
    if (m_ecpri_handle < 0) {
        KLOG_ERROR("no eCPRI flow is attached");
        return KVOX_ERR_BAD_PARAM_1;
    }
    const auto layout =
        steering_layout(static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI), "eCPRI");
    if (!layout)
        return KVOX_ERR_STEERING;
    // On failure the handle is kept so the detach can be tried again.
    const kvox_status_t rc = layout->detach_flow(static_cast<uint32_t>(m_ecpri_handle));
    if (rc != KVOX_OK) {
        KLOG_ERROR("Device failed to detach eCPRI flow, status {}", static_cast<int>(rc));
        return rc;
    }
    // The id may be handed to another stream's flow now: it is no longer ours to detach.
    m_ecpri_handle = -1;
    return KVOX_OK;
}

} // namespace kestavox
