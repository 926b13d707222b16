#pragma once

#include "core/rx/rx_handler.h"

namespace kestavox {

// Polls a placement-order queue: the adapter writes each packet at the stride its sequence value
// names and the queue is never re-posted. A chunk is a contiguous range of stride indices that
// grows up or down from its first packet; an entry outside it starts the next chunk.
class RxHandlerDpp final : public RxHandler {
public:
    // `strides`: the buffer's stride count (a power of two); `seqn_mask`: 0xffff (RTP sequence
    // number), 0xffffffff (extended sequence number) or 0x1fff (eCPRI symbol and PRB);
    // `stride_bytes`: the most one packet can place.
    RxHandlerDpp(const kestavox_hw_wq& wq, const kestavox_hw_cq& cq, uint32_t strides,
                 uint32_t seqn_mask, uint32_t stride_bytes);

    // `clean`: the first poll of a chunk, which starts a new range at whatever it finds.
    int poll_cqe_dpp(bool clean, uint16_t& byte_count, uint32_t& flow_tag, uint64_t& timestamp,
                     uint32_t& first, uint32_t& last) override {
        return poll(clean, byte_count, flow_tag, timestamp, first, last);
    }
    void cleanCq() override;

    // The same on a caller's polling state (begin_poll), for callers that know the handler's
    // kind: no virtual call per packet.
    inline int poll(PollState& st, bool clean, uint16_t& byte_count, uint32_t& flow_tag,
                    uint64_t& timestamp, uint32_t& first, uint32_t& last);
    int poll(bool clean, uint16_t& byte_count, uint32_t& flow_tag, uint64_t& timestamp,
             uint32_t& first, uint32_t& last) {
        PollState st = begin_poll();
        const int result = poll(st, clean, byte_count, flow_tag, timestamp, first, last);
        end_poll(st);
        return result;
    }

    // Sequence indices the buffer holds: min(mask + 1, strides).
    uint32_t seqn_window() const { return m_seqn_mask + 1; }
};

inline int RxHandlerDpp::poll(PollState& st, bool clean, uint16_t& byte_count, uint32_t& flow_tag,
                              uint64_t& timestamp, uint32_t& first, uint32_t& last) {
    const uint8_t* cqe = entry(st);
    const uint8_t op_own = __atomic_load_n(cqe + 63, __ATOMIC_ACQUIRE);
    if (!owned(op_own, st))
        return RX_POLL_EMPTY;
    const uint32_t s = be32(cqe + 8);
    // The window is a power of two: masks stand for the modulo.
    const uint32_t mask = st.seqn_mask;
    uint32_t new_first = first;
    uint32_t new_last = last;
    int result = RX_POLL_PACKET;
    if (clean) {
        new_first = new_last = s;
    } else {
        const uint32_t r = s & mask;
        if (r != 0 && r == ((last + 1) & mask)) {
            new_last = last + 1;
            if (((new_last + 1) & mask) == 0)
                result = RX_POLL_LAST_STRIDE;
        } else if (const uint32_t f = first & mask; f != 0 && f - 1 == r) {
            new_first = first - 1;
        } else {
            return RX_POLL_RANGE_BREAK;
        }
    }
    ++st.ci;
    if ((op_own >> 4) != k_opcode_receive) [[unlikely]]
        return error_entry(cqe, st.ci - 1, st.cqe_cnt, "poll_cqe_dpp");
    update_cq_dbrec(st.ci);
    // The queue's byte counter runs modulo 2^32: a plain difference gives the packet's bytes.
    const uint32_t total = be32(cqe + 44);
    const uint32_t bytes = total - st.prev_bytes;
    st.prev_bytes = total;
    // No bytes added: no packet; more than one stride: the ring lapped and the difference spans
    // many packets. Either way the range does not move.
    if (bytes == 0 || bytes > st.stride_bytes || ((cqe[28] >> 1) & 3) != UDP_OK_FLAGS) [[unlikely]]
        return RX_POLL_BAD_PACKET;
    first = new_first;
    last = new_last;
    byte_count = static_cast<uint16_t>(bytes);
    flow_tag = raw32(cqe + 56);
    timestamp = raw64(cqe + 48);
    return result;
}

} // namespace kestavox
