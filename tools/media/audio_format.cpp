#include "tools/media/audio_format.h"

#include <cmath>
#include <cstdio>

namespace kestavox::media {

namespace {

constexpr uint32_t tone_steps = 1024;
// Each channel's tone: a whole number of steps per sample (21 steps at 48 kHz is about
// 984 Hz), another pitch per channel.
constexpr uint32_t tone_step = 21;
// About -20 dBFS: loud enough to hear, far from clipping.
constexpr double tone_amplitude = 0.1 * (1 << 23);
// AES3 channel-status blocks are 192 frames (IEC 60958-1).
constexpr uint64_t aes3_block = 192;

} // namespace

std::unique_ptr<AudioFormat> AudioFormat::make(const SdpBlock& block,
                                               const StreamIdentity& identity, std::string& error) {
    Kind kind;
    uint32_t bytes;
    if (block.encoding == "L16") {
        kind = Kind::st2110_30;
        bytes = 2;
    } else if (block.encoding == "L24") {
        kind = Kind::st2110_30;
        bytes = 3;
    } else if (block.encoding == "AM824") {
        kind = Kind::st2110_31;
        bytes = 4;
    } else {
        error = "unsupported audio encoding \"" + block.encoding + "\"";
        return nullptr;
    }
    std::unique_ptr<AudioFormat> f(new AudioFormat(kind, block, identity));
    f->m_bytes = bytes;
    f->m_channels = block.channels;
    const auto ptime_ns = static_cast<uint64_t>(std::llround(block.ptime_ms * 1e6));
    if (ptime_ns == 0 || block.clock_rate == 0 ||
        uint64_t{block.clock_rate} * ptime_ns % 1'000'000'000 != 0) {
        error = "a=ptime must give a whole number of samples per packet";
        return nullptr;
    }
    f->m_samples = static_cast<uint32_t>(uint64_t{block.clock_rate} * ptime_ns / 1'000'000'000);
    const uint32_t size = 12 + f->m_samples * f->m_channels * bytes;
    if (size > 1440) {
        error = "packets of " + std::to_string(size) + " bytes do not fit a 1500-byte MTU";
        return nullptr;
    }
    f->set_sizes({size});
    f->m_header_size = 12;
    f->m_period_num = uint64_t{f->m_samples} * 1'000'000'000;
    f->m_period_den = block.clock_rate;
    f->m_library_ppf = 1;
    f->m_tone.resize(tone_steps);
    for (uint32_t i = 0; i < tone_steps; ++i)
        f->m_tone[i] = static_cast<int32_t>(
            std::lround(tone_amplitude * std::sin(2 * M_PI * i / static_cast<double>(tone_steps))));
    char text[96];
    std::snprintf(text, sizeof(text), "%s %s %u ch %u Hz, %g ms packets",
                  kind == Kind::st2110_30 ? "ST 2110-30" : "ST 2110-31", block.encoding.c_str(),
                  f->m_channels, block.clock_rate, block.ptime_ms);
    f->m_name = text;
    return f;
}

int32_t AudioFormat::sample(uint64_t s, uint32_t c) const {
    return m_tone[(s * tone_step * (c + 1)) % tone_steps];
}

uint32_t AudioFormat::build(uint64_t n, uint8_t* out) const {
    // The RTP timestamp counts samples (RFC 3550 5.1, ST 2110-30 6.2).
    const auto timestamp = static_cast<uint32_t>((m_identity.first_frame + n) * m_samples);
    write_rtp_header(out, false, m_payload_type, static_cast<uint16_t>(sequence_of(n)), timestamp,
                     m_identity.ssrc);
    uint8_t* p = out + 12;
    for (uint32_t j = 0; j < m_samples; ++j) {
        const uint64_t s = n * m_samples + j;
        for (uint32_t c = 0; c < m_channels; ++c) {
            const auto v = static_cast<uint32_t>(sample(s, c)) & 0xffffff;
            if (m_bytes == 4) {
                // AM824 (ST 2110-31, IEC 61883-6): a label byte of flags, then the 24 audio
                // bits. B marks the first frame of a channel-status block, F the first
                // subframe of a frame; validity, user and channel-status bits are 0, and P
                // makes the subframe's parity even.
                const bool b = (s % aes3_block) == 0;
                const bool f = c % 2 == 0;
                const uint8_t parity = static_cast<uint8_t>(__builtin_popcount(v) & 1);
                *p++ = static_cast<uint8_t>((b ? 0x20 : 0) | (f ? 0x10 : 0) | parity);
            }
            if (m_bytes >= 3)
                *p++ = static_cast<uint8_t>(v >> 16);
            *p++ = static_cast<uint8_t>(v >> (m_bytes >= 3 ? 8 : 16));
            *p++ = static_cast<uint8_t>(m_bytes >= 3 ? v : v >> 8);
        }
    }
    return static_cast<uint32_t>(p - out);
}

} // namespace kestavox::media
