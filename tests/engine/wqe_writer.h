// Send work requests written into a send queue byte by byte, in the layout the library's send
// path writes them, and its doorbell record. Shared by the engine's tests and its benchmark.
#pragma once

#include <cstdint>

#include "platform/adapter/send_queue.h"

namespace kestavox::swa::test {

// Big-endian fields, written and read apart from the adapter's own helpers.
void put_be16(uint8_t* p, uint16_t v);
void put_be32(uint8_t* p, uint32_t v);
void put_be64(uint8_t* p, uint64_t v);
uint32_t get_be32(const uint8_t* p);

// A data segment as the library writes it (it keeps its scatter entries already big-endian).
struct Seg {
    uint32_t len;
    uint32_t lkey;
    uint64_t addr;
};

// Work requests written byte by byte in the layout the library's send path uses.
void write_packet_wqe(SendQueue& sq, uint16_t index, const Seg& header, const Seg& payload,
                      bool completion, uint8_t cs_flags = 0xC0);
void write_dummy_wqe(SendQueue& sq, uint16_t index, const Seg& header, const Seg& payload,
                     bool completion);
void write_multi_packet_wqe(SendQueue& sq, uint16_t index, const Seg& all, uint16_t packet_size,
                            bool completion);
uint8_t* wqe_slot(SendQueue& sq, uint16_t index);
// The doorbell record: big-endian producer index, after a store barrier.
void ring_doorbell(SendQueue& sq, uint16_t producer_index);

} // namespace kestavox::swa::test
