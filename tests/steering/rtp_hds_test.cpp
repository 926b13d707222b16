// RTP dynamic header-data split through the C API: the adapter pads each packet's RTP header,
// CSRCs and ST 2110-20 payload header with zeros to the stream's header stride, so that the
// payload strides hold exactly the pixel bytes.
#include <sys/resource.h>

#include "tests/steering/steering_fixture.h"

namespace kestavox::test {
namespace {

constexpr uint64_t k_hds_stream = KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS;
constexpr uint16_t k_payload = 1200;

class RtpHds : public SteeringTest {
protected:
    // A stream with a `hdr`-byte header block and packet information.
    int stream(int hdr = 32, uint64_t flags = k_hds_stream) {
        EXPECT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 256, k_payload, hdr, flags), KVOX_OK);
        return m_id;
    }
    void send(const kvox_in_flow_attr& f, const std::vector<RtpPacket>& packets,
              uint32_t src_ip = 0, uint16_t src_port = 5004) {
        std::vector<std::vector<uint8_t>> frames;
        for (const RtpPacket& p : packets) {
            Datagram d = datagram(f, p.bytes());
            if (src_ip)
                d.src_ip = src_ip;
            d.src_port = src_port;
            frames.push_back(frame(d));
        }
        inject(frames);
    }
    kvox_in_completion take(int id, size_t max = 256) {
        kvox_in_completion c{};
        EXPECT_EQ(kvox_in_get_next_chunk(id, 0, max, 0, 0, &c), KVOX_OK);
        return c;
    }
    // Packet i of the chunk is `p`: its headers and zeros in the header stride, its pixels in
    // the payload stride, with the flow's id.
    static void expect_split(const kvox_in_completion& c, uint32_t i, const RtpPacket& p,
                             size_t hdr, uint32_t flow_id) {
        SCOPED_TRACE(::testing::Message() << "packet " << i << " seq " << p.seq);
        const std::vector<uint8_t> bytes = p.bytes();
        std::vector<uint8_t> want_hdr(bytes.begin(), bytes.begin() + p.header_size());
        want_hdr.resize(hdr, 0);
        const auto* h = static_cast<const uint8_t*>(c.hdr_ptr) + i * hdr;
        EXPECT_EQ(std::vector<uint8_t>(h, h + hdr), want_hdr);
        const auto* d = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * k_payload;
        EXPECT_EQ(std::vector<uint8_t>(d, d + p.pixels.size()), p.pixels);
        ASSERT_NE(c.packet_info_arr, nullptr);
        EXPECT_EQ(c.packet_info_arr[i].data_size, p.pixels.size());
        EXPECT_EQ(c.packet_info_arr[i].hdr_size, hdr);
        EXPECT_EQ(c.packet_info_arr[i].flow_id, flow_id);
    }
    // The RQ of some stream, for attaching through the layout directly.
    uint32_t any_rqn() {
        for (qfab::rq* q : m_adapter->model().rqs.all()) {
            uint32_t rqn = 0;
            if (q && q->get_id(rqn) == qfab::STATUS_OK)
                return rqn;
        }
        ADD_FAILURE() << "no receive queue";
        return 0;
    }
};

TEST_F(RtpHds, HeaderStridesHoldTheHeadersPaddedPayloadStridesThePixels) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 0x4242);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);

    std::vector<RtpPacket> packets = {rtp_packet(1, 1, 1000), rtp_packet(2, 2, 480),
                                      rtp_packet(3, 3, 300), rtp_packet(4, 1, 17),
                                      rtp_packet(5, 3, 1)};
    // A first row of length 0: the payload header ends after its length field.
    RtpPacket empty_row;
    empty_row.seq = 6;
    empty_row.pixels = pattern_payload(64, 6);
    std::vector<uint8_t> raw = empty_row.bytes(); // 12 + 2, then a zero length by hand
    raw.insert(raw.begin() + 14, {0x00, 0x00});
    send(f, packets);
    inject(frame(datagram(f, raw)));

    const kvox_in_completion c = take(m_id);
    ASSERT_EQ(c.chunk_size, packets.size() + 1);
    for (uint32_t i = 0; i < packets.size(); ++i)
        expect_split(c, i, packets[i], 32, 0x4242);
    // The zero-length row: 16 header bytes, 16 zeros, the rest is payload.
    const auto* h = static_cast<const uint8_t*>(c.hdr_ptr) + packets.size() * 32;
    std::vector<uint8_t> want(raw.begin(), raw.begin() + 16);
    want.resize(32, 0);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 32), want);
    EXPECT_EQ(c.packet_info_arr[packets.size()].data_size, 64u);
    EXPECT_EQ(rx_counters().drops(swa::RxDrop::table_miss), 0u);
}

