#include "tools/media/coded_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kestavox::media {

namespace {

constexpr uint32_t coded_bytes = 1200;
// Without b=AS, about 230 Mbit/s at 59.94 frames/s: a visually lossless JPEG XS 1080p stream.
constexpr uint32_t default_coded_packets = 400;
// ST 2022-6: every datagram carries 1376 bytes of the SDI signal.
constexpr uint32_t sdi_bytes = 1376;
// One frame of a 1125-line HD-SDI or 3G-SDI signal: 2200 samples a line, luma and chroma
// interleaved, 10 bits each (ST 274, ST 292-1, ST 424).
constexpr uint64_t sdi_frame_bytes = 2200ull * 1125 * 2 * 10 / 8;

// A rate as the SDP writes it: N/D, N, or a decimal NTSC-family rate (29.97 = 30000/1001).
bool read_rate(const std::string& text, uint64_t& num, uint64_t& den) {
    if (parse_rate(text, num, den))
        return true;
    const double v = std::strtod(text.c_str(), nullptr);
    if (v <= 0)
        return false;
    const double whole = std::round(v * 1.001);
    if (std::fabs(whole * 1000 / 1001 - v) < 0.005) {
        num = static_cast<uint64_t>(whole) * 1000;
        den = 1001;
        return true;
    }
    return false;
}

} // namespace

std::unique_ptr<CodedFormat> CodedFormat::make(const SdpBlock& block,
                                               const StreamIdentity& identity, std::string& error) {
    const bool sdi = block.encoding == "SMPTE2022-6";
    std::unique_ptr<CodedFormat> f(
        new CodedFormat(sdi ? Kind::st2022_6 : Kind::st2110_22, block, identity));
    const std::string rate =
        block.has("exactframerate") ? block.param("exactframerate") : block.framerate;
    if (!read_rate(rate, f->m_rate_num, f->m_rate_den)) {
        error = "the frame rate (exactframerate or a=framerate) is missing";
        return nullptr;
    }
    f->m_period_num = 1'000'000'000ull * f->m_rate_den;
    f->m_period_den = f->m_rate_num;
    uint64_t height = 0;
    parse_u64(block.param("height", "0"), height);
    f->set_read_offset(block, static_cast<uint32_t>(height), block.has("interlace"));
    uint32_t packets;
    if (sdi) {
        f->m_essence_bytes = sdi_bytes;
        f->m_header_size = 12 + 8;
        packets = static_cast<uint32_t>((sdi_frame_bytes + sdi_bytes - 1) / sdi_bytes);
    } else {
        f->m_jpeg_xs = block.encoding == "jxsv";
        f->m_essence_bytes = coded_bytes;
        f->m_header_size = f->m_jpeg_xs ? 12 + 4 : 12;
        packets = default_coded_packets;
        if (block.bandwidth_as != 0) {
            // b=AS in kbit/s, spread over the frame period.
            const uint64_t frame_bytes =
                mul_div(block.bandwidth_as * 125, f->m_rate_den, f->m_rate_num);
            packets = static_cast<uint32_t>(
                std::max<uint64_t>(1, (frame_bytes + coded_bytes - 1) / coded_bytes));
        }
    }
    f->set_sizes(std::vector<uint32_t>(packets, f->m_header_size + f->m_essence_bytes));
    // 64 KiB of noise (a linear congruential sequence): every packet's essence is the window
    // of it that its number picks, so packets differ and cost one copy each.
    f->m_noise.resize(65536 + f->m_essence_bytes);
    uint32_t x = 0x4b564f58;
    for (uint8_t& b : f->m_noise) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    f->m_library_ppf = packets;
    char text[96];
    std::snprintf(text, sizeof(text), "%s %s, %u packets a frame at %.2f frames/s",
                  sdi ? "ST 2022-6" : "ST 2110-22", block.encoding.c_str(), packets,
                  static_cast<double>(f->m_rate_num) / f->m_rate_den);
    f->m_name = text;
    return f;
}

uint32_t CodedFormat::build(uint64_t n, uint8_t* out) const {
    const uint32_t ppf = packets_per_frame();
    const uint64_t k = n / ppf;
    const auto i = static_cast<uint32_t>(n % ppf);
    const bool last = i == ppf - 1;
    const auto timestamp = static_cast<uint32_t>(
        mul_div(m_identity.first_frame + k, uint64_t{m_clock_rate} * m_rate_den, m_rate_num));
    write_rtp_header(out, last, m_payload_type, static_cast<uint16_t>(sequence_of(n)), timestamp,
                     m_identity.ssrc);
    uint8_t* p = out + 12;
    if (m_kind == Kind::st2022_6) {
        // ST 2022-6 media payload header: no extension, no video source format signalled
        // (F = 0), the frame count, no reference, not scrambled, no FEC, no clock frequency.
        std::memset(p, 0, 8);
        p[1] = static_cast<uint8_t>(k);
        p += 8;
    } else if (m_jpeg_xs) {
        // RFC 9134 4.3: T = 1 (sequential), K = 0 (codestream), L on the frame's last packet,
        // I = 0 (progressive), F counter, SEP counter, P counter.
        const uint32_t h = 1u << 31 | (last ? 1u : 0u) << 29 |
                           static_cast<uint32_t>(k & 0x1f) << 22 | ((i >> 11) & 0x7ff) << 11 |
                           (i & 0x7ff);
        p[0] = static_cast<uint8_t>(h >> 24);
        p[1] = static_cast<uint8_t>(h >> 16);
        p[2] = static_cast<uint8_t>(h >> 8);
        p[3] = static_cast<uint8_t>(h);
        p += 4;
    }
    std::memcpy(p, m_noise.data() + (n * 2654435761u) % 65536, m_essence_bytes);
    return static_cast<uint32_t>(p - out) + m_essence_bytes;
}

} // namespace kestavox::media
