#pragma once

#include <memory>

#include <kestavox.h>

#include "core/tx/chunk.h"

namespace kestavox {

// The application headers of one media chunk, copied behind the network header of each packet.
class UserHdrChunk {
public:
    // `sizes` null: the library keeps the sizes, zero until the application writes them.
    UserHdrChunk(uint8_t* hdr_addr, uint16_t hdr_stride, uint64_t packets, const uint16_t* sizes);
    virtual ~UserHdrChunk() = default;

    uint8_t* m_hdr_addr;
    uint16_t* m_exposed_sizes; // the own array when the application gave none, else null
    uint16_t m_hdr_stride;
    std::unique_ptr<uint16_t[]> m_sizes;
    uint64_t m_packets;
    bool m_copied = false; // headers already copied for the pending commit
};

// A media chunk over application or library payload memory; its entries are built once and
// only their lengths change from commit to commit.
class StaticChunk : public Chunk {
public:
    StaticChunk(uint8_t* payload, uint16_t payload_stride, uint64_t chunk_size,
                const uint16_t* sizes, std::unique_ptr<UserHdrChunk> hdrs, const chunk_data* rings,
                int ring_count, const uint32_t* payload_keys, uint32_t index);

    // Lengths of the first `n` packets of `ring` from `sizes`; a size of 0 ends the chunk.
    // 5 for a payload or header above its stride.
    kvox_status_t update_chunk(int ring, size_t n, const uint16_t* sizes);
    // update_chunk of every present ring with the packets handed out and the library's sizes.
    kvox_status_t update_chunk_sizes();
    // The packets of a dynamic chunk's next commit: at most the chunk size.
    void update_chunk_size_in_strides(size_t n);
    void copy_usr_hdr_to_net_sge();

    uint16_t* get_sizes() { return m_dynamic_sizes ? m_dynamic_sizes.get() : m_exposed_sizes; }
    UserHdrChunk* get_user_hdrs() { return m_hdrs.get(); }

    uint8_t* m_payload;
    uint8_t* m_app_hdr_addr;
    uint16_t* m_exposed_sizes;
    std::unique_ptr<uint16_t[]> m_dynamic_sizes; // only when the stream gives no sizes
    uint16_t m_payload_stride;
    // Packets handed out for the next commit of a dynamic chunk; the packets in use stop at
    // the first size of 0, and a commit refused for it must not shrink the next one.
    uint64_t m_packets_handed_out;
    uint32_t m_payload_key[k_max_rings] = {};

private:
    std::unique_ptr<UserHdrChunk> m_hdrs;
};

} // namespace kestavox
