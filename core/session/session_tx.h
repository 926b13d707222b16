#pragma once

#include <kestavox.h>

#include "core/time/timer_handler.h"

namespace kestavox {

// The base of every transmit stream, as the stream registry sees it: a session runs its whole
// set-up in its constructor and keeps the result, may belong to a group of sessions with the
// same frame period, rings its deferred doorbells when one of its timers expires, and is asked
// whether chunks are still in flight before it is destroyed.
class SessionTX : public TimerHandler {
public:
    explicit SessionTX(int stream_id) : m_stream_id(stream_id) {}
    ~SessionTX() override = default;

    void handle_timer_expired(void* /*user_data*/) override { do_db(); }

    // True while chunks are in flight; may throw HwException.
    virtual bool is_busy() = 0;
    // Rings the oldest deferred doorbell of each of the session's rings.
    virtual void do_db() = 0;

    // Completion notification: the descriptor that becomes readable when an armed ring has a
    // completion, and the arming (9 when completions are already pending). A session kind
    // without notification answers "wrong stream type".
    virtual kvox_status_t get_event_channel(int* /*fd*/) { return KVOX_ERR_WRONG_STREAM_TYPE; }
    virtual kvox_status_t request_notification(void* /*context*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }

    int get_stream_id() const { return m_stream_id; }
    // 0 when set-up succeeded and the session can be used.
    kvox_status_t get_init_status() const { return m_init_status; }
    // Frame-period key in ns; above 0 only for sessions that join a period group.
    double get_frame_period() const { return m_frame_period; }

protected:
    int m_stream_id;
    kvox_status_t m_init_status = KVOX_OK;
    double m_frame_period = 0;
};

} // namespace kestavox
