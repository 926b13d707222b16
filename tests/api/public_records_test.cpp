// The public records are a binary interface: their sizes and offsets never move.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>
#include <kestavox.h>

// Streaming the field name after the check makes a failure name the field, and wrapping the
// expected offset in size_t{} makes both sides of the comparison size_t.
#define EXPECT_FIELD(type, field, offset) EXPECT_EQ(offsetof(type, field), size_t{offset}) << #field

TEST(PublicRecords, StartUpRecords) {
    EXPECT_EQ(sizeof(kvox_cpu_set_t), 128u);
    // The 136 bytes are the 128-byte CPU set plus the 8 bytes before it, because cpu_set starts at
    // offset 8 after flags.
    EXPECT_EQ(sizeof(kvox_init_config), 136u);
    EXPECT_FIELD(kvox_init_config, flags, 0);
    EXPECT_FIELD(kvox_init_config, cpu_set, 8);
}

TEST(PublicRecords, DeviceRecords) {
    EXPECT_EQ(sizeof(kvox_ip_addr), 8u);
    EXPECT_FIELD(kvox_ip_addr, family, 0);
    // With ipv4 at offset 4, family takes up the first 4 bytes, whether as a 4-byte field or with
    // padding; the 8-byte total leaves exactly 4 bytes for ipv4.
    EXPECT_FIELD(kvox_ip_addr, ipv4, 4);

    // The six fields sit 8 bytes apart, 6 × 8 = 48, so every one of them takes or is padded to a
    // full 8-byte slot.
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
    // Both union members start at offset 8, after clock_type. The user handler's two 8-byte
    // members end at 24, which sets the size, and the PTP member needs only bytes 8 to 15.
    EXPECT_EQ(sizeof(kvox_clock_t), 24u);
    EXPECT_FIELD(kvox_clock_t, clock_type, 0);
    EXPECT_FIELD(kvox_clock_t, clock_u.kvox_user_clock_handler.clock_handler, 8);
    EXPECT_FIELD(kvox_clock_t, clock_u.kvox_user_clock_handler.handler_ctx, 16);
    EXPECT_FIELD(kvox_clock_t, clock_u.ptp_clock.device_ip, 8);
    EXPECT_FIELD(kvox_clock_t, clock_u.ptp_clock.ptp_domain, 12);
}

TEST(PublicRecords, EnumerationValues) {
    // Flag and enumerator values are compiled into applications, so a changed value would silently
    // mean something else to an application built before the change.
    EXPECT_EQ(KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER, 0x800000);
    EXPECT_EQ(KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG, 0x100000);
    EXPECT_EQ(KESTAVOX_PTP_CLOCK, 4);
    EXPECT_EQ(KVOX_TIME_DEVICE_TICKS, 2);
    // Status codes cross the interface as int, so the type must stay exactly int-sized.
    EXPECT_EQ(sizeof(kvox_status_t), sizeof(int));
}

TEST(PublicRecords, TransmitMemoryRecords) {
    // Seven 8-byte slots: chunks_num at 32 takes or is padded to the slot before data_mkey at 40.
    EXPECT_EQ(sizeof(kvox_mem_block), 56u);
    EXPECT_FIELD(kvox_mem_block, data_ptr, 0);
    EXPECT_FIELD(kvox_mem_block, app_hdr_ptr, 8);
    EXPECT_FIELD(kvox_mem_block, data_size_arr, 16);
    EXPECT_FIELD(kvox_mem_block, app_hdr_size_arr, 24);
    EXPECT_FIELD(kvox_mem_block, chunks_num, 32);
    EXPECT_FIELD(kvox_mem_block, data_mkey, 40);
    EXPECT_FIELD(kvox_mem_block, app_hdr_mkey, 48);

    // The two stride sizes take 2 bytes each (24 and 26), and attr_flags takes the last 4 bytes,
    // 28 to 31.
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
    // buffer_attr has only 8 bytes before qos at 24, so it cannot hold the 32-byte
    // kvox_buffer_attr record itself.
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

    // rate at 32 holds the 24-byte kvox_out_rate_attr checked above, so 32 + 24 = 56 is exactly
    // where qos begins.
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
    // A chunk points to packets and a packet points to iovecs. Each of the three records is 16
    // bytes, so arrays of them can be stepped through with the same stride on both sides.
    EXPECT_EQ(sizeof(kvox_chunk), 16u);
    EXPECT_FIELD(kvox_chunk, packets, 0);
    EXPECT_FIELD(kvox_chunk, packets_num, 8);

    EXPECT_EQ(sizeof(kvox_packet), 16u);
    EXPECT_FIELD(kvox_packet, iovec, 0);
    EXPECT_FIELD(kvox_packet, iovec_num, 8);

    EXPECT_EQ(sizeof(kvox_iov), 16u);
    EXPECT_FIELD(kvox_iov, addr, 0);
    EXPECT_FIELD(kvox_iov, length, 8);
    // length at 8 and mkey at 12 leave 4 bytes each, filling the 16-byte record after the 8-byte
    // addr.
    EXPECT_FIELD(kvox_iov, mkey, 12);

    EXPECT_EQ(KVOX_COMMIT_RELATIVE_TIME, 0x1);
    EXPECT_EQ(KVOX_COMMIT_RESET_TIME_BASE, 0x2);
    EXPECT_EQ(sizeof(kvox_commit_flags_t), 4u);
}

