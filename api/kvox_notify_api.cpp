// Completion notification of a stream of either direction: bit 0x800 of the id picks it.

#include <kestavox.h>

#include "api/api_frame.h"
#include "core/session_collection.h"

using namespace kestavox;

extern "C" {

kvox_status_t kvox_get_event_channel(int stream_id, int* event_channel) {
    const log_site site = KLOG_HERE;
    return api::on_any_stream(
        site, {}, stream_id,
        [&] {
            return event_channel
                       ? KVOX_OK
                       : api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "event_channel");
        },
        [&](auto& session) { return session.get_event_channel(event_channel); });
}

kvox_status_t kvox_request_notification(int stream_id) {
    const log_site site = KLOG_HERE;
    return api::on_any_stream(site, {}, stream_id, api::nothing_to_check,
                              [](auto& session) { return session.request_notification(nullptr); });
}

} // extern "C"
