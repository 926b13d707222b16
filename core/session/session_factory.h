#pragma once

#include <functional>
#include <memory>
#include <netinet/in.h>

#include <kestavox.h>

#include "core/session/session_rx.h"
#include "core/session/session_tx.h"

namespace kestavox {

// How a stream registry creates its sessions. Each function runs the session's whole set-up and
// returns the session with its status inside, or null when that kind of session is not
// available; allocation failures and other exceptions pass to the registry.
struct SessionFactory {
    std::function<std::shared_ptr<SessionTX>(kvox_out_stream_params* params, int slot)> tx_media;
    std::function<std::shared_ptr<SessionTX>(kvox_out_gen_stream_params* params, int slot)>
        tx_generic;
    std::function<std::shared_ptr<SessionRX>(
        kvox_in_stream_type_t type, sockaddr_in& local, kvox_in_buffer_attr& buffer_attr,
        kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t flags, int id)>
        rx;
};

// The library's own session kinds.
SessionFactory default_session_factory();

} // namespace kestavox
