// What a receive stream hands the application of a packet is that packet, whole, or nothing.
// Per stream mode, a table of packets that cannot land whole in the stream's strides, each sent
// between two markers that must arrive exact; and the streams and flows that cannot deliver
// truthfully are refused when they are made.
#include <algorithm>
#include <functional>
#include <optional>

#include "tests/steering/steering_fixture.h"

namespace kestavox::test {
namespace {

constexpr uint64_t k_hds = KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS;
constexpr uint64_t k_rtp_seq = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER;

// A UDP payload sent to the stream, and what of it the stream must hand out: the payload
// stride's bytes, or nothing.
struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    std::optional<std::vector<uint8_t>> delivered;
};

// An RTP packet (12-byte header, sequence number `seq`) carrying `bytes` payload bytes.
std::vector<uint8_t> rtp(uint16_t seq, size_t bytes) {
    std::vector<uint8_t> p = {
        0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0, 1, 2,
        3,    4};
    const std::vector<uint8_t> body = pattern_payload(bytes, seq);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The bytes of an ST 2110-20 packet with row headers as `srds` say and `pixels` after them;
// `continued_last` sets the last row header's continuation bit although none follows.
std::vector<uint8_t> st2110(uint16_t seq, std::vector<Srd> srds, size_t pixels,
                            bool continued_last = false) {
    RtpPacket p;
    p.seq = seq;
    p.srds = std::move(srds);
    p.pixels = pattern_payload(pixels, seq);
    std::vector<uint8_t> b = p.bytes();
    if (continued_last)
        b[12 + 2 + 6 * (p.srds.size() - 1) + 4] |= 0x80;
    return b;
}

std::vector<uint8_t> pixels_of(uint16_t seq, size_t n) {
    return pattern_payload(n, seq);
}

class RxTruth : public SteeringTest {
protected:
    // Every packet waiting for the stream, as its payload stride holds it; statuses other than
    // 0 and 17 fail the test.
    std::vector<std::vector<uint8_t>> take_all(uint16_t payload_stride) {
        std::vector<std::vector<uint8_t>> got;
        for (int polls = 0; polls < 64; ++polls) {
            kvox_in_completion c{};
            const kvox_status_t rc = kvox_in_get_next_chunk(m_id, 0, 64, 0, 0, &c);
            EXPECT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_RX_BAD_PACKET) << rc;
            for (uint32_t i = 0; i < c.chunk_size; ++i) {
                const auto* p =
                    static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * payload_stride;
                got.emplace_back(p, p + c.packet_info_arr[i].data_size);
            }
            if (rc == KVOX_OK && c.chunk_size == 0)
                break;
        }
        return got;
    }

    // Sends each case between two markers (made by `marker` from a sequence number) and checks
    // that exactly the markers and what the case may deliver arrive, in order.
    void run(const kvox_in_flow_attr& f, const std::vector<Case>& cases, uint16_t payload_stride,
             const std::function<std::vector<uint8_t>(uint16_t)>& marker,
             const std::function<std::vector<uint8_t>(uint16_t)>& marker_payload, uint16_t& seq) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const uint16_t before = seq++;
            ++seq; // the case's own sequence number
            const uint16_t after = seq++;
            inject({frame(datagram(f, marker(before))), frame(datagram(f, c.sent)),
                    frame(datagram(f, marker(after)))});
            std::vector<std::vector<uint8_t>> want = {marker_payload(before)};
            if (c.delivered)
                want.push_back(*c.delivered);
            want.push_back(marker_payload(after));
            EXPECT_EQ(take_all(payload_stride), want);
        }
    }
};

TEST_F(RxTruth, PlainStridesDeliverWholeDatagramsOnly) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    const auto payload = [](uint16_t seq) { return pattern_payload(700, seq); };
    const std::vector<Case> cases = {
        {"fills the stride", pattern_payload(1400, 9), pattern_payload(1400, 9)},
        {"one byte beyond the stride", pattern_payload(1401, 9), std::nullopt},
        {"up to the adapter's stride", pattern_payload(2048 - 42, 9), std::nullopt},
        {"beyond the adapter's stride", pattern_payload(2048 - 41, 9), std::nullopt},
        {"empty datagram", {}, std::vector<uint8_t>{}},
    };
    uint16_t seq = 0;
    run(f, cases, 1400, payload, payload, seq);
}

