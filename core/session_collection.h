#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <unordered_map>

#include <kestavox.h>

#include "core/time/atomic_shared_ptr.h"
#include "utils/logger/kesta_logger.h"
#include "utils/stat/stat_message.h"

#include "core/session/session_factory.h"
#include "core/session/session_rx.h"
#include "core/session/session_tx.h"
#include "core/session/session_tx_group.h"

namespace kestavox {

// Bit 0x800 marks a receive stream id; the rest of the id is the receive registry slot.
constexpr int k_rx_stream_id_bit = 0x800;
static_assert(k_rx_stream_id_bit == k_stat_rx_stream_bit, "statistics readers tell rx by it");

inline bool is_rx_stream_id(int id) {
    return id >= 0 && (id & k_rx_stream_id_bit) != 0;
}

// Maps stream ids to sessions. One registry holds the transmit sessions (id = slot), one the
// receive sessions (id = slot | 0x800). Lookups take no lock: each slot is an atomic shared
// pointer, and a caller's copy keeps the session alive until its call ends, even when another
// thread removes the stream meanwhile.
template <typename Session> class SessionCollection {
    static constexpr bool is_tx = std::same_as<Session, SessionTX>;
    static constexpr bool is_rx = std::same_as<Session, SessionRX>;

public:
    static constexpr uint64_t k_default_capacity = 2000;
    // Ids are slots below bit 0x800: a larger registry would give receive ids that name other
    // slots and transmit slots that no id reaches.
    static constexpr uint64_t k_max_capacity = k_rx_stream_id_bit;

    // Capacity from KESTAVOX_SESSION_MAP_SIZE.
    explicit SessionCollection(SessionFactory factory = default_session_factory());
    virtual ~SessionCollection();
    SessionCollection(const SessionCollection&) = delete;
    SessionCollection& operator=(const SessionCollection&) = delete;

    kvox_status_t add_session(kvox_out_stream_params* params, int& id) requires is_tx;
    kvox_status_t add_session(kvox_out_gen_stream_params* params, int& id) requires is_tx;
    // Schedules the doorbell of the group of sessions with this frame period; throws
    // std::out_of_range when there is none. False when no event thread took the timer.
    bool register_timer(double period, uint64_t& time) requires is_tx;

    kvox_status_t add_session(kvox_in_stream_type_t type, sockaddr_in& local,
                              kvox_in_buffer_attr& buffer_attr,
                              kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t flags,
                              int& id) requires is_rx;

    kvox_status_t remove_session(int id);

    // The session a stream id names, or null: transmit ids have bit 0x800 clear, receive ids
    // have it set.
    std::shared_ptr<Session> get_session(int id) const;
    // The session in a slot (null when empty or out of range), for walks over every stream.
    std::shared_ptr<Session> session_at(uint64_t slot) const;
    uint64_t capacity() const { return m_capacity; }
    uint64_t count();
    // Shut-down: true when the registry holds no stream, and from then on it refuses every new
    // one ("not initialised") until reopened. A creation in progress finishes first and counts.
    bool close_if_empty();
    void reopen();
    // Members of the group of a frame period (0 when there is no such group).
    size_t group_size(double period);

    // The rotating start of the slot search; always below the capacity.
    static inline int s_session_id = 0;

private:
    // A transmit creation: `create(slot)` builds the session.
    template <typename Create>
    kvox_status_t add_tx_session(Create&& create, int& id) requires is_tx;
    // The second half of a transmit creation, under the mutex.
    kvox_status_t add_tx_session_to_map(int slot, std::shared_ptr<SessionTX> session,
                                        int& id) requires is_tx;
    static uint64_t read_capacity();
    // Under the mutex: a free slot, or -1 after logging that none is left.
    int get_empty_slot();
    void log_no_free_slot();

    SessionFactory m_factory;
    std::unique_ptr<AtomicSharedPtr<Session>[]> m_slots;
    uint64_t m_capacity;
    std::unordered_map<double, SessionTxGroup> m_groups;
    // Guards slot allocation and release, m_count, m_closed and s_session_id; held for a whole
    // creation or removal. Taken before m_groups_mutex.
    std::mutex m_mutex;
    // Guards m_groups on its own, so that timed commits, which look their group up, never wait
    // for a stream creation.
    std::mutex m_groups_mutex;
    uint64_t m_count = 0;
    bool m_closed = false;
};

extern template class SessionCollection<SessionTX>;
extern template class SessionCollection<SessionRX>;

// Owned by the library: created at start-up, deleted at shut-down.
extern std::atomic<SessionCollection<SessionTX>*> g_p_tx_session_collection;
extern std::atomic<SessionCollection<SessionRX>*> g_p_rx_session_collection;

// The stream-id lookups of the entry points: null when the id names no stream of that kind
// (or there is no registry).
std::shared_ptr<SessionTX> find_tx_session(int id);
std::shared_ptr<SessionRX> find_rx_session(int id);
// The same, logging a miss at debug level under the entry point's name.
std::shared_ptr<SessionTX> find_tx_session(int id, log_site site);
std::shared_ptr<SessionRX> find_rx_session(int id, log_site site);

} // namespace kestavox
