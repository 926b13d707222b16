// The engine's ones'-complement sum agrees with the word-by-word reference for every length
// and alignment a frame can give it (vector body, 4-, 2- and 1-byte tails).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/adapter/engine_checksum.h"
#include "tests/engine/frames.h"

namespace kestavox::swa::test {
namespace {

TEST(Checksum, SumAgreesWithTheReferenceForEveryLengthAndAlignment) {
    std::vector<uint8_t> data(9300);
    uint32_t seed = 12345;
    for (uint8_t& b : data) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(seed >> 16);
    }
    // Bytes of 0xff everywhere make the lanes as large as they get.
    std::vector<uint8_t> ones(9300, 0xff);
    // A partial sum carried in, as the pseudo-header's is: the word 0x1234 in host order.
    const uint8_t carried[2] = {0x12, 0x34};
    uint16_t carried_host;
    std::memcpy(&carried_host, carried, 2);
    for (const auto* buf : {&data, &ones}) {
        for (size_t offset = 0; offset < 4; ++offset) {
            for (size_t len : {0, 1, 2, 3, 5, 31, 32, 33, 63, 64, 66, 101, 1166, 8866, 9216}) {
                SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << len);
                const uint8_t* p = buf->data() + offset;
                uint16_t want = reference_fold(reference_sum(p, len, 0x1234));
                // The engine sums in host order; stored as it is, it gives the wire's bytes.
                uint16_t got = static_cast<uint16_t>(csum_add(p, len, carried_host));
                uint8_t bytes[2];
                std::memcpy(bytes, &got, 2);
                EXPECT_EQ(bytes[0] << 8 | bytes[1], want);
            }
        }
    }
}

} // namespace
} // namespace kestavox::swa::test
