// Completion channels, completion queues and receive queues of a device.

#include <atomic>
#include <cerrno>
#include <endian.h>
#include <fcntl.h>

#include "core/device/adapter_models.h"
#include "core/device/device_qfab.h"
#include "core/device/qfab_status.h"
#include "core/device/verbs_seam.h"
#include "core/kestavox_envs.h"
#include "platform/krx5dv/krx5dv.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// How many times register_cq_locked retries an insert that throws bad_alloc.
constexpr int k_insert_attempts = 10;
// How many times destroy_rq asks for the reset state before giving up.
constexpr int k_reset_attempts = 10;
// Work-queue entry size requested for every striding queue.
constexpr uint32_t k_rq_wqe_size = 32;
// Offset into the UAR page where arm_cq writes its 64-bit doorbell.
constexpr uint32_t k_arm_doorbell_offset = 0x20;

// Smallest power of two not below v: 1000 gives 1024, 1024 stays 1024, and 0 or 1 give 1.
uint32_t round_up_pow2(uint32_t v) {
    uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Makes stores before it visible to the adapter before stores after it.
inline void store_barrier() {
    std::atomic_thread_fence(std::memory_order_release);
}

} // namespace

// Null in gives null out; otherwise the result is the pointer stored at the start of the UAR
// field.
void* kvox_dv_get_info_uar0(void* uar) {
    return uar ? *static_cast<void**>(uar) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Completion channels and queues.

kvox_status_t LinuxDeviceQFAB::create_comp_channel(ibv_comp_channel*& channel,
                                                   qfab::comp_channel*&) {
    // The channel is made non-blocking below so that pre_arm_cq can drain its events and stop on
    // EAGAIN instead of waiting. If an fcntl call fails, the channel is still handed back to the
    // caller as made.
    channel = verbs().create_comp_channel(get_ctx());
    if (!channel) {
        const int err = errno;
        KLOG_ERROR("failed creating completion channel errno {}", err);
        // A channel is a descriptor: without one left the process is out of resources.
        return err == EMFILE || err == ENFILE ? KVOX_ERR_RESOURCE_LIMIT : KVOX_ERR_UNAVAILABLE;
    }
    const int flags = fcntl(channel->fd, F_GETFL);
    if (flags < 0) {
        KLOG_ERROR("fcntl(fd={}, F_GETFL) returned {}", channel->fd, flags);
        return KVOX_ERR_INTERNAL;
    }
    if (const int rc = fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK); rc < 0) {
        KLOG_ERROR("fcntl(fd={}, F_SETFL) returned {}", channel->fd, rc);
        return KVOX_ERR_INTERNAL;
    }
    return KVOX_OK;
}

kvox_status_t LinuxDeviceQFAB::destroy_comp_channel(ibv_comp_channel*& channel,
                                                    qfab::comp_channel*&) {
    if (const int rc = verbs().destroy_comp_channel(channel); rc != 0) {
        KLOG_ERROR("failed destroying comp channel error {}", rc);
        return KVOX_ERR_INTERNAL;
    }
    channel = nullptr;
    return KVOX_OK;
}

