#include "core/tx/sender_sg.h"

#include <atomic>
#include <cstring>
#include <endian.h>
#include <string>

#include "core/kestavox_exceptions.h"
#include "core/tx/send_queue_format.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

using namespace sq_format;

constexpr uint32_t k_max_wqe_cnt = 32768;

bool is_pow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

void check_queue(const kestavox_hw_wq& wq) {
    std::string fault;
    if (!wq.buf || !wq.dbrec || !wq.db_reg)
        fault = "missing WQE buffer or doorbell";
    else if (!is_pow2(wq.wqe_cnt) || wq.wqe_cnt > k_max_wqe_cnt)
        fault = "WQE count " + std::to_string(wq.wqe_cnt);
    else if (wq.stride < wqe_bytes)
        fault = "WQE stride " + std::to_string(wq.stride);
    else if (reinterpret_cast<uintptr_t>(wq.db_reg) % sizeof(uint64_t) != 0)
        fault = "unaligned doorbell register";
    if (fault.empty())
        return;
    KLOG_ERROR("bad send queue description: {}", fault);
    throw HwException("bad send queue description", KVOX_ERR_HW_ISSUE);
}

// A data segment {length, key, address} from a big-endian entry {address, length, key}.
inline void put_data_segment(uint8_t* seg, const kesta_sge& entry) {
    std::memcpy(seg, &entry.length, 8);
    std::memcpy(seg + 8, &entry.addr, 8);
}

inline uint32_t be32(uint32_t v) {
    return htobe32(v);
}

} // namespace

SenderSG::SenderSG(const kestavox_hw_wq& wq, double dummy_interval, double seed,
                   stat_ring_tx* stats)
    : m_accumulator(seed), m_dummy_interval(dummy_interval), m_stats(stats ? stats : &m_own_stats),
      m_wq(wq), m_ctrl_packet(be32(wq.wq_num << 8 | packet_segments)),
      m_completion_word(be32(signal_completion)),
      m_ctrl_dummy(be32(wq.wq_num << 8 | dummy_segments)),
      m_ctrl_multi_packet(be32(wq.wq_num << 8 | multi_packet_segments)),
      m_cs_flags(checksum_flags) {
    check_queue(wq);
    m_index_mask = static_cast<uint16_t>(wq.wqe_cnt - 1);
}

uint8_t* SenderSG::slot(uint16_t index) const {
    return static_cast<uint8_t*>(m_wq.buf) + size_t{uint16_t(index & m_index_mask)} * m_wq.stride;
}

uint8_t* SenderSG::next_wqe(uint32_t opcode_word, uint32_t ctrl_word) {
    const uint16_t index = m_producer_index;
    uint8_t* wqe = slot(index);
    const uint32_t ctrl[4] = {be32(opcode_word | uint32_t{index} << 8), ctrl_word, 0, 0};
    std::memcpy(wqe, ctrl, sizeof(ctrl));
    m_last_wqe_index = index;
    ++m_producer_index;
    return wqe;
}

namespace {

constexpr uint16_t k_prefetch_wqes = 16;

// The WQE slots of a request, walked with the queue's description held in registers: the
// WQE stores go through byte pointers, which would otherwise make the compiler reload every
// member of the writer for every packet.
struct wqe_cursor {
    uint8_t* buf;
    uint32_t stride;
    uint16_t mask;
    uint16_t index;

    uint8_t* take(uint32_t opcode, uint32_t ctrl_word) {
        uint8_t* wqe = buf + size_t{uint16_t(index & mask)} * stride;
        // The adapter read the slots ahead when it last went round the ring: they are asked
        // for, to be written, a few WQEs before they are.
        __builtin_prefetch(buf + size_t{uint16_t((index + k_prefetch_wqes) & mask)} * stride, 1);
        const uint32_t ctrl[4] = {be32(opcode | uint32_t{index} << 8), ctrl_word, 0, 0};
        std::memcpy(wqe, ctrl, sizeof(ctrl));
        ++index;
        return wqe;
    }
};

// A packet WQE from a packet's two entries; its bytes.
inline uint64_t put_packet(uint8_t* wqe, const kesta_sge* sges, uint8_t cs_flags) {
    // The whole Ethernet segment is written, reserved bytes as 0: nothing stale from an
    // earlier use of the slot can reach the adapter.
    uint8_t eth[segment_size] = {};
    eth[eth_cs_flags - eth_segment] = cs_flags;
    std::memcpy(wqe + eth_segment, eth, sizeof(eth));
    put_data_segment(wqe + 2 * segment_size, sges[0]);
    put_data_segment(wqe + 3 * segment_size, sges[1]);
    return be32toh(sges[0].length) + uint64_t{be32toh(sges[1].length)};
}

// A dummy WQE: the packet's entries give it the packet's size.
inline void put_dummy(uint8_t* wqe, const kesta_sge* sges) {
    put_data_segment(wqe + segment_size, sges[0]);
    put_data_segment(wqe + 2 * segment_size, sges[1]);
}

} // namespace

