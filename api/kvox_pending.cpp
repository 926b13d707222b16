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

} // extern "C"
