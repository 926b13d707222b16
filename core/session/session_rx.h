#pragma once

#include <kestavox.h>

namespace kestavox {

// The base of every receive stream, as the stream registry sees it: a session runs its whole
// set-up in its constructor and keeps the result.
class SessionRX {
public:
    explicit SessionRX(int stream_id) : m_stream_id(stream_id) {}
    virtual ~SessionRX() = default;
    SessionRX(const SessionRX&) = delete;
    SessionRX& operator=(const SessionRX&) = delete;

    // The stream id: the registry slot with bit 0x800 set.
    int get_stream_id() const { return m_stream_id; }
    kvox_status_t get_init_status() const { return m_init_status; }

    // Completion notification: the completion channel's descriptor, and the arming (9 when
    // completion events were already pending).
    virtual kvox_status_t get_event_channel(int* /*fd*/) { return KVOX_ERR_WRONG_STREAM_TYPE; }
    virtual kvox_status_t request_notification(void* /*context*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }

protected:
    int m_stream_id;
    kvox_status_t m_init_status = KVOX_OK;
};

} // namespace kestavox
