/*
 * Holds the fixed tables of slots behind transmit and receive stream ids, with one instantiation
 * per kind, plus the two global registry pointers and the lookup helpers built on them. A creation
 * takes m_mutex, picks a slot with get_empty_slot and builds the session through the factory. It
 * stores the session in its slot only once its init status is OK, and a transmit session with a
 * positive frame period also joins the SessionTxGroup for that period under m_groups_mutex. A
 * removal takes the same mutex, closes the session (a transmit one only when idle), drops it from
 * its group and clears the slot. Lookups read the atomic slots without any lock, and
 * close_if_empty with reopen gate new creations around shut-down.
 */
#include "core/session_collection.h"

#include <new>
#include <stdexcept>

#include "core/kestavox_envs.h"
#include "core/kestavox_exceptions.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

// Both start null, so the find_* helpers return null until the library installs a registry.
std::atomic<SessionCollection<SessionTX>*> g_p_tx_session_collection{nullptr};
std::atomic<SessionCollection<SessionRX>*> g_p_rx_session_collection{nullptr};

template <typename Session> uint64_t SessionCollection<Session>::read_capacity() {
    uint64_t capacity = k_default_capacity;
    // Above 30000, or 0, the setting gives the default, with its warning.
    kestavox_get_user_env(KestaVoxEnvs::session_map_size, capacity, k_default_capacity, true,
                          KestaVoxEnvs::session_map_size_range);
    // The clamp comes after the range check. For example, a setting of 5000 passes the range, then
    // drops to 2048 (0x800) with a warning.
    if (capacity > k_max_capacity) {
        KLOG_AT((log_site{"SessionCollection", __LINE__}), spdlog::level::warn,
                "stream ids reach {} sessions, using {} instead of {}", k_max_capacity,
                k_max_capacity, capacity);
        capacity = k_max_capacity;
    }
    return capacity;
}

template <typename Session>
SessionCollection<Session>::SessionCollection(SessionFactory factory)
    : m_factory(std::move(factory)), m_capacity(read_capacity()) {
    // The array size is fixed for the registry's life, so any index checked against m_capacity
    // stays valid.
    m_slots = std::make_unique<AtomicSharedPtr<Session>[]>(m_capacity);
}

template <typename Session> SessionCollection<Session>::~SessionCollection() {
    for (uint64_t i = m_capacity; i-- > 0;)
        m_slots[i].store(nullptr);
    m_slots.reset();
    // s_session_id is static, shared by every registry of this kind. Resetting it keeps a later
    // registry's search start below that registry's own capacity.
    s_session_id = 0;
    m_groups.clear();
}

template <typename Session> void SessionCollection<Session>::log_no_free_slot() {
    KLOG_AT((log_site{"get_empty_slot", __LINE__}), spdlog::level::critical,
            "not enough resources to open another session, already have {} opened sessions",
            m_capacity);
    KLOG_AT((log_site{"add_session", __LINE__}), spdlog::level::err, "to many session opened");
}

// Slot 0 first whenever it is free, then in rotation after the slot the search reached last.
template <typename Session> int SessionCollection<Session>::get_empty_slot() {
    // With no slots, m_slots[0] below would index an empty array.
    if (m_capacity == 0) {
        log_no_free_slot();
        return -1;
    }
    if (!m_slots[0].load())
        return 0;
    // The cursor advances before each test, so the slot returned last time is tried last.
    // m_capacity steps visit every slot once. For example, with capacity 4, cursor 2, and slots 0
    // and 3 taken, it tests 3, then 0, then returns 1.
    for (uint64_t tried = 0; tried < m_capacity; ++tried) {
        // The widening to uint64_t keeps the increment from overflowing int, and the modulo keeps
        // the cursor below the capacity.
        s_session_id = static_cast<int>((static_cast<uint64_t>(s_session_id) + 1) % m_capacity);
        if (!m_slots[s_session_id].load())
            return s_session_id;
    }
    log_no_free_slot();
    return -1;
}

template <typename Session>
template <typename Create>
kvox_status_t SessionCollection<Session>::add_tx_session(Create&& create, int& id) requires is_tx {
    // The lock covers the slot choice through the store in add_tx_session_to_map, so two creations
    // cannot pick the same free slot. The factory runs under it too.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return KVOX_ERR_NOT_INITIALIZED; // shut-down has begun
    const int slot = get_empty_slot();
    if (slot < 0)
        return KVOX_ERR_RESOURCE_LIMIT;
    std::shared_ptr<SessionTX> session;
    try {
        // Only bad_alloc is turned into a status. Any other exception leaves with the lock
        // released and nothing stored.
        session = create(slot);
    } catch (const std::bad_alloc& e) {
        KLOG_AT((log_site{"add_session", __LINE__}), spdlog::level::err,
                "failed allocating session {}", e.what());
        return KVOX_ERR_NO_MEMORY;
    }
    return add_tx_session_to_map(slot, std::move(session), id);
}