TEST_F(RxTruth, HeaderDataSplitDeliversPacketsSplitWherePixelsStart) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, 32, k_hds), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    const auto marker = [](uint16_t seq) { return st2110(seq, {{600, 1}}, 600); };
    const auto pixels = [](uint16_t seq) { return pixels_of(seq, 600); };
    RtpPacket extended = rtp_packet(1, 1, 100);
    extended.extension = true;
    const std::vector<Case> cases = {
        {"three rows", st2110(1, {{100, 1}, {200, 2}, {300, 3}}, 600), pixels_of(1, 600)},
        {"four rows", st2110(1, {{100, 1}, {100, 2}, {100, 3}, {100, 4}}, 400), std::nullopt},
        {"one row that says another follows", st2110(1, {{600, 1}}, 600, true), std::nullopt},
        {"two rows, the last says another follows", st2110(1, {{300, 1}, {300, 2}}, 600, true),
         std::nullopt},
        {"rows describe more than the packet brought", st2110(1, {{700, 1}}, 600), std::nullopt},
        {"rows describe less than the packet brought", st2110(1, {{500, 1}}, 600), std::nullopt},
        {"pixels beyond the payload stride", st2110(1, {{1201, 1}}, 1201), std::nullopt},
        {"pixels fill the payload stride", st2110(1, {{1200, 1}}, 1200), pixels_of(1, 1200)},
        {"header extension", extended.bytes(), std::nullopt},
        {"CSRCs without CSRC parsing", rtp_packet(1, 1, 100, 2).bytes(), std::nullopt},
    };
    uint16_t seq = 0;
    run(f, cases, 1200, marker, pixels, seq);
}

TEST_F(RxTruth, PlacementDeliversWholeDatagramsAtTheirSequenceNumber) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 64, 1400, -1, k_rtp_seq), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    const auto marker = [](uint16_t seq) { return rtp(seq, 500); };
    const std::vector<Case> cases = {
        {"fills the stride", rtp(1, 1400 - 12), rtp(1, 1400 - 12)},
        {"one byte beyond the stride", rtp(1, 1400 - 11), std::nullopt},
        {"no RTP header", pattern_payload(8, 1), std::nullopt},
    };
    // The case's packet takes the sequence number between the markers'.
    std::vector<Case> numbered;
    uint16_t seq = 0;
    for (const Case& c : cases) {
        Case n = c;
        const uint16_t own = static_cast<uint16_t>(seq + 1 + 3 * numbered.size());
        if (n.sent.size() >= 12) {
            n.sent[2] = static_cast<uint8_t>(own >> 8);
            n.sent[3] = static_cast<uint8_t>(own);
        }
        if (n.delivered)
            n.delivered = n.sent;
        numbered.push_back(n);
    }
    run(f, numbered, 1400, marker, marker, seq);
}

TEST_F(RxTruth, StreamsThatCannotDeliverTruthfullyAreRefused) {
    // Header-data split pads every header to one size: a header block of another size, or none,
    // would shift every payload stride.
    EXPECT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, -1, k_hds), KVOX_ERR_BAD_PARAM_3);
    EXPECT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, 16, k_hds), KVOX_ERR_BAD_PARAM_3);
    EXPECT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, 40, k_hds), KVOX_ERR_BAD_PARAM_3);
    // Before the adapter is configured both padded sizes may be asked for; the attach then
    // holds the stream to the configuration's.
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, 92, k_hds), KVOX_OK);
    const int csrc_sized = m_id;
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    EXPECT_EQ(kvox_in_attach_flow(csrc_sized, &f), KVOX_ERR_BAD_PARAM_3);
    EXPECT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, 92, k_hds), KVOX_ERR_BAD_PARAM_3)
        << "once configured, only its size";
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, 1200, 32, k_hds), KVOX_OK);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
}

