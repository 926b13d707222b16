/*
 * Builds synthetic captures for the conformance tests. rtp_frame lays out an Ethernet, IPv4, UDP
 * and RTP frame byte by byte in network order. pcap_bytes wraps frames in a classic pcap file
 * header and one record header per frame, with the header fields in host order or byte-swapped.
 * TempFile gives each test a path in the test temporary folder that is removed on destruction, so
 * the readers under test can be pointed at a real file.
 */
#include "conformance/pcap_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace kestavox::conformance::test {

namespace {
// Big-endian, as every header field of the frame itself is written.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
// Host order, or the other one.
void put_host32(std::vector<uint8_t>& b, uint32_t v, bool swapped) {
    // The bytes of v are copied as they sit in memory, so unswapped output is in host order and a
    // reader has to tell the order from the magic number alone.
    if (swapped)
        v = __builtin_bswap32(v);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}
void put_host16(std::vector<uint8_t>& b, uint16_t v, bool swapped) {
    if (swapped)
        v = __builtin_bswap16(v);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 2);
}
} // namespace

std::vector<uint8_t> rtp_frame(const TestPacket& p) {
    // Destination and source MAC addresses, fixed whatever p.dst_address is, followed by the
    // EtherType (0x0800) or a VLAN tag first.
    std::vector<uint8_t> f = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01, 0x02, 0, 0, 0, 0, 0x01};
    // Tag protocol 0x8100 with VLAN ID 100; the IPv4 EtherType then follows the tag.
    if (p.vlan)
        f.insert(f.end(), {0x81, 0x00, 0x00, 0x64});
    put16(f, 0x0800);
    // 8 bytes of UDP header plus 12 of RTP plus the payload; a 1200-byte payload gives a UDP
    // length of 1220 and an IP total length of 1240.
    const uint16_t udp_len = static_cast<uint16_t>(8 + 12 + p.payload);
    // Version 4 with a five-word (20-byte) header, then DSCP 46 (EF) in the 0xb8 byte.
    f.insert(f.end(), {0x45, 0xb8});
    put16(f, static_cast<uint16_t>(20 + udp_len));
    // Identification 0, Don't Fragment set, TTL 64, protocol 17 (UDP), and a zero header checksum.
    f.insert(f.end(), {0, 0, 0x40, 0x00, 64, 17, 0, 0});
    put32(f, 0xc0000201); // 192.0.2.1
    put32(f, p.dst_address);
    put16(f, 5000);
    put16(f, p.dst_port);
    put16(f, udp_len);
    put16(f, 0);
    // RTP version 2 with no padding, extension or contributing sources, and payload type 96 with
    // the marker bit on top.
    f.insert(f.end(), {0x80, static_cast<uint8_t>((p.marker ? 0x80 : 0) | 96)});
    put16(f, p.sequence);
    put32(f, p.timestamp);
    put32(f, 0x12345678);
    const size_t payload_at = f.size();
    f.resize(f.size() + p.payload, 0x5a);
    // The row length of payload - 8 covers exactly the bytes after these eight, so one header
    // accounts for the whole payload; a payload under 8 bytes keeps its 0x5a filler untouched.
    if (p.line >= 0 && p.payload >= 8) {
        // RFC 4175 4.3: length, F and line number, C and offset.
        std::vector<uint8_t> h;
        put16(h, 0);
        put16(h, static_cast<uint16_t>(p.payload - 8));
        put16(h, static_cast<uint16_t>((p.second_field ? 0x8000 : 0) | (p.line & 0x7fff)));
        put16(h, 0);
        std::copy(h.begin(), h.end(), f.begin() + static_cast<std::ptrdiff_t>(payload_at));
    }
    return f;
}

std::vector<uint8_t> pcap_bytes(const std::vector<std::vector<uint8_t>>& frames,
                                const std::vector<uint64_t>& times_ns, PcapFlavour flavour) {
    std::vector<uint8_t> b;
    // The magic number picks the time-stamp resolution. Then come version 2.4, zone and sigfigs 0,
    // snap length 65535 and link type 1 (Ethernet).
    put_host32(b, flavour.nanosecond ? 0xa1b23c4d : 0xa1b2c3d4, flavour.swapped);
    put_host16(b, 2, flavour.swapped);
    put_host16(b, 4, flavour.swapped);
    put_host32(b, 0, flavour.swapped);
    put_host32(b, 0, flavour.swapped);
    put_host32(b, 65535, flavour.swapped);
    put_host32(b, 1, flavour.swapped);
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint64_t t = times_ns[i];
        // times_ns needs an entry for every frame; the time is split into whole seconds and a
        // fraction, and a microsecond file drops the last three digits of the fraction.
        put_host32(b, static_cast<uint32_t>(t / 1'000'000'000), flavour.swapped);
        const uint64_t fraction = t % 1'000'000'000;
        put_host32(b, static_cast<uint32_t>(flavour.nanosecond ? fraction : fraction / 1000),
                   flavour.swapped);
        // Captured and frame lengths are equal, so no record is cut by the snap length.
        put_host32(b, static_cast<uint32_t>(frames[i].size()), flavour.swapped);
        put_host32(b, static_cast<uint32_t>(frames[i].size()), flavour.swapped);
        b.insert(b.end(), frames[i].begin(), frames[i].end());
    }
    return b;
}

std::vector<uint8_t> pcap_bytes(const std::vector<TestPacket>& packets, PcapFlavour flavour) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint64_t> times;
    for (const TestPacket& p : packets) {
        frames.push_back(rtp_frame(p));
        times.push_back(p.time_ns);
    }
    return pcap_bytes(frames, times, flavour);
}

// The process id keeps concurrent test processes apart, and the name keeps files apart within one
// process.
TempFile::TempFile(const std::string& name)
    : m_path(::testing::TempDir() + "kvox_conformance_" + std::to_string(getpid()) + "_" + name) {}

TempFile::~TempFile() {
    std::remove(m_path.c_str());
}

void TempFile::write(const std::vector<uint8_t>& bytes) const {
    // Truncating lets a test rewrite the same file with new contents; a failed write is not
    // reported.
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

} // namespace kestavox::conformance::test
