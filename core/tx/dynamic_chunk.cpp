#include "core/tx/dynamic_chunk.h"

#include <endian.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/tx/net_header.h"
#include "core/tx/tx_adapter_models.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

DynamicChunk::DynamicChunk(uint64_t chunk_size, const chunk_data* rings, int ring_count,
                           uint32_t index)
    : Chunk(chunk_size, index) {
    for (int r = 0; r < ring_count && r < k_max_rings; ++r) {
        const chunk_data& d = rings[r];
        m_state[r] = k_ready;
        m_net_hdr_len[r] = d.net_hdr_len;
        m_hdr_stride[r] = d.hdr_stride;
        m_hdr_template[r] = d.hdr_template;
        m_sges[r] = std::make_unique<kesta_sge[]>(2 * chunk_size);
        for (uint64_t k = 0; k < chunk_size; ++k)
            m_sges[r][2 * k] =
                make_tx_sge(reinterpret_cast<uint64_t>(d.hdr_addr + k * d.hdr_stride),
                            d.net_hdr_len, d.hdr_key);
    }
}

namespace {

// How far ahead of the packet being written its header stride is fetched.
constexpr uint64_t k_prefetch_packets = 16;

} // namespace

bool generic_commit_is_valid(const kvox_chunk* chunk, const sockaddr* to, uint64_t max_packets,
                             uint16_t net_hdr_len, uint64_t hdr_stride) {
    if (!chunk || !chunk->packets || chunk->packets_num == 0 || chunk->packets_num > max_packets)
        return false;
    if (to) {
        const auto* group = reinterpret_cast<const sockaddr_in*>(to);
        const uint8_t first = static_cast<uint8_t>(ntohl(group->sin_addr.s_addr) >> 24);
        if (group->sin_family != AF_INET || first < 224 || first > 239) {
            KLOG_ERROR("Currently unicast is address: is not supported by kvox_commit_to()");
            return false;
        }
    }
    for (uint64_t k = 0; k < chunk->packets_num; ++k) {
        const kvox_packet& p = chunk->packets[k];
        if (p.iovec_num == 0 || p.iovec_num > Chunk::get_max_pkt_iov_sz() || !p.iovec)
            return false;
        if (p.iovec_num == 2 && uint64_t{net_hdr_len} + p.iovec[0].length > hdr_stride)
            return false;
        // The IPv4 total length must hold the datagram, and the adapter must send the frame.
        uint64_t udp_payload = p.iovec[0].length;
        if (p.iovec_num == 2)
            udp_payload += p.iovec[1].length;
        if (udp_payload > UINT16_MAX - NetHeader::k_ip_udp_len ||
            udp_payload + net_hdr_len > k_max_frame_bytes)
            return false;
    }
    return true;
}

bool DynamicChunk::update_chunk_sges(const kvox_chunk* chunk, const sockaddr* to, int ring) {
    if (ring < 0 || ring >= k_max_rings || !m_sges[ring])
        return false;
    const uint16_t net = m_net_hdr_len[ring];
    // Everything is checked before anything is written, so a refused commit leaves the chunk's
    // headers as the last good commit left them.
    if (!generic_commit_is_valid(chunk, to, m_chunk_size, net, m_hdr_stride[ring]))
        return false;
    write_chunk_sges(*chunk, to, ring);
    return true;
}

void DynamicChunk::write_chunk_sges(const kvox_chunk& commit, const sockaddr* to, int ring) {
    const kvox_chunk* chunk = &commit;
    const uint16_t net = m_net_hdr_len[ring];
    const sockaddr_in* group = reinterpret_cast<const sockaddr_in*>(to);
    kesta_sge* sges = m_sges[ring].get();
    m_packets_in_use = m_wqe_count[ring] = chunk->packets_num;
    // A plain commit after a redirected one sends to the stream's destination again: the
    // strides the redirect rewrote get the ring's header back.
    if (!group && m_redirected[ring] != 0 && m_hdr_template[ring]) {
        for (uint64_t k = 0; k < m_redirected[ring]; ++k)
            std::memcpy(reinterpret_cast<uint8_t*>(be64toh(sges[2 * k].addr)), m_hdr_template[ring],
                        net);
        m_redirected[ring] = 0;
    }
    if (group)
        m_redirected[ring] = std::max(m_redirected[ring], chunk->packets_num);
    // The header strides of a chunk are consecutive; the adapter read them since the chunk's
    // last commit, so they are fetched a few packets ahead of the rewrite.
    const uint8_t* first_stride = reinterpret_cast<const uint8_t*>(be64toh(sges[0].addr));
    const uint64_t hdr_stride = m_hdr_stride[ring];
    for (uint64_t k = 0; k < chunk->packets_num; ++k) {
        if (k + k_prefetch_packets < chunk->packets_num)
            __builtin_prefetch(first_stride + (k + k_prefetch_packets) * hdr_stride, 1);
        const kvox_packet& p = chunk->packets[k];
        kesta_sge& hdr = sges[2 * k];
        uint8_t* stride = reinterpret_cast<uint8_t*>(be64toh(hdr.addr));
        const kvox_iov* payload = &p.iovec[0];
        uint32_t udp_payload = payload->length;
        uint32_t hdr_len = net;
        if (p.iovec_num == 2) {
            std::memcpy(stride + net, reinterpret_cast<const void*>(p.iovec[0].addr),
                        p.iovec[0].length);
            hdr_len += p.iovec[0].length;
            payload = &p.iovec[1];
            udp_payload = p.iovec[0].length + payload->length;
        }
        hdr.length = htobe32(hdr_len);
        sges[2 * k + 1] = make_tx_sge(payload->addr, payload->length, payload->mkey);
        if (group)
            NetHeader::update_packet_hdrs(stride, net,
                                          {group->sin_addr.s_addr, group->sin_port, udp_payload});
        else
            NetHeader::update_ip_udp_hdr_sizes(stride + net - NetHeader::k_ip_udp_len, udp_payload);
    }
}

} // namespace kestavox
