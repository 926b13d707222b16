#include "utils/stat/stat_ring.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace kestavox {

namespace {

using index_ref = std::atomic_ref<uint32_t>;

// How often a reader retries after the producer lapped it in the middle of a copy.
constexpr int k_read_tries = 4;

} // namespace

StatRing::StatRing(void* buffer, uint32_t size, uint32_t* consumer, uint32_t* restart,
                   uint32_t* producer)
    : m_buffer(static_cast<uint8_t*>(buffer)), m_size(size), m_consumer(consumer),
      m_restart(restart), m_producer(producer) {
    // A record must never wrap onto itself, and restart + 1 must stay representable.
    if (size < 2 * k_stat_max_record || size == UINT32_MAX)
        throw std::invalid_argument("statistics ring too small");
}

bool StatRing::write(const stat_message& msg, overflow& lap) {
    const uint32_t n = msg.size;
    uint32_t p = index_ref(*m_producer).load(std::memory_order_relaxed);
    if (p >= m_size)
        p = 0; // only a damaged control block holds such a value
    const uint32_t c = index_ref(*m_consumer).load(std::memory_order_acquire);
    const bool wraps = uint64_t{p} + n >= m_size;
    const uint32_t q = wraps ? static_cast<uint32_t>(uint64_t{p} + n - m_size) : p + n;
    const bool covered = wraps ? (c > p || c <= q) : (p < c && c <= q);
    if (covered) {
        lap = {p, q, c};
        index_ref(*m_restart).store(p + 1, std::memory_order_relaxed);
        // The reader checks the restart index after its copy: if it sees any byte written
        // below, it sees the restart too and drops what it copied.
        std::atomic_thread_fence(std::memory_order_release);
    }
    const auto* src = reinterpret_cast<const uint8_t*>(&msg);
    if (!wraps) {
        std::memcpy(m_buffer + p, src, n);
    } else {
        const uint32_t head = m_size - p;
        std::memcpy(m_buffer + p, src, head);
        std::memcpy(m_buffer, src + head, n - head);
    }
    index_ref(*m_producer).store(q, std::memory_order_release);
    return covered;
}

void StatRing::copy_out(uint32_t pos, void* to, uint32_t n) const {
    auto* dst = static_cast<uint8_t*>(to);
    const uint32_t head = m_size - pos;
    if (n <= head) {
        std::memcpy(dst, m_buffer + pos, n);
    } else {
        std::memcpy(dst, m_buffer + pos, head);
        std::memcpy(dst + head, m_buffer, n - head);
    }
}

StatRing::pop_result StatRing::read(stat_message& out) {
    for (int tries = 0; tries < k_read_tries; ++tries) {
        // Taking the restart and clearing it is one step, so a newer restart stored in
        // between is never lost.
        uint32_t pos;
        const uint32_t restart = index_ref(*m_restart).exchange(0, std::memory_order_acquire);
        if (restart != 0 && restart - 1 < m_size) {
            pos = restart - 1;
            index_ref(*m_consumer).store(pos, std::memory_order_release);
        } else {
            pos = index_ref(*m_consumer).load(std::memory_order_relaxed);
        }
        const uint32_t p = index_ref(*m_producer).load(std::memory_order_acquire);
        if (pos == p)
            return pop_result::empty;
        out.type = 0;
        out.size = 0;
        if (pos >= m_size || p >= m_size)
            return pop_result::bad;
        const uint32_t available = p > pos ? p - pos : m_size - pos + p;
        copy_out(pos, &out, 4); // type and size
        // An unknown type has no size: with size 0 it would be "read" forever in place.
        const uint16_t type_size = stat_record_size(out.type);
        if (type_size == 0 || out.size != type_size || out.size > available)
            return pop_result::bad;
        copy_out(pos, &out, out.size);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (index_ref(*m_restart).load(std::memory_order_relaxed) != 0)
            continue; // lapped during the copy: the bytes may be torn
        const uint64_t end = uint64_t{pos} + out.size;
        index_ref(*m_consumer)
            .store(static_cast<uint32_t>(end >= m_size ? end - m_size : end),
                   std::memory_order_release);
        return pop_result::record;
    }
    return pop_result::empty;
}

void StatRing::reset() {
    index_ref(*m_consumer).store(0, std::memory_order_relaxed);
    index_ref(*m_restart).store(0, std::memory_order_relaxed);
    index_ref(*m_producer).store(0, std::memory_order_release);
}

} // namespace kestavox
