/*
 * Builds 64-byte send work requests by hand in a send queue's ring and publishes them through the
 * doorbell record. Every multi-byte field is written big-endian through the put_be helpers.
 * wqe_slot maps an index onto the ring. Each writer fills the control segment with put_ctrl and
 * then its own segments. ring_doorbell must come after the writes, because its release store
 * orders them before the new producer index.
 */
#include "tests/engine/wqe_writer.h"

#include <cstring>

namespace kestavox::swa::test {

// Most significant byte first: put_be32(p, 0x01020304) writes 01 02 03 04.
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}
uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

namespace {
// A data segment takes 16 bytes: length, key, then the 64-bit address.
void put_seg(uint8_t* p, const Seg& s) {
    put_be32(p, s.len);
    put_be32(p + 4, s.lkey);
    put_be64(p + 8, s.addr);
}
// The control segment: opcode modifier, index and opcode; queue number and segment count; the
// completion request in byte 11.
void put_ctrl(uint8_t* w, uint8_t opmod, uint16_t index, uint8_t opcode, uint32_t sqn, uint8_t ds,
              bool completion) {
    // The index fills bits 8 to 23. For example, opmod 0, index 3 and opcode 0x0A give 0x0000030A.
    put_be32(w, uint32_t{opmod} << 24 | uint32_t{index} << 8 | opcode);
    // The queue number is shifted into the top 24 bits. ds counts the request's 16-byte units: 4
    // here for the control segment, the 16 bytes at offset 16 and two data segments.
    put_be32(w + 4, sqn << 8 | ds);
    std::memset(w + 8, 0, 8);
    if (completion)
        w[11] = 0x08;
}
} // namespace

uint8_t* wqe_slot(SendQueue& sq, uint16_t index) {
    // The mask assumes wqe_cnt is a power of two. For example, index 70 in 64 slots gives slot 6
    // at byte 384.
    return sq.wqe_buf() + static_cast<size_t>(index & (sq.wqe_cnt() - 1)) * 64;
}

void write_packet_wqe(SendQueue& sq, uint16_t index, const Seg& header, const Seg& payload,
                      bool completion, uint8_t cs_flags) {
    uint8_t* w = wqe_slot(sq, index);
    // Bytes the send path leaves unwritten keep whatever an earlier pass left there.
    std::memset(w + 16, 0xEE, 16);
    put_ctrl(w, 0, index, 0x0A, sq.sqn(), 4, completion);
    std::memset(w + 16, 0, 4);
    w[20] = cs_flags;
    w[21] = 0;
    put_be16(w + 22, 0);
    put_be16(w + 28, 0);
    put_seg(w + 32, header);
    put_seg(w + 48, payload);
}

void write_dummy_wqe(SendQueue& sq, uint16_t index, const Seg& header, const Seg& payload,
                     bool completion) {
    uint8_t* w = wqe_slot(sq, index);
    // A dummy has no segment at offset 16: its two data segments follow the control segment
    // directly, so ds is 3 and the slot's last 16 bytes stay as they were.
    put_ctrl(w, 0, index, 0x23, sq.sqn(), 3, completion);
    put_seg(w + 16, header);
    put_seg(w + 32, payload);
}

void write_multi_packet_wqe(SendQueue& sq, uint16_t index, const Seg& all, uint16_t packet_size,
                            bool completion) {
    uint8_t* w = wqe_slot(sq, index);
    // One data segment covers every packet. packet_size goes at offset 22, where the single-packet
    // request writes zero.
    put_ctrl(w, 0x01, index, 0x0E, sq.sqn(), 3, completion);
    std::memset(w + 16, 0, 4);
    w[20] = 0xC0;
    w[21] = 0;
    put_be16(w + 22, packet_size);
    put_be16(w + 28, 0);
    put_seg(w + 32, all);
}

void ring_doorbell(SendQueue& sq, uint16_t producer_index) {
    uint8_t rec[4];
    put_be32(rec, producer_index);
    uint32_t word;
    std::memcpy(&word, rec, 4);
    // The record is built big-endian byte by byte and then copied into a native word, so the store
    // writes those bytes unchanged.
    __atomic_store_n(sq.dbrec(), word, __ATOMIC_RELEASE);
}

} // namespace kestavox::swa::test
