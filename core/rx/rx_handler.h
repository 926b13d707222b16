#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <memory>
#include <vector>

#include "core/device/hw_queues.h"
#include "core/tx/kesta_sge.h"

namespace kestavox {

// What one poll of a receive completion queue found.
enum rx_poll_result : int {
    RX_POLL_PACKET = 0,      // a packet; the outputs are valid
    RX_POLL_EMPTY = 1,       // nothing to take
    RX_POLL_BAD_PACKET = 2,  // an entry was consumed but its packet must not be delivered
    RX_POLL_LAST_STRIDE = 3, // a packet that took the buffer's last stride: the chunk ends here
    RX_POLL_RANGE_BREAK = 4, // placement order: the next entry starts another range; left queued
    RX_POLL_ERROR = 5,       // an error completion (or an unknown opcode), consumed and logged
};

// Polls a striding receive queue's completion queue directly in user space and keeps the queue
// full: each receive work request (WQE) is re-posted as soon as all its strides are used. Only
// the thread that takes chunks polls it; the consumer counter is also read by notification
// arming, hence atomic (single writer, relaxed).
class RxHandler {
public:
    // Both checksum-ok bits of a completion (L4 and L3), read as (byte 28 >> 1) & 3.
    static constexpr uint8_t UDP_OK_FLAGS = 3;

    // `sges`: one scatter entry per WQE, in WQE order; `strides`: strides per WQE (for
    // placement order, the buffer's stride count); `stride_bytes`: bytes the adapter reserves
    // per stride, the most one packet can bring. Posts every WQE.
    RxHandler(const kestavox_hw_wq& wq, const kestavox_hw_cq& cq,
              const std::vector<kesta_sge>& sges, uint32_t strides, uint32_t stride_bytes);
    virtual ~RxHandler();
    RxHandler(const RxHandler&) = delete;
    RxHandler& operator=(const RxHandler&) = delete;

    // One packet of a placement-order queue; the striding handler has none.
    virtual int poll_cqe_dpp(bool clean, uint16_t& byte_count, uint32_t& flow_tag,
                             uint64_t& timestamp, uint32_t& first, uint32_t& last);
    // Drains the CQ before the queues are destroyed.
    virtual void cleanCq();

    // Writes `n` WQEs from the current scatter entry on and rings the RQ doorbell record.
    void post_recv(int n);

    // The polling state a caller keeps in registers while it takes a chunk: a local copy of
    // what each poll reads and advances, handed back with end_poll().
    struct PollState {
        const uint8_t* cqe_base;
        uint32_t cqe_mask;
        uint32_t cqe_shift;
        uint32_t cqe_cnt;
        uint32_t strides;
        uint32_t stride_bytes;
        uint32_t ci;         // consumer counter
        uint32_t consumed;   // strides consumed in the current WQE
        uint32_t prev_bytes; // placement order: the queue's cumulative byte count so far
        uint32_t seqn_mask;  // placement order: sequence window - 1
    };
    PollState begin_poll() const {
        return {m_cqe_base,
                m_cqe_mask,
                m_cqe_shift,
                m_cq.cqe_cnt,
                m_strides,
                m_stride_bytes,
                m_consumer.load(std::memory_order_relaxed),
                m_consumed,
                m_prev_bytes,
                m_seqn_mask};
    }
    void end_poll(const PollState& st) {
        m_consumer.store(st.ci, std::memory_order_relaxed);
        m_consumed = st.consumed;
        m_prev_bytes = st.prev_bytes;
    }

    // One packet of a striding queue: an rx_poll_result. The outputs (byte count, flow tag and
    // timestamp as the completion stores them) are valid for RX_POLL_PACKET and
    // RX_POLL_LAST_STRIDE.
    int poll_cqe(uint16_t& byte_count, uint32_t& flow_tag, uint64_t& timestamp) {
        PollState st = begin_poll();
        const int result = poll_cqe(st, byte_count, flow_tag, timestamp);
        end_poll(st);
        return result;
    }
    inline int poll_cqe(PollState& st, uint16_t& byte_count, uint32_t& flow_tag,
                        uint64_t& timestamp);

    // Buffer stride index of the current WQE's first stride, and strides consumed in it: the
    // stride the next packet takes is their sum.
    uint32_t first_stride_index() const { return m_first_stride; }
    uint32_t strides_consumed() const { return m_consumed; }
    uint32_t consumer_counter() const { return m_consumer.load(std::memory_order_relaxed); }
    // Whether an entry waits at the consumer counter (a packet or not): the application has a
    // completion to take. Any thread may ask; the entry is read as polling reads it.
    bool completion_waiting() const {
        const uint32_t ci = consumer_counter();
        const uint8_t* cqe = m_cqe_base + (static_cast<size_t>(ci & m_cqe_mask) << m_cqe_shift);
        return owned(__atomic_load_n(cqe + 63, __ATOMIC_ACQUIRE), ci, m_cq.cqe_cnt);
    }
    uint32_t producer_counter() const { return m_producer; }

protected:
    static constexpr uint8_t k_opcode_receive = 0x2;
    static constexpr uint8_t k_opcode_error = 0xe;
    static constexpr uint8_t k_opcode_invalid = 0xf;
    static constexpr uint32_t k_filler = 0x80000000u;

