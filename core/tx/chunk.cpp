/*
 * Logs a chunk's pre-built scatter entries, converting their big-endian fields to host order.
 */
#include "core/tx/chunk.h"

#include <endian.h>

namespace kestavox {

void Chunk::print(int ring) const {
    const kesta_sge* sges = m_sges[ring].get();
    if (!sges)
        return;
    // Packet k's header entry is at 2k and its payload entry at 2k+1.
    for (uint64_t k = 0; k < m_chunk_size; ++k) {
        const kesta_sge& h = sges[2 * k];
        const kesta_sge& p = sges[2 * k + 1];
        KLOG_DEBUG("ring: {} stride: {} [0] addr {} len: {} id: {:#x} [1] addr {} len {} id {:#x}",
                   ring, k, be64toh(h.addr), be32toh(h.length), be32toh(h.lkey), be64toh(p.addr),
                   be32toh(p.length), be32toh(p.lkey));
    }
}

} // namespace kestavox