// Asks the provider for the CQ's buffer, doorbell record, entry count, entry size and number,
// filling an existing `cq` or allocating one. The consumer-index pointer is cleared and the arm
// sequence restarts at zero, so arm_cq's first command carries sequence 0.
kvox_status_t LinuxDeviceQFAB::get_dv_cq(ibv_cq* verbs_cq, std::unique_ptr<kestavox_hw_cq>& cq) {
    krx5dv_cq description{};
    krx5dv_obj obj{};
    obj.cq.in = verbs_cq;
    obj.cq.out = &description;
    if (const int rc = krx5dv_init_obj(&obj, KRX5DV_OBJ_CQ); rc != 0) {
        KLOG_ERROR("Failed getting CQ attributes {}", rc);
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (!cq)
        cq = std::make_unique<kestavox_hw_cq>();
    cq->verbs_cq = verbs_cq;
    cq->buf = description.buf;
    cq->dbrec = description.dbrec;
    cq->cqe_cnt = description.cqe_cnt;
    cq->cqe_size = description.cqe_size;
    cq->cqn = description.cqn;
    cq->uar = kvox_dv_get_info_uar0(description.cq_uar);
    cq->cons_index_ptr = nullptr;
    cq->arm_sn = 0;
    return KVOX_OK;
}

// The caller holds m_mutex. A CQ number already present is refused before any insert. An insert
// that throws bad_alloc is retried up to k_insert_attempts times, then reported as a resource
// limit.
kvox_status_t Device::register_cq_locked(ibv_cq* verbs_cq, std::unique_ptr<kestavox_hw_cq>& cq,
                                         const char* duplicate_message) {
    if (m_cqs.count(cq->cqn)) {
        KLOG_CRITICAL("{}", duplicate_message);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    for (int attempt = 0; attempt < k_insert_attempts; ++attempt) {
        try {
            m_cqs.emplace(cq->cqn, verbs_cq);
            return KVOX_OK;
        } catch (const std::bad_alloc&) {
            KLOG_WARN("CQn {} wasn't inserted to map, attempt {}", cq->cqn, attempt);
        }
    }
    return KVOX_ERR_RESOURCE_LIMIT;
}

kvox_status_t LinuxDeviceQFAB::create_cq(uint32_t cqe, const qfab::cq_moderation&,
                                         ibv_comp_channel* channel, qfab::comp_channel*,
                                         std::unique_ptr<kestavox_hw_cq>& cq) {
    // A power-of-two request of cqe - 1 entries makes exactly cqe of them.
    ibv_cq* verbs_cq = verbs().create_cq(get_ctx(), static_cast<int>(cqe) - 1, nullptr, channel, 0);
    if (!verbs_cq) {
        KLOG_ERROR("failed creating CQ {}", errno);
        return KVOX_ERR_INTERNAL;
    }
    // get_dv_cq may allocate `cq` even when registration then fails. The verbs CQ is destroyed
    // after either failure.
    kvox_status_t rc = get_dv_cq(verbs_cq, cq);
    if (rc == KVOX_OK) {
        std::lock_guard lock(m_mutex);
        rc = register_cq_locked(verbs_cq, cq,
                                "CQ already exists!!!, something really bad happened!");
    }
    if (rc != KVOX_OK) // nothing keeps a CQ that is not in the table
        verbs().destroy_cq(verbs_cq);
    return rc;
}

kvox_status_t LinuxDeviceQFAB::create_dpp_cq(uint32_t cqe, ibv_comp_channel* channel,
                                             qfab::comp_channel*,
                                             std::unique_ptr<kestavox_hw_cq>& cq) {
    ibv_cq_init_attr_ex attr{};
    attr.cqe = cqe;
    attr.channel = channel;
    attr.comp_vector = 0;
    attr.comp_mask = IBV_CQ_INIT_ATTR_MASK_FLAGS;
    attr.flags = IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN;
    // create_cq_ex is optional in the verbs table; without it no CQ is made, and ENOTSUP is logged
    // in place of errno.
    ibv_cq_ex* cq_ex = verbs().create_cq_ex ? verbs().create_cq_ex(get_ctx(), &attr) : nullptr;
    if (!cq_ex) {
        KLOG_ERROR("failed creating dpp CQ {}", verbs().create_cq_ex ? errno : ENOTSUP);
        return KVOX_ERR_INTERNAL;
    }
    ibv_cq* verbs_cq = ibv_cq_ex_to_cq(cq_ex);
    kvox_status_t rc = get_dv_cq(verbs_cq, cq);
    if (rc == KVOX_OK) {
        std::lock_guard lock(m_mutex);
        rc = register_cq_locked(verbs_cq, cq,
                                "DPP_CQEp already exists!!!, something really bad happened!");
    }
    if (rc != KVOX_OK)
        verbs().destroy_cq(verbs_cq);
    return rc;
}

// Returns the verbs CQ registered under cqn, or null. It takes m_mutex itself, so callers must not
// already hold it.
ibv_cq* Device::get_cq_by_cqn(uint32_t cqn) {
    std::lock_guard lock(m_mutex);
    const auto it = m_cqs.find(cqn);
    if (it == m_cqs.end()) {
        KLOG_ERROR("failed finding Cq num {}, cannot set moderation", cqn);
        return nullptr;
    }
    return it->second;
}

kvox_status_t LinuxDeviceQFAB::destroy_cq(std::unique_ptr<kestavox_hw_cq>& cq,
                                          ibv_comp_channel*& channel, qfab::comp_channel*) {
    // A CQ this device did not register is refused before anything is touched.
    if (!cq || !get_cq_by_cqn(cq->cqn)) {
        KLOG_ERROR("got invalid cqn {}", cq ? cq->cqn : 0);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    // Events still pending on the channel must be acknowledged before the CQ can go.
    pre_arm_cq(cq, channel, nullptr, nullptr);
    // pre_arm_cq's result is not checked, so a busy or failed drain does not stop the destroy. The
    // table entry is removed only after verbs destroys the CQ.
    if (verbs().destroy_cq(cq->verbs_cq) != 0) {
        KLOG_ERROR("failed destroying CQ {}", errno);
        return KVOX_ERR_INTERNAL;
    }
    std::lock_guard lock(m_mutex);
    m_cqs.erase(cq->cqn);
    return KVOX_OK;
}

// Only CQs registered by create_cq or create_dpp_cq of this device can be found. A verbs table
// without modify_cq reports an internal error.
kvox_status_t LinuxDeviceQFAB::set_cq_moderation(uint32_t cqn, uint16_t period, uint16_t count) {
    ibv_cq* verbs_cq = get_cq_by_cqn(cqn);
    if (!verbs_cq) {
        KLOG_ERROR("failed finding Cq num {}, cannot set moderation", cqn);
        return KVOX_ERR_BAD_PARAM_1;
    }
    ibv_modify_cq_attr attr{};
    attr.attr_mask = IBV_CQ_ATTR_MODERATE;
    attr.moderate.cq_count = count;
    attr.moderate.cq_period = period;
    if (!verbs().modify_cq || verbs().modify_cq(verbs_cq, &attr) != 0)
        return KVOX_ERR_INTERNAL;
    return KVOX_OK;
}

// Drains every pending event from the non-blocking channel, counting them and advancing arm_sn
// once per event. It returns KVOX_OK when none were pending and KVOX_ERR_BUSY when some were taken
// and acknowledged. It returns KVOX_ERR_INTERNAL when the loop ended on any errno other than
// EAGAIN.
kvox_status_t LinuxDeviceQFAB::pre_arm_cq(std::unique_ptr<kestavox_hw_cq>& cq,
                                          ibv_comp_channel*& channel, qfab::comp_channel*, void*) {
    const kvox_verbs_ops& ops = verbs();
    unsigned int events = 0;
    ibv_cq* event_cq = nullptr;
    ibv_cq* last_cq = nullptr;
    void* context = nullptr;
    while (ops.get_cq_event(channel, &event_cq, &context) == 0) {
        ++events;
        ++cq->arm_sn;
        last_cq = event_cq;
    }
    // errno is saved right after the failing get_cq_event, before any logging can change it.
    const int error = errno;
    // Every event taken is acknowledged, whatever happens next: the CQ cannot be destroyed
    // while one is left unacknowledged.
    if (events > 0) {
        // Events with no CQ reported are acknowledged against this queue's CQ; events from another
        // CQ are acknowledged against the last one reported.
        if (!last_cq) {
            KLOG_WARN("Recived {} events from null CQ instead of {}, errno {}", events,
                      static_cast<void*>(cq->verbs_cq), error);
            last_cq = cq->verbs_cq;
        } else if (last_cq != cq->verbs_cq) {
            KLOG_WARN("Recived {} events from CQ {} instead of {}, errno {}", events,
                      static_cast<void*>(last_cq), static_cast<void*>(cq->verbs_cq), error);
        }
        ops.ack_cq_events(last_cq, events);
    }
    if (error != EAGAIN)
        return KVOX_ERR_INTERNAL;
    return events ? KVOX_ERR_BUSY : KVOX_OK;
}

// The command takes the low 24 bits of consumer_index, bit 24 when `solicited` is nonzero, and
// arm_sn's low two bits at bits 28-29. For example, index 0x1234567 with arm_sn 5 and solicited
// set gives 0x234567 | 0x1000000 | 0x10000000 = 0x11234567. It goes big-endian into the second
// doorbell-record word, then into the UAR doorbell with the CQ number as the low 32 bits.
kvox_status_t Device::arm_cq(std::unique_ptr<kestavox_hw_cq>& cq, uint32_t consumer_index,
                             int solicited) {
    const uint32_t command =
        (consumer_index & 0xffffff) | ((cq->arm_sn & 3) << 28) | (solicited ? 0x1000000 : 0);
    __atomic_store_n(&cq->dbrec[1], htobe32(command), __ATOMIC_RELAXED);
    // Orders the doorbell-record store before the UAR doorbell store.
    store_barrier();
    // The adapter reads its doorbell on its own: one 64-bit store, as the hardware takes it,
    // so that it never sees half of one arm and half of another.
    const uint64_t doorbell = htobe64((uint64_t{command} << 32) | cq->cqn);
    __atomic_store_n(
        reinterpret_cast<volatile uint64_t*>(static_cast<char*>(cq->uar) + k_arm_doorbell_offset),
        doorbell, __ATOMIC_RELEASE);
    store_barrier();
    return KVOX_OK;
}

// ---------------------------------------------------------------------------------------------
// Receive queues.

uint8_t Device::rq_ts_format(uint8_t requested) const {
    // An explicit format is used as given; only the sentinel k_rq_ts_by_clock_setting is resolved
    // here. It becomes the real-time format when the device ID is at least
    // k_first_rt_clock_device_id and the PTP hardware real-time clock setting is on; otherwise it
    // becomes 0.
    if (requested != k_rq_ts_by_clock_setting)
        return requested;
    return (static_cast<int>(get_device_id()) >= k_first_rt_clock_device_id &&
            g_is_enable_ptp_hw_rt_clock)
               ? qfab::TS_FORMAT_REAL_TIME
               : 0;
}

// Both create functions move a new queue to ready before registering it; on failure the queue's
// unique_ptr releases it.
kvox_status_t Device::move_rq_to_ready(qfab::rq& queue) {
    if (const qfab::status rc = queue.modify_state(qfab::RQ_STATE_RDY); rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed modify rq state {} to RQ_RDY", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    return KVOX_OK;
}

// `wq` is filled in (and allocated if null) before the state change, so after a later failure it
// may still hold the numbers of a queue that has been released. On success the queue is stored in
// m_rqs under its number, which destroy_rq looks up.
kvox_status_t Device::create_striding_rq(uint16_t stride_size, uint32_t stride_num, uint32_t cqn,
                                         uint32_t wqe_num, std::unique_ptr<kestavox_hw_wq>& wq,
                                         uint8_t ts_format) {
    qfab::striding_rq_attr attr{};
    attr.stride_size = stride_size;
    attr.num_strides = stride_num;
    attr.cqn = cqn;
    // wqe_num is rounded up to a power of two: a request for 1000 entries becomes 1024.
    attr.wqe_num = round_up_pow2(wqe_num);
    attr.wqe_size = k_rq_wqe_size;
    attr.ts_format = rq_ts_format(ts_format);
    qfab::rq* raw = nullptr;
    if (const qfab::status rc = m_adapter->create_striding_rq(attr, raw); rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed creating rq {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    std::unique_ptr<qfab::rq> queue(raw);
    if (!wq)
        wq = std::make_unique<kestavox_hw_wq>();
    wq->buf = queue->get_wq_buf();
    wq->db_reg = nullptr;
    wq->dbrec = queue->get_dbrec();
    // The reported stride is divided by 16, so a 64-byte stride is stored as 4.
    wq->stride = queue->get_stride() / 16;
    wq->wqe_cnt = queue->get_wqe_num();
    queue->get_id(wq->wq_num);
    if (const kvox_status_t rc = move_rq_to_ready(*queue); rc != KVOX_OK)
        return rc;
    KLOG_DEBUG("created striding_rq {} state RQ_RDY status {} wqe {} stride num/sz {}/{} rq {}",
               static_cast<void*>(queue.get()), 0, wq->wqe_cnt, stride_num, stride_size,
               wq->wq_num);
    std::lock_guard lock(m_mutex);
    if (!m_rqs.try_emplace(wq->wq_num, std::move(queue)).second) {
        KLOG_ERROR("failed adding rq to map");
        return KVOX_ERR_NO_MEMORY;
    }
    return KVOX_OK;
}

kvox_status_t Device::create_dpp_rq(uint16_t stride_size, uint32_t stride_num, uint32_t cqn,
                                    qfab::qfab_ibq_protocol protocol, uint32_t mkey,
                                    uint16_t scatter_offset, std::unique_ptr<kestavox_hw_wq>& wq,
                                    uint8_t ts_format) {
    // Without capabilities the limit is 0, so only a scatter offset of 0 passes.
    const uint16_t max_offset = m_hca_caps ? m_hca_caps->dpp_max_scatter_offset : 0;
    if (scatter_offset > max_offset) {
        KLOG_ERROR("scatter_offset exceeds max DPP scatter offset supported, {}>{}", max_offset,
                   scatter_offset);
        return KVOX_ERR_NOT_SUPPORTED;
    }
    // The queue's attribute holds the offset in one byte.
    if (scatter_offset > UINT8_MAX) {
        KLOG_ERROR("scatter_offset exceeds max DPP scatter offset supported, {}>{}", UINT8_MAX,
                   scatter_offset);
        return KVOX_ERR_NOT_SUPPORTED;
    }
    qfab::ibq_rq_attr attr{};
    attr.stride_size = stride_size;
    attr.num_strides = stride_num;
    attr.cqn = cqn;
    attr.ts_format = rq_ts_format(ts_format);
    attr.scatter_offset = static_cast<uint8_t>(scatter_offset);
    qfab::rq* raw = nullptr;
    if (const qfab::status rc = m_adapter->create_ibq_rq(attr, protocol, mkey, raw);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed creating rq {} cqn {}  mkey {:#x}", rc, cqn, mkey);
        return convert_qfab_to_kvox_error(rc);
    }
    std::unique_ptr<qfab::rq> queue(raw);
    if (!wq)
        wq = std::make_unique<kestavox_hw_wq>();
    // Only the queue number is filled in for this kind; the buffer and doorbell fields of `wq`
    // keep what they held.
    queue->get_id(wq->wq_num);
    if (const kvox_status_t rc = move_rq_to_ready(*queue); rc != KVOX_OK)
        return rc;
    KLOG_DEBUG("created dpp_rq {} state RQ_RDY status {} rqn {:#x} stride_size {} stride_num {} "
               "cqn {:#x} mkey {:#x}",
               static_cast<void*>(queue.get()), 0, wq->wq_num, stride_size, stride_num, cqn, mkey);
    std::lock_guard lock(m_mutex);
    if (!m_rqs.try_emplace(wq->wq_num, std::move(queue)).second) {
        KLOG_ERROR("failed adding rq to map");
        return KVOX_ERR_NO_MEMORY;
    }
    return KVOX_OK;
}

// Holds m_mutex through all the retries. The queue leaves m_rqs only after a successful move to
// reset. After k_reset_attempts failures it stays mapped, and the last status is converted and
// returned. A null `wq` is refused.
kvox_status_t Device::destroy_rq(std::unique_ptr<kestavox_hw_wq>& wq) {
    std::lock_guard lock(m_mutex);
    const auto it = wq ? m_rqs.find(wq->wq_num) : m_rqs.end();
    if (it == m_rqs.end()) {
        KLOG_ERROR("failed finding rq with num {} resource leak can occur", wq ? wq->wq_num : 0);
        return KVOX_ERR_BAD_PARAM_1;
    }
    qfab::status rc = qfab::STATUS_FAILED;
    for (int attempt = 0; attempt < k_reset_attempts; ++attempt) {
        rc = it->second->modify_state(qfab::RQ_STATE_RST);
        if (rc == qfab::STATUS_OK) {
            KLOG_DEBUG("RQn {:#x} state -> RQ_RST", wq->wq_num);
            m_rqs.erase(it);
            return KVOX_OK;
        }
    }
    KLOG_ERROR("failed modify rqn {:#x} state {} to RQ_RST tried {} attempts", wq->wq_num, rc,
               k_reset_attempts);
    return convert_qfab_to_kvox_error(rc);
}

size_t Device::cq_count() const {
    std::lock_guard lock(m_mutex);
    return m_cqs.size();
}

size_t Device::rq_count() const {
    std::lock_guard lock(m_mutex);
    return m_rqs.size();
}

} // namespace kestavox
