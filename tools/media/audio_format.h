// Linear PCM audio (ST 2110-30: L16, L24; RFC 3190) and AES3 audio in AM824 subframes
// (ST 2110-31): one tone per channel, a different pitch in each, one packet per packet time.
#pragma once

#include "tools/media/format.h"

namespace kestavox::media {

class AudioFormat : public Format {
public:
    static std::unique_ptr<AudioFormat> make(const SdpBlock& block, const StreamIdentity& identity,
                                             std::string& error);

    uint32_t build(uint64_t n, uint8_t* out) const override;

    // Sample `s` of the stream (counted from its first) in channel `c`, as a signed 24-bit value.
    int32_t sample(uint64_t s, uint32_t c) const;
    uint32_t channels() const { return m_channels; }
    uint32_t samples_per_packet() const { return m_samples; }
    uint32_t bytes_per_sample() const { return m_bytes; }

private:
    AudioFormat(Kind kind, const SdpBlock& block, const StreamIdentity& identity)
        : Format(kind, block, identity) {}

    uint32_t m_channels = 0;
    uint32_t m_samples = 0;      // per channel and packet
    uint32_t m_bytes = 0;        // per sample on the wire
    std::vector<int32_t> m_tone; // one period of the lowest tone, 24-bit
};

} // namespace kestavox::media