    // The 64-byte entry of consumer counter `ci` (the second half of a 128-byte slot).
    static const uint8_t* entry(const PollState& st) {
        return st.cqe_base + (static_cast<size_t>(st.ci & st.cqe_mask) << st.cqe_shift);
    }
    // Whether the entry belongs to software: valid opcode and the owner bit of this pass.
    static bool owned(uint8_t op_own, uint32_t ci, uint32_t cqe_cnt) {
        return (op_own >> 4) != k_opcode_invalid &&
               (op_own & 1u) == ((ci & cqe_cnt) != 0 ? 1u : 0u);
    }
    static bool owned(uint8_t op_own, const PollState& st) {
        return owned(op_own, st.ci, st.cqe_cnt);
    }
    // Logs an error entry (or unknown opcode) already consumed.
    static int error_entry(const uint8_t* cqe, uint32_t ci, uint32_t cqe_cnt, const char* where);
    // Store barrier, then the CQ doorbell record with the consumer counter.
    void update_cq_dbrec(uint32_t ci) {
        std::atomic_thread_fence(std::memory_order_release);
        __atomic_store_n(m_cq.dbrec, htobe32(ci & 0xffffff), __ATOMIC_RELEASE);
    }
    // The rest of poll_cqe for an entry that completes its WQE, pads it or must not be
    // delivered: the result and the strides consumed in the current WQE afterwards.
    struct unusual {
        int result;
        uint32_t consumed;
    };
    unusual unusual_entry(uint32_t ci, uint32_t consumed, uint32_t strides, uint32_t stride_bytes,
                          const uint8_t* cqe, uint32_t bc);
    // The current WQE is used up: hand it back to the adapter and move to the next one.
    int complete_wqe(uint32_t ci);

    static uint16_t be16(const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, sizeof(v));
        return be16toh(v);
    }
    static uint32_t be32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof(v));
        return be32toh(v);
    }
    static uint32_t raw32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
    static uint64_t raw64(const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }

    uint32_t m_producer = 0; // WQEs posted since creation
    kestavox_hw_wq m_wq;     // `stride` holds log2 of the WQE size
    kestavox_hw_cq m_cq;
    const uint8_t* m_cqe_base = nullptr;
    uint32_t m_cqe_mask = 0;
    uint32_t m_cqe_shift = 6;
    uint32_t m_consumed = 0;     // strides consumed in the current WQE
    uint32_t m_first_stride = 0; // buffer stride index of the current WQE's first stride
    uint32_t m_strides;          // per WQE
    uint32_t m_stride_bytes;
    // Scatter entries and hardware WQE slots are counted apart: the queue's ring holds a power
    // of two of slots, which may be more than the WQEs the buffer is cut into.
    uint16_t m_wqe_count; // scatter entries
    std::atomic<uint32_t> m_consumer{0};
    uint16_t m_wqe_idx = 0; // scatter entry of the current WQE
    std::unique_ptr<kesta_sge[]> m_sges;
    uint32_t m_prev_bytes = 0; // placement order: the queue's cumulative byte count so far
    uint32_t m_seqn_mask = 0;  // placement order: sequence window - 1
};

inline int RxHandler::poll_cqe(PollState& st, uint16_t& byte_count, uint32_t& flow_tag,
                               uint64_t& timestamp) {
    const uint8_t* cqe = entry(st);
    // The adapter writes the owner byte last: once it is ours, the rest of the entry is too.
    const uint8_t op_own = __atomic_load_n(cqe + 63, __ATOMIC_ACQUIRE);
    const uint8_t receive = (k_opcode_receive << 4) | ((st.ci & st.cqe_cnt) != 0 ? 1 : 0);
    if (op_own != receive) [[unlikely]] {
        if (!owned(op_own, st))
            return RX_POLL_EMPTY;
        ++st.ci;
        return error_entry(cqe, st.ci - 1, st.cqe_cnt, "poll_cqe");
    }
    ++st.ci;
    const uint32_t bc = be32(cqe + 44);
    st.consumed = be16(cqe + 60) + 1u;
    // One test for everything that is not a plain packet inside its WQE: the WQE's last stride,
    // a filler entry or a byte count beyond the stride (the word is above the stride size), and
    // checksums that are not both good.
    if ((st.consumed >= st.strides) | (bc > st.stride_bytes) | ((cqe[28] & 6) != 6)) [[unlikely]] {
        // Out of line, on values: the polling state stays in the caller's registers.
        const unusual u = unusual_entry(st.ci, st.consumed, st.strides, st.stride_bytes, cqe, bc);
        st.consumed = u.consumed;
        if (u.result == RX_POLL_BAD_PACKET)
            return RX_POLL_BAD_PACKET;
        byte_count = static_cast<uint16_t>(bc);
        flow_tag = raw32(cqe + 56);
        timestamp = raw64(cqe + 48);
        return u.result;
    }
    byte_count = static_cast<uint16_t>(bc);
    flow_tag = raw32(cqe + 56);
    timestamp = raw64(cqe + 48);
    return RX_POLL_PACKET;
}

} // namespace kestavox
