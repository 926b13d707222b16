#pragma once

#include <cstddef>
#include <netinet/in.h>

#include <kestavox.h>

namespace kestavox {

// The base of every receive stream, as the stream registry and the entry points see it: a
// session runs its whole set-up in its constructor and keeps the result. A kind of session
// answers "wrong stream type" for what it does not do.
class SessionRX {
public:
    explicit SessionRX(int stream_id) : m_stream_id(stream_id) {}
    virtual ~SessionRX() = default;
    SessionRX(const SessionRX&) = delete;
    SessionRX& operator=(const SessionRX&) = delete;

    // The stream id: the registry slot with bit 0x800 set.
    int get_stream_id() const { return m_stream_id; }
    kvox_status_t get_init_status() const { return m_init_status; }

    virtual kvox_status_t attach_flow(const kvox_in_flow_attr& /*flow*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }
    virtual kvox_status_t detach_flow(const kvox_in_flow_attr& /*flow*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }
    virtual kvox_status_t attach_flow_ex(const kvox_in_flow_attr_ex& /*flow*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }
    virtual kvox_status_t detach_flow_ex(const kvox_in_flow_attr_ex& /*flow*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }
    // Polls until a chunk of packets is there (see kvox_in_get_next_chunk). May throw
    // HwException after filling `completion` with what was taken before an error completion.
    virtual kvox_status_t kvox_in_get_next_chunk(size_t /*min_chunk_size_in_strides*/,
                                                 size_t /*max_chunk_size_in_strides*/,
                                                 int /*timeout*/, int /*flags*/,
                                                 kvox_in_completion& /*completion*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }

    // Completion notification: the completion channel's descriptor, and the arming (9 when
    // completion events were already pending).
    virtual kvox_status_t get_event_channel(int* /*fd*/) { return KVOX_ERR_WRONG_STREAM_TYPE; }
    virtual kvox_status_t request_notification(void* /*context*/) {
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }

    // The registry has let the stream go: a poll still running on another thread ends now,
    // whatever its timeout, and the session is destroyed when that call returns.
    virtual void close() {}

    // The buffer a stream of this shape needs (kvox_in_query_buffer_size).
    static kvox_status_t calc_buffer_size(kvox_in_stream_type_t rx_type,
                                          sockaddr_in& local_nic_addr,
                                          kvox_in_buffer_attr& buffer_attr,
                                          size_t* payload_size_out, size_t* hdr_size_out,
                                          bool placement);

protected:
    int m_stream_id;
    kvox_status_t m_init_status = KVOX_OK;
};

} // namespace kestavox
