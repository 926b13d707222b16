/*
 * Reads send completions straight from an adapter's completion ring. The constructor checks the
 * ring description once. Each poll call looks only at the entry the consumer counter points to and
 * consumes it only when the adapter has written it on the current pass. It then advances the
 * counter and the doorbell record, and only after that turns an error entry into an exception.
 * update_cq_ci publishes the same counter separately, for arming.
 */
#include "core/tx/krx5_poll.h"

#include <cstring>
#include <endian.h>
#include <string>

#include "core/kestavox_exceptions.h"
#include "core/tx/send_queue_format.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

using namespace sq_format;

Krx5Poll::Krx5Poll(const kestavox_hw_cq& cq) : m_cq(cq) {
    std::string fault;
    // The slot mask and the pass bit in poll both need a power-of-two count: with 8 entries,
    // counter 11 gives slot 11 & 7 = 3 and pass bit 11 & 8 set, so it is an entry of an odd pass.
    if (!cq.buf || !cq.dbrec)
        fault = "missing CQE buffer or doorbell record";
    else if (cq.cqe_cnt == 0 || (cq.cqe_cnt & (cq.cqe_cnt - 1)) != 0)
        fault = "CQE count " + std::to_string(cq.cqe_cnt);
    else if (cq.cqe_size != 64 && cq.cqe_size != 128)
        fault = "CQE size " + std::to_string(cq.cqe_size);
    if (fault.empty())
        return;
    KLOG_ERROR("bad completion queue description: {}", fault);
    throw HwException("bad completion queue description", KVOX_ERR_HW_ISSUE);
}

int Krx5Poll::poll(uint16_t& free, uint16_t add, uint64_t& timestamp) {
    const uint32_t counter = m_consumer_counter;
    // In a 128-byte entry the CQE is the second half.
    const uint8_t* cqe = static_cast<const uint8_t*>(m_cq.buf) +
                         size_t{counter & (m_cq.cqe_cnt - 1)} * m_cq.cqe_size +
                         (m_cq.cqe_size - cqe_bytes);
    // The adapter writes byte 63 last: once it shows this pass, the rest of the entry is there.
    const uint8_t op_own = __atomic_load_n(cqe + cqe_op_own, __ATOMIC_ACQUIRE);
    const uint8_t opcode = op_own >> 4;
    if (opcode == cqe_opcode_invalid)
        return 1;
    // An owner bit that differs from the counter's pass bit is left over from the previous pass,
    // so nothing new is ready yet.
    if ((op_own & 1) != ((counter & m_cq.cqe_cnt) != 0))
        return 1;

    // The counter, the doorbell record (its low 16 bits, big-endian) and the caller's `free` all
    // advance before the error check, so an error entry is consumed and its slot handed back just
    // like a good one.
    m_consumer_counter = counter + 1;
    __atomic_store_n(&m_cq.dbrec[0], htobe32(m_consumer_counter & 0xFFFF), __ATOMIC_RELEASE);
    free = static_cast<uint16_t>(free + add);

    if (opcode == cqe_opcode_error) {
        uint16_t wqe_counter_raw;
        std::memcpy(&wqe_counter_raw, cqe + cqe_wqe_counter, 2);
        // The user index is three bytes, most significant first.
        const uint32_t user_index = uint32_t{cqe[cqe_user_index]} << 16 |
                                    uint32_t{cqe[cqe_user_index + 1]} << 8 |
                                    cqe[cqe_user_index + 2];
        KLOG_ERROR("idx {} wqe id {} CQE error, vendor syndrome=0x{:x}, HW syndrome=0x{:x}, HW "
                   "syndrome type=0x{:x} syndrome=0x{:x}",
                   m_consumer_counter, wqe_counter_raw, cqe[cqe_vendor_syndrome],
                   cqe[cqe_hw_syndrome], cqe[cqe_hw_syndrome_type], cqe[cqe_syndrome]);
        KLOG_ERROR("send_code {:#x} wqe_cnt {} user_idx 0x{:x}", cqe[cqe_send_opcode],
                   be16toh(wqe_counter_raw), user_index);
        throw HwException("poll failed", KVOX_ERR_HW_ISSUE);
    }
    uint64_t ts;
    std::memcpy(&ts, cqe + cqe_timestamp, sizeof(ts));
    timestamp = be64toh(ts);
    return 0;
}

void Krx5Poll::update_cq_ci() {
    if (m_cq.cons_index_ptr)
        __atomic_store_n(m_cq.cons_index_ptr, m_consumer_counter, __ATOMIC_RELEASE);
}

} // namespace kestavox
