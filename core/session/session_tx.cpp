/*
 * Runs a transmit stream whose chunks, taken from one chunk manager, go out on m_num_streams
 * rings, and keeps its statistics records. A chunk counts as sent only when every ring it was
 * posted on has completed its WQEs. poll_session polls those rings for the front chunk of the poll
 * queue and moves it to the free queue once all are done. Doorbells are rung under m_db_gate,
 * either directly or by timers registered with g_p_event_handler_manager_high;
 * take_back_waiting_chunks disarms those timers and reclaims the newest posted chunks whose WQEs
 * were never rung. m_data_mutex serialises data-path calls, busy tests and close, and once
 * m_failed is set data_path_status reports KVOX_ERR_HW_ISSUE.
 */
#include "core/session/session_tx.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/kestavox_envs.h"
#include "core/kestavox_exceptions.h"
#include "core/time/event_handler_manager.h"
#include "core/tx/chunk_mgr.h"
#include "core/tx/ring_tx.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"
#include "utils/stat/session_stat.h"

namespace kestavox {

namespace {

// Rounds of polling one chunk's rings before poll_session gives up for now.
constexpr int k_poll_rounds = 4;
// How long a destructor waits for the adapter to complete what is still in flight; only a
// stream that failed between its busy test and its destruction gets near it.
constexpr auto k_drain_patience = std::chrono::seconds(2);

// Copies the whole sockaddr_in with its port turned to host order and zeroes the rest of the
// storage; port bytes 0x00 0x50 are stored as the value 80.
void copy_address(const sockaddr_in& from, sockaddr_storage& to) {
    sockaddr_in host = from;
    host.sin_port = ntohs(from.sin_port); // the statistics records keep ports in host order
    std::memset(&to, 0, sizeof(to));
    std::memcpy(&to, &host, sizeof(host));
}

} // namespace

SessionTX::SessionTX(int stream_id) : m_stream_id(stream_id) {}

// m_event_fd is only ever set for a session of several rings that asked for an event channel.
SessionTX::~SessionTX() {
    if (m_event_fd >= 0)
        close(m_event_fd);
    m_stat_ring.reset();
    // The chunk manager deregisters its memory on the rings: it goes first.
    m_chunk_mgr.reset();
    for (auto& ring : m_rings)
        ring.reset();
}

// Must run before stat_records returns anything. It creates the statistics ring, sets the stream
// count every per-ring loop uses, prepares one ring record per stream, and reads from the
// environment whether MP_WQE is enabled.
void SessionTX::init_statistics(int streams) {
    m_num_streams = streams;
    m_stat_ring =
        std::make_unique<session_stat>(k_stat_ring_bytes, static_cast<uint32_t>(get_process_id()));
    m_stat_ring->set_session_id(static_cast<uint16_t>(m_stream_id));
    configure_stat_session_start();
    configure_stat_session_run();
    configure_stat_session_stop();
    for (int i = 0; i < streams; ++i)
        configure_stat_ring_tx(static_cast<uint32_t>(i));
    kestavox_get_user_env(KestaVoxEnvs::enable_mp_wqe_str, m_mp_wqe, false, false);
    if (m_mp_wqe)
        KLOG_DEBUG("MP_WQE enabled for session");
    else
        KLOG_DEBUG("MP_WQE disabled for session");
}

namespace {

// Zeroes the whole record before setting the shared header fields, so every body field starts at
// 0.
void stat_header(stat_message& m, stat_type type, int stream_id) {
    std::memset(&m, 0, sizeof(m));
    m.type = type;
    m.size = stat_record_size(type);
    m.session_id = static_cast<uint16_t>(stream_id);
    m.thread_id = static_cast<uint32_t>(get_thread_id());
    m.process_id = static_cast<uint32_t>(get_process_id());
}

} // namespace

void SessionTX::configure_stat_session_start() {
    stat_header(m_stat_start, KVOX_STAT_SESSION_START, m_stream_id);
    m_stat_start.body.start.streams = static_cast<uint16_t>(m_num_streams);
}

void SessionTX::configure_stat_session_run() {
    stat_header(m_stat_run, KVOX_STAT_SESSION_RUN, m_stream_id);
    m_stat_run.body.run.direction = 1;
}

void SessionTX::configure_stat_session_stop() {
    stat_header(m_stat_stop, KVOX_STAT_SESSION_STOP, m_stream_id);
}

void SessionTX::configure_stat_ring_tx(uint32_t stream) {
    stat_header(m_stat_ring_records[stream], KVOX_STAT_RING_TX, m_stream_id);
}

void SessionTX::send_session_start() {
    if (m_stat_ring)
        m_stat_ring->send_stat(m_stat_start);
}

// Slot i of the start record's source and destination fields holds ring i's addresses; a missing
// ring leaves its slots untouched.
void SessionTX::record_addresses() {
    for (int i = 0; i < m_num_streams; ++i) {
        if (!m_rings[i])
            continue;
        copy_address(m_rings[i]->get_source_address(), m_stat_start.body.start.source[i]);
        copy_address(m_rings[i]->get_destination_address(), m_stat_start.body.start.destination[i]);
    }
}

// Packets are counted once per ring they went out on: 8 packets committed on 2 rings add 2 commits
// and 16 packets.
void SessionTX::count_commit(uint64_t packets, int rings_posted) {
    stat_session_run& run = m_stat_run.body.run;
    run.commits += static_cast<uint64_t>(rings_posted);
    run.packets += packets * static_cast<uint64_t>(rings_posted);
}

void SessionTX::store_queue_sizes() {
    if (!m_chunk_mgr)
        return;
    stat_session_run& run = m_stat_run.body.run;
    run.user_queue = static_cast<uint32_t>(m_chunk_mgr->user_count());
    run.free_queue = static_cast<uint32_t>(m_chunk_mgr->free_count());
    run.poll_queue = static_cast<uint32_t>(m_chunk_mgr->poll_count());
}

// Before init_statistics the records are empty. Both ring pointers are always filled, but
// ring_count limits readers to m_num_streams of them.
stat_session_records SessionTX::stat_records() {
    stat_session_records r;
    if (!m_stat_ring)
        return r;
    r.ring = m_stat_ring.get();
    r.run = &m_stat_run;
    r.rings[0] = &m_stat_ring_records[0];
    r.rings[1] = &m_stat_ring_records[1];
    r.ring_count = static_cast<uint32_t>(m_num_streams);
    r.stop = &m_stat_stop;
    return r;
}

kvox_status_t SessionTX::getNextChunk(void**, void**) {
    return KVOX_ERR_WRONG_STREAM_TYPE;
}

kvox_status_t SessionTX::getNextChunk(void**, void**, size_t, uint16_t**, uint16_t**) {
    return KVOX_ERR_WRONG_STREAM_TYPE;
}

kvox_status_t SessionTX::commit(uint64_t&, kvox_commit_flags_t) {
    return KVOX_ERR_WRONG_STREAM_TYPE;
}

kvox_status_t SessionTX::commit_chunk(uint64_t&, kvox_chunk*, kvox_commit_flags_t, sockaddr*) {
    return KVOX_ERR_WRONG_STREAM_TYPE;
}

// Under the data lock, the chunk manager first drops the chunks not yet posted. Chunks posted but
// never rung are then taken back, and timing restarts only if any were.
kvox_status_t SessionTX::cancel_all_unsent_chunks() {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (const kvox_status_t status = data_path_status(false); status != KVOX_OK)
        return status;
    if (!m_chunk_mgr)
        return KVOX_OK;
    m_chunk_mgr->cancel_all_unsent_chunks();
    if (take_back_waiting_chunks() > 0)
        restart_timing();
    return KVOX_OK;
}

kvox_status_t SessionTX::skip_chunks(size_t) {
    return KVOX_ERR_WRONG_STREAM_TYPE;
}

kvox_status_t SessionTX::change_rate(kvox_out_rate_attr*) {
    return KVOX_ERR_NOT_IMPLEMENTED;
}

kvox_status_t SessionTX::get_source_address(int stream, sockaddr_in& out) const {
    if (stream < 0 || stream >= m_num_streams || !m_rings[stream])
        return KVOX_ERR_BAD_PARAM_1;
    out = m_rings[stream]->get_source_address();
    return KVOX_OK;
}

kvox_status_t SessionTX::get_destination_address(int stream, sockaddr_in& out) const {
    if (stream < 0 || stream >= m_num_streams || !m_rings[stream])
        return KVOX_ERR_BAD_PARAM_1;
    out = m_rings[stream]->get_destination_address();
    return KVOX_OK;
}

// A closed stream reports closing ahead of any failure; commit selects the closed status meant for
// commit calls.
kvox_status_t SessionTX::data_path_status(bool commit) const {
    if (m_closed)
        return commit ? k_closed_commit_status : k_closed_status;
    if (m_failed)
        return KVOX_ERR_HW_ISSUE;
    return KVOX_OK;
}

// Works only on the front chunk of the poll queue, so chunks are recycled in posting order.
// Returns true when that chunk was recycled, and false when there was none or some ring still had
// WQEs outstanding after k_poll_rounds rounds.
bool SessionTX::poll_session() {
    if (!m_chunk_mgr)
        return false;
    Chunk* chunk = m_chunk_mgr->front_chunk_in_poll();
    if (!chunk)
        return false;
    bool pending = true;
    for (int round = 0; round < k_poll_rounds && pending; ++round) {
        pending = false;
        for (int r = 0; r < m_num_streams; ++r) {
            // Rings the chunk was not posted on, or that already finished it, are skipped,
            // including in later rounds.
            if (chunk->m_state[r] != Chunk::k_posted)
                continue;
            DpLogic* dp = m_rings[r]->get_dp_logic();
            // Each ring gives back exactly what it took for the chunk.
            const uint16_t add =
                static_cast<uint16_t>(chunk->m_wqe_count[r] + chunk->m_extra_wqes[r]);
            uint64_t timestamp = 0;
            int polled;
            try {
                polled = dp->get_poller().poll(dp->get_free_wqes(), add, timestamp);
            } catch (const HwException&) {
                // The send queue stopped at the failed WQE: nothing in flight will complete.
                m_failed = true;
                m_chunk_mgr->release_posted_chunks();
                KLOG_ERROR("stream {} stopped sending after an error completion on ring {}",
                           m_stream_id, r);
                throw;
            }
            // A zero result marks this ring's share done and clears its extra WQEs; any other
            // result keeps the chunk pending for another round.
            if (polled == 0) {
                chunk->m_extra_wqes[r] = 0;
                chunk->m_state[r] = Chunk::k_ready;
            } else {
                pending = true;
            }
        }
    }
    if (pending)
        return false;
    // A requested rate is applied only once the chunk recorded in m_rate_change_chunk is recycled.
    if (m_rate_change_pending && chunk == m_rate_change_chunk)
        apply_requested_rate();
    m_chunk_mgr->cycle_poll_to_free_q();
    return true;
}

// The rate is applied to ring 0 only. The request is cleared first, so a failure is logged and not
// retried.
void SessionTX::apply_requested_rate() {
    m_rate_change_chunk = nullptr;
    m_rate_change_pending = false;
    if (m_rings[0]->change_rate(&m_requested_rate) != KVOX_OK)
        KLOG_WARN("Change rate to {} Kbps failed!", m_requested_rate.rate_bps / 1000);
    else
        KLOG_DEBUG("Rate was changed to {} Kbps!", m_requested_rate.rate_bps / 1000);
}

// Polls once between attempts so completed chunks can be freed; tries of 0 or less returns null
// without asking the chunk manager.
Chunk* SessionTX::get_next_free_chunk(int tries, bool to_user) {
    if (!m_chunk_mgr)
        return nullptr;
    for (int i = 0; i < tries; ++i) {
        if (Chunk* chunk = m_chunk_mgr->get_next_avail_chunk(to_user))
            return chunk;
        poll_session();
    }
    return nullptr;
}

bool SessionTX::busy_locked() {
    // A timer of the session may be returning from its callback still.
    if (registered_timers() > 0)
        return true;
    if (!m_chunk_mgr)
        return false;
    // Polls until the poll queue is empty, the stream fails, or k_busy_polls calls have recycled
    // nothing; the counter is not reset by a successful call.
    int fruitless = 0;
    while (!m_failed && m_chunk_mgr->poll_count() > 0 && fruitless < k_busy_polls) {
        try {
            if (!poll_session())
                ++fruitless;
        } catch (const HwException&) {
            // The failed ring's chunks were released; the stream can go.
        }
    }
    // A failed stream can send nothing more; whatever the application holds goes with it.
    if (m_failed)
        return false;
    return m_chunk_mgr->is_busy();
}

bool SessionTX::is_busy() {
    std::unique_lock<std::mutex> lock(m_data_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return true; // another thread is inside a call on the stream
    return busy_locked();
}

// Works in three steps. It refuses while the application holds chunks and takes back the unrung
// ones, then tests busy, which polls and takes the lock again. It then relocks and retests,
// because another call could run between the two locks. Only after that last test is m_closed set,
// from which point data_path_status reports closed; a contended lock at any step answers false.
bool SessionTX::close_if_idle() {
    {
        std::unique_lock<std::mutex> lock(m_data_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false; // another thread is inside a call on the stream
        if (m_chunk_mgr && m_chunk_mgr->user_count() > 0)
            return false;
        take_back_waiting_chunks();
    }
    if (is_busy())
        return false;
    std::unique_lock<std::mutex> lock(m_data_mutex, std::try_to_lock);
    if (!lock.owns_lock() || busy_locked())
        return false;
    m_closed = true;
    return true;
}

// m_db_gate keeps doorbells from interleaving with take_back_waiting_chunks, which reads how many
// WQEs each ring has not rung.
void SessionTX::do_db() {
    std::lock_guard<std::mutex> gate(m_db_gate);
    for (int r = 0; r < m_num_streams; ++r)
        if (m_rings[r])
            m_rings[r]->locked_db();
}

void SessionTX::do_db_until(uint64_t time) {
    std::lock_guard<std::mutex> gate(m_db_gate);
    for (int r = 0; r < m_num_streams; ++r)
        if (m_rings[r])
            m_rings[r]->locked_db_until(time);
}

size_t SessionTX::take_back_waiting_chunks() {
    // Every timer of the session rings a doorbell that is about to be dropped; one that fired
    // already rang its chunk, which stays in flight.
    disarm_timers();
    if (!m_chunk_mgr || m_chunk_mgr->poll_count() == 0)
        return 0;
    // One count per ring of WQEs posted but not rung, read under the gate so no doorbell changes
    // them meanwhile.
    uint16_t unrung[k_max_streams] = {};
    {
        std::lock_guard<std::mutex> gate(m_db_gate);
        for (int r = 0; r < m_num_streams; ++r)
            unrung[r] = m_rings[r]->take_back_unrung();
    }
    // The WQEs taken back are the newest ones: those of the newest posted chunks, whole.
    size_t chunks = 0;
    bool rate_chunk_taken = false;
    // Walks from the newest posted chunk. A chunk is taken back only when, on every ring it was
    // posted on, all its WQEs fit in what is still unrung. With 10 unrung WQEs on ring 0 and
    // chunks of 6, the newest is taken, leaving 4, and the next one stops the walk.
    while (Chunk* chunk = m_chunk_mgr->back_chunk_in_poll()) {
        bool posted = false, whole = true;
        for (int r = 0; r < m_num_streams; ++r) {
            if (chunk->m_state[r] != Chunk::k_posted)
                continue;
            posted = true;
            whole = whole && chunk->m_wqe_count[r] + chunk->m_extra_wqes[r] <= unrung[r];
        }
        if (!posted || !whole)
            break;
        for (int r = 0; r < m_num_streams; ++r)
            if (chunk->m_state[r] == Chunk::k_posted)
                unrung[r] = static_cast<uint16_t>(unrung[r] - chunk->m_wqe_count[r] -
                                                  chunk->m_extra_wqes[r]);
        rate_chunk_taken = rate_chunk_taken || chunk == m_rate_change_chunk;
        m_chunk_mgr->take_back_newest_posted();
        ++chunks;
    }
    // Leftover counts are WQEs that match no whole chunk; they are only logged.
    for (int r = 0; r < m_num_streams; ++r)
        if (unrung[r] != 0)
            KLOG_ERROR("stream {}: {} WQEs taken back on ring {} belong to no waiting chunk",
                       m_stream_id, unrung[r], r);
    if (rate_chunk_taken) {
        // The rate waits for the last chunk still sent at the old one, or applies now.
        m_rate_change_chunk = m_chunk_mgr->back_chunk_in_poll();
        if (!m_rate_change_chunk)
            apply_requested_rate();
    }
    if (chunks > 0) {
        KLOG_DEBUG("stream {}: {} chunks waiting for their send time taken back", m_stream_id,
                   chunks);
        store_queue_sizes();
    }
    return chunks;
}

// A missing manager or a failed registration rings the doorbell at once, so the chunk goes out
// early rather than not at all.
void SessionTX::register_own_timer(uint64_t time) {
    auto manager = g_p_event_handler_manager_high.load();
    if (manager && manager->register_timer_event(time, 0, this, false, nullptr))
        return;
    KLOG_ERROR("no timer for the doorbell of stream {} at {}: ringing it now", m_stream_id, time);
    do_db();
}

// Takes back unrung chunks under the data lock, then waits for the rest to complete.
// drain_in_flight takes the lock itself, hence the inner scope. Any exception is swallowed to keep
// the noexcept promise.
void SessionTX::release_for_destruction() noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(m_data_mutex);
            take_back_waiting_chunks();
        }
        drain_in_flight();
    } catch (...) {
    }
}

