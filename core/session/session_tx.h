#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <kestavox.h>

#include "core/time/timer_handler.h"
#include "utils/stat/stat_message.h"
#include "utils/stat/stat_source.h"

namespace kestavox {

class Chunk;
class ChunkMgr;
class RingTX;
class session_stat;

// The base of every transmit stream: it owns the chunk manager, one or two send rings and the
// stream's statistics, and does what both kinds of stream share: completion polling, handing
// out free chunks, the busy test before destruction, the timer callback that rings deferred
// doorbells, the event channel, and the address queries. Operations a kind of stream does not
// offer answer "wrong stream type" (16).
//
// Application calls on one stream are serialised by the session's data lock; the registry's
// busy test only tries it, and the timer thread never takes it (it touches the rings' doorbell
// queues, which have their own lock).
class SessionTX : public TimerHandler, public StatSource {
public:
    static constexpr int k_max_streams = 2;
    // Statistics ring of a stream, as ST 2110 senders of this library have always sized it.
    static constexpr uint32_t k_stat_ring_bytes = 0x200000;
    // Fruitless polls after which the busy test gives up for now.
    static constexpr int k_busy_polls = 128;

    explicit SessionTX(int stream_id);
    ~SessionTX() override;
    SessionTX(const SessionTX&) = delete;
    SessionTX& operator=(const SessionTX&) = delete;

    void handle_timer_expired(void* /*user_data*/) override { do_db(); }

    virtual kvox_status_t getNextChunk(void** data, void** app_hdr);
    virtual kvox_status_t getNextChunk(void** data, void** app_hdr, size_t chunk_size_in_strides,
                                       uint16_t** data_sizes, uint16_t** hdr_sizes);
    // `time` is an absolute send time in ns of the library clock's handler, 0 = now; the
    // session may set it to 0.
    virtual kvox_status_t commit(uint64_t& time, kvox_commit_flags_t flags);
    virtual kvox_status_t commit_chunk(uint64_t& time, kvox_chunk* chunk, kvox_commit_flags_t flags,
                                       sockaddr* to);
    // Every chunk not sent yet comes back: those handed out to the application, and those
    // committed that wait for their send time (their timers disarmed, their WQEs taken back
    // before the adapter saw them). The next commit times the stream afresh.
    virtual kvox_status_t cancel_all_unsent_chunks();
    virtual kvox_status_t skip_chunks(size_t n);
    virtual kvox_status_t change_rate(kvox_out_rate_attr* rate);
    // By stream position (0 or 1); 51 for a position without a stream.
    virtual kvox_status_t get_source_address(int stream, sockaddr_in& out) const;
    virtual kvox_status_t get_destination_address(int stream, sockaddr_in& out) const;

    // True while chunks are in flight or handed out, or a timer of the session is registered;
    // polls completions meanwhile. Busy as well while another thread is inside a call on the
    // stream.
    virtual bool is_busy();
    // The busy test of a removal: when not busy, the session takes no more data from then on
    // (calls answer as for a stream that no longer exists) and true is returned. Chunks that
    // wait only for their send time are the library's: they are taken back, not waited for;
    // chunks handed out to the application keep the stream busy.
    virtual bool close_if_idle();
    // Rings the oldest deferred doorbell of each of the session's rings (its own timers, on the
    // timer thread: one timer per timed commit, one deferred doorbell per ring).
    virtual void do_db();
    // Rings every deferred doorbell due by `time` on each ring (a group timer: a member may
    // have queued several since the group's last firing, or none).
    virtual void do_db_until(uint64_t time);

    // The descriptor that becomes readable when an armed ring has a completion (one ring: its
    // own descriptor; two: an epoll descriptor over both), and the arming (9 when completions
    // are already pending).
    virtual kvox_status_t get_event_channel(int* fd);
    virtual kvox_status_t request_notification(void* context);

    stat_session_records stat_records() override;

    int get_stream_id() const { return m_stream_id; }
    // 0 when set-up succeeded and the session can be used.
    kvox_status_t get_init_status() const { return m_init_status; }
    // Frame-period key in ns; above 0 only for sessions that join a period group.
    double get_frame_period() const { return m_frame_period; }
    uint64_t get_chunks_num() const { return m_chunks_num; }
    int get_streams_num() const { return m_num_streams; }
    // Whether the stream has a destination of its own (every media stream; a generic stream
    // created with a remote address).
    bool is_connected() const { return m_connected; }
    ChunkMgr* get_chunk_mgr() const { return m_chunk_mgr.get(); }
    RingTX* get_ring(int stream) const {
        return stream >= 0 && stream < k_max_streams ? m_rings[stream].get() : nullptr;
    }

protected:
    // Statuses of a call that finds the stream removed: the commit functions answer as for an
    // unknown id.
    static constexpr kvox_status_t k_closed_status = KVOX_ERR_BAD_PARAM_1;
    static constexpr kvox_status_t k_closed_commit_status = KVOX_ERR_UNAVAILABLE;

