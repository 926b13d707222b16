#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/device/mem_allocator.h"
#include "utils/stat/stat_message.h"
#include "utils/stat/stat_ring.h"

namespace kestavox {

// One stream's statistics ring in process memory: the stream's own thread sends records into it,
// the statistics drain empties it into shared memory.
class session_stat {
public:
    // A ring of at least `size` bytes; `id` is stamped into every record as its process id.
    // Throws KestaVoxException (KVOX_ERR_NO_MEMORY) when no buffer can be had.
    session_stat(uint32_t size, uint32_t id);
    ~session_stat();
    session_stat(const session_stat&) = delete;
    session_stat& operator=(const session_stat&) = delete;

    // Stamps the record's header and queues it when its type is wanted (start records always).
    void send_stat(stat_message& msg);
    // Writes a record as it is, while statistics are published at all.
    void push_msg(const stat_message& msg);
    // 1 with the next record in `out`; 0 when the ring is empty or its next record is bad.
    int pop_msg(stat_message& out);

    void set_session_id(uint16_t id) noexcept { m_session_id = id; }
    uint16_t session_id() const noexcept { return m_session_id; }
    uint32_t size() const noexcept { return m_size; }

    // The configuration word the drain last read: it decides which records sessions queue.
    // Written by the statistics thread, read by every stream's thread.
    static std::atomic<uint64_t> m_stat_config;

private:
    // Touched only atomically, through the ring.
    alignas(4) uint32_t m_consumer = 0;
    alignas(4) uint32_t m_restart = 0;
    alignas(4) uint32_t m_producer = 0;
    std::unique_ptr<MemAllocator> m_allocator;
    void* m_buffer = nullptr;
    uint32_t m_size = 0;
    uint32_t m_id;
    uint16_t m_session_id = 0;
    std::optional<StatRing> m_ring;
};

} // namespace kestavox
