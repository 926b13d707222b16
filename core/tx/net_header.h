#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <endian.h>

namespace kestavox {

// The Ethernet/IPv4/UDP header the socket library resolved for a connected send socket, and the
// rewrites a header stride needs per packet. Lengths are big-endian; the IPv4 header checksum is
// left to the adapter.
class NetHeader {
public:
    // Ethernet with a VLAN tag (18) + IPv4 without options (20) + UDP (8) fit with room to spare.
    static constexpr size_t k_max_len = 60;
    static constexpr size_t k_ip_udp_len = 28;

    // Takes at most k_max_len bytes; a longer header gives an empty template (valid() false).
    NetHeader(const uint8_t* header, size_t len);
    NetHeader(const NetHeader& other);
    NetHeader& operator=(const NetHeader&) = delete;

    bool valid() const { return m_len != 0; }
    uint16_t get_len() const { return m_len; }
    const uint8_t* get_buf() const { return m_p_buf; }

    struct packet_dst {
        uint32_t ip;   // network order
        uint16_t port; // network order
        uint32_t payload;
    };

    // `ipv4_header` is the IPv4 header of a header that ends with IPv4 and UDP: total length and
    // UDP length follow `payload` bytes of UDP payload. Lengths already right are not written
    // again: the adapter reads the header for every packet, and a store would take the line
    // back from it each time a stream sends packets of one size.
    static void update_ip_udp_hdr_sizes(uint8_t* ipv4_header, uint32_t payload) {
        put_be16_if_changed(ipv4_header + k_ip_total_len, payload + k_ip_udp_len);
        put_be16_if_changed(ipv4_header + k_udp_len, payload + 8);
    }
    // Points a frame of `net_len` header bytes at an IPv4 multicast group: destination MAC
    // (RFC 1112 6.4: 01:00:5e + low 23 bits of the group), IPv4 destination, UDP port and
    // both lengths.
    static void update_packet_hdrs(uint8_t* frame, uint16_t net_len, const packet_dst& dst);

private:
    // IPv4 header offsets (RFC 791) and the UDP length right after a 20-byte IPv4 header.
    static constexpr size_t k_ip_total_len = 2;
    static constexpr size_t k_udp_len = 24;

    static void put_be16_if_changed(uint8_t* at, uint32_t value) {
        const uint16_t be = htobe16(static_cast<uint16_t>(value));
        uint16_t current;
        std::memcpy(&current, at, sizeof(current));
        if (current != be)
            std::memcpy(at, &be, sizeof(be));
    }

    uint8_t m_buf[k_max_len] = {};
    uint8_t* m_p_buf = m_buf;
    uint16_t m_len = 0;
};

} // namespace kestavox