// Blocks until no timer of this session is counted any more, checking every 100 microseconds. The
// wait happens even when no manager was found to unregister the timers.
void SessionTX::disarm_timers() {
    if (registered_timers() == 0)
        return;
    if (auto manager = g_p_event_handler_manager_high.load())
        manager->unregister_all_handler_timer_events(this);
    KLOG_DEBUG("Waiting for {} timers to be removed", registered_timers());
    // The count drops once the event thread has fired or dropped every timer of the session.
    while (registered_timers() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    KLOG_DEBUG("Done");
}

// Stops when the poll queue empties, when the stream fails, or when k_drain_patience passes
// without the front chunk completing. Each success polls again at once and each miss yields. An
// exception, including a hardware error from poll_session, ends the drain with a warning.
void SessionTX::drain_in_flight() {
    if (!m_chunk_mgr)
        return;
    std::lock_guard<std::mutex> lock(m_data_mutex);
    const auto give_up = std::chrono::steady_clock::now() + k_drain_patience;
    try {
        while (!m_failed && m_chunk_mgr->poll_count() > 0) {
            if (poll_session())
                continue;
            if (std::chrono::steady_clock::now() > give_up) {
                KLOG_WARN("stream {} destroyed with {} chunks in flight", m_stream_id,
                          m_chunk_mgr->poll_count());
                return;
            }
            std::this_thread::yield();
        }
    } catch (const std::exception& e) {
        KLOG_WARN("stream {}: {} while draining", m_stream_id, e.what());
    }
}

// A single ring hands out its own descriptor. Several rings share one epoll descriptor that
// watches them all; it is created on the first call, cached in m_event_fd and closed by the
// destructor. On any failure the new epoll descriptor is closed and nothing is cached.
kvox_status_t SessionTX::get_event_channel(int* fd) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (m_num_streams == 0)
        return KVOX_ERR_WRONG_STREAM_TYPE;
    if (m_num_streams == 1)
        return m_rings[0]->get_event_channel(fd);
    if (m_event_fd >= 0) {
        *fd = m_event_fd;
        return KVOX_OK;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        KLOG_DEBUG("Failed to create notification epoll file descriptor, errno:{}", errno);
        return KVOX_ERR_INTERNAL;
    }
    for (int r = 0; r < m_num_streams; ++r) {
        int ring_fd = -1;
        if (m_rings[r]->get_event_channel(&ring_fd) != KVOX_OK) {
            KLOG_DEBUG("Failed to get_event_channel");
            close(epoll);
            return KVOX_ERR_INTERNAL;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.fd = ring_fd;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, ring_fd, &ev) != 0) {
            KLOG_DEBUG("Failed to add fd {} to epoll, errno:{}", ring_fd, errno);
            close(epoll);
            return KVOX_ERR_INTERNAL;
        }
    }
    m_event_fd = epoll;
    *fd = m_event_fd;
    return KVOX_OK;
}

kvox_status_t SessionTX::request_notification(void* context) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (m_num_streams == 0)
        return KVOX_ERR_WRONG_STREAM_TYPE;
    // Every send queue is armed, whichever completes first: a chunk is sent once all of them
    // sent it. Completions waiting on any of them are the application's to take first.
    kvox_status_t answer = KVOX_OK;
    // A busy ring is remembered while the others are still armed; any other error stops the loop
    // and is returned.
    for (int r = 0; r < m_num_streams; ++r) {
        const kvox_status_t ret = m_rings[r]->request_notification(context);
        if (ret == KVOX_ERR_BUSY) {
            answer = ret;
        } else if (ret != KVOX_OK) {
            answer = ret;
            break;
        }
    }
    // The run record counts the request unless the answer is KVOX_ERR_BUSY, so errors other than
    // busy are counted too.
    if (answer != KVOX_ERR_BUSY)
        ++m_stat_run.body.run.notifications;
    return answer;
}

} // namespace kestavox