TEST_F(RtpHds, CsrcParsingPadsEveryShapeTo92Bytes) {
    ASSERT_EQ(set_config(k_hds_csrc_config), KVOX_OK);
    ASSERT_EQ(rtp_layout()->padded_header_size(), 92);
    stream(92);
    kvox_in_flow_attr f = flow(k_group, 5006, 7);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    std::vector<RtpPacket> packets;
    uint16_t seq = 0;
    for (int csrcs : {0, 1, 7, 15})
        for (size_t rows : {1, 2, 3})
            packets.push_back(rtp_packet(seq++, rows, 100, csrcs));
    send(f, packets);
    const kvox_in_completion c = take(m_id);
    ASSERT_EQ(c.chunk_size, packets.size());
    for (uint32_t i = 0; i < packets.size(); ++i)
        expect_split(c, i, packets[i], 92, 7);
}

TEST_F(RtpHds, ShapesTheTablesDoNotHandleAreNotDelivered) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 7);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    RtpPacket with_csrc = rtp_packet(1, 1, 100, 1); // CSRCs without CSRC parsing
    RtpPacket extended = rtp_packet(2, 1, 100);     // RTP header extension
    extended.extension = true;
    send(f, {with_csrc, extended, rtp_packet(3, 1, 100)});
    const kvox_in_completion c = take(m_id);
    ASSERT_EQ(c.chunk_size, 1u);
    expect_split(c, 0, rtp_packet(3, 1, 100), 32, 7);
    EXPECT_EQ(rx_counters().drops(swa::RxDrop::table_miss), 2u);
}

TEST_F(RtpHds, ShortPacketsStillFindTheirCase) {
    // A packet that ends inside the payload header's sampled words is read as zeros beyond its
    // end, as the parser's fixed sample registers read it: one row header, no continuation.
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 7);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    const RtpPacket tiny = rtp_packet(9, 1, 2); // 12 + 8 + 2 bytes: the word at 12 runs past
    send(f, {tiny});
    const kvox_in_completion c = take(m_id);
    ASSERT_EQ(c.chunk_size, 1u);
    expect_split(c, 0, tiny, 32, 7);
}

TEST_F(RtpHds, FlowFromOneSenderAndFromAnyToOneGroupEachGetTheirOwn) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    const int any = stream();
    kvox_in_flow_attr from_any = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(any, &from_any), KVOX_OK);
    const int one = stream();
    kvox_in_flow_attr from_one = flow(k_group, 5006, 2, 0xC0000209);
    ASSERT_EQ(kvox_in_attach_flow(one, &from_one), KVOX_OK);
    kvox_in_flow_attr from_port = flow(k_group, 5006, 3);
    from_port.remote_addr.sin_port = htons(6000);
    const int port = stream();
    ASSERT_EQ(kvox_in_attach_flow(port, &from_port), KVOX_OK);

    send(from_any, {rtp_packet(1, 1, 10)}, 0xC0000209);
    send(from_any, {rtp_packet(2, 1, 10)}, 0xC0000201);
    send(from_any, {rtp_packet(3, 1, 10)}, 0xC0000201, 6000);
    const kvox_in_completion a = take(any);
    ASSERT_EQ(a.chunk_size, 1u);
    EXPECT_EQ(a.packet_info_arr[0].flow_id, 1u);
    const kvox_in_completion b = take(one);
    ASSERT_EQ(b.chunk_size, 1u);
    EXPECT_EQ(b.packet_info_arr[0].flow_id, 2u);
    const kvox_in_completion p = take(port);
    ASSERT_EQ(p.chunk_size, 1u);
    EXPECT_EQ(p.packet_info_arr[0].flow_id, 3u);
}

TEST_F(RtpHds, FlowIdsAreReusedAndOneStreamGoingLeavesTheOther) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    const int a = stream();
    const int b = stream();
    kvox_in_flow_attr fa = flow(k_group, 5006, 1);
    kvox_in_flow_attr fb = flow(k_group + 1, 5006, 2);
    ASSERT_EQ(kvox_in_attach_flow(a, &fa), KVOX_OK);
    ASSERT_EQ(kvox_in_attach_flow(b, &fb), KVOX_OK);
    auto layout = rtp_layout();
    EXPECT_TRUE(layout->is_flow_exist(0u));
    EXPECT_TRUE(layout->is_flow_exist(1u));
    // The same flow again, on either stream: the layout holds it already.
    EXPECT_EQ(kvox_in_attach_flow(b, &fa), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_in_attach_flow(a, &fa), KVOX_ERR_BAD_PARAM_1);

    ASSERT_EQ(kvox_in_destroy_stream(a), KVOX_OK);
    m_streams.erase(m_streams.begin());
    EXPECT_FALSE(layout->is_flow_exist(0u));
    send(fa, {rtp_packet(1, 1, 10)});
    send(fb, {rtp_packet(2, 2, 10)});
    kvox_in_completion c = take(b);
    ASSERT_EQ(c.chunk_size, 1u);
    expect_split(c, 0, rtp_packet(2, 2, 10), 32, 2);

    // The id the destroyed stream's flow had is the next one given.
    const int again = stream();
    ASSERT_EQ(kvox_in_attach_flow(again, &fa), KVOX_OK);
    EXPECT_TRUE(layout->is_flow_exist(0u));
    EXPECT_EQ(unset_config(k_hds_config), KVOX_ERR_BUSY);
    ASSERT_EQ(kvox_in_detach_flow(again, &fa), KVOX_OK);
    ASSERT_EQ(kvox_in_detach_flow(b, &fb), KVOX_OK);
    layout.reset();
    EXPECT_EQ(unset_config(k_hds_config), KVOX_OK);
}

