/*
 * Builds and keeps up to date the scatter entries of a media chunk for each send ring. Every
 * packet gets two entries: a header entry in the ring's header memory and a payload entry in the
 * shared payload memory. Their addresses are fixed at construction and their lengths start at
 * zero. Before a commit, update_chunk sets the lengths from the packet sizes, rewrites the IP/UDP
 * lengths in each header, counts packets up to the first zero size and notes whether all packets
 * have one size. For a chunk without given sizes, the library owns the size array,
 * update_chunk_size_in_strides caps the packets handed out, and update_chunk_sizes refreshes every
 * ring. copy_usr_hdr_to_net_sge places application headers behind the network header, then skips
 * while m_copied stays set.
 */
#include "core/tx/static_chunk.h"

#include <algorithm>
#include <cstring>
#include <endian.h>

#include "core/tx/net_header.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

UserHdrChunk::UserHdrChunk(uint8_t* hdr_addr, uint16_t hdr_stride, uint64_t packets,
                           const uint16_t* sizes)
    : m_hdr_addr(hdr_addr), m_exposed_sizes(nullptr), m_hdr_stride(hdr_stride),
      m_sizes(std::make_unique<uint16_t[]>(packets)), m_packets(packets) {
    // Given sizes are copied, so later writes to the caller's array are not seen; without them the
    // own zero-filled array is exposed for the application to fill.
    if (sizes)
        std::copy(sizes, sizes + packets, m_sizes.get());
    else
        m_exposed_sizes = m_sizes.get();
}

StaticChunk::StaticChunk(uint8_t* payload, uint16_t payload_stride, uint64_t chunk_size,
                         const uint16_t* sizes, std::unique_ptr<UserHdrChunk> hdrs,
                         const chunk_data* rings, int ring_count, const uint32_t* payload_keys,
                         uint32_t index)
    : Chunk(chunk_size, index), m_payload(payload),
      m_app_hdr_addr(hdrs ? hdrs->m_hdr_addr : nullptr),
      m_exposed_sizes(const_cast<uint16_t*>(sizes)), m_payload_stride(payload_stride),
      m_packets_handed_out(chunk_size), m_hdrs(std::move(hdrs)) {
    // Rings past k_max_rings are ignored; every entry starts with length 0, so nothing has a
    // sendable length until update_chunk runs for the ring.
    for (int r = 0; r < ring_count && r < k_max_rings; ++r) {
        const chunk_data& d = rings[r];
        m_state[r] = k_ready;
        m_payload_key[r] = payload_keys[r];
        m_net_hdr_len[r] = d.net_hdr_len;
        m_hdr_stride[r] = d.hdr_stride;
        m_sges[r] = std::make_unique<kesta_sge[]>(2 * chunk_size);
        for (uint64_t k = 0; k < chunk_size; ++k) {
            m_sges[r][2 * k] = make_tx_sge(
                reinterpret_cast<uint64_t>(d.hdr_addr + k * d.hdr_stride), 0, d.hdr_key);
            m_sges[r][2 * k + 1] = make_tx_sge(
                reinterpret_cast<uint64_t>(payload + k * payload_stride), 0, payload_keys[r]);
        }
    }
    if (sizes) {
        for (int r = 0; r < ring_count && r < k_max_rings; ++r)
            update_chunk(r, chunk_size, sizes);
    } else {
        m_dynamic_sizes = std::make_unique<uint16_t[]>(chunk_size);
    }
}

