/* The library's main job, run from the README: start the library on whatever adapters this
 * machine has (the software adapter on loopback when there is no other), show them, stop. */
#define _POSIX_C_SOURCE 200112L
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <kestavox.h>

/* The capability bits to ask for and the names printed for them. The table order is the order in
   which supported capabilities are printed. */
static const struct {
    uint64_t bit;
    const char* name;
} k_caps[] = {
    {KVOX_CAP_PTP_CLOCK, "ptp-clock"},
    {KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER, "rtp-seqn-placement"},
    {KVOX_DEV_CAP_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER, "rtp-ext-seqn-placement"},
    {KVOX_DEV_CAP_RTP_DYNAMIC_HDS, "rtp-dynamic-hds"},
    {KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER, "ecpri-placement"},
};

static void show_device(const kvox_device* d) {
    size_t i;
    printf("device %s (PCI device 0x%04x, serial \"%s\")\n", d->if_name, (unsigned)d->device_id,
           d->serial_number);
    printf("  mac %02x:%02x:%02x:%02x:%02x:%02x\n", d->mac_addr[0], d->mac_addr[1], d->mac_addr[2],
           d->mac_addr[3], d->mac_addr[4], d->mac_addr[5]);
    /* Each address of a device is queried on its own, asking for every listed bit in one call. */
    for (i = 0; i < d->ip_count; ++i) {
        char text[INET_ADDRSTRLEN];
        uint64_t all = 0;
        size_t c;
        kvox_device_caps caps;
        inet_ntop(AF_INET, &d->ip_list[i].ipv4, text, sizeof(text));
        for (c = 0; c < sizeof(k_caps) / sizeof(k_caps[0]); ++c)
            all |= k_caps[c].bit;
        printf("  address %s, capabilities:", text);
        /* A failed query affects only this address. The loop moves on to the next address. */
        if (kvox_device_get_caps(d->ip_list[i].ipv4, all, &caps) != KVOX_OK) {
            printf(" (query failed)\n");
            continue;
        }
        for (c = 0; c < sizeof(k_caps) / sizeof(k_caps[0]); ++c)
            if (caps.supported_caps & k_caps[c].bit)
                printf(" %s", k_caps[c].name);
        printf("\n");
    }
}

int main(void) {
    kvox_init_config config = {0};
    kvox_device* devices = NULL;
    size_t count = 0, i;
    kvox_status_t status;

    /* The log goes to its file; the console stays readable unless the user asks for it. */
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 0);

    printf("libkestavox %s\n", kvox_get_version_string());
    /* Nothing has started yet when this fails, so the program returns without kvox_cleanup. */
    status = kvox_init_version(14, 1, &config);
    if (status != KVOX_OK) {
        fprintf(stderr, "kvox_init_version failed: %d\n", (int)status);
        return 1;
    }
    /* The list and its count are filled by the library. The list is handed back with
       kvox_free_supported_devices_list before the library is cleaned up. */
    status = kvox_get_supported_devices_list(&devices, &count);
    if (status != KVOX_OK) {
        fprintf(stderr, "kvox_get_supported_devices_list failed: %d\n", (int)status);
        kvox_cleanup();
        return 1;
    }
    printf("%zu device(s)\n", count);
    for (i = 0; i < count; ++i)
        show_device(&devices[i]);
    /* Freed before kvox_cleanup, while the library that allocated the list is still running. */
    kvox_free_supported_devices_list(devices);
    status = kvox_cleanup();
    printf("shut down: %s\n", status == KVOX_OK ? "ok" : "failed");
    /* The exit status reflects only the shutdown, since every earlier failure has already returned
       1. */
    return status == KVOX_OK ? 0 : 1;
}
