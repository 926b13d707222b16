#pragma once

// Optional checks of the C API's arguments, run by the entry points before they act. They are
// off unless KESTAVOX_ENABLE_API_VERIFICATION is 1 at start-up; each returns 0 or the status the
// entry point hands back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include <netinet/in.h>

#include <kestavox.h>

#include <spdlog/fmt/fmt.h>

namespace kestavox::verifier {

// Address checks of the sockaddr_in verifier; 0 checks the family only.
enum verify_api_flags : uint32_t {
    VERIFY_API_NONE = 0,
    VERIFY_API_IP = 0x8,    // the address must not be 0.0.0.0
    VERIFY_API_PORT = 0x10, // the port must be 1024 or above
};

// The receive buffer's placement-order bits, of which a stream may ask for one at most.
constexpr uint64_t k_ecpri_placement =
    KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;
constexpr uint64_t k_placement_order_bits =
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER |
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER | k_ecpri_placement;

// One line on standard error, written whole and flushed: these checks may run before any logger
// exists. A line that cannot be built is dropped; the status still tells.
template <typename... Args>
void verify_report(fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

// Checks one argument against the rule of its type; not gated. `name` is how messages call it.
// Pointers, clock types and DSCP values are reported on standard error, the records in the log.
template <typename T>
kvox_status_t kvox_api_param_verifier(T value, uint32_t flags, std::string_view name);

template <>
kvox_status_t kvox_api_param_verifier<const void*>(const void* value, uint32_t flags,
                                                   std::string_view name);
template <>
kvox_status_t kvox_api_param_verifier<kvox_clock_types>(kvox_clock_types value, uint32_t flags,
                                                        std::string_view name);
template <>
kvox_status_t kvox_api_param_verifier<const kvox_qos_attr*>(const kvox_qos_attr* value,
                                                            uint32_t flags, std::string_view name);
template <>
kvox_status_t kvox_api_param_verifier<const kvox_buffer_attr*>(const kvox_buffer_attr* value,
                                                               uint32_t flags,
                                                               std::string_view name);
template <>
kvox_status_t kvox_api_param_verifier<const sockaddr_in*>(const sockaddr_in* value, uint32_t flags,
                                                          std::string_view name);
template <>
kvox_status_t kvox_api_param_verifier<const kvox_in_buffer_attr*>(const kvox_in_buffer_attr* value,
                                                                  uint32_t flags,
                                                                  std::string_view name);
template <>
kvox_status_t kvox_api_param_verifier<const kvox_in_flow_attr*>(const kvox_in_flow_attr* value,
                                                                uint32_t flags,
                                                                std::string_view name);

// The pointer rule for any pointer type.
inline kvox_status_t verify_not_null(const void* value, std::string_view name) {
    return kvox_api_param_verifier<const void*>(value, VERIFY_API_NONE, name);
}

// The clock-type rule on the record's raw field, which may hold any number: converting one that
// names no clock type to the enumeration is undefined.
kvox_status_t verify_clock_type(uint32_t value, std::string_view name);

// Entry-point checks: 0 at once while verification is off.
kvox_status_t kvox_init_verify(const kvox_init_config* init_config);
kvox_status_t kvox_set_clock_verify(const kvox_clock_t* clock);
kvox_status_t kvox_out_create_stream_verify(const char* sdp_chr,
                                            const kvox_buffer_attr* buffer_attr,
                                            const kvox_qos_attr* qos, uint32_t packets_per_frame,
                                            uint32_t media_block_index, const int* stream_id);
kvox_status_t kvox_out_create_stream_ex_verify(const kvox_out_stream_params* params,
                                               const int* stream_id);
// The enumeration arguments of the receive entry points are taken raw (api::raw_enum): a C
// caller may pass any number.
kvox_status_t kvox_in_create_stream_verify(uint32_t rx_type, const sockaddr_in* local_nic_addr,
                                           const kvox_in_buffer_attr* buffer_attr,
                                           uint32_t timestamp_format, uint32_t flags,
                                           const int* stream_id);
kvox_status_t kvox_in_query_buffer_size_verify(uint32_t rx_type, const sockaddr_in* local_nic_addr,
                                               const kvox_in_buffer_attr* buffer_attr,
                                               const size_t* payload_size,
                                               const size_t* header_size);
kvox_status_t kvox_in_attach_flow_verify(int stream_id, const kvox_in_flow_attr* flow_attr);
kvox_status_t kvox_in_detach_flow_verify(int stream_id, const kvox_in_flow_attr* flow_attr);
kvox_status_t kvox_get_supported_devices_list_verify(kvox_device* const* supported_devices,
                                                     const size_t* num_devices);
kvox_status_t kvox_free_supported_devices_list_verify(const kvox_device* supported_devices);

} // namespace kestavox::verifier
