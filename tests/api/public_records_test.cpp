// The public records are a binary interface: their sizes and offsets never move.
#include <cstddef>

#include <gtest/gtest.h>
#include <kestavox.h>

#define EXPECT_FIELD(type, field, offset) EXPECT_EQ(offsetof(type, field), size_t{offset}) << #field

TEST(PublicRecords, StartUpRecords) {
    EXPECT_EQ(sizeof(kvox_cpu_set_t), 128u);
    EXPECT_EQ(sizeof(kvox_init_config), 136u);
    EXPECT_FIELD(kvox_init_config, flags, 0);
    EXPECT_FIELD(kvox_init_config, cpu_set, 8);
}

TEST(PublicRecords, DeviceRecords) {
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

TEST(PublicRecords, ClockRecord) {
    EXPECT_EQ(sizeof(kvox_clock_t), 24u);
    EXPECT_FIELD(kvox_clock_t, clock_type, 0);
    EXPECT_FIELD(kvox_clock_t, clock_u.kvox_user_clock_handler.clock_handler, 8);
    EXPECT_FIELD(kvox_clock_t, clock_u.kvox_user_clock_handler.handler_ctx, 16);
    EXPECT_FIELD(kvox_clock_t, clock_u.ptp_clock.device_ip, 8);
    EXPECT_FIELD(kvox_clock_t, clock_u.ptp_clock.ptp_domain, 12);
}

TEST(PublicRecords, EnumerationValues) {
    EXPECT_EQ(KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER, 0x800000);
    EXPECT_EQ(KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG, 0x100000);
    EXPECT_EQ(KESTAVOX_PTP_CLOCK, 4);
    EXPECT_EQ(KVOX_TIME_DEVICE_TICKS, 2);
    EXPECT_EQ(sizeof(kvox_status_t), sizeof(int));
}

TEST(PublicRecords, TransmitMemoryRecords) {
    EXPECT_EQ(sizeof(kvox_mem_block), 56u);
    EXPECT_FIELD(kvox_mem_block, data_ptr, 0);
    EXPECT_FIELD(kvox_mem_block, app_hdr_ptr, 8);
    EXPECT_FIELD(kvox_mem_block, data_size_arr, 16);
    EXPECT_FIELD(kvox_mem_block, app_hdr_size_arr, 24);
    EXPECT_FIELD(kvox_mem_block, chunks_num, 32);
    EXPECT_FIELD(kvox_mem_block, data_mkey, 40);
    EXPECT_FIELD(kvox_mem_block, app_hdr_mkey, 48);

    EXPECT_EQ(sizeof(kvox_buffer_attr), 32u);
    EXPECT_FIELD(kvox_buffer_attr, chunk_size_in_strides, 0);
    EXPECT_FIELD(kvox_buffer_attr, mem_block_array, 8);
    EXPECT_FIELD(kvox_buffer_attr, mem_block_array_len, 16);
    EXPECT_FIELD(kvox_buffer_attr, data_stride_size, 24);
    EXPECT_FIELD(kvox_buffer_attr, app_hdr_stride_size, 26);
    EXPECT_FIELD(kvox_buffer_attr, attr_flags, 28);
    EXPECT_EQ(KVOX_BUFFER_ATTR_USER_MKEYS, 0x1);
}

TEST(PublicRecords, TransmitStreamRecords) {
    EXPECT_EQ(sizeof(kvox_qos_attr), 2u);
    EXPECT_FIELD(kvox_qos_attr, dscp, 0);
    EXPECT_FIELD(kvox_qos_attr, priority, 1);

    EXPECT_EQ(sizeof(kvox_out_stream_params), 56u);
    EXPECT_FIELD(kvox_out_stream_params, reserved, 0);
    EXPECT_FIELD(kvox_out_stream_params, sdp_chr, 8);
    EXPECT_FIELD(kvox_out_stream_params, buffer_attr, 16);
    EXPECT_FIELD(kvox_out_stream_params, qos, 24);
    EXPECT_FIELD(kvox_out_stream_params, packets_per_frame, 32);
    EXPECT_FIELD(kvox_out_stream_params, media_block_index, 36);
    EXPECT_FIELD(kvox_out_stream_params, source_port_arr, 40);
    EXPECT_FIELD(kvox_out_stream_params, source_port_arr_len, 48);

    EXPECT_EQ(sizeof(kvox_out_rate_attr), 24u);
    EXPECT_FIELD(kvox_out_rate_attr, rate_bps, 0);
    EXPECT_FIELD(kvox_out_rate_attr, max_burst_in_pkts, 8);
    EXPECT_FIELD(kvox_out_rate_attr, typical_packet_sz, 12);
    EXPECT_FIELD(kvox_out_rate_attr, reserved, 16);

    EXPECT_EQ(sizeof(kvox_out_gen_stream_params), 112u);
    EXPECT_FIELD(kvox_out_gen_stream_params, local_addr, 0);
    EXPECT_FIELD(kvox_out_gen_stream_params, max_chunk_size, 8);
    EXPECT_FIELD(kvox_out_gen_stream_params, reserved, 16);
    EXPECT_FIELD(kvox_out_gen_stream_params, remote_addr, 24);
    EXPECT_FIELD(kvox_out_gen_stream_params, rate, 32);
    EXPECT_FIELD(kvox_out_gen_stream_params, qos, 56);
    EXPECT_FIELD(kvox_out_gen_stream_params, max_iovec_num, 64);
    EXPECT_FIELD(kvox_out_gen_stream_params, chunks_num, 72);
    EXPECT_FIELD(kvox_out_gen_stream_params, reserved2, 80);
    EXPECT_FIELD(kvox_out_gen_stream_params, flags, 104);

    EXPECT_EQ(KVOX_OUT_STREAM_REM_ADDR, 0x1);
    EXPECT_EQ(KVOX_OUT_STREAM_RATE, 0x2);
    EXPECT_EQ(KVOX_OUT_STREAM_QOS, 0x4);
    EXPECT_EQ(KVOX_OUT_STREAM_MAX_IOVEC, 0x8);
    EXPECT_EQ(KVOX_OUT_STREAM_CHUNKS_NUM, 0x10);
}

TEST(PublicRecords, TransmitCommitRecords) {
    EXPECT_EQ(sizeof(kvox_chunk), 16u);
    EXPECT_FIELD(kvox_chunk, packets, 0);
    EXPECT_FIELD(kvox_chunk, packets_num, 8);

    EXPECT_EQ(sizeof(kvox_packet), 16u);
    EXPECT_FIELD(kvox_packet, iovec, 0);
    EXPECT_FIELD(kvox_packet, iovec_num, 8);

    EXPECT_EQ(sizeof(kvox_iov), 16u);
    EXPECT_FIELD(kvox_iov, addr, 0);
    EXPECT_FIELD(kvox_iov, length, 8);
    EXPECT_FIELD(kvox_iov, mkey, 12);

    EXPECT_EQ(KVOX_COMMIT_RELATIVE_TIME, 0x1);
    EXPECT_EQ(KVOX_COMMIT_RESET_TIME_BASE, 0x2);
    EXPECT_EQ(sizeof(kvox_commit_flags_t), 4u);
}