void SenderSG::send_single_packet(const kesta_sge* sges) {
    const uint64_t bytes = put_packet(next_wqe(op_send, m_ctrl_packet), sges, m_cs_flags);
    ++m_stats->packets;
    ++m_stats->wqes;
    m_stats->bytes += bytes;
}

void SenderSG::send_dummy(const kesta_sge* sges) {
    put_dummy(next_wqe(op_dummy, m_ctrl_dummy), sges);
    ++m_stats->dummy_wqes;
}

void SenderSG::send_single_mp_wqe(const kesta_sge& entry, uint16_t packet_size) {
    uint8_t* wqe =
        next_wqe(uint32_t{multi_packet_opmod} << 24 | op_multi_packet, m_ctrl_multi_packet);
    uint8_t eth[segment_size] = {};
    eth[eth_cs_flags - eth_segment] = m_cs_flags;
    const uint16_t size_be = htobe16(packet_size);
    std::memcpy(eth + (eth_mpw_packet_size - eth_segment), &size_be, 2);
    std::memcpy(wqe + eth_segment, eth, sizeof(eth));
    put_data_segment(wqe + 2 * segment_size, make_tx_sge(entry.addr, entry.length, entry.lkey));
    ++m_stats->wqes;
}

void SenderSG::set_completion_on_last() {
    std::memcpy(slot(m_last_wqe_index) + 8, &m_completion_word, 4);
}

size_t SenderSG::walk_dummies(double& accumulator, size_t packets, bool no_trailing_dummies) const {
    if (packets >= k_never_fits)
        return k_never_fits;
    if (!(m_dummy_interval > 0))
        return 0; // no pacing dummies: nothing to walk
    size_t dummies = 0;
    size_t steps = 0;
    for (size_t i = 0; i < packets; ++i) {
        accumulator += 1;
        const bool keep = !(no_trailing_dummies && i + 1 == packets);
        // An interval so small that the walk runs away would never fit any queue.
        while (m_dummy_interval > 0 && accumulator >= m_dummy_interval) {
            if (++steps >= k_never_fits)
                return k_never_fits;
            accumulator -= m_dummy_interval;
            dummies += keep;
        }
    }
    return dummies;
}

size_t SenderSG::get_wqes_amount(size_t packets, bool no_trailing_dummies, size_t leading_dummies,
                                 bool multi_packet) {
    double accumulator = m_accumulator;
    const size_t steps = multi_packet ? 1 : packets;
    const size_t dummies = walk_dummies(accumulator, steps, no_trailing_dummies);
    if (dummies >= k_never_fits || leading_dummies >= k_never_fits)
        return k_never_fits;
    return leading_dummies + steps + dummies;
}

size_t SenderSG::send(kesta_sge* sges, size_t packets, uint16_t& free, uint64_t& time,
                      bool completion, bool no_trailing_dummies, size_t leading_dummies) {
    if (!sges || packets == 0) {
        KLOG_ERROR("got bad parameters sges {} packet_num {}", static_cast<void*>(sges), packets);
        throw HwException("bad parameters for send sg", KVOX_ERR_INTERNAL);
    }
    const size_t needed = get_wqes_amount(packets, no_trailing_dummies, leading_dummies, false);
    if (needed > free)
        return 0;
    free = static_cast<uint16_t>(free - needed);
    count_free(free);

    wqe_cursor cursor{static_cast<uint8_t*>(m_wq.buf), m_wq.stride, m_index_mask, m_producer_index};
    const uint32_t ctrl_packet = m_ctrl_packet, ctrl_dummy = m_ctrl_dummy;
    const uint8_t cs_flags = m_cs_flags;
    for (size_t i = 0; i < leading_dummies; ++i)
        put_dummy(cursor.take(op_dummy, ctrl_dummy), sges);
    // Counted once per request, not per packet.
    uint64_t bytes = 0;
    size_t dummies = 0;
    const double interval = m_dummy_interval;
    if (interval > 0) {
        double accumulator = m_accumulator;
        for (size_t i = 0; i < packets; ++i) {
            const kesta_sge* packet = sges + 2 * i;
            bytes += put_packet(cursor.take(op_send, ctrl_packet), packet, cs_flags);
            accumulator += 1;
            const bool keep = !(no_trailing_dummies && i + 1 == packets);
            while (accumulator >= interval) {
                accumulator -= interval;
                if (keep) {
                    put_dummy(cursor.take(op_dummy, ctrl_dummy), packet);
                    ++dummies;
                }
            }
        }
        m_accumulator = accumulator;
    } else {
        for (size_t i = 0; i < packets; ++i)
            bytes += put_packet(cursor.take(op_send, ctrl_packet), sges + 2 * i, cs_flags);
        m_accumulator += static_cast<double>(packets);
    }
    m_producer_index = cursor.index;
    m_last_wqe_index = static_cast<uint16_t>(cursor.index - 1);
    m_stats->packets += packets;
    m_stats->wqes += packets;
    m_stats->bytes += bytes;
    m_stats->dummy_wqes += leading_dummies + dummies;
    if (completion)
        set_completion_on_last();
    doorbell(time);
    return packets + leading_dummies + dummies;
}

