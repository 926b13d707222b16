// Placement-order queues: each packet lands at the stride its sequence value picks, with the
// sequence index and the queue's cumulative byte count in its completion.
#include <vector>

#include "tests/engine_rx/rx_fixture.h"

namespace kestavox::swa::test {
namespace {

constexpr uint32_t dst_ip = 0xC0000202;
constexpr uint16_t dst_port = 5006;
constexpr uint32_t flow_id = 0xABCDEF;

// A UDP frame whose payload starts with `head`, followed by `data` filler bytes.
std::vector<uint8_t> frame_with(const std::vector<uint8_t>& head, size_t data, uint8_t seed = 1) {
    auto f = udp_frame(head.size() + data, false, seed, dst_port);
    std::copy(head.begin(), head.end(), f.begin() + 42);
    return with_reference_checksums(f, true, true);
}

// RTP header (RFC 3550 5.1) with sequence number `seq`, then `extra` payload-header bytes.
std::vector<uint8_t> rtp(uint16_t seq, std::vector<uint8_t> extra = {}) {
    const uint8_t fixed[] = {
        0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1, 0, 0,
        0,    7};
    // The fixed header is inserted before the extra bytes: appending to a 12-byte vector
    // trips a false out-of-bounds warning in the compiler's inlined copy.
    extra.insert(extra.begin(), std::begin(fixed), std::end(fixed));
    return extra;
}

using RxPlacement = RxEngineTest;

struct PlacementCase {
    const char* name;
    qfab::qfab_ibq_protocol protocol;
    uint32_t strides;
    std::vector<uint8_t> head;
    uint32_t index;
};

TEST_F(RxPlacement, SequenceValuePicksTheStride) {
    std::vector<uint8_t> ecpri(16, 0);
    ecpri[11] = 0x23; // start symbol 0x23: its low 4 bits count
    ecpri[13] = 0x03; // start PRB 0x302: its low 9 bits count
    ecpri[14] = 0x02;
    const PlacementCase cases[] = {
        {"RTP sequence", qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN, 8, rtp(0x1234), 4},
        {"extended sequence", qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN, 1u << 17,
         rtp(0x0005, {0x00, 0x01}), 0x10005},
        {"extended sequence past CSRCs", qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN, 16,
         [] {
             auto h = rtp(0x0003, {9, 9, 9, 9, 0x00, 0x01});
             h[0] = 0x81; // one CSRC
             return h;
         }(),
         3},
        {"eCPRI", qfab::QFAB_IBQ_PROTOCOL_ECPRI, 8192, ecpri, (3u << 9) | 0x102},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        qfab::rq* q = make_placement_rq(c.protocol, 64, c.strides);
        ASSERT_NE(q, nullptr);
        add_rule(q, dst_ip, dst_port, flow_id);
        uint32_t first = m_queue->produced();
        auto f = frame_with(c.head, 20);
        send(f, 3'000'000'005);
        std::vector<uint8_t> payload(f.begin() + 42, f.end());
        RxCqe want;
        want.sequence = c.index;
        want.byte_count = static_cast<uint32_t>(payload.size());
        want.timestamp = rt_format(3'000'000'005);
        want.flow_tag = flow_id;
        EXPECT_EQ(cqe(first), golden(want));
        EXPECT_EQ(std::vector<uint8_t>(stride(c.index), stride(c.index) + payload.size()), payload);
        clear_queues();
    }
}

TEST_F(RxPlacement, ScatterOffsetSkipsTheHeaderAndBytesAccumulate) {
    qfab::rq* q = make_placement_rq(qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN, 64, 16, 12);
    add_rule(q, dst_ip, dst_port, flow_id);
    auto a = frame_with(rtp(7), 30, 1);
    auto b = frame_with(rtp(2), 10, 2);
    send(a);
    send(b);
    EXPECT_EQ(std::vector<uint8_t>(stride(7), stride(7) + 30),
              std::vector<uint8_t>(a.begin() + 54, a.end()));
    EXPECT_EQ(std::vector<uint8_t>(stride(2), stride(2) + 10),
              std::vector<uint8_t>(b.begin() + 54, b.end()));
    EXPECT_EQ(stride(2)[10], 0xEE);
    EXPECT_EQ(get_be32(&cqe(0)[44]), 30u);
    EXPECT_EQ(get_be32(&cqe(1)[44]), 40u) << "cumulative";
    EXPECT_EQ(get_be32(&cqe(1)[8]), 2u);

    send(frame_with({0x80, 96}, 0)); // shorter than an RTP header
    EXPECT_EQ(counters().drops(RxDrop::no_sequence), 1u);
    EXPECT_EQ(m_queue->produced(), 2u);
    // 70 bytes after the skipped header: the stride takes what it holds, the count all of it.
    auto c = frame_with(rtp(3), 70, 3);
    send(c);
    ASSERT_EQ(m_queue->produced(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(stride(3), stride(3) + 64),
              std::vector<uint8_t>(c.begin() + 54, c.begin() + 54 + 64));
    EXPECT_EQ(stride(4)[0], 0xEE) << "nothing past the stride";
    EXPECT_EQ(get_be32(&cqe(2)[44]), 110u);
}

TEST_F(RxPlacement, FramesWithoutASequenceAreDropped) {
    struct Case {
        const char* name;
        qfab::qfab_ibq_protocol protocol;
        std::vector<uint8_t> head;
    };
    const Case cases[] = {
        {"empty datagram, extended sequence", qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN, {}},
        {"RTP header only, extended sequence", qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN, rtp(1)},
        {"extension longer than the datagram", qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN,
         [] {
             auto h = rtp(1, {0, 0, 0, 9});
             h[0] = 0x90; // extension bit
             return h;
         }()},
        {"short eCPRI header", qfab::QFAB_IBQ_PROTOCOL_ECPRI, std::vector<uint8_t>(15, 0)},
    };
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qfab::rq* q = make_placement_rq(c.protocol, 64, 16);
        add_rule(q, dst_ip, dst_port, flow_id);
        send(frame_with(c.head, 0));
        EXPECT_EQ(counters().drops(RxDrop::no_sequence), ++dropped);
        clear_queues();
    }
    EXPECT_EQ(m_queue->produced(), 0u);
}

} // namespace
} // namespace kestavox::swa::test
