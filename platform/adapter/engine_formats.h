// The send-side formats the adapter's engine reads and writes in host memory: send work requests
// (WQEs), send completions (CQEs) and the doorbell record. Multi-byte fields are big-endian.
#pragma once

#include <cstdint>
#include <cstring>

namespace kestavox::swa::wqe {

// Every WQE starts with a 16-byte control segment.
constexpr uint32_t ctrl_opmod = 0;   // opcode modifier
constexpr uint32_t ctrl_index = 1;   // bytes 1-2: the WQE's 16-bit index
constexpr uint32_t ctrl_opcode = 3;  // opcode
constexpr uint32_t ctrl_ds = 7;      // low 6 bits: number of 16-byte segments
constexpr uint32_t ctrl_signal = 11; // 0x08: write a completion for this WQE
constexpr uint8_t signal_completion = 0x08;
constexpr uint8_t ds_mask = 0x3f;

// Ethernet segment (bytes 16-31) of packet and multi-packet WQEs.
constexpr uint32_t eth_cs_flags = 20; // 0x80 IPv4 header checksum, 0x40 L4 checksum
constexpr uint32_t eth_mpw_size = 22; // multi-packet: bytes per packet
constexpr uint8_t cs_l3 = 0x80;
constexpr uint8_t cs_l4 = 0x40;

// A data segment: length, memory key, address.
constexpr uint32_t seg_size = 16;
constexpr uint32_t packet_first_data_seg = 2; // after the control and Ethernet segments
constexpr uint32_t max_segments = 4;          // one 64-byte WQE slot

enum opcode : uint8_t {
    op_send = 0x0A,
    op_multi_packet = 0x0E,
    op_dummy = 0x23,
};
constexpr uint8_t multi_packet_opmod = 0x01;

} // namespace kestavox::swa::wqe

namespace kestavox::swa::cqe {

// The 64-byte completion; in a 128-byte entry it is the second half.
constexpr uint32_t size = 64;
constexpr uint32_t user_index = 33; // bytes 33-35
constexpr uint32_t timestamp = 48;  // bytes 48-55
constexpr uint32_t hw_syndrome = 52;
constexpr uint32_t hw_syndrome_type = 53;
constexpr uint32_t vendor_syndrome = 54;
constexpr uint32_t syndrome = 55;
constexpr uint32_t sqn = 56; // bytes 56-58: the send queue number
constexpr uint32_t send_opcode = 59;
constexpr uint32_t wqe_counter = 60; // bytes 60-61
constexpr uint32_t op_own = 63;      // opcode in bits 4-7, owner bit in bit 0

constexpr uint8_t opcode_requester = 0x0;
constexpr uint8_t opcode_error = 0xD;
constexpr uint8_t opcode_invalid = 0xF;

// Error causes: `syndrome` is the class a poller acts on; the vendor syndrome names the cause.
enum class Error : uint8_t {
    unknown_key,  // a data segment names a key the adapter does not know
    key_range,    // the range lies outside its key
    length,       // a frame shorter than an Ethernet header or longer than the largest frame
    bad_opcode,   // an opcode (or modifier, or segment count) the adapter does not execute
    ring_overrun, // the producer index is further ahead than the ring has WQEs
};

struct Syndromes {
    uint8_t syndrome;
    uint8_t vendor;
    uint8_t hw;
    uint8_t hw_type;
};

constexpr uint8_t syndrome_local_length = 0x01;
constexpr uint8_t syndrome_local_queue_op = 0x02;
constexpr uint8_t syndrome_local_protection = 0x04;
constexpr uint8_t hw_syndrome_type_send = 0x01;

constexpr Syndromes syndromes_of(Error e) {
    switch (e) {
    case Error::unknown_key:
        return {syndrome_local_protection, 0x10, 0x10, hw_syndrome_type_send};
    case Error::key_range:
        return {syndrome_local_protection, 0x11, 0x11, hw_syndrome_type_send};
    case Error::length:
        return {syndrome_local_length, 0x20, 0x20, hw_syndrome_type_send};
    case Error::bad_opcode:
        return {syndrome_local_queue_op, 0x30, 0x30, hw_syndrome_type_send};
    case Error::ring_overrun:
        return {syndrome_local_queue_op, 0x31, 0x31, hw_syndrome_type_send};
    }
    return {0, 0, 0, 0};
}

} // namespace kestavox::swa::cqe

namespace kestavox::swa {

inline uint16_t load_be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t load_be64(const uint8_t* p) {
    return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    store_be16(p, static_cast<uint16_t>(v >> 16));
    store_be16(p + 2, static_cast<uint16_t>(v));
}
inline void store_be64(uint8_t* p, uint64_t v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

// Frame limits of the adapter's port: an Ethernet header at least, a jumbo frame at most.
constexpr uint32_t min_frame = 14;
constexpr uint32_t max_frame = 9216;

// Bytes a frame occupies on the link: padding to the 60-byte minimum, the 4-byte FCS, the 8-byte
// preamble with start delimiter and the 12-byte inter-packet gap (IEEE 802.3 clauses 3 and 4).
constexpr uint64_t wire_bytes(uint32_t frame_len) {
    return (frame_len < 60 ? 60 : frame_len) + 4 + 8 + 12;
}

} // namespace kestavox::swa
