// The checksums the adapter computes on transmit: the IPv4 header checksum (RFC 791) and the UDP
// checksum with its pseudo-header (RFC 768), as the Ethernet segment's flags ask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

// Ones'-complement sum of `len` bytes (RFC 1071), in the host's word order, folded to 16 bits
// and added to `sum`. Storing the complement of the result in host order gives the right bytes
// on either byte order.
KSWA_API uint32_t csum_add(const uint8_t* p, size_t len, uint32_t sum);
KSWA_API uint16_t csum_fold(uint64_t sum);

// Offsets of the headers of an Ethernet frame (with at most one VLAN tag) that carries IPv4.
struct FrameLayout {
    uint32_t l3 = 0;     // IPv4 header
    uint32_t l3_len = 0; // IHL * 4
    uint32_t l4 = 0;     // UDP header; 0 when the frame carries no whole UDP datagram
    uint32_t l4_len = 0; // from the UDP length field
};

// False when the frame is not IPv4.
KSWA_API bool parse_frame(const uint8_t* frame, size_t len, FrameLayout& out);

// Fills the checksums that `flags` asks for (0x80 IPv4 header, 0x40 UDP). A frame that is not
// IPv4, or a UDP checksum over a fragment or a datagram longer than the frame, is left alone.
KSWA_API void offload_checksums(uint8_t* frame, size_t len, uint8_t flags);

} // namespace kestavox::swa
