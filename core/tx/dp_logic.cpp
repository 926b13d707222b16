/*
 * Builds the data path of one send ring once the adapter passes a vendor check and a
 * lowest-device-id check. It makes a scatter-gather sender over the send queue and a poller over
 * the completion queue. The free WQE count starts at the queue's full size.
 */
#include "core/tx/dp_logic.h"

#include "core/kestavox_exceptions.h"
#include "core/tx/tx_adapter_models.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

// Both checks log at critical level and return false without throwing; the constructor turns false
// into KestaDevNotSupp.
bool DpLogic::is_supported(const kestavox_dev_data& dev) {
    if (!is_supported_vendor(dev.vendor_id)) {
        KLOG_CRITICAL("vendor is not supported by Kestavox, please contact support");
        return false;
    }
    if (dev.device_id < k_first_supported_device_id) {
        KLOG_CRITICAL("device is not supported by Kestavox, please contact support");
        return false;
    }
    return true;
}

DpLogic::DpLogic(const kestavox_dev_data& dev, const kestavox_hw_wq& wq, const kestavox_hw_cq& cq,
                 double dummy_interval, double seed, stat_ring_tx* stats)
    : m_stats(stats) {
    if (!is_supported(dev))
        throw KestaDevNotSupp(dev.vendor_id, dev.device_id);
    KLOG_DEBUG("SQ num {:#x} buf {} stride {} cnt {} dummyInt {} extra_dummy {}", wq.wq_num, wq.buf,
               wq.stride, wq.wqe_cnt, dummy_interval, seed);
    KLOG_DEBUG("cq num 0x{:x} cqe size {} cq size {} cqn {} dbrec {}", cq.cqn, cq.cqe_size,
               cq.cqe_cnt, cq.cqn, static_cast<void*>(cq.dbrec));
    m_sender = std::make_unique<SenderSG>(wq, dummy_interval, seed, stats);
    m_poller = std::make_unique<Krx5Poll>(cq);
    // The sender accepts at most 32768 WQEs, so the count fits.
    m_free_wqes = static_cast<uint16_t>(wq.wqe_cnt);
    // The starting free count is mirrored only when stats were given.
    if (m_stats)
        m_stats->free_wqes = m_free_wqes;
}

} // namespace kestavox
