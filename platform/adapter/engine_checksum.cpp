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

// The sum of csum_add, and with `Copy` the copy of the bytes in the same pass. The 16-bit
// halves of 32-bit lanes are summed in vectors (lo and hi halves apart, so no lane can carry
// out within a batch of rounds); the sum of the lanes folds like 16-bit words.
template <bool Copy>
[[gnu::always_inline]] inline uint32_t sum_bytes(uint8_t* dst, const uint8_t* p, size_t len,
                                                 uint64_t total) {
    using u32x16 = uint32_t __attribute__((vector_size(64)));
    // A lane takes at most 0xffff per vector: 32767 rounds of two vectors and one more vector
    // stay below 2^32.
    constexpr size_t max_rounds = 32767;
    while (len >= 64) {
        u32x16 lo{}, hi{};
        size_t rounds = std::min<size_t>(len / 128, max_rounds);
        for (size_t r = 0; r < rounds; ++r) {
            u32x16 a, b;
            std::memcpy(&a, p, 64);
            std::memcpy(&b, p + 64, 64);
            if constexpr (Copy) {
                std::memcpy(dst, &a, 64);
                std::memcpy(dst + 64, &b, 64);
                dst += 128;
            }
            lo += (a & 0xffff) + (b & 0xffff);
            hi += (a >> 16) + (b >> 16);
            p += 128;
        }
        len -= rounds * 128;
        if (len >= 64) {
            u32x16 a;
            std::memcpy(&a, p, 64);
            if constexpr (Copy) {
                std::memcpy(dst, &a, 64);
                dst += 64;
            }
            lo += a & 0xffff;
            hi += a >> 16;
            p += 64;
            len -= 64;
        }
        for (int i = 0; i < 16; ++i)
            total += uint64_t{lo[i]} + hi[i];
    }
    // 32-bit words fold like pairs of 16-bit words (2^16 is 1 in ones'-complement arithmetic).
    while (len >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        if constexpr (Copy) {
            std::memcpy(dst, &x, 8);
            dst += 8;
        }
        total += (x & 0xffffffff) + (x >> 32);
        p += 8;
        len -= 8;
    }
    if (len >= 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        if constexpr (Copy) {
            std::memcpy(dst, &x, 4);
            dst += 4;
        }
        total += x;
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        if constexpr (Copy) {
            std::memcpy(dst, &x, 2);
            dst += 2;
        }
        total += x;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        if constexpr (Copy)
            *dst = *p;
        // The odd last byte is the first (high) byte of a word padded with zero.
        total += std::endian::native == std::endian::little ? uint64_t{p[0]} : uint64_t{p[0]} << 8;
    }
    return csum_fold(total);
}

// The sum of a few header bytes, unfolded: no vector set-up, no dispatch.
uint64_t sum_short(const uint8_t* p, size_t len) {
    uint64_t total = 0;
    for (; len >= 4; p += 4, len -= 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        total += x;
    }
    if (len >= 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        total += x;
    }
    return total;
}

// A 16-bit word in host order, as the sums take it.
uint16_t load16(const uint8_t* p) {
    uint16_t x;
    std::memcpy(&x, p, 2);
    return x;
}

// The ones'-complement negative of a folded sum: adding it takes the sum away.
uint64_t negated(uint32_t sum) {
    return 0xffffu - sum;
}

} // namespace

// Wider vectors where the processor has them: the same code, built for each.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KSWA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KSWA_VECTOR_CLONES
#endif

KSWA_VECTOR_CLONES uint32_t csum_add(const uint8_t* p, size_t len, uint32_t sum) {
    return sum_bytes<false>(nullptr, p, len, sum);
}

KSWA_VECTOR_CLONES uint32_t csum_copy(uint8_t* dst, const uint8_t* src, size_t len) {
    return sum_bytes<true>(dst, src, len, 0);
}

// Inlined where a frame is built; parse_frame for everyone else.
[[gnu::always_inline]] static inline bool parse(const uint8_t* f, size_t len, FrameLayout& out) {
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

bool parse_frame(const uint8_t* f, size_t len, FrameLayout& out) {
    return parse(f, len, out);
}

void finish_checksums(uint8_t* f, size_t len, uint8_t flags, uint32_t frame_sum) {
    if ((flags & (wqe::cs_l3 | wqe::cs_l4)) == 0)
        return;
    FrameLayout h;
    if (!parse(f, len, h))
        return;
    // Both sums read the headers as they were built: the checksum fields are taken away from
    // them rather than zeroed first, so that no load waits on a store just made.
    uint64_t ip_sum = sum_short(f + h.l3, h.l3_len);
    if ((flags & wqe::cs_l4) && h.l4 != 0) {
        // The datagram's sum is the frame's less the bytes before it (the Ethernet and IPv4
        // headers, whole words), less any padding after it, less the checksum field as it was.
        uint64_t sum = frame_sum;
        sum += negated(csum_fold(sum_short(f, h.l3) + ip_sum));
        uint32_t end = h.l4 + h.l4_len;
        if (end < len) {
            uint32_t tail = csum_add(f + end, len - end, 0);
            sum += negated((end & 1) ? csum_at_odd_offset(tail) : tail);
        }
        sum += negated(load16(f + h.l4 + 6));
        // Pseudo-header: source and destination address, protocol, UDP length.
        sum += sum_short(f + h.l3 + 12, 8);
        sum += htons(ip_proto_udp);
        sum += load16(f + h.l4 + 4);
        auto c = static_cast<uint16_t>(~csum_fold(sum));
        // RFC 768: a computed zero is sent as all ones; zero means "no checksum".
        if (c == 0)
            c = 0xffff;
        std::memcpy(f + h.l4 + 6, &c, 2);
    }
    if (flags & wqe::cs_l3) {
        auto c = static_cast<uint16_t>(~csum_fold(ip_sum + negated(load16(f + h.l3 + 10))));
        std::memcpy(f + h.l3 + 10, &c, 2);
    }
}

void offload_checksums(uint8_t* f, size_t len, uint8_t flags) {
    finish_checksums(f, len, flags, (flags & wqe::cs_l4) ? csum_add(f, len, 0) : 0);
}

} // namespace kestavox::swa
