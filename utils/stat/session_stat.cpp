/*
 * Holds one stream's statistics ring in process memory. The constructor takes a buffer from the
 * memory allocator and builds a StatRing over it, whose three indices are members of this object.
 * send_stat stamps a record's header and filters it by type against the shared configuration word.
 * push_msg writes records into the ring, while pop_msg lets the drain take them out one at a time.
 */
#include "utils/stat/session_stat.h"

#include <algorithm>

#include "core/kestavox_envs.h"
#include "core/kestavox_exceptions.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

// Starts at 0, so until the drain stores a word only start records get past send_stat.
std::atomic<uint64_t> session_stat::m_stat_config{0};

session_stat::session_stat(uint32_t size, uint32_t id) : m_id(id) {
    m_allocator = getMemAllocator();
    size_t granted = 0;
    // The request is raised to 2 * 568 = 1136 bytes because StatRing throws on anything smaller;
    // the ring then uses all that was granted.
    m_buffer = m_allocator->allocateMemory(std::max<size_t>(size, 2 * k_stat_max_record), granted);
    if (!m_buffer) {
        KLOG_ERROR("No memory for session stat buffer sz={}", size);
        throw KestaVoxException("No memory for session stat buffer", KVOX_ERR_NO_MEMORY);
    }
    // Ring positions are 32-bit, and one value is kept free for the restart index.
    m_size = static_cast<uint32_t>(std::min<size_t>(granted, UINT32_MAX - 1));
    m_ring.emplace(m_buffer, m_size, &m_consumer, &m_restart, &m_producer);
}

session_stat::~session_stat() = default;

void session_stat::send_stat(stat_message& msg) {
    // For example, type 4 gives 88 bytes, while type 0 or 6 gives 0 and the record is dropped.
    const uint16_t size = stat_record_size(msg.type);
    if (msg.type == 0 || size == 0)
        return;
    if (msg.thread_id == 0)
        msg.thread_id = static_cast<uint32_t>(get_thread_id());
    msg.size = size;
    msg.session_id = m_session_id;
    msg.process_id = m_id;
    if (msg.type == KVOX_STAT_SESSION_START ||
        (m_stat_config.load(std::memory_order_relaxed) & stat_type_bit(msg.type)))
        push_msg(msg);
}

void session_stat::push_msg(const stat_message& msg) {
    if (!g_kestavox_lib.enable_stat || !g_kestavox_lib.p_stat)
        return;
    // Checked again because push_msg is public and can be called without send_stat.
    if (msg.type == 0 || msg.size != stat_record_size(msg.type))
        return; // would break the ring's framing
    StatRing::overflow lap;
    // On a lap the record is still written and the reader is sent to it; only a warning follows.
    if (m_ring->write(msg, lap))
        KLOG_WARN("Stat buffer overflow detected prev_idx {} new_idx {} cons_idx {}", lap.prev,
                  lap.next, lap.consumer);
}

int session_stat::pop_msg(stat_message& out) {
    return m_ring->read(out) == StatRing::pop_result::record ? 1 : 0;
}

} // namespace kestavox
