// A send queue of the adapter with its completion queue, as the socket library hands them out:
// WQE ring, doorbell record and doorbell register page, completion queue with its consumer-index
// word, the rate limit and the notification pipe. The engine runs it from the adapter object.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/adapter/completion_queue.h"
#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

class AdapterModel;

struct RateLimit {
    uint32_t rate_kbps = 0; // 0: no limit, packets leave at link rate
    uint32_t burst_bytes = 0;
    uint16_t typical_size = 0;
};

class KSWA_API SendQueue {
public:
    static constexpr uint32_t wqe_stride = 64;
    // Offset of the 64-bit doorbell register inside its page.
    static constexpr uint32_t doorbell_offset = 0x800;

    SendQueue(AdapterModel& adapter, uint32_t wqe_cnt, uint32_t cqe_size);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    bool ok() const;
    // Why a queue is not ok: EMFILE or ENFILE without a descriptor for its notification pipe,
    // ENOMEM without memory for its rings.
    int error() const { return ok() ? 0 : m_pipe_errno != 0 ? m_pipe_errno : ENOMEM; }
    AdapterModel& adapter() const { return m_adapter; }
    uint32_t sqn() const { return m_sqn; }
    uint32_t wqe_cnt() const { return m_wqe_cnt; }
    uint8_t* wqe_buf() const { return m_buf; }
    uint32_t* dbrec() const { return m_dbrec; }
    uint8_t* doorbell_page() const { return m_db_page; }
    uint32_t* cons_index() const { return m_cons_index; }
    CompletionQueue& cq() const { return *m_cq; }
    // Read end of the notification pipe: readable after an armed queue got a completion.
    int event_fd() const { return m_pipe[0]; }

    void set_rate_limit(const RateLimit& limit);
    RateLimit rate_limit() const;
    // Counts the rate limit's changes: the engine reads the limit again only after one.
    uint32_t rate_limit_changes() const { return m_limit_changes.load(std::memory_order_acquire); }
    void set_moderation(uint32_t count, uint32_t period);

    // Arms the completion notification: 0 armed, above 0 completions already pending (the
    // count past the consumer index the library published).
    int arm();
    // Engine side: after completions were written, posts the event of an armed queue.
    void signal_if_armed();

private:
    AdapterModel& m_adapter;
    int m_pipe_errno = 0;
    uint32_t m_sqn = 0;
    uint32_t m_wqe_cnt;
    uint8_t* m_buf = nullptr;
    uint32_t* m_dbrec = nullptr;
    uint8_t* m_db_page = nullptr;
    uint32_t* m_cons_index = nullptr;
    std::unique_ptr<CompletionQueue> m_cq;
    int m_pipe[2] = {-1, -1};
    std::atomic<bool> m_armed{false};
    mutable std::mutex m_mutex; // guards m_limit, m_mod_count and m_mod_period
    RateLimit m_limit;
    std::atomic<uint32_t> m_limit_changes{0};
    uint32_t m_mod_count = 0;
    uint32_t m_mod_period = 0;
};

} // namespace kestavox::swa
