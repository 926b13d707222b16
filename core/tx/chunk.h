#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/tx/kesta_sge.h"
#include "core/tx/kestavox_list.h"

namespace kestavox {

// A fixed run of packet slots (strides) of a send stream that the application fills and commits
// as one. Per send ring it keeps pre-built big-endian scatter entries, two per packet (network
// header, payload), which go into send work requests unchanged.
class Chunk {
public:
    static constexpr int k_max_rings = 2;
    // Entries per packet an application may describe: header and payload.
    static constexpr size_t get_max_pkt_iov_sz() { return 2; }

    Chunk(size_t chunk_size, uint32_t index) : m_chunk_size(chunk_size), m_chunk_index(index) {}
    virtual ~Chunk() = default;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    enum ring_state : uint32_t { k_ready = 1, k_posted = 2 };

    // Logs every packet's two entries of `ring`, in host order.
    void print(int ring) const;

    list_node<Chunk> m_node;
    // Dummies posted for this chunk per ring, given back with its completion.
    uint32_t m_extra_wqes[k_max_rings] = {};
    uint32_t m_state[k_max_rings] = {};
    uint16_t m_net_hdr_len[k_max_rings] = {};
    uint64_t m_hdr_stride[k_max_rings] = {};
    // 2 x chunk size entries per present ring; null for an absent ring.
    std::unique_ptr<kesta_sge[]> m_sges[k_max_rings];
    uint64_t m_chunk_size;
    uint64_t m_packets_in_use = 0;
    // WQEs the chunk's packets took on each ring, set by the ring at commit: each ring posts
    // its own way (one multi-packet WQE, or one per packet), and its completion gives back
    // exactly what it took.
    uint64_t m_wqe_count[k_max_rings] = {};
    uint32_t m_chunk_index;
    // Network header + payload of packet 0 per ring: the rings' headers may differ in length
    // (a VLAN tag on one of them).
    uint16_t m_packet_size[k_max_rings] = {};
    bool m_uniform_sizes = true; // every packet in use has packet 0's size, no application header

    bool is_posted_anywhere() const {
        for (uint32_t state : m_state)
            if (state == k_posted)
                return true;
        return false;
    }
    // Off every ring it was posted on, nothing of it in flight: ready again, its dummies given
    // back.
    void unpost() {
        for (int r = 0; r < k_max_rings; ++r) {
            if (m_state[r] == k_posted)
                m_state[r] = k_ready;
            m_extra_wqes[r] = 0;
        }
    }
};

struct ChunkNode {
    static list_node<Chunk>& node(Chunk& chunk) { return chunk.m_node; }
};
using ChunkList = KestaVoxList<Chunk, ChunkNode>;

// Where a chunk's header strides are on one ring.
struct chunk_data {
    uint8_t* hdr_addr = nullptr; // the chunk's first header stride
    uint16_t net_hdr_len = 0;
    uint64_t hdr_stride = 0;
    uint32_t hdr_key = 0;
    const uint8_t* hdr_template = nullptr; // the ring's resolved header, net_hdr_len bytes
};

} // namespace kestavox
