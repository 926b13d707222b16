// The packets of one media stream, made to the byte from its SDP description and a moving test
// pattern: packet n of the stream (n = 0 is its first) is a function of n alone, so a receiver
// can rebuild the packet it should have got and compare every byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/media/sdp_text.h"

namespace kestavox::media {

enum class Kind { st2110_20, st2110_22, st2110_30, st2110_31, st2110_40, st2022_6 };

// What makes one run of a stream its own: where its numbers start.
struct StreamIdentity {
    uint32_t first_sequence = 0; // extended RTP sequence number (RFC 4175) of packet 0
    uint64_t first_frame = 0;    // frames (audio: packet times) since the epoch at packet 0
    uint32_t ssrc = 0x4b564f58;
};

// Writes the RTP fixed header (RFC 3550 5.1): version 2, no padding, extension or CSRC.
void write_rtp_header(uint8_t* p, bool marker, int payload_type, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc);

class Format {
public:
    virtual ~Format() = default;

    Kind kind() const { return m_kind; }
    // "ST 2110-20 1920x1080p59.94 YCbCr-4:2:2 10 bit", for people.
    const std::string& name() const { return m_name; }
    // Packets of one frame (audio: of one packet time, 1), and each packet's whole RTP size.
    uint32_t packets_per_frame() const { return static_cast<uint32_t>(m_sizes.size()); }
    uint32_t packet_size(uint32_t index_in_frame) const { return m_sizes[index_in_frame]; }
    uint32_t max_packet_size() const { return m_max_size; }
    uint32_t min_packet_size() const { return m_min_size; }
    // The leading bytes of every packet that a receive stream with header-data split keeps in
    // its header strides: the RTP header and the payload header, the same size in every packet.
    uint32_t header_size() const { return m_header_size; }
    // True when the payload begins with the high 16 bits of a 32-bit sequence number
    // (RFC 4175, ST 2110-20/-40).
    bool extended_sequence() const { return m_extended_sequence; }
    // The frame period (audio: the packet time) in ns, exactly num / den.
    uint64_t period_num() const { return m_period_num; }
    uint64_t period_den() const { return m_period_den; }
    double period_ns() const { return static_cast<double>(m_period_num) / m_period_den; }
    // When frame k's first packet is due on the library clock, in whole ns rounded down: its
    // epoch (frame first_frame + k of the time scale) plus the read offset.
    uint64_t start_time(uint64_t k) const;
    // The read offset, exactly tro_num / tro_den ns after the epoch: for video that declares an
    // ST 2110-21 sender type, TRO, where a receiver starts reading the frame (TPR0); 0 for the
    // rest.
    uint64_t tro_num() const { return m_tro_num; }
    uint64_t tro_den() const { return m_tro_den; }
    // The packets per frame the library is told at stream creation.
    uint32_t library_packets_per_frame() const { return m_library_ppf; }
    int payload_type() const { return m_payload_type; }
    uint32_t clock_rate() const { return m_clock_rate; }
    const StreamIdentity& identity() const { return m_identity; }
    // Where the stream starts in time, once its streams exist: before any packet is made.
    void set_first_frame(uint64_t frame) { m_identity.first_frame = frame; }

    // Writes packet `n` of the stream into `out` (room for max_packet_size()); its size.
    virtual uint32_t build(uint64_t n, uint8_t* out) const = 0;

    // The extended (or 16-bit) sequence number of packet n, as it stands in the packet.
    uint32_t sequence_of(uint64_t n) const {
        return static_cast<uint32_t>(m_identity.first_sequence + n);
    }

protected:
    Format(Kind kind, const SdpBlock& block, const StreamIdentity& identity)
        : m_kind(kind), m_identity(identity), m_payload_type(block.payload_type),
          m_clock_rate(block.clock_rate) {}
    // Completes the description once the sizes of a frame's packets are known.
    void set_sizes(std::vector<uint32_t> sizes);
    // The read offset of video of `height` active lines, once the frame period is set.
    void set_read_offset(const SdpBlock& block, uint32_t height, bool interlaced);

    Kind m_kind;
    StreamIdentity m_identity;
    std::string m_name;
    std::vector<uint32_t> m_sizes;
    uint32_t m_max_size = 0;
    uint32_t m_min_size = 0;
    uint32_t m_header_size = 12;
    bool m_extended_sequence = false;
    uint64_t m_period_num = 0;
    uint64_t m_period_den = 1;
    uint64_t m_tro_num = 0;
    uint64_t m_tro_den = 1;
    uint32_t m_library_ppf = 0;
    int m_payload_type;
    uint32_t m_clock_rate;
};

// The format of an SDP media block; null with the reason when the block is nothing this
// program can make.
std::unique_ptr<Format> make_format(const SdpBlock& block, const StreamIdentity& identity,
                                    std::string& error);

// Writes the low `bits` bits of `value` at bit `pos` of `out`, most significant bit first (the
// network bit order of RFC 4175 and RFC 8331), and moves `pos` past them. `out` starts zeroed.
inline void put_bits(uint8_t* out, uint64_t& pos, uint32_t value, uint32_t bits) {
    for (uint32_t b = bits; b-- > 0; ++pos) {
        if (value >> b & 1)
            out[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
    }
}

// floor(a * b / c) without overflow for the values of media clocks.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

} // namespace kestavox::media
