#include "utils/stat/timer_stat.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/kestavox_envs.h"
#include "core/kestavox_exceptions.h"
#include "core/library_state.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "utils/logger/kesta_logger.h"
#include "utils/stat/session_stat.h"
#include "utils/stat/stat_segments.h"

namespace kestavox {

namespace {

// A drain never takes more records from one stream than its ring can hold at once, so a stream
// that keeps sending cannot hold the event thread.
uint32_t max_records(const session_stat& ring) {
    return ring.size() / stat_record_size(KVOX_STAT_RING_RX);
}

} // namespace

timer_statistics::timer_statistics(uint64_t data_size, uint32_t process_id)
    : statistics(data_size, process_id), m_manager(g_p_event_handler_manager_high.load()) {}

timer_statistics::~timer_statistics() {
    stop_timer();
}

void timer_statistics::stop_timer() {
    if (!m_timer_node)
        return;
    if (std::shared_ptr<EventHandlerManager> manager = m_manager.lock()) {
        manager->unregister_timer_event(this, m_timer_node);
        // The thread applies the removal after any drain it is running; a stopped manager has
        // already let its timers go.
        while (registered_timers() > 0 && manager->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_timer_node = nullptr;
}

kvox_status_t timer_statistics::kestavox_init() {
    stop_timer(); // a second start keeps one drain; waited for without the producer lock
    std::lock_guard<std::mutex> lock(m_producer_mutex);
    if (m_data_size < sizeof(uint64_t) + sizeof(init_stat_info) ||
        m_data_size < 2 * k_stat_max_record || m_data_size >= UINT32_MAX) {
        KLOG_ERROR("statistics data size {} out of range", m_data_size);
        return KVOX_ERR_BAD_PARAM_1;
    }
    m_ring.reset();
    m_control.reset();
    m_data.reset();
    remove_stale_stat_segments();
    if (!free_stat_segment_name(m_data_name, m_process_id) ||
        !free_stat_segment_name(m_control_name, m_process_id))
        return KVOX_ERR_BUSY;
    const auto producer = shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE | KVOX_SHMEM_CREATE);
    try {
        m_data = std::make_unique<shared_mem>(m_data_name.c_str(), producer, m_data_size);
    } catch (const KestaVoxException&) {
        KLOG_ERROR("Allocation shared memory {} for {} failed!", m_data_name, m_data_size);
        return KVOX_ERR_NO_MEMORY;
    }
    set_control_info();
    try {
        m_control =
            std::make_unique<shared_mem>(m_control_name.c_str(), producer, k_stat_control_size);
    } catch (const KestaVoxException&) {
        KLOG_ERROR("Allocation shared memory {} for {} failed!", m_control_name,
                   k_stat_control_size);
        m_data.reset(); // a reader would find a block naming no control segment
        return KVOX_ERR_NO_MEMORY;
    }
    make_ring(m_data_size);
    clean_control_block();

    if (std::shared_ptr<EventHandlerManager> manager = m_manager.lock()) {
        const uint64_t now = clock_handler_now();
        m_timer_node = manager->register_timer_event(now + m_period, m_period, this, true, nullptr);
        if (!m_timer_node) {
            KLOG_ERROR("Stat timer event initialization is failed");
            return KVOX_ERR_NOT_INITIALIZED;
        }
    }
    return KVOX_OK;
}

void timer_statistics::set_control_info() {
    if (!m_data)
        return;
    init_stat_info block{};
    block.version_major = 14;
    block.version_minor = 1;
    block.data_size = m_data_size;
    block.control_size = k_stat_control_size;
    std::strncpy(block.control_name, m_control_name.c_str(), sizeof(block.control_name) - 1);
    const uint64_t block_size = sizeof(block);
    auto* base = static_cast<uint8_t*>(m_data->addr());
    std::memcpy(base + sizeof(block_size), &block, sizeof(block));
    std::memcpy(base, &block_size, sizeof(block_size));
}

void timer_statistics::clean_control_block() {
    stat_control_block* c = control();
    if (!c)
        return;
    std::atomic_ref<uint64_t>(c->config).store(0, std::memory_order_relaxed);
    if (m_ring)
        m_ring->reset();
}

int timer_statistics::push_msg(const stat_message& msg) {
    const uint16_t size = stat_record_size(msg.type);
    if (!m_ring || size == 0 ||
        !(m_config.load(std::memory_order_relaxed) & stat_type_bit(msg.type)))
        return 0;
    // The ring's framing depends on every size matching its type, whatever the stream wrote.
    stat_message copy;
    std::memcpy(&copy, &msg, size);
    copy.size = size;
    StatRing::overflow lap;
    if (m_ring->write(copy, lap))
        KLOG_WARN("Main buffer overflow detected prev_idx {} new_idx {} cons_idx {}", lap.prev,
                  lap.next, lap.consumer);
    return 1;
}

void timer_statistics::handle_timer_expired(void*) {
    process_sessions_stats();
}

void timer_statistics::process_sessions_stats() {
    std::lock_guard<std::mutex> lock(m_producer_mutex);
    // After a signal the drain stops; publishing itself ends with the stop records, which the
    // signal path writes from a thread of its own a moment later and which must not be lost
    // to a drain that ran in between.
    if (is_exiting())
        return;
    stat_control_block* c = control();
    if (!c)
        return;
    const uint64_t word = std::atomic_ref<uint64_t>(c->config).load(std::memory_order_acquire);
    if (word != m_config.load(std::memory_order_relaxed)) {
        KLOG_DEBUG("New statistics configuration 0x{:x}", word);
        m_config.store(word, std::memory_order_relaxed);
        session_stat::m_stat_config.store(word, std::memory_order_relaxed);
        if (word == 0) {
            // The reader has gone: start the ring again and show the block to the next one.
            // The configuration word is left alone, so that a reader that has just written a
            // new one is not undone.
            m_ring->reset();
            set_control_info();
        }
    }
    if (m_config.load(std::memory_order_relaxed) == 0)
        return;
    visit_sessions([this](StatSource& s) { drain(s); });
}

void timer_statistics::drain(StatSource& source) {
    const stat_session_records r = source.stat_records();
    if (r.ring) {
        stat_message msg;
        for (uint32_t n = max_records(*r.ring); n > 0 && r.ring->pop_msg(msg); --n)
            push_msg(msg);
    }
    if (r.run)
        push_msg(*r.run);
    for (uint32_t i = 0; i < r.ring_count && i < 2; ++i)
        if (r.rings[i])
            push_msg(*r.rings[i]);
}

void timer_statistics::on_exit(kvox_status_t status) {
    std::lock_guard<std::mutex> lock(m_producer_mutex);
    visit_sessions([this, status](StatSource& s) { add_exit_record(s, status); });
    m_config.store(0, std::memory_order_relaxed);
}

void timer_statistics::add_exit_record(StatSource& source, kvox_status_t status) {
    const stat_session_records r = source.stat_records();
    if (!r.stop)
        return;
    for (uint32_t i = 0; i < r.ring_count && i < 2; ++i) {
        if (!r.rings[i])
            continue;
        // Transmit and receive ring records keep packets and bytes at the same offsets.
        r.stop->body.stop.packets += r.rings[i]->body.ring_tx.packets;
        r.stop->body.stop.bytes += r.rings[i]->body.ring_tx.bytes;
    }
    r.stop->body.stop.exit_status = status;
    push_msg(*r.stop);
}

void stat_init_globals(uint32_t process_id) {
    // The old publisher goes first: it removes the segment names the new one will create.
    g_kestavox_lib.p_stat.reset();
    if (g_kestavox_lib.enable_stat)
        g_kestavox_lib.p_stat = std::make_unique<timer_statistics>(k_stat_data_size, process_id);
}

void stat_start() {
    auto* publisher = dynamic_cast<timer_statistics*>(g_kestavox_lib.p_stat.get());
    if (!publisher) {
        KLOG_INFO("Statistics disabled");
        return;
    }
    // A name taken by someone else has been reported already, with whose it is.
    if (const kvox_status_t status = publisher->kestavox_init();
        status != KVOX_OK && status != KVOX_ERR_BUSY)
        KLOG_WARN("Failed to initialize Kestavox statistics, ret = {}", static_cast<int>(status));
}

void stat_stop() {
    if (auto* publisher = dynamic_cast<timer_statistics*>(g_kestavox_lib.p_stat.get()))
        publisher->stop_timer();
}

namespace {

// Streams sit in any slot: a removal leaves a gap, so the walk covers the whole capacity, not
// the count of live streams.
template <typename Session>
void visit_registry(SessionCollection<Session>* registry,
                    const std::function<void(StatSource&)>& visit) {
    if (!registry)
        return;
    for (uint64_t slot = 0; slot < registry->capacity(); ++slot) {
        const std::shared_ptr<Session> session = registry->session_at(slot); // kept alive
        if (auto* source = dynamic_cast<StatSource*>(session.get()))
            visit(*source);
    }
}

} // namespace

void timer_statistics::visit_sessions(const std::function<void(StatSource&)>& visit) {
    visit_registry(g_p_tx_session_collection.load(), visit);
    visit_registry(g_p_rx_session_collection.load(), visit);
}

} // namespace kestavox
