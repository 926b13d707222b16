/*
 * Builds one send queue and its completion queue from page allocations, adapter registry numbers
 * and a non-blocking pipe, and gives the queue to the engine only when all of them succeeded. The
 * library calls arm() before waiting on event_fd(), and the engine calls signal_if_armed() after
 * writing completions. Because signal_if_armed() clears m_armed, each arm yields at most one byte
 * on the pipe.
 */
#include "platform/adapter/send_queue.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <cstdlib>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"

namespace kestavox::swa {

SendQueue::SendQueue(AdapterModel& adapter, uint32_t wqe_cnt, uint32_t cqe_size)
    : m_adapter(adapter), m_wqe_cnt(wqe_cnt) {
    m_buf = static_cast<uint8_t*>(alloc_pages(static_cast<size_t>(wqe_cnt) * wqe_stride));
    m_dbrec = static_cast<uint32_t*>(alloc_pages(64));
    m_db_page = static_cast<uint8_t*>(alloc_pages(4096));
    m_cons_index = static_cast<uint32_t*>(alloc_pages(64));
    // The number is reserved with a null object because the completion queue is built with its
    // number; set() then puts the finished queue under it.
    uint32_t cqn = adapter.cqs.insert(nullptr, adapter.number_prefix());
    m_cq = std::make_unique<CompletionQueue>(cqn, wqe_cnt, cqe_size);
    adapter.cqs.set(cqn, m_cq.get());
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_pipe_errno = errno;
        m_pipe[0] = m_pipe[1] = -1;
    }
    m_sqn = adapter.send_queues.insert(this, adapter.number_prefix());
    // A queue that failed an allocation or the pipe is never attached, so the engine never reads
    // its null rings.
    if (ok())
        adapter.engine().attach(*this);
}

SendQueue::~SendQueue() {
    // Once detached, the engine no longer reads the rings freed below.
    m_adapter.engine().detach(*this);
    // Erased by number, so a number whose object failed can be reused by insert's counter later.
    m_adapter.send_queues.erase(m_sqn);
    m_adapter.cqs.erase(m_cq->cqn());
    for (int fd : m_pipe)
        if (fd >= 0)
            close(fd);
    std::free(m_buf);
    std::free(m_dbrec);
    std::free(m_db_page);
    std::free(m_cons_index);
}

bool SendQueue::ok() const {
    // pipe2 fills both ends or neither, so the read end alone tells whether the pipe exists.
    return m_buf && m_dbrec && m_db_page && m_cons_index && m_cq->ok() && m_pipe[0] >= 0;
}

void SendQueue::set_rate_limit(const RateLimit& limit) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_limit = limit;
    }
    // Bumped after the lock is released with release order, so an engine that sees the new count
    // and then calls rate_limit() reads this limit or a later one.
    m_limit_changes.fetch_add(1, std::memory_order_release);
}

RateLimit SendQueue::rate_limit() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

void SendQueue::set_moderation(uint32_t count, uint32_t period) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mod_count = count;
    m_mod_period = period;
}

int SendQueue::arm() {
    // A readable pipe from an earlier event is drained: the caller has seen it.
    char drain[64];
    while (read(m_pipe[0], drain, sizeof(drain)) > 0) {
    }
    uint32_t consumed = __atomic_load_n(m_cons_index, __ATOMIC_ACQUIRE);
    // Unsigned difference: with produced 10 and consumed 7 it is 3, returned as pending; a
    // consumer index ahead of produced wraps to 0x80000000 or above and counts as nothing pending,
    // so the queue is armed.
    uint32_t pending = m_cq->produced() - consumed;
    if (pending != 0 && pending < 0x80000000u)
        return static_cast<int>(pending > 0x7fffffffu ? 0x7fffffff : pending);
    m_armed.store(true, std::memory_order_release);
    // A completion that landed between the check and the store must still wake the waiter.
    if (m_cq->produced() != consumed)
        signal_if_armed();
    return 0;
}

void SendQueue::signal_if_armed() {
    // Clearing the flag in the same step as the test means two completions racing here write one
    // byte only.
    if (!m_armed.exchange(false, std::memory_order_acq_rel))
        return;
    char one = 1;
    ssize_t rc = write(m_pipe[1], &one, 1);
    (void)rc; // a full pipe is already readable
}

} // namespace kestavox::swa
