// Synthetic ST 2110-21 senders for the checker's tests: every packet at a time written down by
// hand as an exact number of nanoseconds (a rational), stamped to the nanosecond, carrying the
// RTP timestamp ST 2110-10 gives its frame (the 90 kHz media clock at the frame's epoch).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "conformance/pcap_writer.h"
#include "tools/conformance/rtp_packet.h"

namespace kestavox::conformance::test {

// num/den nanoseconds.
struct Q {
    int64_t num;
    int64_t den = 1;
};

// A frame epoch: a multiple of both 1001/60000 s (102e9 periods) and 1/50 s.
constexpr uint64_t k_epoch0 = 1'701'700'000'000'000'000;

// 1080p59.94 with 4320 packets a frame (ST 2110-21 figures worked out by hand):
// TFRAME = 1001/60000 s = 50050000/3 ns; RACTIVE = 1080/1125 = 24/25;
// gapped TRS = TFRAME x RACTIVE / 4320 = 100100/27 ns (3707.41);
// linear TRS = TFRAME / 4320 = 625625/162 ns (3861.88);
// TRO_DEFAULT = 43 x TFRAME / 1125 = 17217200/27 ns (637674.07), exactly 172 gapped TRS.
constexpr Q k_tframe_5994{50050000, 3};
constexpr Q k_trs_1080p{100100, 27};
constexpr Q k_trs_1080p_linear{625625, 162};
constexpr Q k_tro_1080p{17217200, 27};

// Where a sender puts packet j of frame f: `slot` TRS after the frame's start (its TPR0, or its
// epoch for a sender that ignores TRO), plus `extra` ns (either sign).
struct Place {
    int64_t slot;
    Q extra{0, 1};
};
using Shape = std::function<Place(uint32_t frame, uint32_t packet)>;

// How a departure is cut to its nanosecond stamp.
enum class Stamp {
    floor,   // down: the stamp is at or before the departure
    nearest, // to the nearest nanosecond, half up
};

struct Sender {
    Q period = k_tframe_5994; // of a frame, or of a field for interlaced video
    Q tro = k_tro_1080p;
    Q trs = k_trs_1080p;
    uint32_t packets = 4320; // per frame (field)
    uint32_t frames = 3;     // frames (fields)
    bool from_epoch = false; // each frame starts at its epoch instead of its TPR0
    Stamp stamp = Stamp::floor;
};

inline Place even(uint32_t, uint32_t j) {
    return {j};
}

// Packets of b back to back, each group on the TRS slot of its first packet; one packet takes
// `wire` ns on the link.
Shape groups(int64_t b, Q wire);

// The packets of `s`, frame after frame; sequence numbers count from 0.
std::vector<RtpPacket> send(const Sender& s, const Shape& shape = even);

// The same packets as Ethernet frames for a pcap: 1200 bytes of payload after the RTP header.
std::vector<TestPacket> frames_of(const std::vector<RtpPacket>& packets);

} // namespace kestavox::conformance::test
