#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <kestavox.h>

#include "core/session/session_tx.h"

namespace kestavox {

// A generic UDP stream: one send ring, chunks whose payload entries point straight into the
// application's registered memory (written at every commit from its kvox_chunk), an optional
// rate limit, and an optional per-commit multicast destination.
class SessionTxGeneric : public SessionTX {
public:
    // What the optional fields of the creation record give, with their defaults.
    struct optional_init_attr {
        kvox_out_rate_attr rate{}; // in wire totals; typical size 0 = no rate limit
        std::optional<kvox_qos_attr> qos;
        std::string destination_ip = "224.1.1.1";
        uint16_t destination_port = 20007; // host order
        uint16_t source_port = 0;          // host order
    };

    // Runs the whole set-up; its status is kept (get_init_status).
    SessionTxGeneric(kvox_out_gen_stream_params* params, int stream_id);
    ~SessionTxGeneric() override;

    kvox_status_t commit_chunk(uint64_t& time, kvox_chunk* chunk, kvox_commit_flags_t flags,
                               sockaddr* to) override;
    kvox_status_t change_rate(kvox_out_rate_attr* rate) override;

    // `in` with its payload rate turned into the wire rate and its typical size grown by the
    // network header.
    static void adjust_rate(const kvox_out_rate_attr* in, kvox_out_rate_attr* out,
                            uint16_t header_length);

    uint64_t get_max_chunk_size() const { return m_max_chunk_size; }
    const optional_init_attr& get_optional_attrs() const { return m_opt; }

private:
    kvox_status_t init_opt_attrs(kvox_out_gen_stream_params* params, optional_init_attr& opt,
                                 uint16_t header_length);
    kvox_status_t session_tx_initialization(kvox_out_gen_stream_params* params);

    std::string m_source_ip;
    optional_init_attr m_opt;
    uint64_t m_max_chunk_size = 0;
    uint16_t m_net_hdr_len = 0;
};

} // namespace kestavox
