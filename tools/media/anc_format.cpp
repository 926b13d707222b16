#include "tools/media/anc_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestavox::media {

namespace {

constexpr uint32_t user_words = 128;
// VANC line 9 is where 1125-line systems carry most ancillary data (ST 334-1).
constexpr uint32_t anc_line = 9;
// RTP header, extended sequence number, length, ANC_Count, F and reserved bits (RFC 8331 2.1).
constexpr uint32_t header_bytes = 12 + 2 + 2 + 4;
// ANC data header (32 bits), DID, SDID, Data_Count, the user data words and the checksum word
// (10 bits each), padded to a 32-bit boundary (RFC 8331 2.1).
constexpr uint32_t anc_bits = 32 + 10 * (3 + user_words + 1);
constexpr uint32_t anc_bytes = (anc_bits + 31) / 32 * 4;

// An 8-bit value as an ST 291 10-bit word: b8 gives b0-b8 even parity, b9 = not b8.
uint32_t word(uint32_t v) {
    const uint32_t b8 = __builtin_popcount(v & 0xff) & 1;
    return (v & 0xff) | b8 << 8 | (b8 ^ 1) << 9;
}

// "{0x61,0x01}" or "{0x61,0x01},{0x41,0x05}": the first pair.
bool first_did_sdid(const std::string& text, uint16_t& did, uint16_t& sdid) {
    unsigned a = 0, b = 0;
    if (std::sscanf(text.c_str(), "{%x,%x}", &a, &b) != 2 || a > 0xff || b > 0xff)
        return false;
    did = static_cast<uint16_t>(a);
    sdid = static_cast<uint16_t>(b);
    return true;
}

} // namespace

std::unique_ptr<AncFormat> AncFormat::make(const SdpBlock& block, const StreamIdentity& identity,
                                           std::string& error) {
    std::unique_ptr<AncFormat> f(new AncFormat(block, identity));
    if (!parse_rate(block.param("exactframerate"), f->m_rate_num, f->m_rate_den)) {
        error = "ST 2110-40 needs exactframerate";
        return nullptr;
    }
    if (block.has("DID_SDID") && !first_did_sdid(block.param("DID_SDID"), f->m_did, f->m_sdid)) {
        error = "cannot read DID_SDID=" + block.param("DID_SDID");
        return nullptr;
    }
    f->set_sizes({header_bytes + anc_bytes});
    f->m_header_size = header_bytes;
    f->m_extended_sequence = true;
    f->m_period_num = 1'000'000'000ull * f->m_rate_den;
    f->m_period_den = f->m_rate_num;
    f->m_library_ppf = 1;
    char text[96];
    std::snprintf(text, sizeof(text), "ST 2110-40 DID 0x%02x SDID 0x%02x, %u words a frame",
                  f->m_did, f->m_sdid, user_words);
    f->m_name = text;
    return f;
}

uint32_t AncFormat::build(uint64_t n, uint8_t* out) const {
    const uint32_t seq = sequence_of(n);
    const auto timestamp = static_cast<uint32_t>(
        mul_div(m_identity.first_frame + n, uint64_t{m_clock_rate} * m_rate_den, m_rate_num));
    // One packet a frame: each ends its frame (RFC 8331 2.1).
    write_rtp_header(out, true, m_payload_type, static_cast<uint16_t>(seq), timestamp,
                     m_identity.ssrc);
    std::memset(out + 12, 0, header_bytes - 12 + anc_bytes);
    out[12] = static_cast<uint8_t>(seq >> 24);
    out[13] = static_cast<uint8_t>(seq >> 16);
    out[14] = static_cast<uint8_t>(anc_bytes >> 8);
    out[15] = static_cast<uint8_t>(anc_bytes);
    out[16] = 1; // ANC_Count; F = 0 (progressive) and the reserved bits stay 0
    uint8_t* anc = out + header_bytes;
    uint64_t pos = 0;
    put_bits(anc, pos, 0, 1);         // C: luma
    put_bits(anc, pos, anc_line, 11); // Line_Number
    put_bits(anc, pos, 0, 12);        // Horizontal_Offset
    put_bits(anc, pos, 0, 1);         // S: no data stream number
    put_bits(anc, pos, 0, 7);         // StreamNum
    uint32_t checksum = 0;
    auto put_word = [&](uint32_t w) {
        put_bits(anc, pos, w, 10);
        checksum += w & 0x1ff;
    };
    put_word(word(m_did));
    put_word(word(m_sdid));
    put_word(word(user_words));
    for (uint32_t i = 0; i < user_words; ++i)
        put_word(word(static_cast<uint32_t>(n * 7 + i * 3)));
    // ST 291-1: the checksum word is the 9-bit sum of b0-b8 of DID through the last user data
    // word, b9 = not b8.
    checksum &= 0x1ff;
    put_bits(anc, pos, checksum | ((~checksum >> 8) & 1) << 9, 10);
    return header_bytes + anc_bytes;
}

} // namespace kestavox::media
