// Placement-order streams: the adapter writes each RTP packet at the stride its sequence number
// names, and a chunk is the contiguous run of strides that arrived.
#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

constexpr uint64_t k_rtp = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER;
constexpr uint64_t k_ext = KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER;
constexpr uint32_t k_strides = 64;
constexpr uint16_t k_payload = 600;

// An RTP packet (RFC 3550 5.1) of `seq`; with `extended`, the ST 2110-20 payload header's high
// sequence bits follow the RTP header. Its length depends on the sequence number.
std::vector<uint8_t> rtp(uint32_t seq, bool extended) {
    std::vector<uint8_t> p = pattern_payload(100 + seq % 50, seq);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    if (extended) {
        p[12] = static_cast<uint8_t>(seq >> 24);
        p[13] = static_cast<uint8_t>(seq >> 16);
    }
    return p;
}

class RxPlacement : public RxStreamTest {
protected:
    void stream(uint64_t flag, int hdr = -1) {
        ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, k_strides, k_payload, hdr, flag), KVOX_OK);
        m_flow = flow(k_group, 5008, 0x77);
        ASSERT_EQ(kvox_in_attach_flow(m_id, &m_flow), KVOX_OK);
    }
    void send(const std::vector<uint32_t>& seqs, bool extended = false) {
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t seq : seqs)
            frames.push_back(frame(datagram(m_flow, rtp(seq, extended))));
        inject(frames);
    }
    kvox_status_t chunk(size_t min, size_t max) {
        m_c = {};
        return kvox_in_get_next_chunk(m_id, min, max, 10'000'000, 0, &m_c);
    }
    // The chunk holds `seqs` (consecutive, lowest first) in their strides, records alongside.
    void expect_chunk(uint32_t first_seq, uint32_t count, bool extended = false, uint16_t hdr = 0) {
        ASSERT_EQ(m_c.chunk_size, count);
        EXPECT_EQ(m_c.seqn_first, first_seq % k_strides);
        const uint8_t* base = static_cast<uint8_t*>(m_data.ptr);
        EXPECT_EQ(m_c.data_ptr, base + size_t{first_seq % k_strides} * m_data.stride_size);
        for (uint32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(first_seq + i);
            const std::vector<uint8_t> p = rtp(first_seq + i, extended);
            const kvox_in_packet_info& info = m_c.packet_info_arr[i];
            EXPECT_EQ(info.data_size, p.size() - hdr);
            EXPECT_EQ(info.hdr_size, hdr);
            EXPECT_EQ(info.flow_id, m_flow.flow_id);
            const auto* data =
                static_cast<const uint8_t*>(m_c.data_ptr) + size_t{i} * m_data.stride_size;
            EXPECT_EQ(std::vector<uint8_t>(data, data + p.size() - hdr),
                      std::vector<uint8_t>(p.begin() + hdr, p.end()));
            if (hdr) {
                const auto* h = static_cast<const uint8_t*>(m_c.hdr_ptr) + size_t{i} * hdr;
                EXPECT_EQ(std::vector<uint8_t>(h, h + hdr),
                          std::vector<uint8_t>(p.begin(), p.begin() + hdr));
            }
        }
    }

    kvox_in_flow_attr m_flow{};
    kvox_in_completion m_c{};
};

TEST_F(RxPlacement, OutOfOrderArrivalsLandInTheirStrides) {
    stream(k_rtp);
    send({10, 11, 9, 12});
    ASSERT_EQ(chunk(4, 4), KVOX_OK);
    expect_chunk(9, 4);
    EXPECT_EQ(m_c.flags, KVOX_IN_COMPLETION_FLAG_MORE_PENDING);
}

TEST_F(RxPlacement, ARangeBreakEndsTheChunk) {
    stream(k_rtp);
    send({20, 21, 30, 31});
    // min above what one range holds: the break ends the chunk instead of waiting.
    ASSERT_EQ(chunk(4, 4), KVOX_OK);
    expect_chunk(20, 2);
    EXPECT_EQ(m_c.flags, KVOX_IN_COMPLETION_FLAG_MORE_PENDING);
    ASSERT_EQ(chunk(2, 4), KVOX_OK);
    expect_chunk(30, 2);
}

TEST_F(RxPlacement, LastStrideOfTheWindowEndsTheChunk) {
    stream(k_rtp);
    send({k_strides - 2, k_strides - 1, k_strides});
    ASSERT_EQ(chunk(3, 3), KVOX_OK);
    expect_chunk(k_strides - 2, 2);
    EXPECT_EQ(m_c.flags, KVOX_IN_COMPLETION_FLAG_MORE_PENDING);
    ASSERT_EQ(chunk(1, 3), KVOX_OK);
    expect_chunk(k_strides, 1);
}

TEST_F(RxPlacement, ExtendedSequenceNumbers) {
    stream(k_ext);
    const uint32_t base = 0x00030000 + 5; // high bits from the payload header
    send({base + 1, base, base + 2}, true);
    ASSERT_EQ(chunk(3, 3), KVOX_OK);
    expect_chunk(base, 3, true);
}

TEST_F(RxPlacement, HeaderBlockTakesTheRtpHeader) {
    stream(k_rtp, 12);
    EXPECT_EQ(m_hdr.stride_size, 12);
    send({3, 4, 5});
    ASSERT_EQ(chunk(3, 3), KVOX_OK);
    expect_chunk(3, 3, false, 12);
}

TEST_F(RxPlacement, OneFlowAtATimeAndAgainAfterDetach) {
    stream(k_rtp);
    kvox_in_flow_attr second = flow(k_group + 1, 5008, 0x78);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &second), KVOX_ERR_UNAVAILABLE);
    ASSERT_EQ(kvox_in_detach_flow(m_id, &m_flow), KVOX_OK);
    kvox_in_completion c{};
    EXPECT_EQ(kvox_in_get_next_chunk(m_id, 0, 1, 0, 0, &c), KVOX_ERR_NOT_READY);
    // With its flow gone the queue serves the next one.
    ASSERT_EQ(kvox_in_attach_flow(m_id, &second), KVOX_OK);
    m_flow = second;
    send({40, 41});
    ASSERT_EQ(chunk(2, 2), KVOX_OK);
    expect_chunk(40, 2);
    EXPECT_EQ(m_c.packet_info_arr[0].flow_id, 0x78u);
}

} // namespace
} // namespace kestavox::test
