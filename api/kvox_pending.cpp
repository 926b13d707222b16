// Entry points whose machinery is not in the library yet. Each answers "not ready" (6), never a
// false success; each moves to its own file when its part of the library lands.

#include <kestavox.h>

#define KVOX_NOT_READY_YET return KVOX_ERR_NOT_INITIALIZED

extern "C" {

kvox_status_t kvox_out_create_stream(const char*, kvox_buffer_attr*, kvox_qos_attr*, uint32_t,
                                     uint32_t, int*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_create_stream_ex(kvox_out_stream_params*, int*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_create_gen_stream(kvox_out_gen_stream_params*, int*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_get_next_chunk(int, void**, void**) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_get_next_chunk_dynamic(int, void**, void**, size_t, uint16_t**, uint16_t**) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_commit(int, uint64_t, kvox_commit_flags_t) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_commit_chunk(int, uint64_t, kvox_chunk*, kvox_commit_flags_t) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_commit_chunk_to(int, uint64_t, kvox_chunk*, kvox_commit_flags_t, sockaddr*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_cancel_unsent_chunks(int) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_skip_chunks(int, uint64_t) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_query_address(int, uint32_t, sockaddr_in*, sockaddr_in*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_query_chunk_num(int, size_t*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_modify_gen_stream_rate(int, kvox_out_rate_attr*) {
    KVOX_NOT_READY_YET;
}
kvox_status_t kvox_out_destroy_stream(int) {
    KVOX_NOT_READY_YET;
}

} // extern "C"
