/*
 * Copies the header template of a send socket, and rewrites a frame's headers for one multicast
 * destination.
 */
#include "core/tx/net_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace kestavox {

namespace {

// IPv4 destination (RFC 791) and UDP destination port right after a 20-byte IPv4 header.
constexpr size_t k_ip_dst = 16;
constexpr size_t k_udp_dst_port = 22;

} // namespace

NetHeader::NetHeader(const uint8_t* header, size_t len) {
    // A header shorter than IPv4 plus UDP or longer than the buffer leaves m_len at 0, so valid()
    // is false.
    if (!header || len > k_max_len || len < k_ip_udp_len)
        return;
    std::memcpy(m_buf, header, len);
    m_len = static_cast<uint16_t>(len);
}

NetHeader::NetHeader(const NetHeader& other) : m_len(other.m_len) {
    std::memcpy(m_buf, other.m_p_buf, m_len);
}

void NetHeader::update_packet_hdrs(uint8_t* frame, uint16_t net_len, const packet_dst& dst) {
    const uint8_t* group = reinterpret_cast<const uint8_t*>(&dst.ip);
    // The group address is in network order, so group[1] to group[3] are its low three octets;
    // clearing the top bit of group[1] keeps 23 bits.
    const uint8_t mac[6] = {0x01,     0x00,    0x5e, static_cast<uint8_t>(group[1] & 0x7F),
                            group[2], group[3]};
    std::memcpy(frame, mac, sizeof(mac));
    // The IPv4 header starts 28 bytes before the end of the header, whatever Ethernet part
    // precedes it.
    uint8_t* ip = frame + net_len - k_ip_udp_len;
    update_ip_udp_hdr_sizes(ip, dst.payload);
    std::memcpy(ip + k_ip_dst, &dst.ip, sizeof(dst.ip));
    std::memcpy(ip + k_udp_dst_port, &dst.port, sizeof(dst.port));
}

} // namespace kestavox
