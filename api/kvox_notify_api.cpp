// Completion notification of a stream of either kind: bit 0x800 of the id picks the registry.

#include <kestavox.h>

#include "api/api_frame.h"
#include "core/session_collection.h"

using namespace kestavox;

namespace {

// Runs `call` on the session the id names, transmit or receive; 51 when there is none.
template <typename Call> kvox_status_t with_any_session(int id, log_site site, Call&& call) {
    if (is_rx_stream_id(id)) {
        const std::shared_ptr<SessionRX> session = find_rx_session(id, site);
        return session ? call(*session) : KVOX_ERR_BAD_PARAM_1;
    }
    const std::shared_ptr<SessionTX> session = find_tx_session(id, site);
    return session ? call(*session) : KVOX_ERR_BAD_PARAM_1;
}

} // namespace

extern "C" {

kvox_status_t kvox_get_event_channel(int stream_id, int* event_channel) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (!event_channel) {
        KLOG_DEBUG("event_channel is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        return with_any_session(stream_id, KLOG_HERE, [&](auto& session) {
            return session.get_event_channel(event_channel);
        });
    });
}

kvox_status_t kvox_request_notification(int stream_id) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        return with_any_session(stream_id, KLOG_HERE, [](auto& session) {
            return session.request_notification(nullptr);
        });
    });
}

} // extern "C"