TEST(PublicRecords, ReceiveRecords)
{
    EXPECT_EQ(sizeof(kvox_in_memblock), 24u);
    EXPECT_FIELD(kvox_in_memblock, ptr, 0);
    // min_size and max_size are 2 bytes each (8 and 10), and stride_size fills 12 to 15 before
    // mkey at 16.
    EXPECT_FIELD(kvox_in_memblock, min_size, 8);
    EXPECT_FIELD(kvox_in_memblock, max_size, 10);
    EXPECT_FIELD(kvox_in_memblock, stride_size, 12);
    EXPECT_FIELD(kvox_in_memblock, mkey, 16);

    EXPECT_EQ(sizeof(kvox_in_buffer_attr), 32u);
    EXPECT_FIELD(kvox_in_buffer_attr, num_of_elems, 0);
    EXPECT_FIELD(kvox_in_buffer_attr, data, 8);
    EXPECT_FIELD(kvox_in_buffer_attr, hdr, 16);
    EXPECT_FIELD(kvox_in_buffer_attr, attr_flags, 24);

    // Two 16-byte socket addresses plus a 4-byte flow_id give 36 with no tail padding, so nothing
    // in the record needs more than 4-byte alignment.
    EXPECT_EQ(sizeof(kvox_in_flow_attr), 36u);
    EXPECT_FIELD(kvox_in_flow_attr, local_addr, 0);
    EXPECT_FIELD(kvox_in_flow_attr, remote_addr, 16);
    EXPECT_FIELD(kvox_in_flow_attr, flow_id, 32);

    EXPECT_EQ(sizeof(kvox_in_flow_attr_ex), 80u);
    // Each mask/value pair is sized by the record sizes checked below: L2 takes 16 + 16 bytes, L3
    // 8 + 8, L4 4 + 4, and eCPRI 8 + 8 from 64 to 80.
    EXPECT_FIELD(kvox_in_flow_attr_ex, l2_mask, 0);
    EXPECT_FIELD(kvox_in_flow_attr_ex, l2_value, 16);
    EXPECT_FIELD(kvox_in_flow_attr_ex, l3_mask, 32);
    EXPECT_FIELD(kvox_in_flow_attr_ex, l3_value, 40);
    EXPECT_FIELD(kvox_in_flow_attr_ex, l4_mask, 48);
    EXPECT_FIELD(kvox_in_flow_attr_ex, l4_value, 52);
    EXPECT_FIELD(kvox_in_flow_attr_ex, app_layer_type, 56);
    EXPECT_FIELD(kvox_in_flow_attr_ex, ecpri_mask, 64);
    EXPECT_FIELD(kvox_in_flow_attr_ex, ecpri_value, 72);
    EXPECT_EQ(sizeof(kvox_in_flow_l2_ex), 16u);
    EXPECT_EQ(sizeof(kvox_in_flow_l3_ex), 8u);
    EXPECT_EQ(sizeof(kvox_in_flow_l4_ex), 4u);
    EXPECT_EQ(sizeof(kvox_in_flow_ecpri_ex), 8u);

    EXPECT_EQ(sizeof(kvox_in_packet_info), 16u);
    EXPECT_FIELD(kvox_in_packet_info, data_size, 0);
    EXPECT_FIELD(kvox_in_packet_info, hdr_size, 2);
    EXPECT_FIELD(kvox_in_packet_info, flow_id, 4);
    EXPECT_FIELD(kvox_in_packet_info, timestamp, 8);

    // packet_info_arr is the last 8 bytes, 56 to 63, of the 64-byte completion.
    EXPECT_EQ(sizeof(kvox_in_completion), 64u);
    EXPECT_FIELD(kvox_in_completion, chunk_size, 0);
    EXPECT_FIELD(kvox_in_completion, timestamp_first, 8);
    EXPECT_FIELD(kvox_in_completion, timestamp_last, 16);
    EXPECT_FIELD(kvox_in_completion, seqn_first, 24);
    EXPECT_FIELD(kvox_in_completion, data_ptr, 32);
    EXPECT_FIELD(kvox_in_completion, hdr_ptr, 40);
    EXPECT_FIELD(kvox_in_completion, flags, 48);
    EXPECT_FIELD(kvox_in_completion, packet_info_arr, 56);
}

// The bit fields sit where the wire words put them: the MACs in the low 48 bits, the VLAN id
// in bits 48-59 of the second L2 word, the eCPRI fields from bit 0 up.
TEST(PublicRecords, FlowBitFields)
{
    // Value-initialising the record zeroes every bit the test does not set, so the whole words can
    // be compared.
    kvox_in_flow_l2_ex l2{};
    l2.src_mac = 0x0000A1B2C3D4E5F6ull;
    l2.dst_mac = 0x0000112233445566ull;
    l2.vlan_id = 0xABC;
    uint64_t words[2];
    std::memcpy(words, &l2, sizeof(words));
    EXPECT_EQ(words[0], 0x0000A1B2C3D4E5F6ull);
    // Setting vlan_id to 0xABC in bits 48 to 59 puts 0x0ABC in the top 16 bits, above the
    // destination MAC in the low 48.
    EXPECT_EQ(words[1], 0x0ABC112233445566ull);

    kvox_in_flow_ecpri_ex ecpri{};
    ecpri.pc_id = 0xBEEF;
    ecpri.subframe_id = 0x9;
    ecpri.slot_id = 0x2A;
    ecpri.section_id = 0xFED;
    uint64_t word = 0;
    std::memcpy(&word, &ecpri, sizeof(word));
    // The shifts give the bit widths: pc_id takes bits 0 to 15, subframe_id takes 4 bits (16 to
    // 19), slot_id takes 6 bits (20 to 25) and section_id starts at 26. Each test value fits its
    // field exactly.
    EXPECT_EQ(word, 0xBEEFull | (0x9ull << 16) | (0x2Aull << 20) | (0xFEDull << 26));
}