kvox_status_t StaticChunk::update_chunk(int ring, size_t n, const uint16_t* sizes) {
    kesta_sge* sges = m_sges[ring].get();
    if (!sges || !sizes)
        return KVOX_ERR_BAD_PARAM_MIX;
    const uint16_t net = m_net_hdr_len[ring];
    // The first packet sets the ring's packet size; e.g. net 42 and sizes {1000, 1000, 0} give
    // 1042, two packets in use and uniform sizes.
    const uint16_t packet_size = static_cast<uint16_t>(net + sizes[0]);
    m_packet_size[ring] = packet_size;
    // Sizes change from commit to commit in a dynamic stream: uniformity is found again each
    // time. Application headers make the header entries differ from the ring's layout.
    m_uniform_sizes = !m_hdrs;
    const size_t limit = std::min<size_t>(n, m_chunk_size);
    size_t k = 0;
    for (; k < limit; ++k) {
        const uint16_t size = sizes[k];
        if (size == 0)
            break;
        if (size > m_payload_stride) {
            KLOG_WARN("user gave invalid size for stride {}, max allowed {}, user asked for {}", k,
                      m_payload_stride, size);
            // Returning here leaves the entries before k already rewritten while m_packets_in_use
            // and m_wqe_count keep their earlier values.
            return KVOX_ERR_NO_MEMORY;
        }
        uint16_t app = 0;
        if (m_hdrs) {
            app = m_hdrs->m_sizes[k];
            if (app > m_hdrs->m_hdr_stride) {
                KLOG_WARN("user gave invalid header size for stride {}, max allowed {}, user asked "
                          "for {}",
                          k, m_hdrs->m_hdr_stride, app);
                m_uniform_sizes = false;
                return KVOX_ERR_NO_MEMORY;
            }
        }
        kesta_sge& hdr = sges[2 * k];
        hdr.length = htobe32(uint32_t{net} + app);
        uint8_t* stride = reinterpret_cast<uint8_t*>(be64toh(hdr.addr));
        // The IP and UDP length fields are reached k_ip_udp_len bytes before the end of the
        // network header and count payload plus application header.
        NetHeader::update_ip_udp_hdr_sizes(stride + net - NetHeader::k_ip_udp_len,
                                           uint32_t{size} + app);
        sges[2 * k + 1].length = htobe32(size);
        if (net + size != packet_size)
            m_uniform_sizes = false;
    }
    // Both counts stop at the first zero size or at the chunk size, whichever comes first.
    m_packets_in_use = m_wqe_count[ring] = k;
    return KVOX_OK;
}

kvox_status_t StaticChunk::update_chunk_sizes() {
    for (int r = 0; r < k_max_rings; ++r) {
        if (!m_sges[r])
            continue;
        // Stops at the first ring that fails, leaving later rings with their previous lengths.
        const kvox_status_t ret = update_chunk(r, m_packets_handed_out, get_sizes());
        if (ret != KVOX_OK)
            return ret;
    }
    return KVOX_OK;
}

void StaticChunk::update_chunk_size_in_strides(size_t n) {
    if (n > m_chunk_size)
        KLOG_WARN(
            "chunk_size_in_strides = {} is bigger than kvox_buffer_attr.chunk_size_in_strides "
            "= {}",
            n, m_chunk_size);
    // E.g. n 5000 on a 4096-packet chunk warns and hands out 4096.
    m_packets_in_use = m_packets_handed_out = std::min<uint64_t>(n, m_chunk_size);
}

void StaticChunk::copy_usr_hdr_to_net_sge() {
    // m_copied makes further calls no-ops until it is cleared.
    if (!m_hdrs || m_hdrs->m_copied)
        return;
    for (int r = 0; r < k_max_rings; ++r) {
        const kesta_sge* sges = m_sges[r].get();
        if (!sges)
            continue;
        for (uint64_t k = 0; k < m_packets_in_use; ++k) {
            // A size above the stride would read the next header and write past the stride.
            const uint16_t size = std::min(m_hdrs->m_sizes[k], m_hdrs->m_hdr_stride);
            // Header entries hold the big-endian addresses set in the constructor; the application
            // header lands right after this ring's network header.
            uint8_t* stride = reinterpret_cast<uint8_t*>(be64toh(sges[2 * k].addr));
            std::memcpy(stride + m_net_hdr_len[r], m_hdrs->m_hdr_addr + k * m_hdrs->m_hdr_stride,
                        size);
        }
    }
    m_hdrs->m_copied = true;
}

} // namespace kestavox
