// Test frames (Ethernet, optional VLAN tag, IPv4, UDP) and a reference checksum written
// straight from RFC 1071 (big-endian 16-bit words, one at a time), independent of the engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestavox::swa::test {

inline uint32_t reference_sum(const uint8_t* p, size_t len, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len % 2)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    return sum;
}

inline uint16_t reference_fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

struct FrameOffsets {
    size_t l3;
    size_t l4;
};

inline FrameOffsets offsets(const std::vector<uint8_t>& f) {
    size_t l3 = (f[12] == 0x81 && f[13] == 0x00) ? 18 : 14;
    return {l3, l3 + 20};
}

// A frame with zero checksums; payload byte i is (i * 7 + seed) & 0xff.
inline std::vector<uint8_t> udp_frame(size_t payload, bool vlan = false, uint8_t seed = 0,
                                      uint16_t dst_port = 5006) {
    std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
    if (vlan)
        f.insert(f.end(), {0x81, 0x00, 0x00, 0x64});
    f.insert(f.end(), {0x08, 0x00});
    size_t udp_len = 8 + payload;
    size_t ip_len = 20 + udp_len;
    f.insert(f.end(), {0x45,
                       0,
                       static_cast<uint8_t>(ip_len >> 8),
                       static_cast<uint8_t>(ip_len),
                       0x12,
                       0x34,
                       0x40,
                       0x00,
                       64,
                       17,
                       0,
                       0,
                       192,
                       0,
                       2,
                       1,
                       192,
                       0,
                       2,
                       2});
    f.insert(f.end(),
             {0x13, 0x8c, static_cast<uint8_t>(dst_port >> 8), static_cast<uint8_t>(dst_port),
              static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0});
    for (size_t i = 0; i < payload; ++i)
        f.push_back(static_cast<uint8_t>(i * 7 + seed));
    return f;
}

// The frame with its IPv4 header checksum and/or UDP checksum filled by the reference.
inline std::vector<uint8_t> with_reference_checksums(std::vector<uint8_t> f, bool ip, bool udp) {
    FrameOffsets o = offsets(f);
    if (ip) {
        f[o.l3 + 10] = f[o.l3 + 11] = 0;
        uint16_t c = static_cast<uint16_t>(~reference_fold(reference_sum(&f[o.l3], 20)));
        f[o.l3 + 10] = static_cast<uint8_t>(c >> 8);
        f[o.l3 + 11] = static_cast<uint8_t>(c);
    }
    if (udp) {
        f[o.l4 + 6] = f[o.l4 + 7] = 0;
        size_t udp_len = static_cast<size_t>(f[o.l4 + 4] << 8 | f[o.l4 + 5]);
        uint32_t sum = reference_sum(&f[o.l3 + 12], 8) + 17 + static_cast<uint32_t>(udp_len);
        uint16_t c = static_cast<uint16_t>(~reference_fold(reference_sum(&f[o.l4], udp_len, sum)));
        if (c == 0)
            c = 0xffff;
        f[o.l4 + 6] = static_cast<uint8_t>(c >> 8);
        f[o.l4 + 7] = static_cast<uint8_t>(c);
    }
    return f;
}

// A receiver's check: both sums over their ranges (with the pseudo-header) come to 0xffff.
inline bool checksums_valid(const std::vector<uint8_t>& f) {
    FrameOffsets o = offsets(f);
    if (reference_fold(reference_sum(&f[o.l3], 20)) != 0xffff)
        return false;
    size_t udp_len = static_cast<size_t>(f[o.l4 + 4] << 8 | f[o.l4 + 5]);
    uint32_t sum = reference_sum(&f[o.l3 + 12], 8) + 17 + static_cast<uint32_t>(udp_len);
    return reference_fold(reference_sum(&f[o.l4], udp_len, sum)) == 0xffff;
}

} // namespace kestavox::swa::test