    // The statistics ring and the records' headers; the derived kinds call it first.
    void init_statistics(int streams);
    void configure_stat_session_start();
    void configure_stat_session_run();
    void configure_stat_session_stop();
    void configure_stat_ring_tx(uint32_t stream);
    void send_session_start();
    stat_session_start& stat_start() { return m_stat_start.body.start; }
    stat_session_stop& stat_stop() { return m_stat_stop.body.stop; }
    stat_message* ring_stats(int stream) { return &m_stat_ring_records[stream]; }
    // After a commit: one commit and its packets per ring posted, and the queue sizes.
    void count_commit(uint64_t packets, int rings_posted);
    void store_queue_sizes();
    // Source and destination of each ring into the session-start record.
    void record_addresses();

    // With the data lock held. True when the oldest posted chunk completed on all its rings
    // and went back to the free queue. An error completion fails the stream (every posted chunk
    // is released) and is thrown on as HwException (11).
    bool poll_session();
    // With the data lock held: up to `tries` times the next free chunk (moved to the user
    // queue when `to_user`), polling after each miss; null when none came free.
    Chunk* get_next_free_chunk(int tries, bool to_user);
    // With the data lock held: 0 when the stream takes data, else the status to answer.
    kvox_status_t data_path_status(bool commit) const;
    // A timed doorbell: a one-shot timer for the session on the high-priority thread. When no
    // timer can be registered the doorbell is rung now, so nothing stays unsent.
    void register_own_timer(uint64_t time);
    // Derived destructors, first, while the session is still whole: its timers unregistered and
    // waited for (a callback may still be returning), what waits for them taken back, then
    // (bounded) what is in flight drained. Nothing leaves it: what could not be waited for is
    // logged where it fails.
    void release_for_destruction() noexcept;
    // With the data lock held: the session's own timers unregistered and waited for, then every
    // posted chunk whose doorbell no timer has rung yet taken back to the front of the free
    // queue, in order. The chunks taken back.
    size_t take_back_waiting_chunks();
    // After chunks were taken back: the next commit starts the stream's timing afresh.
    virtual void restart_timing() {}

    bool busy_locked();
    void disarm_timers();
    void drain_in_flight();
    // The rate a change waited for a chunk to apply, applied now on every ring.
    void apply_requested_rate();

    int m_stream_id;
    kvox_status_t m_init_status = KVOX_OK;
    double m_frame_period = 0;

    std::unique_ptr<ChunkMgr> m_chunk_mgr;
    std::array<std::shared_ptr<RingTX>, k_max_streams> m_rings;
    std::unique_ptr<session_stat> m_stat_ring;
    stat_message m_stat_start{};
    stat_message m_stat_run{};
    stat_message m_stat_ring_records[k_max_streams] = {};
    stat_message m_stat_stop{};
    kvox_out_rate_attr m_requested_rate{};
    Chunk* m_rate_change_chunk = nullptr;
    int m_num_streams = 0;
    uint64_t m_audio_time_base = 0;
    uint64_t m_chunks_num = 0;
    double m_rate_factor = 0;
    int m_event_fd = -1;
    bool m_connected = true;
    bool m_mp_wqe = false;
    bool m_rate_change_pending = false;

    // Serialises the data path of the stream (hand-out, commit, cancel, skip, polling,
    // notification arming) and the busy test, which only tries it. Taken before the chunk
    // manager's and the rings' locks.
    mutable std::mutex m_data_mutex;
    // Held by a timer ringing the rings' deferred doorbells and by a take-back, so that a
    // chunk is rung on all its rings or taken back from all of them. Taken after m_data_mutex
    // and a group's mutex, before the rings' doorbell locks.
    std::mutex m_db_gate;
    // A send queue answered with an error completion: nothing more is sent.
    bool m_failed = false;
    // Removed from the registry: no more data is taken.
    bool m_closed = false;
};

} // namespace kestavox
