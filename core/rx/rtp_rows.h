#pragma once

#include <cstdint>

namespace kestavox {

// RTP header-data split pads each packet's RTP header and ST 2110-20 payload header to one
// size, choosing the padding by the packet's continuation bits: only a packet whose sample row
// headers (RFC 4175 4.3) are at most three and describe exactly the payload bytes it brought
// was split where its pixels start. `hdr` is the packet's padded header (from the RTP header
// on, `hdr_len` bytes), `payload` its payload stride with `payload_len` bytes.
inline bool rtp_rows_hold(const uint8_t* hdr, uint32_t hdr_len, const uint8_t* payload,
                          uint32_t payload_len) {
    constexpr uint32_t k_fixed = 12;     // RFC 3550 5.1
    constexpr uint32_t k_row_header = 6; // length, field and row, continuation and offset
    constexpr uint32_t k_max_rows = 3;
    const auto be16 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); };
    if (hdr_len < k_fixed || (hdr[0] & 0x10) != 0) // no header extension is split
        return false;
    uint32_t at = k_fixed + 4u * (hdr[0] & 0x0f) + 2; // CSRCs, extended sequence number
    if (at + 2 > hdr_len)
        return false;
    // A first row of length 0 carries no row data: its header ends after the length field.
    if (be16(hdr + at) == 0)
        return true;
    uint32_t described = 0;
    for (uint32_t row = 0;; ++row) {
        if (row == k_max_rows || at + k_row_header > hdr_len)
            return false;
        described += be16(hdr + at);
        const bool continued = (hdr[at + 4] & 0x80) != 0;
        at += k_row_header;
        if (!continued)
            break;
    }
    // RFC 3550 5.1: with the padding bit, the payload's last byte counts the padding.
    if ((hdr[0] & 0x20) != 0) {
        if (payload_len == 0)
            return false;
        described += payload[payload_len - 1];
    }
    return described == payload_len;
}

} // namespace kestavox