size_t SenderSG::mp_send(kesta_sge* sges, kesta_sge& pattern_entry, size_t packets, uint16_t& free,
                         uint64_t& time, uint16_t packet_size, bool completion,
                         bool no_trailing_dummies, size_t leading_dummies) {
    // An empty multi-packet WQE would still take a slot and ring the doorbell.
    if (packets == 0) {
        KLOG_ERROR("got bad parameters sges {} packet_num {}", static_cast<void*>(sges), packets);
        throw HwException("bad parameters for send sg", KVOX_ERR_INTERNAL);
    }
    const size_t needed = get_wqes_amount(packets, no_trailing_dummies, leading_dummies, true);
    if (needed > free)
        return 0;
    if (needed != 1)
        return send(sges, packets, free, time, completion, no_trailing_dummies, leading_dummies);
    free = static_cast<uint16_t>(free - 1);
    count_free(free);
    send_single_mp_wqe(pattern_entry, packet_size);
    m_stats->packets += packets;
    m_stats->bytes += uint64_t{packet_size} * packets;
    m_accumulator += static_cast<double>(packets);
    if (completion)
        set_completion_on_last();
    doorbell(time);
    return packets;
}

size_t SenderSG::send_dummy_packets(kesta_sge& entry, uint16_t& free, uint16_t count,
                                    bool completion, bool advance_accumulator) {
    // Nothing to write: the completion flag must not land on an earlier, already rung WQE.
    if (count == 0)
        return 0;
    const size_t needed = advance_accumulator ? get_wqes_amount(count, false, 0, false) : count;
    if (needed > free) {
        KLOG_DEBUG("not enough wqes, requested {} available {}", needed, free);
        return 0;
    }
    for (uint16_t i = 0; i < count; ++i) {
        send_dummy(&entry);
        if (!advance_accumulator)
            continue;
        m_accumulator += 1;
        while (m_dummy_interval > 0 && m_accumulator >= m_dummy_interval) {
            m_accumulator -= m_dummy_interval;
            send_dummy(&entry);
        }
    }
    if (completion)
        set_completion_on_last();
    free = static_cast<uint16_t>(free - needed);
    count_free(free);
    do_db();
    return needed;
}

void SenderSG::ring(uint16_t producer_index, uint16_t last_wqe_index) {
    // The WQEs must be in memory before the record names them, and the record before the
    // register write that starts the adapter on them.
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n(m_wq.dbrec, htobe32(uint32_t{producer_index}), __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t first8;
    std::memcpy(&first8, slot(last_wqe_index), sizeof(first8));
    __atomic_store_n(static_cast<uint64_t*>(m_wq.db_reg), first8, __ATOMIC_RELAXED);
    m_rung_index = producer_index;
}

void SenderSG::lockless_db() {
    ring(m_producer_index, m_last_wqe_index);
}

void SenderSG::do_db() {
    // The queue is only tested under the mutex: the timer thread pops it. Entries are added by
    // this thread alone, so once it is empty no older doorbell can ring after this one, and
    // while it is not, ringing now would let the queued doorbell move the record back.
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (m_db_queue.empty()) {
        lockless_db();
        return;
    }
    m_db_queue.back().producer_index = m_producer_index;
    m_db_queue.back().last_wqe_index = m_last_wqe_index;
}

void SenderSG::doorbell(uint64_t time) {
    if (time == 0) {
        do_db();
        return;
    }
    std::lock_guard<std::mutex> lock(m_db_mutex);
    m_db_queue.push_back(db_entry{m_producer_index, m_last_wqe_index, time});
}

void SenderSG::locked_db() {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    if (m_db_queue.empty())
        return;
    const db_entry oldest = m_db_queue.front();
    ring(oldest.producer_index, oldest.last_wqe_index);
    m_db_queue.pop_front();
}

void SenderSG::locked_db_until(uint64_t time) {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // Entries ring in the order they were queued: the newest due one covers the WQEs of every
    // one before it.
    const db_entry* due = nullptr;
    size_t count = 0;
    for (const db_entry& entry : m_db_queue) {
        if (entry.time > time)
            break;
        due = &entry;
        ++count;
    }
    if (!due)
        return;
    ring(due->producer_index, due->last_wqe_index);
    m_db_queue.erase(m_db_queue.begin(), m_db_queue.begin() + static_cast<long>(count));
}

uint16_t SenderSG::take_back_unrung() {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    // With no doorbell queued every WQE written has been rung.
    if (m_db_queue.empty())
        return 0;
    m_db_queue.clear();
    const auto taken = static_cast<uint16_t>(m_producer_index - m_rung_index);
    m_producer_index = m_rung_index;
    m_last_wqe_index = static_cast<uint16_t>(m_rung_index - 1);
    return taken;
}

size_t SenderSG::queued_doorbells() {
    std::lock_guard<std::mutex> lock(m_db_mutex);
    return m_db_queue.size();
}

} // namespace kestavox
