/*
 * Reads a striding receive queue's completions and keeps its work requests posted. The constructor
 * derives the completion entry geometry, turns the WQE size into a shift and posts one WQE per
 * scatter entry. The header's poll_cqe handles plain packets inline and passes an entry that ends
 * a WQE, pads it or fails a check to unusual_entry. Through complete_wqe, that entry writes the CQ
 * doorbell record, re-posts the used WQE and moves to the next scatter entry. cleanCq drains
 * through the same path.
 */
#include "core/rx/rx_handler.h"

#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

constexpr uint32_t k_wqe_data_segment = 16; // the 16 zero bytes before it

// Floor of log2: 64 gives 6, while 0 and 1 give 0.
uint32_t log2_of(uint32_t v) {
    uint32_t shift = 0;
    while (v > 1) {
        v >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

RxHandler::RxHandler(const kestavox_hw_wq& wq, const kestavox_hw_cq& cq,
                     const std::vector<kesta_sge>& sges, uint32_t strides, uint32_t stride_bytes)
    : m_wq(wq), m_cq(cq), m_strides(strides), m_stride_bytes(stride_bytes),
      m_wqe_count(static_cast<uint16_t>(sges.size())) {
    // 128-byte entries are indexed with shift 7 and read from their second 64 bytes; the mask
    // assumes a power-of-two entry count.
    m_cqe_shift = m_cq.cqe_size == 128 ? 7 : 6;
    m_cqe_mask = m_cq.cqe_cnt - 1;
    m_cqe_base = static_cast<const uint8_t*>(m_cq.buf) + (m_cq.cqe_size == 128 ? 64 : 0);
    // From here on m_wq.stride is the shift post_recv uses: a 64-byte WQE becomes 6.
    m_wq.stride = log2_of(m_wq.stride);
    if (!sges.empty()) { // a striding queue (a placement-order queue logs and posts nothing)
        KLOG_DEBUG("got CQ parameters: buf {} cqe_size {} cqn {:#x}, cq_size {:#x}, db {}",
                   m_cq.buf, m_cq.cqe_size, m_cq.cqn, m_cq.cqe_cnt, static_cast<void*>(m_cq.dbrec));
        KLOG_DEBUG(
            "got RQ parameters: buf {} db {}, stride {}, wqe_cnt {}, m_wqe_idx {}, user wqes {}",
            m_wq.buf, static_cast<void*>(m_wq.dbrec), wq.stride, m_wq.wqe_cnt, m_wqe_idx,
            m_wqe_count);
        m_sges = std::make_unique<kesta_sge[]>(sges.size());
        std::copy(sges.begin(), sges.end(), m_sges.get());
        post_recv(m_wqe_count);
    }
}

RxHandler::~RxHandler() = default;

int RxHandler::poll_cqe_dpp(bool, uint16_t&, uint32_t&, uint64_t&, uint32_t&, uint32_t&) {
    return RX_POLL_EMPTY;
}

void RxHandler::post_recv(int n) {
    if (m_wqe_count == 0 || m_wq.wqe_cnt == 0)
        return;
    auto* buf = static_cast<uint8_t*>(m_wq.buf);
    // Posting starts at the current WQE's scatter entry, so complete_wqe, which calls this before
    // advancing m_wqe_idx, hands the just-used buffer back.
    uint32_t entry = m_wqe_idx;
    for (int i = 0; i < n; ++i) {
        const uint32_t slot = (m_producer + static_cast<uint32_t>(i)) & (m_wq.wqe_cnt - 1);
        uint8_t* wqe = buf + (static_cast<size_t>(slot) << m_wq.stride);
        const kesta_sge& sge = m_sges[entry];
        std::memset(wqe, 0, k_wqe_data_segment);
        const uint32_t length = htobe32(sge.length);
        const uint32_t lkey = htobe32(sge.lkey);
        const uint64_t addr = htobe64(sge.addr);
        std::memcpy(wqe + 16, &length, 4);
        std::memcpy(wqe + 20, &lkey, 4);
        std::memcpy(wqe + 24, &addr, 8);
        entry = entry + 1 == m_wqe_count ? 0 : entry + 1;
    }
    m_producer += static_cast<uint32_t>(n);
    // The WQEs must be visible before the adapter sees the new producer counter.
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n(m_wq.dbrec, htobe32(m_producer & 0xffff), __ATOMIC_RELEASE);
}

RxHandler::unusual RxHandler::unusual_entry(uint32_t ci, uint32_t consumed, uint32_t strides,
                                            uint32_t stride_bytes, const uint8_t* cqe,
                                            uint32_t bc) {
    int result = RX_POLL_PACKET;
    // ci arrives already past this entry, so the CQ doorbell record that complete_wqe writes
    // covers it too.
    if (consumed >= strides || (bc & k_filler)) {
        // The WQE is completed even for a bad packet; the check below then replaces the PACKET or
        // LAST_STRIDE result.
        result = complete_wqe(ci);
        consumed = m_consumed;
    }
    // Filler entries only pad a WQE; bad checksums and byte counts beyond what a stride holds
    // mean the stride holds no packet the application may trust. Either way the stride is used.
    if ((bc & k_filler) || ((cqe[28] >> 1) & 3) != UDP_OK_FLAGS || (bc & 0xffff) > stride_bytes)
        result = RX_POLL_BAD_PACKET;
    return {result, consumed};
}

int RxHandler::complete_wqe(uint32_t ci) {
    update_cq_dbrec(ci);
    post_recv(1);
    m_consumed = 0;
    // Example with four scatter entries of 4096 strides: completing entries 0, 1 and 2 moves the
    // first stride to 4096, 8192 and 12288, and completing entry 3 wraps it to 0 and reports the
    // chunk's end.
    m_wqe_idx = static_cast<uint16_t>(m_wqe_idx + 1 == m_wqe_count ? 0 : m_wqe_idx + 1);
    if (m_wqe_idx != 0) {
        m_first_stride += m_strides;
        return RX_POLL_PACKET;
    }
    m_first_stride = 0;
    return RX_POLL_LAST_STRIDE;
}

int RxHandler::error_entry(const uint8_t* cqe, uint32_t ci, uint32_t cqe_cnt, const char* where) {
    // Only error-opcode entries are logged; any other owned opcode that is not a receive still
    // returns RX_POLL_ERROR without a log.
    if ((cqe[63] >> 4) == k_opcode_error) {
        KLOG_AT((log_site{where, __LINE__}), spdlog::level::err, "wqe id {} cq_idx {} cq_size {}",
                be16(cqe + 60), ci, cqe_cnt);
        KLOG_AT((log_site{where, __LINE__}), spdlog::level::err,
                "CQE response error, vendor syndrome =0x{:x}, HW syndrome 0x{:x}, HW syndrome "
                "type 0x{:x} syndrome=0x{:x}",
                cqe[54], cqe[52], cqe[53], cqe[55]);
    }
    return RX_POLL_ERROR;
}

void RxHandler::cleanCq() {
    uint16_t byte_count = 0;
    uint32_t flow_tag = 0;
    uint64_t timestamp = 0;
    for (;;) {
        // Taken packets are dropped, yet a WQE whose strides are used up is still re-posted, so
        // draining leaves the queue posted; the loop stops at the first error entry.
        const int result = poll_cqe(byte_count, flow_tag, timestamp);
        if (result == RX_POLL_EMPTY)
            return;
        if (result == RX_POLL_ERROR) {
            KLOG_DEBUG("got exception while destroying RxHandler {}", "RX poll failed");
            return;
        }
    }
}

} // namespace kestavox