// A failing step of an attach or a detach leaves what a retry can finish: nothing of a failed
// attach, and a detach that stopped half way is completed by the next one.
TEST_F(RtpHds, FailedForwardRuleTakesTheRootRuleWithIt) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 9);
    // Attach the queue first with another flow, so that the failing attach adds only rules.
    kvox_in_flow_attr other = flow(k_group + 1, 5006, 8);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &other), KVOX_OK);
    const long before = steering_objects();
    // The root rule goes in, the forward-to-queue rule does not.
    swa::fail(swa::Fault::flow_group_add_rule, qfab::STATUS_FAILED, 1, 1);
    EXPECT_NE(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    EXPECT_EQ(steering_objects(), before) << swa::live_report();
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    send(f, {rtp_packet(1, 1, 10)});
    const kvox_in_completion c = take(m_id);
    ASSERT_EQ(c.chunk_size, 1u);
    EXPECT_EQ(c.packet_info_arr[0].flow_id, 9u);
}

TEST_F(RtpHds, FailuresOfEachAttachStepLeaveNothing) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    kvox_in_flow_attr other = flow(k_group + 1, 5006, 8);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &other), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 9);
    const long before = steering_objects();
    const struct {
        swa::Fault fault;
        int skip;
    } cases[] = {{swa::Fault::create_tir, 0},          {swa::Fault::tir_get_id, 0},
                 {swa::Fault::action_modify, 0},       {swa::Fault::flow_group_add_rule, 0},
                 {swa::Fault::flow_rule_ex_create, 0}, {swa::Fault::tir_get_id, 1},
                 {swa::Fault::action_fwd, 0},          {swa::Fault::action_tag, 0},
                 {swa::Fault::flow_rule_ex_create, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "fault " << static_cast<int>(c.fault) << " after " << c.skip);
        swa::fail(c.fault, qfab::STATUS_FAILED, 1, c.skip);
        EXPECT_NE(kvox_in_attach_flow(m_id, &f), KVOX_OK);
        swa::clear_faults();
        EXPECT_EQ(steering_objects(), before) << swa::live_report();
        EXPECT_FALSE(rtp_layout()->is_flow_exist(f));
    }
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
}

TEST_F(RtpHds, DetachThatStoppedHalfWayIsFinishedByTheNext) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 9);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    // The forward-to-queue rule goes, the root rule does not.
    swa::fail(swa::Fault::flow_group_remove_rule, qfab::STATUS_FAILED, 1, 1);
    EXPECT_NE(kvox_in_detach_flow(m_id, &f), KVOX_OK);
    EXPECT_EQ(unset_config(k_hds_config), KVOX_ERR_BUSY);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_ERR_BAD_PARAM_1) << "still attached";
    ASSERT_EQ(kvox_in_detach_flow(m_id, &f), KVOX_OK);
    EXPECT_EQ(unset_config(k_hds_config), KVOX_OK);
}

TEST_F(RtpHds, AllFlowIdsInUseIsAResourceLimitBeforeAnythingIsMade) {
    // Every flow has a kernel socket: the test needs some 2100 descriptors.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t saved = files.rlim_cur;
    if (files.rlim_cur < 2300) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2300)
            GTEST_SKIP() << "needs 2300 open files, the limit is " << files.rlim_cur;
    }
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    stream();
    // One group per flow (239.2.0.0 on), all to one port.
    constexpr uint32_t k_groups = 0xEF020000;
    kvox_in_flow_attr first = flow(k_groups, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &first), KVOX_OK);
    auto layout = rtp_layout();
    const uint32_t rqn = any_rqn();
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i < steering::RTPDHDSSteeringLayout::k_max_flows; ++i) {
        kvox_in_flow_attr f = flow(k_groups + i, 5006, i);
        uint32_t id = 0;
        ASSERT_EQ(layout->attach_flow(id, &f, rqn), KVOX_OK) << i;
        ids.push_back(id);
    }
    const long before = steering_objects();
    kvox_in_flow_attr last = flow(k_group, 5006, 5);
    uint32_t id = 0;
    EXPECT_EQ(layout->attach_flow(id, &last, rqn), KVOX_ERR_RESOURCE_LIMIT);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &last), KVOX_ERR_RESOURCE_LIMIT);
    EXPECT_EQ(steering_objects(), before);
    for (uint32_t i : ids)
        ASSERT_EQ(layout->detach_flow(i), KVOX_OK);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &last), KVOX_OK);
    files.rlim_cur = saved;
    setrlimit(RLIMIT_NOFILE, &files);
}

} // namespace
} // namespace kestavox::test
