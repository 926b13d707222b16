/* An application's first steps: start the library with no setting at all, list the adapters,
 * register memory, and stop and start again. Links only the shared library; its log, at the
 * default place, goes with it. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include "c_check.h"
#include "default_logs.h"

int main(void) {
    kvox_init_config config = {0};
    kvox_device* devices = NULL;
    size_t count = 0;
    static char block[1 << 16];
    uint32_t key = 0;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);

    EXPECT_STATUS(kvox_init_version(14, 2, &config), KVOX_ERR_BAD_PARAM_3);
    EXPECT_STATUS(kvox_init_version(14, 1, NULL), KVOX_ERR_BAD_PARAM_1);
    EXPECT_STATUS(kvox_init_version(14, 1, &config), KVOX_OK);
    EXPECT_STATUS(kvox_get_supported_devices_list(&devices, &count), KVOX_OK);
    if (count < 1) {
        fprintf(stderr, "no device listed\n");
        ++failures;
    }
    EXPECT_STATUS(kvox_free_supported_devices_list(devices), KVOX_OK);
    EXPECT_STATUS(kvox_register_memory(block, sizeof(block), lo, &key), KVOX_OK);
    EXPECT_STATUS(kvox_deregister_memory(key, lo), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_STATUS(kvox_init_version(14, 1, &config), KVOX_OK);
    EXPECT_STATUS(kvox_cleanup(), KVOX_OK);
    remove_default_logs();

    if (failures == 0)
        printf("C start-up check passed\n");
    return failures == 0 ? 0 : 1;
}