TEST_F(RxTruth, PreRegisteredMemoryNeedsARegisteredKey) {
    kvox_in_buffer_attr attr{};
    size_t bytes = 0;
    kvox_in_memblock data{};
    data.max_size = 1400;
    attr.num_of_elems = 1000;
    attr.data = &data;
    ASSERT_EQ(kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, &m_local, &attr, &bytes, nullptr),
              KVOX_OK);
    std::vector<uint8_t> memory(bytes + 4096);
    void* aligned = memory.data() + (4096 - reinterpret_cast<uintptr_t>(memory.data()) % 4096);
    uint32_t key = 0, short_key = 0, late_key = 0;
    ASSERT_EQ(kvox_register_memory(aligned, bytes, m_local.sin_addr, &key), KVOX_OK);
    ASSERT_EQ(kvox_register_memory(aligned, bytes / 2, m_local.sin_addr, &short_key), KVOX_OK);
    ASSERT_EQ(kvox_register_memory(static_cast<uint8_t*>(aligned) + 4096, bytes - 4096,
                                   m_local.sin_addr, &late_key),
              KVOX_OK);

    const auto make = [&](uint32_t mkey) {
        data = {};
        data.ptr = aligned;
        data.max_size = 1400;
        data.mkey = mkey;
        attr = {1000, &data, nullptr, KVOX_IN_BUFFER_ATTER_DATA_PREREGISTERED};
        int id = -1;
        const kvox_status_t rc =
            kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &m_local, &attr,
                                  KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO, &id);
        if (rc == KVOX_OK) {
            EXPECT_EQ(kvox_in_destroy_stream(id), KVOX_OK);
        }
        return rc;
    };
    struct Case {
        const char* what;
        uint32_t key;
        kvox_status_t want;
    };
    const Case cases[] = {
        {"never registered", std::max({key, short_key, late_key}) + 0x100,
         KVOX_ERR_MEM_REGISTRATION},
        {"registered for the first half of the block", short_key, KVOX_ERR_MEM_REGISTRATION},
        {"registered from the block's second page on", late_key, KVOX_ERR_MEM_REGISTRATION},
        {"registered for the whole block", key, KVOX_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(make(c.key), c.want) << c.what;
    ASSERT_EQ(kvox_deregister_memory(key, m_local.sin_addr), KVOX_OK);
    EXPECT_EQ(make(key), KVOX_ERR_MEM_REGISTRATION) << "deregistered";
    EXPECT_EQ(kvox_deregister_memory(short_key, m_local.sin_addr), KVOX_OK);
    EXPECT_EQ(kvox_deregister_memory(late_key, m_local.sin_addr), KVOX_OK);
    EXPECT_EQ(g_p_rx_session_collection.load()->count(), 0u);
}

TEST_F(RxTruth, ARegularFlowBelongsToOneStream) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const int first = m_id;
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const int second = m_id;
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(first, &f), KVOX_OK);
    EXPECT_EQ(kvox_in_attach_flow(second, &f), KVOX_ERR_BAD_PARAM_1);
    kvox_in_flow_attr other_tag = flow(k_group, 5006, 2);
    EXPECT_EQ(kvox_in_attach_flow(second, &other_tag), KVOX_ERR_BAD_PARAM_1)
        << "another tag, the same packets";
    kvox_in_flow_attr from_one = flow(k_group, 5006, 1, 0xC0000209);
    EXPECT_EQ(kvox_in_attach_flow(second, &from_one), KVOX_OK) << "one sender's packets";
    kvox_in_flow_attr second_tag = flow(k_group, 5006, 2);
    EXPECT_EQ(kvox_in_attach_flow(first, &second_tag), KVOX_OK) << "its own stream may";

    // Once the first stream lets the packets go, the second may take them.
    ASSERT_EQ(kvox_in_detach_flow(first, &f), KVOX_OK);
    EXPECT_EQ(kvox_in_attach_flow(second, &f), KVOX_ERR_BAD_PARAM_1) << "a flow is still there";
    ASSERT_EQ(kvox_in_destroy_stream(first), KVOX_OK);
    m_streams.erase(m_streams.begin());
    ASSERT_EQ(kvox_in_attach_flow(second, &f), KVOX_OK);
    inject(frame(datagram(f, pattern_payload(64, 3))));
    EXPECT_EQ(take_all(1400), std::vector<std::vector<uint8_t>>{pattern_payload(64, 3)});
}

} // namespace
} // namespace kestavox::test
