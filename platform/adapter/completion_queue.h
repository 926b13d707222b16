// A completion queue as the adapter keeps it in host memory: the CQE ring, the doorbell record
// (word 0 consumer counter, word 1 arm command, both big-endian) and a doorbell page whose
// 64-bit word at 0x20 receives arm commands. Receive CQs (made through the verbs provider) and
// send CQs (made by the socket library) are both of this kind.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

// Host memory aligned to a page, zero-filled, freed with free().
void* alloc_pages(size_t bytes);

class KSWA_API CompletionQueue {
public:
    // cqe_cnt must be a power of two; cqe_size 64 or 128.
    CompletionQueue(uint32_t cqn, uint32_t cqe_cnt, uint32_t cqe_size);
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    bool ok() const { return m_buf != nullptr; }
    uint32_t cqn() const { return m_cqn; }
    uint32_t cqe_cnt() const { return m_cqe_cnt; }
    uint32_t cqe_size() const { return m_cqe_size; }
    uint8_t* buf() const { return m_buf; }
    uint32_t* dbrec() const { return m_dbrec; }
    // The doorbell page, and the record whose first word points at it (the provider's UAR).
    uint8_t* doorbell_page() const { return m_page; }
    void* uar_record() { return &m_uar_record; }

    // The verbs CQ the queue stands behind, for completion events (null for a send CQ).
    void set_verbs_cq(void* cq) { m_verbs_cq = cq; }
    void* verbs_cq() const { return m_verbs_cq; }

    // Completions written so far (the engine's producer counter).
    uint32_t produced() const { return m_produced.load(std::memory_order_acquire); }
    void add_produced(uint32_t n) { m_produced.fetch_add(n, std::memory_order_acq_rel); }

    // True once per arm sequence number when the queue was armed through its doorbell and a
    // completion stands at or past the armed consumer index: the caller then posts one event.
    bool take_doorbell_event();

    // Offset of the op-own byte inside one entry: the 64-byte CQE sits in the last 64 bytes.
    uint32_t op_own_offset() const { return m_cqe_size - 1; }

    // Receive queues that complete here, from their making to their end: a queue in use is not
    // destroyed. Changed and read only under the lock of the adapter's registry of completion
    // queues (Registry::with and erase_if), so that the last receive queue going and the
    // queue leaving the registry cannot cross.
    uint32_t receive_queues() const { return m_receive_queues; }
    void add_receive_queue() { ++m_receive_queues; }
    void remove_receive_queue() { --m_receive_queues; }

private:
    struct UarRecord {
        void* page;
    };
    uint32_t m_cqn;
    uint32_t m_cqe_cnt;
    uint32_t m_cqe_size;
    uint8_t* m_buf = nullptr;
    uint32_t* m_dbrec = nullptr;
    uint8_t* m_page = nullptr;
    UarRecord m_uar_record{};
    void* m_verbs_cq = nullptr;
    std::atomic<uint32_t> m_produced{0};
    int m_last_event_sn = -1; // arm sequence of the last event; engine thread only
    uint32_t m_receive_queues = 0;
};

} // namespace kestavox::swa