template <typename Session>
kvox_status_t SessionCollection<Session>::add_session(kvox_out_stream_params* params,
                                                      int& id) requires is_tx {
    // The lambda runs inside add_tx_session while params is still alive, and the factory gets the
    // chosen slot as the session's id.
    return add_tx_session([&](int slot) { return m_factory.tx_media(params, slot); }, id);
}

template <typename Session>
kvox_status_t SessionCollection<Session>::add_session(kvox_out_gen_stream_params* params,
                                                      int& id) requires is_tx {
    return add_tx_session([&](int slot) { return m_factory.tx_generic(params, slot); }, id);
}

template <typename Session>
kvox_status_t SessionCollection<Session>::add_tx_session_to_map(int slot,
                                                                std::shared_ptr<SessionTX> session,
                                                                int& id) requires is_tx {
    if (!session) {
        KLOG_ERROR("no transmit session of this kind is available");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    // A session whose set-up failed is never published in its slot.
    if (const kvox_status_t status = session->get_init_status(); status != KVOX_OK)
        return status;
    // The slot is filled before the group is joined, so the stream is already findable by id when
    // its group can first fire.
    m_slots[slot].store(session);
    KLOG_DEBUG("created new TX session with id {}", slot);
    id = slot;
    if (const double period = session->get_frame_period(); period > 0) {
        KLOG_DEBUG("adding session {} to map with period {}", slot, period);
        std::lock_guard<std::mutex> groups(m_groups_mutex);
        // The first session with a given period builds the group, and later ones join it. Groups
        // are never erased here, even when they become empty.
        auto [group, created] = m_groups.try_emplace(period, session);
        if (!created)
            group->second.add_session(session);
    }
    // m_count counts only sessions that reached their slot, which is what close_if_empty relies
    // on.
    ++m_count;
    return KVOX_OK;
}

template <typename Session>
bool SessionCollection<Session>::register_timer(double period, uint64_t& time) requires is_tx {
    SessionTxGroup* group = nullptr;
    {
        // Groups are never erased while the registry lives, and an unordered_map keeps its
        // elements in place as it grows, so the group is used after the lock is released.
        std::lock_guard<std::mutex> lock(m_groups_mutex);
        group = &m_groups.at(period);
    }
    return group->register_db_event(time);
}

template <typename Session>
kvox_status_t SessionCollection<Session>::add_session(
    kvox_in_stream_type_t type, sockaddr_in& local, kvox_in_buffer_attr& buffer_attr,
    kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t flags, int& id) requires is_rx {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return KVOX_ERR_NOT_INITIALIZED; // shut-down has begun
    const int slot = get_empty_slot();
    if (slot < 0)
        return KVOX_ERR_RESOURCE_LIMIT;
    // A receive id carries the marker bit over the slot. For example, slot 5 gives 5 | 0x800 =
    // 2053.
    const int new_id = slot | k_rx_stream_id_bit;
    // The set-up writes the element count, the blocks' addresses and strides as it goes; the
    // caller's records get them only from a stream that exists.
    kvox_in_buffer_attr attr = buffer_attr;
    // An absent block stays null in attr, so the set-up sees the same optional blocks the caller
    // passed.
    kvox_in_memblock data = buffer_attr.data ? *buffer_attr.data : kvox_in_memblock{};
    kvox_in_memblock hdr = buffer_attr.hdr ? *buffer_attr.hdr : kvox_in_memblock{};
    attr.data = buffer_attr.data ? &data : nullptr;
    attr.hdr = buffer_attr.hdr ? &hdr : nullptr;
    std::shared_ptr<SessionRX> session;
    try {
        session = m_factory.rx(type, local, attr, timestamp_format, flags, new_id);
    } catch (const std::bad_alloc& e) {
        KLOG_ERROR("failed allocating session {}", e.what());
        return KVOX_ERR_NO_MEMORY;
    }
    if (!session) {
        KLOG_ERROR("no receive session of this kind is available");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (const kvox_status_t status = session->get_init_status(); status != KVOX_OK) {
        KLOG_ERROR("failed allocating session {}", static_cast<int>(status));
        return status;
    }
    m_slots[slot].store(session);
    ++m_count;
    KLOG_DEBUG("created new RX session with id {}", slot);
    buffer_attr.num_of_elems = attr.num_of_elems;
    if (buffer_attr.data)
        *buffer_attr.data = data;
    if (buffer_attr.hdr)
        *buffer_attr.hdr = hdr;
    id = new_id;
    return KVOX_OK;
}

template <typename Session> kvox_status_t SessionCollection<Session>::remove_session(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // For example, receive id 2053 maps to slot 5. A transmit id with bit 0x800 set is at least
    // 2048, at or above any capacity, so it is rejected below.
    const int64_t slot = is_rx ? (id & ~k_rx_stream_id_bit) : id;
    if (id < 0 || static_cast<uint64_t>(slot) >= m_capacity) {
        KLOG_ERROR("failed erasing session {} from map", slot);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // This copy keeps the session alive through the close and the group removal, even after the
    // slot is cleared.
    std::shared_ptr<Session> session = m_slots[slot].load();
    if constexpr (is_tx) {
        if (!session)
            return KVOX_ERR_BAD_PARAM_1;
        try {
            // From here on the session takes no more data: a commit racing this removal
            // either ends before it or finds the stream gone.
            if (!session->close_if_idle()) {
                KLOG_DEBUG("TxSession {} is busy", id);
                return KVOX_ERR_BUSY;
            }
        } catch (const HwException& e) {
            KLOG_CRITICAL("{}", e.what());
            return e.status();
        }
        if (const double period = session->get_frame_period(); period > 0) {
            std::lock_guard<std::mutex> groups(m_groups_mutex);
            auto group = m_groups.find(period);
            if (group == m_groups.end())
                KLOG_DEBUG("failed removing session {} from group map", period);
            else
                group->second.remove_session(session);
        }
        KLOG_DEBUG("remove TxSession {} from map", id);
    } else {
        if (!session) {
            KLOG_ERROR("failed erasing session {} from map", slot);
            return KVOX_ERR_BAD_PARAM_1;
        }
        KLOG_DEBUG("remove RxSession {} from map", slot);
        // A poll on another thread holds the session until it returns: let it return now.
        session->close();
    }
    // The slot is cleared only after the close, so a lookup until then still finds the stream, and
    // it finds a closed one.
    m_slots[slot].store(nullptr);
    --m_count;
    return KVOX_OK;
}

template <typename Session>
std::shared_ptr<Session> SessionCollection<Session>::get_session(int id) const {
    // Each registry accepts only ids of its own kind. For example, the transmit registry returns
    // null for 2053.
    if (id < 0 || is_rx_stream_id(id) != is_rx)
        return nullptr;
    return session_at(static_cast<uint64_t>(id & ~k_rx_stream_id_bit));
}

template <typename Session>
std::shared_ptr<Session> SessionCollection<Session>::session_at(uint64_t slot) const {
    // This bound check keeps a slot number taken from an id of up to 0x7FF inside a smaller
    // registry.
    if (slot >= m_capacity)
        return nullptr;
    return m_slots[slot].load();
}

template <typename Session> uint64_t SessionCollection<Session>::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

template <typename Session> bool SessionCollection<Session>::close_if_empty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A call made while streams remain also clears any earlier close.
    m_closed = m_count == 0;
    return m_closed;
}

template <typename Session> void SessionCollection<Session>::reopen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = false;
}

template <typename Session> size_t SessionCollection<Session>::group_size(double period) {
    std::lock_guard<std::mutex> lock(m_groups_mutex);
    auto group = m_groups.find(period);
    // A group that has become empty still exists, so this can return 0 for a period that once had
    // sessions.
    return group == m_groups.end() ? 0 : group->second.size();
}

// These match the extern declarations in the header, so the members are compiled only here.
template class SessionCollection<SessionTX>;
template class SessionCollection<SessionRX>;

std::shared_ptr<SessionTX> find_tx_session(int id) {
    // The pointer is loaded once, so the null test and the lookup use the same registry.
    SessionCollection<SessionTX>* registry = g_p_tx_session_collection.load();
    return registry ? registry->get_session(id) : nullptr;
}

std::shared_ptr<SessionRX> find_rx_session(int id) {
    SessionCollection<SessionRX>* registry = g_p_rx_session_collection.load();
    return registry ? registry->get_session(id) : nullptr;
}

template <typename Session>
static std::shared_ptr<Session> logged(std::shared_ptr<Session> session, int id, log_site site) {
    // Only a miss is logged, and the result passes through unchanged either way.
    if (!session)
        KLOG_AT(site, spdlog::level::debug, "id {} wasn't found in map", id);
    return session;
}

std::shared_ptr<SessionTX> find_tx_session(int id, log_site site) {
    return logged(find_tx_session(id), id, site);
}

std::shared_ptr<SessionRX> find_rx_session(int id, log_site site) {
    return logged(find_rx_session(id), id, site);
}

} // namespace kestavox
