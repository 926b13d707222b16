#include "platform/adapter/engine_checksum.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

#include "platform/adapter/engine_formats.h"

namespace kestavox::swa {

namespace {
constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint16_t ethertype_qinq = 0x88a8;
constexpr uint8_t ip_proto_udp = 17;

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
} // namespace

uint16_t csum_fold(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint32_t csum_add(const uint8_t* p, size_t len, uint32_t sum) {
    // Two accumulators of 32-bit halves: no carry is lost before 2^31 iterations, and the two
    // chains let the additions overlap.
    uint64_t a = sum;
    uint64_t b = 0;
    while (len >= 16) {
        uint64_t x = load64(p);
        uint64_t y = load64(p + 8);
        a += (x & 0xffffffff) + (x >> 32);
        b += (y & 0xffffffff) + (y >> 32);
        p += 16;
        len -= 16;
    }
    if (len >= 8) {
        uint64_t x = load64(p);
        a += (x & 0xffffffff) + (x >> 32);
        p += 8;
        len -= 8;
    }
    if (len >= 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        b += x;
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        a += x;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        // The odd last byte is the first (high) byte of a word padded with zero.
        a += std::endian::native == std::endian::little ? uint64_t{p[0]} : uint64_t{p[0]} << 8;
    }
    return csum_fold(a + csum_fold(b));
}

bool parse_frame(const uint8_t* f, size_t len, FrameLayout& out) {
    out = FrameLayout{};
    if (len < 14)
        return false;
    uint32_t l3 = 14;
    uint16_t type = load_be16(f + 12);
    if (type == ethertype_vlan || type == ethertype_qinq) {
        if (len < 18)
            return false;
        type = load_be16(f + 16);
        l3 = 18;
    }
    if (type != ethertype_ipv4 || len < l3 + 20u)
        return false;
    uint32_t ihl = (f[l3] & 0x0f) * 4u;
    if ((f[l3] >> 4) != 4 || ihl < 20 || l3 + ihl > len)
        return false;
    out.l3 = l3;
    out.l3_len = ihl;
    // A fragment (more-fragments bit or an offset) does not hold the whole datagram.
    bool fragment = (load_be16(f + l3 + 6) & 0x3fff) != 0;
    uint32_t l4 = l3 + ihl;
    if (f[l3 + 9] != ip_proto_udp || fragment || l4 + 8u > len)
        return true;
    uint32_t udp_len = load_be16(f + l4 + 4);
    if (udp_len < 8 || l4 + udp_len > len)
        return true;
    out.l4 = l4;
    out.l4_len = udp_len;
    return true;
}

void offload_checksums(uint8_t* f, size_t len, uint8_t flags) {
    if ((flags & (wqe::cs_l3 | wqe::cs_l4)) == 0)
        return;
    FrameLayout h;
    if (!parse_frame(f, len, h))
        return;
    if (flags & wqe::cs_l3) {
        std::memset(f + h.l3 + 10, 0, 2);
        uint16_t c = static_cast<uint16_t>(~csum_add(f + h.l3, h.l3_len, 0));
        std::memcpy(f + h.l3 + 10, &c, 2);
    }
    if ((flags & wqe::cs_l4) && h.l4 != 0) {
        std::memset(f + h.l4 + 6, 0, 2);
        // Pseudo-header: source and destination address, protocol, UDP length.
        uint32_t sum = csum_add(f + h.l3 + 12, 8, 0);
        sum += htons(ip_proto_udp);
        uint16_t udp_len;
        std::memcpy(&udp_len, f + h.l4 + 4, 2);
        sum += udp_len;
        uint16_t c = static_cast<uint16_t>(~csum_add(f + h.l4, h.l4_len, sum));
        // RFC 768: a computed zero is sent as all ones; zero means "no checksum".
        if (c == 0)
            c = 0xffff;
        std::memcpy(f + h.l4 + 6, &c, 2);
    }
}

} // namespace kestavox::swa
