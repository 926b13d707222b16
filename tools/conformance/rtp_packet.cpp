/*
 * Turns pcap records into RTP packets of one flow. parse_rtp_frame peels Ethernet, an optional
 * VLAN tag, IPv4, UDP and the RTP header, checking each length against the one enclosing it. It
 * then reads RFC 4175 row headers to learn line numbers. read_capture drives PcapReader and
 * parse_rtp_frame, filters by destination and keeps the packets in file order. raster_of and
 * assign_frames then interpret the packet list: the picture height, and the grouping into frames.
 */
#include "tools/conformance/rtp_packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "tools/conformance/pcap_reader.h"

namespace kestavox::conformance {

namespace {
uint16_t be16(const uint8_t* p) {
    // Big-endian (network order) reads from raw bytes; the callers check bounds first.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint8_t protocol_udp = 17;
constexpr size_t rtp_fixed_header = 12;
// ST 2110-20: the extended sequence number, then sample row data headers of 6 bytes (RFC 4175
// 4.3: length; field bit and line number; continuation bit and offset).
constexpr size_t extended_sequence_bytes = 2;
constexpr size_t row_header_bytes = 6;

// The sample row data headers of an RFC 4175 payload; false when they do not chain up within
// it with the data they announce.
bool read_row_headers(const uint8_t* p, size_t size, RtpPacket& out) {
    if (size < extended_sequence_bytes)
        return false;
    size_t at = extended_sequence_bytes;
    size_t data = 0;
    // -1 stays the line when the header chain yields no line number.
    int32_t last = -1;
    bool second = false;
    // Each 6-byte header: bytes 0-1 the data length, bytes 2-3 the field bit and a 15-bit line
    // number, and byte 4's top bit the continuation flag, set when another header follows.
    for (bool more = true; more;) {
        if (at + row_header_bytes > size)
            return false;
        data += be16(p + at);
        last = std::max<int32_t>(last, be16(p + at + 2) & 0x7fff);
        second = second || (p[at + 2] & 0x80) != 0;
        more = (p[at + 4] & 0x80) != 0;
        at += row_header_bytes;
    }
    // The data announced by all headers must fit after them: with one 1200-byte header, at is 8
    // and size must be at least 1208.
    if (at + data > size)
        return false;
    // The packet's fields are written only on success, so a bad chain leaves last_line at -1.
    out.last_line = last;
    out.second_field = second;
    return true;
}
} // namespace

std::string to_string(const Destination& d) {
    char text[INET_ADDRSTRLEN] = "?";
    // The address is kept in host order; htonl gives inet_ntop the network order it expects.
    const in_addr a{htonl(d.address)};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(d.port);
}

std::optional<Destination> parse_destination(const std::string& text) {
    // The last colon splits address and port.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    in_addr a;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1)
        return std::nullopt;
    const std::string port = text.substr(colon + 1);
    // Digits only and at most five of them, so stoul cannot throw; the range check then rejects 0
    // and values like 70000.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long p = std::stoul(port);
    if (p == 0 || p > 65535)
        return std::nullopt;
    return Destination{ntohl(a.s_addr), static_cast<uint16_t>(p)};
}

std::optional<ParsedFrame> parse_rtp_frame(std::span<const uint8_t> f, uint64_t time_ns) {
    // The Ethernet header is 14 bytes with the ethertype at 12; a single VLAN tag moves the inner
    // ethertype to 16 and the IP header to 18.
    size_t l3 = 14;
    if (f.size() < l3)
        return std::nullopt;
    uint16_t ethertype = be16(&f[12]);
    if (ethertype == ethertype_vlan) {
        l3 = 18;
        if (f.size() < l3)
            return std::nullopt;
        ethertype = be16(&f[16]);
    }
    if (ethertype != ethertype_ipv4 || f.size() < l3 + 20)
        return std::nullopt;
    const uint8_t* ip = &f[l3];
    const size_t ihl = size_t{ip[0] & 0x0fu} * 4;
    const size_t ip_total = be16(ip + 2);
    // Mask 0x3fff keeps the more-fragments bit and the 13-bit offset but ignores the
    // don't-fragment bit.
    const bool fragment = (be16(ip + 6) & 0x3fff) != 0; // more-fragments flag or an offset
    // Version 4, a header length of at least 20, UDP, and a total length that covers the IP and
    // UDP headers and lies within the captured frame. This keeps every later UDP read inside the
    // data.
    if (ip[0] >> 4 != 4 || ihl < 20 || ip[9] != protocol_udp || fragment || ip_total < ihl + 8 ||
        l3 + ip_total > f.size())
        return std::nullopt;
    const uint8_t* udp = ip + ihl;
    const size_t udp_length = be16(udp + 4);
    // The UDP length must hold the RTP fixed header and stay within the IP payload.
    if (udp_length < 8 + rtp_fixed_header || udp_length > ip_total - ihl)
        return std::nullopt;
    const uint8_t* rtp = udp + 8;
    const size_t csrc_bytes = size_t{rtp[0] & 0x0fu} * 4;
    // The top two bits are the RTP version, which must be 2; the CSRC list (4 bytes per entry)
    // must fit as well.
    if (rtp[0] >> 6 != 2 || 8 + rtp_fixed_header + csrc_bytes > udp_length)
        return std::nullopt;
    // The payload after the header extension (RFC 3550 5.3.1) and before the padding.
    size_t payload = rtp_fixed_header + csrc_bytes;
    size_t payload_end = udp_length - 8;
    if ((rtp[0] & 0x10) != 0 && payload + 4 <= payload_end)
        payload += 4 + size_t{be16(rtp + payload + 2)} * 4;
    if ((rtp[0] & 0x20) != 0 && payload_end > payload)
        payload_end -= std::min<size_t>(rtp[payload_end - 1], payload_end - payload);
    ParsedFrame out;
    out.source = {be32(ip + 12), be16(udp)};
    out.destination = {be32(ip + 16), be16(udp + 2)};
    out.rtp.time_ns = time_ns;
    out.rtp.marker = (rtp[1] & 0x80) != 0;
    out.rtp.payload_type = rtp[1] & 0x7f;
    out.rtp.sequence = be16(rtp + 2);
    out.rtp.timestamp = be32(rtp + 4);
    out.rtp.ssrc = be32(rtp + 8);
    if (payload < payload_end)
        read_row_headers(rtp + payload, payload_end - payload, out.rtp);
    return out;
}

std::string read_capture(const std::string& path, const std::optional<Destination>& only,
                         Capture& out) {
    out = Capture{};
    PcapReader reader;
    if (!reader.open(path))
        return reader.error();
    // Destinations seen, for the message when the file holds more than one flow.
    std::map<std::pair<uint32_t, uint16_t>, uint64_t> flows;
    PcapRecord record;
    while (reader.next(record)) {
        std::optional<ParsedFrame> f = parse_rtp_frame(record.bytes, record.time_ns);
        if (!f) {
            ++out.not_rtp;
            continue;
        }
        if (only && f->destination != *only) {
            ++out.other_flows;
            continue;
        }
        ++flows[{f->destination.address, f->destination.port}];
        if (out.packets.empty()) {
            out.source = f->source;
            out.destination = f->destination;
        } else {
            const RtpPacket& last = out.packets.back();
            if (f->rtp.time_ns < last.time_ns)
                return path + ": departure times go backwards at record " +
                       std::to_string(reader.records() - 1);
            // Counted per packet, with 16-bit wraparound: 65535 then 0 is in order, and a lost
            // packet or a reordered one adds one.
            if (f->rtp.sequence != static_cast<uint16_t>(last.sequence + 1))
                ++out.sequence_gaps;
        }
        out.packets.push_back(f->rtp);
    }
    out.records = reader.records();
    out.time_resolution_ns = reader.nanosecond() ? 1 : 1000;
    // The record count and resolution are filled in before a read error is returned, so they stay
    // available with the error.
    if (!reader.error().empty())
        return reader.error();
    if (flows.size() > 1) {
        std::string list;
        for (const auto& [d, n] : flows)
            list += (list.empty() ? "" : ", ") + to_string({d.first, d.second}) + " (" +
                    std::to_string(n) + " packets)";
        return path + ": more than one flow (" + list + "); choose one by its destination";
    }
    return {};
}

std::optional<SeenRaster> raster_of(const std::vector<RtpPacket>& packets) {
    int32_t last = -1;
    bool second = false;
    for (const RtpPacket& p : packets) {
        last = std::max(last, p.last_line);
        // Only packets with a valid header chain can mark the second field.
        second = second || (p.last_line >= 0 && p.second_field);
    }
    if (last < 0)
        return std::nullopt;
    // Field lines are numbered from 0 in each field: lines up to 539 with the second field seen
    // give 540 * 2 = 1080, interlaced.
    return SeenRaster{static_cast<uint32_t>(last + 1) * (second ? 2 : 1), second};
}

std::vector<FrameSpan> assign_frames(const std::vector<RtpPacket>& packets) {
    std::vector<FrameSpan> frames;
    for (size_t i = 0; i < packets.size(); ++i) {
        // A frame starts at the first packet, after a marked packet, or on a new timestamp. With
        // timestamps A, A (marked), A, B this gives three frames of 2, 1 and 1 packets.
        const bool starts =
            i == 0 || packets[i - 1].marker || packets[i].timestamp != packets[i - 1].timestamp;
        if (starts)
            frames.push_back({i, 0, false});
        ++frames.back().count;
        // ends_with_marker reflects the frame's latest packet, so it is true only when the frame
        // closed on a marker.
        frames.back().ends_with_marker = packets[i].marker;
    }
    return frames;
}

} // namespace kestavox::conformance
