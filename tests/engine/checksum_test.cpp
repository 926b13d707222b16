// The engine's ones'-complement sums agree with the word-by-word reference for every length and
// alignment a frame can give them (vector body, 8-, 4-, 2- and 1-byte tails), and checksums
// computed from the sums taken while a frame is copied piece by piece agree with the reference
// whatever the pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/adapter/engine_checksum.h"
#include "tests/engine/frames.h"

namespace kestavox::swa::test {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return data;
}

// The engine's host-order sum as the wire's big-endian 16-bit value.
uint16_t wire_order(uint32_t host_sum) {
    auto s = static_cast<uint16_t>(host_sum);
    uint8_t bytes[2];
    std::memcpy(bytes, &s, 2);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

constexpr size_t lengths[] = {0,  1,  2,   3,   5,   7,   8,   9,   31,   32,   33,   63,   64,
                              65, 66, 101, 127, 128, 129, 191, 192, 1158, 1166, 1200, 8866, 9216};

TEST(Checksum, SumAgreesWithTheReferenceForEveryLengthAndAlignment) {
    std::vector<uint8_t> data = random_bytes(9300, 12345);
    // Bytes of 0xff everywhere make the lanes as large as they get.
    std::vector<uint8_t> ones(9300, 0xff);
    // A partial sum carried in, as the pseudo-header's is: the word 0x1234 in host order.
    const uint8_t carried[2] = {0x12, 0x34};
    uint16_t carried_host;
    std::memcpy(&carried_host, carried, 2);
    for (const auto* buf : {&data, &ones}) {
        for (size_t offset = 0; offset < 4; ++offset) {
            for (size_t len : lengths) {
                SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << len);
                const uint8_t* p = buf->data() + offset;
                uint16_t want = reference_fold(reference_sum(p, len, 0x1234));
                // The engine sums in host order; stored as it is, it gives the wire's bytes.
                EXPECT_EQ(wire_order(csum_add(p, len, carried_host)), want);
            }
        }
    }
}

TEST(Checksum, CopyGivesTheSameSumAndExactlyTheBytes) {
    std::vector<uint8_t> data = random_bytes(9300, 777);
    std::vector<uint8_t> ones(9300, 0xff);
    for (const auto* buf : {&data, &ones}) {
        for (size_t src_offset : {0, 1, 3}) {
            for (size_t dst_offset : {0, 2, 5}) {
                for (size_t len : lengths) {
                    SCOPED_TRACE(testing::Message() << "offsets " << src_offset << "/" << dst_offset
                                                    << " length " << len);
                    const uint8_t* p = buf->data() + src_offset;
                    // Guard bytes on both sides show that nothing else is written.
                    std::vector<uint8_t> dst(len + 64, 0xa5);
                    uint32_t sum = csum_copy(dst.data() + dst_offset, p, len);
                    EXPECT_EQ(wire_order(sum), reference_fold(reference_sum(p, len)));
                    EXPECT_EQ(std::memcmp(dst.data() + dst_offset, p, len), 0);
                    for (size_t i = 0; i < dst.size(); ++i) {
                        if (i < dst_offset || i >= dst_offset + len) {
                            ASSERT_EQ(dst[i], 0xa5) << "byte " << i;
                        }
                    }
                }
            }
        }
    }
}

// A UDP frame of `payload` bytes, optionally tagged, with a stale UDP checksum field (the engine
// must not count it) and `padding` bytes after the datagram (the IPv4 and UDP lengths leave
// them out, as they do for a frame padded to the Ethernet minimum).
std::vector<uint8_t> test_frame(size_t payload, bool vlan, size_t padding) {
    std::vector<uint8_t> f = udp_frame(payload, vlan, 0x3c);
    FrameOffsets o = offsets(f);
    f[o.l4 + 6] = 0xde;
    f[o.l4 + 7] = 0xad;
    f[o.l3 + 10] = 0xbe;
    f[o.l3 + 11] = 0xef;
    for (size_t i = 0; i < padding; ++i)
        f.push_back(static_cast<uint8_t>(0x80 + i));
    return f;
}

TEST(Checksum, FrameBuiltFromPiecesGetsTheReferenceChecksums) {
    struct Case {
        const char* name;
        size_t payload;
        bool vlan;
        size_t padding;
        std::vector<size_t> cuts; // piece boundaries
        uint8_t flags;
    } cases[] = {
        {"header and payload, as the send ring lays them out", 1158, false, 0, {42}, 0xC0},
        {"one piece", 1158, false, 0, {}, 0xC0},
        {"odd cuts in the headers and the payload", 1001, false, 0, {13, 35, 43, 700}, 0xC0},
        {"one byte at a time across the UDP header", 40, false, 0, {33, 34, 35, 36, 37}, 0xC0},
        {"tagged, odd payload", 333, true, 0, {46, 47}, 0xC0},
        {"padding after the datagram, at an odd offset", 17, false, 7, {42, 51}, 0xC0},
        {"padding after the datagram, at an even offset", 16, false, 6, {42}, 0xC0},
        {"UDP checksum only", 64, false, 0, {42}, 0x40},
        {"IPv4 header checksum only", 64, false, 0, {42}, 0x80},
        {"jumbo", 8858, false, 0, {42, 4000}, 0xC0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame = test_frame(c.payload, c.vlan, c.padding);
        std::vector<uint8_t> room(frame.size() + 16, 0);
        FrameWriter writer(room.data(), (c.flags & 0x40) != 0);
        size_t from = 0;
        std::vector<size_t> cuts = c.cuts;
        cuts.push_back(frame.size());
        for (size_t to : cuts) {
            writer.copy(frame.data() + from, static_cast<uint32_t>(to - from));
            from = to;
        }
        ASSERT_EQ(writer.size(), frame.size());
        finish_checksums(room.data(), writer.size(), c.flags, writer.sum());
        room.resize(frame.size());
        std::vector<uint8_t> want = with_reference_checksums(frame, c.flags & 0x80, c.flags & 0x40);
        EXPECT_EQ(room, want);
        if (c.flags == 0xC0) {
            EXPECT_TRUE(checksums_valid(room));
        }
    }
}

TEST(Checksum, ZerosInAFrameCountAsTheyStand) {
    // The reserved sink gathers as zeros, which shift the pieces after them to odd offsets.
    std::vector<uint8_t> frame = test_frame(101, false, 0);
    std::fill(frame.begin() + 42, frame.begin() + 45, 0);
    std::vector<uint8_t> room(frame.size());
    FrameWriter writer(room.data(), true);
    writer.copy(frame.data(), 42);
    writer.zeros(3);
    writer.copy(frame.data() + 45, static_cast<uint32_t>(frame.size() - 45));
    finish_checksums(room.data(), writer.size(), 0xC0, writer.sum());
    EXPECT_EQ(room, with_reference_checksums(frame, true, true));
}

} // namespace
} // namespace kestavox::swa::test
