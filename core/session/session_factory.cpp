/*
 * Wires the library's three session kinds into a SessionFactory. Each lambda forwards its
 * arguments unchanged to the matching constructor and returns the new session through its base
 * pointer, so the registry never names the concrete types.
 */
#include "core/session/session_factory.h"

#include "core/session/session_rx_stream.h"
#include "core/session/session_tx_generic.h"
#include "core/session/session_tx_media.h"

namespace kestavox {

SessionFactory default_session_factory() {
    SessionFactory factory;
    factory.tx_media = [](kvox_out_stream_params* params, int slot) -> std::shared_ptr<SessionTX> {
        return std::make_shared<SessionTxMedia>(params, slot);
    };
    factory.tx_generic = [](kvox_out_gen_stream_params* params,
                            int slot) -> std::shared_ptr<SessionTX> {
        return std::make_shared<SessionTxGeneric>(params, slot);
    };
    // Every receive stream type goes to SessionRxStream, which is given the type to act on.
    factory.rx = [](kvox_in_stream_type_t type, sockaddr_in& local,
                    kvox_in_buffer_attr& buffer_attr, kvox_in_timestamp_format_t timestamp_format,
                    kvox_in_flags_t flags, int id) -> std::shared_ptr<SessionRX> {
        return std::make_shared<SessionRxStream>(type, local, buffer_attr, timestamp_format, flags,
                                                 id);
    };
    return factory;
}

} // namespace kestavox
