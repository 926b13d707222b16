// The public records are a binary interface: their sizes and offsets never move.
#include <cstddef>

#include <gtest/gtest.h>
#include <kestavox.h>

#define EXPECT_FIELD(type, field, offset) EXPECT_EQ(offsetof(type, field), size_t{offset}) << #field

TEST(PublicRecords, StartUpRecords)
{
    EXPECT_EQ(sizeof(kvox_cpu_set_t), 128u);
    EXPECT_EQ(sizeof(kvox_init_config), 136u);
    EXPECT_FIELD(kvox_init_config, flags, 0);
    EXPECT_FIELD(kvox_init_config, cpu_set, 8);
}

TEST(PublicRecords, DeviceRecords)
{
    EXPECT_EQ(sizeof(kvox_ip_addr), 8u);
    EXPECT_FIELD(kvox_ip_addr, family, 0);
    EXPECT_FIELD(kvox_ip_addr, ipv4, 4);

    EXPECT_EQ(sizeof(kvox_device), 48u);
    EXPECT_FIELD(kvox_device, if_name, 0);
    EXPECT_FIELD(kvox_device, ip_list, 8);
    EXPECT_FIELD(kvox_device, ip_count, 16);
    EXPECT_FIELD(kvox_device, mac_addr, 24);
    EXPECT_FIELD(kvox_device, device_id, 32);
    EXPECT_FIELD(kvox_device, serial_number, 40);

    EXPECT_EQ(sizeof(kvox_device_caps), 8u);
    EXPECT_EQ(sizeof(kvox_device_config), 16u);
    EXPECT_FIELD(kvox_device_config, config_flags, 0);
    EXPECT_FIELD(kvox_device_config, device_ip, 8);
}

TEST(PublicRecords, ClockRecord)
{
    EXPECT_EQ(sizeof(kvox_clock_t), 24u);
    EXPECT_FIELD(kvox_clock_t, clock_type, 0);
    EXPECT_FIELD(kvox_clock_t, clock_u.kvox_user_clock_handler.clock_handler, 8);
    EXPECT_FIELD(kvox_clock_t, clock_u.kvox_user_clock_handler.handler_ctx, 16);
    EXPECT_FIELD(kvox_clock_t, clock_u.ptp_clock.device_ip, 8);
    EXPECT_FIELD(kvox_clock_t, clock_u.ptp_clock.ptp_domain, 12);
}

TEST(PublicRecords, EnumerationValues)
{
    EXPECT_EQ(KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER, 0x800000);
    EXPECT_EQ(KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG, 0x100000);
    EXPECT_EQ(KESTAVOX_PTP_CLOCK, 4);
    EXPECT_EQ(KVOX_TIME_DEVICE_TICKS, 2);
    EXPECT_EQ(sizeof(kvox_status_t), sizeof(int));
}
