// The RTP packets of one flow in a capture, in departure order, and their grouping into the
// frames (or fields) of a video stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestavox::conformance {

// An IPv4 destination, host byte order.
struct Destination {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const Destination&) const = default;
};
std::string to_string(const Destination& d);
// "ADDR:PORT"; nullopt when it does not parse.
std::optional<Destination> parse_destination(const std::string& text);

struct RtpPacket {
    uint64_t time_ns = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint8_t payload_type = 0;
    bool marker = false;
    // Read as ST 2110-20 (RFC 4175) video: the highest line number of the packet's sample row
    // data headers, -1 when its payload holds no valid chain of them; and whether it carries
    // lines of an interlaced frame's second field.
    int32_t last_line = -1;
    bool second_field = false;
};

// The RTP header of an Ethernet frame (optionally VLAN tagged) carrying IPv4/UDP/RTP, with the
// frame's destination; nullopt for any other frame, a fragment, or lengths that do not add up.
struct ParsedFrame {
    Destination destination;
    Destination source;
    RtpPacket rtp;
};
std::optional<ParsedFrame> parse_rtp_frame(std::span<const uint8_t> frame, uint64_t time_ns);

struct Capture {
    Destination source;
    Destination destination;
    std::vector<RtpPacket> packets;
    uint64_t records = 0;       // every record of the file
    uint64_t not_rtp = 0;       // records that are no IPv4/UDP/RTP frame
    uint64_t other_flows = 0;   // RTP packets to another destination (with `only`)
    uint64_t sequence_gaps = 0; // packets missing or out of order by their RTP sequence numbers
    uint32_t time_resolution_ns = 1; // of the file's time stamps: 1, or 1000 for microseconds
};

// Reads the RTP packets of one flow from a pcap of Ethernet frames. With `only`, the flow to that
// destination; without, the file must hold a single flow. Departure times must not go backwards
// (a timing log is written in departure order). Empty on success, else what went wrong.
std::string read_capture(const std::string& path, const std::optional<Destination>& only,
                         Capture& out);

// A frame (or a field of interlaced video): packets [first, first + count) of the flow.
struct FrameSpan {
    size_t first = 0;
    uint32_t count = 0;
    bool ends_with_marker = false;
};

// The picture as the packets' sample row data headers show it: ST 2110-20 numbers the lines of
// each field from 0 and marks the second field's; nullopt when no packet carries such headers.
struct SeenRaster {
    uint32_t height = 0; // active lines of the frame
    bool interlaced = false;
};
std::optional<SeenRaster> raster_of(const std::vector<RtpPacket>& packets);

// RFC 4175 / ST 2110-20: every packet of a frame (field) carries the frame's RTP timestamp, and
// the last one carries the marker bit. A new frame starts after a marked packet or when the
// timestamp changes (a lost marker then still ends the frame).
std::vector<FrameSpan> assign_frames(const std::vector<RtpPacket>& packets);

} // namespace kestavox::conformance
