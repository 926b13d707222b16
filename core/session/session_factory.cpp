#include "core/session/session_factory.h"

#include "core/session/session_tx_generic.h"
#include "core/session/session_tx_media.h"

namespace kestavox {

// Receive sessions are not part of the library yet: that kind answers null, which the
// registry reports as "not ready" rather than as a stream.
SessionFactory default_session_factory() {
    SessionFactory factory;
    factory.tx_media = [](kvox_out_stream_params* params, int slot) -> std::shared_ptr<SessionTX> {
        return std::make_shared<SessionTxMedia>(params, slot);
    };
    factory.tx_generic = [](kvox_out_gen_stream_params* params,
                            int slot) -> std::shared_ptr<SessionTX> {
        return std::make_shared<SessionTxGeneric>(params, slot);
    };
    factory.rx = [](kvox_in_stream_type_t, sockaddr_in&, kvox_in_buffer_attr&,
                    kvox_in_timestamp_format_t, kvox_in_flags_t,
                    int) { return std::shared_ptr<SessionRX>(); };
    return factory;
}

} // namespace kestavox
