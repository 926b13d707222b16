#include "platform/adapter/engine_checksum.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/adapter/engine_formats.h"

namespace kestavox::swa {

namespace {
constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint16_t ethertype_qinq = 0x88a8;
constexpr uint8_t ip_proto_udp = 17;

} // namespace

uint16_t csum_fold(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Wider vectors where the processor has them: the same code, built twice.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
uint32_t
csum_add(const uint8_t* p, size_t len, uint32_t sum) {
    // The 16-bit halves of 32-bit lanes are summed in vectors (lo and hi halves apart, so no
    // lane can carry out before 65536 rounds); the sum of the lanes folds like 16-bit words.
    using u32x8 = uint32_t __attribute__((vector_size(32)));
    uint64_t total = sum;
    while (len >= 32) {
        u32x8 lo{}, hi{};
        size_t rounds = std::min<size_t>(len / 32, 65535);
        for (size_t r = 0; r < rounds; ++r) {
            u32x8 x;
            std::memcpy(&x, p, 32);
            lo += x & 0xffff;
            hi += x >> 16;
            p += 32;
        }
        len -= rounds * 32;
        for (int i = 0; i < 8; ++i)
            total += uint64_t{lo[i]} + hi[i];
    }
    while (len >= 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        total += (x & 0xffff) + (x >> 16);
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        total += x;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        // The odd last byte is the first (high) byte of a word padded with zero.
        total += std::endian::native == std::endian::little ? uint64_t{p[0]} : uint64_t{p[0]} << 8;
    }
    return csum_fold(total);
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
