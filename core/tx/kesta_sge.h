#pragma once

#include <cstdint>
#include <endian.h>

namespace kestavox {

// One scatter entry. The transmit path keeps its entries already big-endian, field by field, so
// that a work request is built from them with plain copies; the receive path keeps host order.
struct kesta_sge {
    uint64_t addr;
    uint32_t length;
    uint32_t lkey;
};
static_assert(sizeof(kesta_sge) == 16);

// A transmit entry: every field byte-swapped to the adapter's order.
inline kesta_sge make_tx_sge(uint64_t addr, uint32_t length, uint32_t lkey) {
    return kesta_sge{htobe64(addr), htobe32(length), htobe32(lkey)};
}

} // namespace kestavox
