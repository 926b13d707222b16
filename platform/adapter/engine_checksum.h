// The checksums the adapter computes on transmit: the IPv4 header checksum (RFC 791) and the UDP
// checksum with its pseudo-header (RFC 768), as the Ethernet segment's flags ask; the sums are
// taken while a frame is copied into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

// Ones'-complement sum of `len` bytes (RFC 1071), in the host's word order, folded to 16 bits
// and added to `sum`. Storing the complement of the result in host order gives the right bytes
// on either byte order.
KSWA_API uint32_t csum_add(const uint8_t* p, size_t len, uint32_t sum);
inline uint16_t csum_fold(uint64_t sum) {
    // Four fixed steps, no loop to mispredict: below 2^33, then 2^32, then 2^17, then 2^16.
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
// Copies `len` bytes to `dst` and gives csum_add(src, len, 0): the sum costs no second read.
KSWA_API uint32_t csum_copy(uint8_t* dst, const uint8_t* src, size_t len);
// RFC 1071 2(B): bytes that start at an odd offset of the whole pair the other way round, so
// their folded sum counts there byte-swapped.
inline uint32_t csum_at_odd_offset(uint32_t folded) {
    return (folded & 0xff) << 8 | folded >> 8;
}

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
// The same, given the sum of the whole frame as it was built (csum_add(frame, len, 0); needed
// only for the UDP checksum): the datagram is not read again.
KSWA_API void finish_checksums(uint8_t* frame, size_t len, uint8_t flags, uint32_t frame_sum);

// A frame built in place, piece by piece. With `summing` on, each piece is summed while it is
// copied, so that finish_checksums needs no second pass over the frame.
class FrameWriter {
public:
    FrameWriter(uint8_t* room, bool summing) : m_room(room), m_summing(summing) {}

    void copy(const uint8_t* src, uint32_t len) {
        if (m_summing)
            add(csum_copy(m_room + m_len, src, len));
        else
            std::memcpy(m_room + m_len, src, len);
        m_len += len;
    }
    // Zeros add nothing to the sum.
    void zeros(uint32_t len) {
        std::memset(m_room + m_len, 0, len);
        m_len += len;
    }
    uint8_t* data() const { return m_room; }
    uint32_t size() const { return m_len; }
    // csum_add(data(), size(), 0), when summing.
    uint32_t sum() const { return csum_fold(m_sum); }

private:
    void add(uint32_t piece) { m_sum += (m_len & 1) ? csum_at_odd_offset(piece) : piece; }

    uint8_t* m_room;
    uint32_t m_len = 0;
    uint64_t m_sum = 0;
    bool m_summing;
};

} // namespace kestavox::swa
