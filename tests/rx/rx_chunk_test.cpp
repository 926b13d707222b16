// Chunks of a striding receive stream: what kvox_in_get_next_chunk hands out, byte for byte, for
// each stream type, with packet information, and how a chunk ends.
#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

using RxChunk = RxStreamTest;

TEST_F(RxChunk, ApplicationPacketsArriveWholeInOrder) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 0x1234);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 20; ++i) {
        payloads.push_back(pattern_payload(100 + 50 * i, i));
        frames.push_back(frame(datagram(f, payloads.back())));
    }
    inject(frames);

    kvox_in_completion c{};
    ASSERT_EQ(kvox_in_get_next_chunk(m_id, 20, 20, 2'000'000, 0, &c), KVOX_OK);
    ASSERT_EQ(c.chunk_size, 20u);
    EXPECT_EQ(c.flags, KVOX_IN_COMPLETION_FLAG_MORE_PENDING) << "a full chunk may have more";
    EXPECT_EQ(c.hdr_ptr, nullptr);
    ASSERT_NE(c.packet_info_arr, nullptr);
    const uint16_t stride = m_data.stride_size;
    EXPECT_EQ(stride, 1400);
    for (uint32_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const kvox_in_packet_info& info = c.packet_info_arr[i];
        EXPECT_EQ(info.data_size, payloads[i].size());
        EXPECT_EQ(info.hdr_size, 0);
        EXPECT_EQ(info.flow_id, 0x1234u);
        const auto* p = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * stride;
        EXPECT_EQ(std::vector<uint8_t>(p, p + payloads[i].size()), payloads[i]);
        if (i > 0) {
            EXPECT_GE(info.timestamp, c.packet_info_arr[i - 1].timestamp);
        }
    }
    EXPECT_EQ(c.timestamp_first, c.packet_info_arr[0].timestamp);
    EXPECT_EQ(c.timestamp_last, c.packet_info_arr[19].timestamp);

    // Nothing more: an empty chunk still points at the stride the next packet takes.
    ASSERT_EQ(kvox_in_get_next_chunk(m_id, 0, 20, 0, 0, &c), KVOX_OK);
    EXPECT_EQ(c.chunk_size, 0u);
    EXPECT_EQ(c.timestamp_first, 0u);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.data_ptr, static_cast<uint8_t*>(m_data.ptr) + 20 * size_t{stride});
    EXPECT_NE(c.packet_info_arr, nullptr);
}

} // namespace
} // namespace kestavox::test
