// Entry points whose machinery is not in the library yet. Each answers "not ready" (6), never a
// false success; each moves to its own file when its part of the library lands.

#include <kestavox.h>

#define KVOX_NOT_READY_YET return KVOX_ERR_NOT_INITIALIZED

extern "C" {

kvox_status_t kvox_set_device_config(const kvox_device_config*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_unset_device_config(const kvox_device_config*) {
    KVOX_NOT_READY_YET;
}

kvox_status_t kvox_in_create_stream(kvox_in_stream_type_t, sockaddr_in*, kvox_in_buffer_attr*,
                                    kvox_in_timestamp_format_t, kvox_in_flags_t, int*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_query_buffer_size(kvox_in_stream_type_t, sockaddr_in*, kvox_in_buffer_attr*,
                                        size_t*, size_t*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_attach_flow(int, kvox_in_flow_attr*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_detach_flow(int, kvox_in_flow_attr*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_attach_flow_ex(int, kvox_in_flow_attr_ex*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_detach_flow_ex(int, kvox_in_flow_attr_ex*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_get_next_chunk(int, size_t, size_t, int, int, kvox_in_completion*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_in_destroy_stream(int) {
    KVOX_NOT_READY_YET;
}

} // extern "C"
