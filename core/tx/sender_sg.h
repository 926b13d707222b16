#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/device/hw_queues.h"
#include "core/tx/sender_interface.h"
#include "utils/stat/stat_message.h"

namespace kestavox {

// Writes packet, dummy and multi-packet WQEs straight into a send queue and rings its doorbell,
// at once or from a timer. Posting runs on the committing thread; only the queue of deferred
// doorbells is shared with the timer thread.
//
// Pacing: every packet adds 1 to an accumulator; each time it reaches the dummy interval DI a
// dummy WQE (same size as the packet, sent nowhere) follows and DI is subtracted. With the
// socket's rate limit giving every WQE one slot, this spreads the packets to the stream's rate.
class SenderSG : public SenderInterface {
public:
    // More WQEs than any send queue holds: what get_wqes_amount answers for a request that
    // can never fit, without walking it to the end.
    static constexpr size_t k_never_fits = 65536;

    // `wq` must describe a ring of a power-of-two count of at most 32768 WQEs (the producer
    // index is 16 bits wide) with strides of at least 64 bytes; throws HwException otherwise.
    // `stats` may be null.
    SenderSG(const kestavox_hw_wq& wq, double dummy_interval, double seed, stat_ring_tx* stats);
    ~SenderSG() override = default;
    SenderSG(const SenderSG&) = delete;
    SenderSG& operator=(const SenderSG&) = delete;

    size_t send(kesta_sge* sges, size_t packets, uint16_t& free, uint64_t& time, bool completion,
                bool no_trailing_dummies, size_t leading_dummies) override;
    size_t mp_send(kesta_sge* sges, kesta_sge& pattern_entry, size_t packets, uint16_t& free,
                   uint64_t& time, uint16_t packet_size, bool completion, bool no_trailing_dummies,
                   size_t leading_dummies) override;
    size_t get_wqes_amount(size_t packets, bool no_trailing_dummies, size_t leading_dummies,
                           bool multi_packet) override;
    // `entry` is the first of a packet's two entries; the dummies take that packet's size.
    size_t send_dummy_packets(kesta_sge& entry, uint16_t& free, uint16_t count, bool completion,
                              bool advance_accumulator) override;
    void locked_db() override;
    void locked_db_until(uint64_t time) override;
    uint16_t take_back_unrung() override;
    uint16_t get_avail_packets_to_send(uint16_t n) override { return n; }

    // One WQE each, not rung: a packet from its two entries, a dummy from a packet's two
    // entries, a multi-packet WQE from a host-order entry spanning all packets.
    void send_single_packet(const kesta_sge* sges);
    void send_dummy(const kesta_sge* sges);
    void send_single_mp_wqe(const kesta_sge& entry, uint16_t packet_size);
    // Rings everything written so far. Callers hold m_db_mutex (or own the queue alone).
    void lockless_db();
    // Immediate doorbell: rings now, unless a deferred doorbell is queued; then that one is
    // made to cover these WQEs too, so no doorbell overtakes a queued one.
    void do_db();

    void set_accumulator(double value) { m_accumulator = value; }
    double get_accumulator() const { return m_accumulator; }
    double get_dummy_interval() const { return m_dummy_interval; }
    uint16_t get_producer_index() const { return m_producer_index; }
    uint16_t get_last_wqe_index() const { return m_last_wqe_index; }
    size_t queued_doorbells();

private:
    struct db_entry {
        uint16_t producer_index; // after the request
        uint16_t last_wqe_index; // the request's last WQE
        uint64_t time;           // the request's send time
    };

    uint8_t* slot(uint16_t index) const;
    // Writes the control segment of the next WQE and returns the WQE.
    uint8_t* next_wqe(uint32_t opcode_word, uint32_t ctrl_word);
    void set_completion_on_last();
    // Dummies due while `packets` packets pass from `accumulator` (advanced); k_never_fits
    // once the walk passes that many steps.
    size_t walk_dummies(double& accumulator, size_t packets, bool no_trailing_dummies) const;
    void ring(uint16_t producer_index, uint16_t last_wqe_index);
    void doorbell(uint64_t time);
    void count_free(uint16_t free) { m_stats->free_wqes = free; }

    double m_accumulator;
    double m_dummy_interval;
    stat_ring_tx* m_stats;
    // Guards m_db_queue; the timer thread rings and removes its oldest entry under it.
    std::mutex m_db_mutex;
    kestavox_hw_wq m_wq;
    std::deque<db_entry> m_db_queue;
    uint32_t m_ctrl_packet;     // big-endian: queue number << 8 | segment count
    uint32_t m_completion_word; // control-segment bytes 8-11 of a WQE that asks for completion
    uint32_t m_ctrl_dummy;
    uint32_t m_ctrl_multi_packet;
    uint16_t m_producer_index = 0;
    uint16_t m_last_wqe_index = 0;
    // The producer index the doorbell record holds: the adapter has seen every WQE before it.
    uint16_t m_rung_index = 0;
    uint8_t m_cs_flags;
    uint16_t m_index_mask;
    stat_ring_tx m_own_stats{}; // counts of a sender whose ring keeps none
};

} // namespace kestavox
