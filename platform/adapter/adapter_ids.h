/*
 * PCI identity of the software adapter, shared by the software adapter and the library's model
 * tables. The vendor ids are the project's own and belong to no adapter maker; the device ids
 * form a small model ladder so that tests can stand on either side of every model threshold.
 */
#ifndef KVOX_SWA_ADAPTER_IDS_H
#define KVOX_SWA_ADAPTER_IDS_H

/* The two vendor ids the software adapter may report (the second one only when a test asks). */
#define KVOX_SWA_PCI_VENDOR_ID 0x6b7a
#define KVOX_SWA_PCI_VENDOR_ID_ALT 0x6b7b

/* Model ladder, oldest first. */
enum kvox_swa_device_id {
    /* Older than every supported model: refused by the data paths. */
    KVOX_SWA_DEVICE_LEGACY = 0x5100,
    /* First model the library supports; no real-time clock. */
    KVOX_SWA_DEVICE_FIRST_SUPPORTED = 0x5101,
    KVOX_SWA_DEVICE_M2 = 0x5102,
    /* First model with a PTP real-time clock; the seven clock models are 0x5103 to 0x5109. */
    KVOX_SWA_DEVICE_FIRST_RTC = 0x5103,
    KVOX_SWA_DEVICE_M4 = 0x5104,
    /* Transmit gaps of models up to this one are rounded to 64 ns; later models are exact. */
    KVOX_SWA_DEVICE_GAP_ROUNDING_THRESHOLD = 0x5105,
    KVOX_SWA_DEVICE_M6 = 0x5106,
    /* Last model of the contiguous receive range (0x5101 to 0x5107). */
    KVOX_SWA_DEVICE_LAST_RX_RANGE = 0x5107,
    /* In the clock set but outside the receive model set. */
    KVOX_SWA_DEVICE_M8 = 0x5108,
    /* The newest model: in every set. It is the receive set's one model outside the range and
       the software adapter's default. */
    KVOX_SWA_DEVICE_LATEST = 0x5109
};

#define KVOX_SWA_RTC_DEVICE_COUNT 7
#define KVOX_SWA_DEFAULT_DEVICE_ID KVOX_SWA_DEVICE_LATEST

#endif /* KVOX_SWA_ADAPTER_IDS_H */
