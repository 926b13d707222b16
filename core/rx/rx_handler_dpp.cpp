/*
 * Builds the placement-order receive handler and drains its completion queue when the handler is
 * torn down. The constructor clamps the sequence mask to the buffer's stride count before any poll
 * uses it, and cleanCq polls with clean set until the queue is empty or an error result comes
 * back.
 */
#include "core/rx/rx_handler_dpp.h"

#include <algorithm>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// The smaller of the sequence space and the stride count; e.g. mask 0x1fff with 16384 strides
// gives min(8192, 16384) = 8192, and mask 0xffff with 8192 strides gives 8192.
uint32_t sequence_window(uint32_t seqn_mask, uint32_t strides) {
    // 64-bit: the extended sequence number's mask + 1 is 2^32.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seqn_mask} + 1, strides));
}

} // namespace

RxHandlerDpp::RxHandlerDpp(const kestavox_hw_wq& wq, const kestavox_hw_cq& cq, uint32_t strides,
                           uint32_t seqn_mask, uint32_t stride_bytes)
    : RxHandler(wq, cq, {}, strides, stride_bytes) {
    // Kept as window minus one so that the poll can mask with it; with a power-of-two window the
    // mask stands for the modulo.
    m_seqn_mask = sequence_window(seqn_mask, strides) - 1;
    KLOG_DEBUG("got CQ parameters: buf {} cqe_size {} cqn {:#x}, cq_size {}, db {} m_seqn_wa {}",
               m_cq.buf, m_cq.cqe_size, m_cq.cqn, m_cq.cqe_cnt, static_cast<void*>(m_cq.dbrec),
               seqn_window());
    KLOG_DEBUG("got RQ parameters: buf {} strides {}", m_wq.buf, strides);
}

void RxHandlerDpp::cleanCq() {
    uint16_t byte_count = 0;
    uint32_t flow_tag = 0;
    uint64_t timestamp = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    for (;;) {
        // With clean set on every call, each entry starts a new range, so no entry ends the loop
        // as a range break; bad packets keep it going, and only an empty queue or an error stops
        // it.
        const int result = poll(true, byte_count, flow_tag, timestamp, first, last);
        if (result == RX_POLL_EMPTY)
            return;
        if (result == RX_POLL_ERROR) {
            KLOG_DEBUG("got exception while destroying RxHandler {}", "RX poll failed");
            return;
        }
    }
}

} // namespace kestavox
