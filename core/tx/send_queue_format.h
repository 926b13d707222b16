#pragma once

// The adapter's send-side formats in host memory: send work requests (WQEs), send completions
// (CQEs) and the doorbell record. Multi-byte fields are big-endian.

#include <cstdint>

namespace kestavox::sq_format {

// Control segment, bytes 0-15 of every WQE.
constexpr uint32_t ctrl_signal_byte = 11; // 0x08: the adapter writes a completion
constexpr uint8_t signal_completion = 0x08;

enum opcode : uint8_t {
    op_send = 0x0A,
    op_multi_packet = 0x0E,
    op_dummy = 0x23,
};
constexpr uint8_t multi_packet_opmod = 0x01;

// Segment counts (16-byte units) of the three kinds of WQE.
constexpr uint32_t packet_segments = 4;
constexpr uint32_t dummy_segments = 3;
constexpr uint32_t multi_packet_segments = 3;

// Ethernet segment, bytes 16-31 of packet and multi-packet WQEs.
constexpr uint32_t eth_segment = 16;
constexpr uint32_t eth_cs_flags = 20;
constexpr uint32_t eth_mpw_packet_size = 22;
// IPv4 header checksum (0x80) and UDP checksum (0x40) computed by the adapter.
constexpr uint8_t checksum_flags = 0xC0;

constexpr uint32_t segment_size = 16;
constexpr uint32_t wqe_bytes = 64; // a packet WQE fills a whole 64-byte slot

// Completion entry: 64 bytes, the second half of a 128-byte entry.
constexpr uint32_t cqe_bytes = 64;
constexpr uint32_t cqe_user_index = 33; // bytes 33-35
constexpr uint32_t cqe_timestamp = 48;  // bytes 48-55
constexpr uint32_t cqe_hw_syndrome = 52;
constexpr uint32_t cqe_hw_syndrome_type = 53;
constexpr uint32_t cqe_vendor_syndrome = 54;
constexpr uint32_t cqe_syndrome = 55;
constexpr uint32_t cqe_send_opcode = 59;
constexpr uint32_t cqe_wqe_counter = 60; // bytes 60-61
constexpr uint32_t cqe_op_own = 63;      // opcode in bits 4-7, owner bit in bit 0
constexpr uint8_t cqe_opcode_error = 0xD;
constexpr uint8_t cqe_opcode_invalid = 0xF;

} // namespace kestavox::sq_format
