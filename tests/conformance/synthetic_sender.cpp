/*
 * Builds synthetic RTP departures. For each frame and packet, send asks the Shape for a Place and
 * adds frame start, TRO, slot x TRS and extra exactly as rationals in stamp_ns. It then stamps the
 * media clock of the frame's epoch, counted from k_epoch0. frames_of wraps the results as pcap
 * test packets.
 */
#include "conformance/synthetic_sender.h"

#include <numeric>

namespace kestavox::conformance::test {

namespace {

using int128 = __int128;

// sum of k x q, cut to the nanosecond as `stamp` says.
int64_t stamp_ns(std::initializer_list<std::pair<int64_t, Q>> terms, Stamp stamp) {
    // Over a common denominator l, all terms form one integer sum, rounded only once; for example,
    // 1 x 50050000/3 floors to 16683333.
    int64_t l = 1;
    for (const auto& [k, q] : terms)
        l = std::lcm(l, q.den);
    int128 sum = 0;
    for (const auto& [k, q] : terms)
        sum += static_cast<int128>(k) * q.num * (l / q.den);
    if (stamp == Stamp::nearest)
        sum += l / 2;
    int128 q = sum / l;
    // Division truncates toward zero, so negatives are floored here: sum -1 with l 3 gives -1, not
    // 0.
    return static_cast<int64_t>(sum % l < 0 ? q - 1 : q);
}

// ST 2110-10: the 90 kHz media clock at epoch n of `period`, modulo 2^32.
uint32_t media_clock(uint64_t n, Q period) {
    // 90000 ticks per 1e9 ns reduces to 9/100000; the uint32 cast wraps modulo 2^32.
    return static_cast<uint32_t>(static_cast<int128>(n) * period.num * 9 / (period.den * 100000));
}

} // namespace

Shape groups(int64_t b, Q wire) {
    return [b, wire](uint32_t, uint32_t j) {
        // With b 8, packet 10 goes to slot 8 plus 2 x wire.
        return Place{j - j % b, {wire.num * (j % b), wire.den}};
    };
}

std::vector<RtpPacket> send(const Sender& s, const Shape& shape) {
    const uint64_t first_epoch =
        static_cast<uint64_t>(static_cast<int128>(k_epoch0) * s.period.den / s.period.num);
    std::vector<RtpPacket> out;
    for (uint32_t f = 0; f < s.frames; ++f)
        for (uint32_t j = 0; j < s.packets; ++j) {
            const Place p = shape(f, j);
            const int64_t after = stamp_ns(
                {{f, s.period}, {s.from_epoch ? 0 : 1, s.tro}, {p.slot, s.trs}, {1, p.extra}},
                s.stamp);
            out.push_back({.time_ns = k_epoch0 + static_cast<uint64_t>(after),
                           .timestamp = media_clock(first_epoch + f, s.period),
                           .sequence = static_cast<uint16_t>(out.size()),
                           .marker = j + 1 == s.packets});
        }
    return out;
}

std::vector<TestPacket> frames_of(const std::vector<RtpPacket>& packets) {
    std::vector<TestPacket> out;
    out.reserve(packets.size());
    for (const RtpPacket& p : packets)
        out.push_back({.time_ns = p.time_ns,
                       .timestamp = p.timestamp,
                       .sequence = p.sequence,
                       .marker = p.marker,
                       .payload = 1200});
    return out;
}

} // namespace kestavox::conformance::test
