#include "core/session/session_factory.h"

namespace kestavox {

// The transmit and receive sessions are not part of the library yet: every kind answers null,
// which the registry reports as "not ready" rather than as a stream.
SessionFactory default_session_factory() {
    SessionFactory factory;
    factory.tx_media = [](kvox_out_stream_params*, int) { return std::shared_ptr<SessionTX>(); };
    factory.tx_generic = [](kvox_out_gen_stream_params*, int) {
        return std::shared_ptr<SessionTX>();
    };
    factory.rx = [](kvox_in_stream_type_t, sockaddr_in&, kvox_in_buffer_attr&,
                    kvox_in_timestamp_format_t, kvox_in_flags_t,
                    int) { return std::shared_ptr<SessionRX>(); };
    return factory;
}

} // namespace kestavox
