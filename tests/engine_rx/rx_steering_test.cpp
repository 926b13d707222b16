// Steering tables: a frame that no regular rule takes walks the root table and the tables it
// forwards to; metadata registers, inserted headers and tags travel with it to the queue.
#include <algorithm>
#include <memory>
#include <vector>

#include "tests/engine_rx/rx_fixture.h"

namespace kestavox::swa::test {
namespace {

using Action = std::shared_ptr<qfab::flow_action>;

class RxSteeringTest : public RxEngineTest {
protected:
    void SetUp() override {
        RxEngineTest::SetUp();
        if (HasFatalFailure())
            return;
        m_rq = make_striding_rq(256, 8, 1);
        ASSERT_NE(m_rq, nullptr);
        post(m_rq, 1);
        uint32_t rqn = 0;
        ASSERT_EQ(m_rq->get_id(rqn), qfab::STATUS_OK);
        ASSERT_EQ(adapter().create_tir({0xc, rqn, adapter().get_td()}, m_tir), qfab::STATUS_OK);
        m_root = adapter().get_root_table(qfab::FLOW_TABLE_TYPE_NIC_RX);
        ASSERT_NE(m_root, nullptr);
        ASSERT_EQ(
            adapter().create_flow_table({qfab::FLOW_TABLE_TYPE_NIC_RX, 1, 4, 0, nullptr}, m_table),
            qfab::STATUS_OK);
        ASSERT_EQ(m_table->create(), qfab::STATUS_OK);
    }
    void TearDown() override {
        for (auto& g : m_root_groups)
            m_root->remove_flow_group(g);
        m_root_groups.clear();
        m_table.reset();
        m_root.reset();
        delete m_tir;
        RxEngineTest::TearDown();
    }

    qfab::flow_action_generator& gen() { return *adapter().get_flow_action_generator(); }
    Action to_table() { return gen().create_fwd({m_table.get()}); }
    Action to_tir() { return gen().create_fwd({m_tir}); }
    Action set_reg_c0(uint32_t v) {
        return gen().create_modify(
            {{{qfab::MODIFY_OP_SET, qfab::MODIFY_FIELD_METADATA_REG_C_0, 0, 0, 0, 0, v}}});
    }

    // A group (created) with one rule (created) per value, in `table`.
    void
    add_group(qfab::flow_table& table, uint32_t first, uint8_t criteria,
              const qfab::match_params_ex& mask,
              const std::vector<std::pair<qfab::match_params_ex, std::vector<Action>>>& rules) {
        std::weak_ptr<qfab::flow_group> wg;
        ASSERT_EQ(table.add_flow_group({first, first + 3, criteria, mask}, wg), qfab::STATUS_OK);
        auto g = wg.lock();
        ASSERT_EQ(g->create(), qfab::STATUS_OK);
        uint32_t index = first;
        for (const auto& [value, actions] : rules) {
            std::weak_ptr<qfab::flow_rule_ex> wr;
            ASSERT_EQ(g->add_flow_rule({3, value, index++, actions}, wr), qfab::STATUS_OK);
            ASSERT_EQ(wr.lock()->create(), qfab::STATUS_OK);
        }
        if (&table == m_root.get())
            m_root_groups.push_back(wg);
    }

    static qfab::match_params_ex port(uint16_t p) {
        qfab::match_params_ex m{};
        m.dst_port = p;
        return m;
    }
    static qfab::match_params_ex reg_c0(uint32_t v) {
        qfab::match_params_ex m{};
        m.metadata_reg_c_0 = v;
        return m;
    }

    qfab::rq* m_rq = nullptr;
    qfab::tir* m_tir = nullptr;
    std::shared_ptr<qfab::flow_table> m_root;
    std::shared_ptr<qfab::flow_table> m_table;
    std::vector<std::weak_ptr<qfab::flow_group>> m_root_groups;
};

std::vector<uint8_t> frame_to(uint16_t dst_port, size_t payload = 40) {
    return with_reference_checksums(udp_frame(payload, false, 5, dst_port), true, true);
}

TEST_F(RxSteeringTest, RootThenTableWithRegisterInsertAndTag) {
    const std::vector<uint8_t> inserted = {0xDE, 0xAD, 0xBE, 0xEF};
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff),
              {{port(5006), {set_reg_c0(0x55), to_table()}},
               {port(5008), {set_reg_c0(0x66), to_table()}},
               {port(5010), {to_tir()}}});
    Action insert = gen().create_reformat(
        {qfab::REFORMAT_TYPE_INSERT_HDR, qfab::REFORMAT_ANCHOR_UDP_START, 8, 4, inserted.data()});
    ASSERT_NE(insert, nullptr);
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_METADATA, reg_c0(0xffffffff),
              {{reg_c0(0x55), {insert, gen().create_tag(0x777), to_tir()}}});

    auto f = frame_to(5006);
    send(f, 2'000'000'001);
    std::vector<uint8_t> want_bytes = f;
    want_bytes.insert(want_bytes.begin() + 42, inserted.begin(), inserted.end());
    RxCqe want;
    // Checked as the frame arrived: the bytes the adapter inserted do not make it bad.
    want.checksum_bits = 0x06;
    want.byte_count = static_cast<uint32_t>(want_bytes.size());
    want.timestamp = rt_format(2'000'000'001);
    want.flow_tag = 0x777;
    EXPECT_EQ(cqe(0), golden(want));
    EXPECT_EQ(std::vector<uint8_t>(stride(0), stride(0) + want_bytes.size()), want_bytes);

    send(frame_to(5010)); // straight from the root table, untagged and unchanged
    EXPECT_EQ(load_be32(&cqe(1)[56]), 0u);
    EXPECT_EQ(cqe(1)[28], 0x06);

    send(frame_to(6000)); // no root rule
    send(frame_to(5008)); // register 0x66: no rule of the table
    RxCounters c = counters();
    EXPECT_EQ(c.drops(RxDrop::root_miss), 1u);
    EXPECT_EQ(c.drops(RxDrop::table_miss), 1u);
    EXPECT_EQ(c.drops(RxDrop::no_rule), 0u);
    EXPECT_EQ(c.completed, 2u);
}

// A frame beyond the largest the port takes is the port's too-long drop when a rule of the root
// table names it by its outer headers, whatever later tables would have made of it; a frame
// no root rule names is one that nobody takes.
TEST_F(RxSteeringTest, TooLongFramesAreThePortsWhereARootRuleNamesThem) {
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff),
              {{port(5006), {set_reg_c0(0x55), to_table()}}});
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_METADATA, reg_c0(0xffffffff),
              {{reg_c0(0x66), {to_tir()}}});
    send(frame_to(5006, 12000));
    send(frame_to(5008, 12000));
    const RxCounters c = counters();
    EXPECT_EQ(c.drops(RxDrop::too_long), 1u);
    EXPECT_EQ(c.drops(RxDrop::root_miss), 1u);
    EXPECT_EQ(engine().port_counters().get(PortCounter::rx_too_long), 1u);
    EXPECT_EQ(m_queue->produced(), 0u);
}

TEST_F(RxSteeringTest, GroupsInIndexOrderFirstRuleWins) {
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff), {{port(5006), {to_table()}}});
    // Added first but with the higher indexes: searched second.
    add_group(*m_table, 8, qfab::MATCH_CRITERIA_OUTER, port(0xffff),
              {{port(5006), {gen().create_tag(0x88), to_tir()}}});
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_OUTER, port(0),
              {{port(0), {gen().create_tag(0x11), to_tir()}},
               {port(0), {gen().create_tag(0x22), to_tir()}}});
    send(frame_to(5006));
    EXPECT_EQ(load_be32(&cqe(0)[56]), 0x11u);
}

// On the loopback (the fixture's adapter) a frame without MACs is steered by the rest of the
// rule; one that carries MACs must still match them.
TEST_F(RxSteeringTest, OnTheLoopbackAFrameWithoutMacsIsSteeredFromItsIpHeaderUp) {
    qfab::match_params_ex mac_and_port = port(0xffff);
    mac_and_port.dst_mac = 0xffff'ffff'ffffull;
    qfab::match_params_ex value = port(5006);
    value.dst_mac = 0x0202'025e'0001ull; // 01:00:5e:02:02:02 (first byte least significant)
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, mac_and_port, {{value, {to_tir()}}});
    auto without_macs = frame_to(5006);
    std::fill(without_macs.begin(), without_macs.begin() + 12, 0);
    auto matching = frame_to(5006);
    const uint8_t group_mac[6] = {0x01, 0x00, 0x5e, 0x02, 0x02, 0x02};
    std::copy(group_mac, group_mac + 6, matching.begin());
    send(without_macs);
    send(matching);
    send(frame_to(5006)); // the test frames' own MACs
    RxCounters c = counters();
    EXPECT_EQ(c.completed, 2u);
    EXPECT_EQ(c.drops(RxDrop::root_miss), 1u);
}

TEST_F(RxSteeringTest, RulesChangedBetweenPassesTakeEffectAtTheNextPass) {
    // Within a pass the tables are looked up once; a change made between passes must not be
    // hidden behind that.
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff), {{port(5006), {to_table()}}});
    send(frame_to(5006));
    EXPECT_EQ(counters().drops(RxDrop::table_miss), 1u);
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff),
              {{port(5006), {gen().create_tag(0x31), to_tir()}}});
    send(frame_to(5006));
    ASSERT_EQ(m_queue->produced(), 1u);
    EXPECT_EQ(load_be32(&cqe(0)[56]), 0x31u);
    for (auto& g : m_root_groups)
        m_root->remove_flow_group(g);
    m_root_groups.clear();
    send(frame_to(5006));
    EXPECT_EQ(counters().drops(RxDrop::no_rule), 1u) << "no group left: steering is off";
}

TEST_F(RxSteeringTest, ManyFramesOfOnePassWalkTheSameTables) {
    add_group(
        *m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff),
        {{port(5006), {set_reg_c0(1), to_table()}}, {port(5008), {set_reg_c0(2), to_table()}}});
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_METADATA, reg_c0(0xffffffff),
              {{reg_c0(1), {gen().create_tag(0x1), to_tir()}},
               {reg_c0(2), {gen().create_tag(0x2), to_tir()}}});
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 8; ++i)
        frames.push_back(frame_to(i % 2 ? 5008 : 5006));
    std::vector<FrameView> views;
    for (const auto& f : frames)
        views.push_back({f.data(), static_cast<uint32_t>(f.size()), 5});
    InprocSegment::get().deliver(views.data(), views.size());
    engine().step();
    ASSERT_EQ(m_queue->produced(), 8u);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(load_be32(&cqe(i)[56]), i % 2 ? 2u : 1u) << i;
}

TEST_F(RxSteeringTest, ForwardInACircleIsDropped) {
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0), {{port(0), {to_table()}}});
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_OUTER, port(0), {{port(0), {to_table()}}});
    send(frame_to(5006));
    EXPECT_EQ(counters().drops(RxDrop::steering_loop), 1u);
    EXPECT_EQ(m_queue->produced(), 0u);
}

TEST_F(RxSteeringTest, FlexParserSamplesSteerFramesWithoutIp) {
    // An eCPRI-style node: a 16-byte header after EtherType 0xAEFE, its word at offset 4 sampled.
    qfab::parse_graph_flow_match_sample_attr sample{};
    sample.enabled = 1;
    sample.header_offset = 4;
    sample.sample_kind = 2;
    qfab::parser_graph_node_attr attr{16, 0, 0, {sample}, {{0xAEFE, 0, 2, 0}}};
    qfab::parser_graph_node* node = nullptr;
    ASSERT_EQ(adapter().create_parser_graph_node(attr, node), qfab::STATUS_OK);
    std::unique_ptr<qfab::parser_graph_node> owned(node);
    ASSERT_EQ(node->query(), qfab::STATUS_OK);
    ASSERT_EQ(node->get_sample_ids().size(), 1u);
    uint32_t id = node->get_sample_ids()[0];

    qfab::match_params_ex mask{};
    mask.ethertype = 0xffff;
    mask.samples = {{0xffff0000, id}};
    qfab::match_params_ex value{};
    value.ethertype = 0xAEFE;
    value.samples = {{0x00420000, id}}; // PC id 0x42
    // An IPv4/UDP header inserted after the Ethernet header, then the EtherType made IPv4.
    std::vector<uint8_t> ip_udp = {0x45, 0, 0,  0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0,
                                   0,    1, 10, 0, 0, 2, 0, 1, 0,  2,  0, 0, 0,  0};
    Action insert =
        gen().create_reformat({qfab::REFORMAT_TYPE_INSERT_HDR, qfab::REFORMAT_ANCHOR_PACKET_START,
                               14, 28, ip_udp.data()});
    Action ethertype = gen().create_modify(
        {{{qfab::MODIFY_OP_SET, qfab::MODIFY_FIELD_OUT_ETHERTYPE, 0, 16, 0, 0, 0x0800}}});
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER | qfab::MATCH_CRITERIA_SAMPLES, mask,
              {{value, {ethertype, insert, gen().create_tag(0x42), to_tir()}}});

    auto ecpri = [](uint16_t pc_id) {
        std::vector<uint8_t> f = {0x02,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0x02,
                                  0x02,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0x01,
                                  0xAE,
                                  0xFE,
                                  0x10,
                                  0x00,
                                  0x00,
                                  0x0c,
                                  static_cast<uint8_t>(pc_id >> 8),
                                  static_cast<uint8_t>(pc_id),
                                  0x00,
                                  0x07};
        f.resize(f.size() + 12, 0x5A);
        return f;
    };
    auto f = ecpri(0x42);
    send(f);
    send(ecpri(0x43));
    EXPECT_EQ(counters().drops(RxDrop::root_miss), 1u);
    ASSERT_EQ(m_queue->produced(), 1u);
    std::vector<uint8_t> want = f;
    want[12] = 0x08;
    want[13] = 0x00;
    want.insert(want.begin() + 14, ip_udp.begin(), ip_udp.end());
    EXPECT_EQ(load_be32(&cqe(0)[44]), want.size());
    EXPECT_EQ(load_be32(&cqe(0)[56]), 0x42u);
    EXPECT_EQ(std::vector<uint8_t>(stride(0), stride(0) + want.size()), want);
}

// The parser runs when a frame arrives and again at a reparse action only: a modify action
// changes bytes and fields but not which headers the parser found, so the samples of a header
// survive the rewrite of the EtherType that introduced it; a reparse finds the headers anew.
TEST_F(RxSteeringTest, SamplesLastUntilAReparse) {
    // Two nodes of one sampled word each: after the IPv4 EtherType, and after UDP port 9.
    std::vector<std::unique_ptr<qfab::parser_graph_node>> nodes;
    auto node_after = [&](uint8_t arc_kind, uint16_t compare) {
        qfab::parse_graph_flow_match_sample_attr sample{};
        sample.enabled = 1;
        sample.sample_kind = 2;
        qfab::parser_graph_node_attr attr{8, 0, 0, {sample}, {{compare, 0, arc_kind, 0}}};
        qfab::parser_graph_node* node = nullptr;
        EXPECT_EQ(adapter().create_parser_graph_node(attr, node), qfab::STATUS_OK);
        nodes.emplace_back(node);
        EXPECT_EQ(node->query(), qfab::STATUS_OK);
        return node->get_sample_ids().at(0);
    };
    const uint32_t ip_word = node_after(qfab::PARSE_GRAPH_ARC_ETHERTYPE, 0x0800);
    const uint32_t port_9_word = node_after(qfab::PARSE_GRAPH_ARC_UDP_DPORT, 9);

    auto set = [&](uint32_t field, uint32_t v) {
        return gen().create_modify({{{qfab::MODIFY_OP_SET, field, 0, 16, 0, 0, v}}});
    };
    add_group(*m_root, 0, qfab::MATCH_CRITERIA_OUTER, port(0xffff),
              {{port(5006),
                {set(qfab::MODIFY_FIELD_OUT_UDP_DPORT, 9), to_table(), gen().create_reparse()}},
               {port(5008), {set(qfab::MODIFY_FIELD_OUT_UDP_DPORT, 9), to_table()}},
               {port(5010), {set(qfab::MODIFY_FIELD_OUT_ETHERTYPE, 0x88b5), to_table()}}});
    auto samples = [](uint32_t mask, uint32_t value, uint32_t id) {
        qfab::match_params_ex m{};
        m.samples = {{mask, id}};
        qfab::match_params_ex v{};
        v.samples = {{value, id}};
        return std::pair{m, v};
    };
    // The first payload word, sampled by the node entered at port 9; the IPv4 header's first
    // half-word, sampled by the node entered at EtherType 0x0800.
    const auto [port_mask, port_value] = samples(0xffffffff, 0x00010203, port_9_word);
    add_group(*m_table, 0, qfab::MATCH_CRITERIA_SAMPLES, port_mask,
              {{port_value, {gen().create_tag(0x9), to_tir()}}});
    const auto [ip_mask, ip_value] = samples(0xffff0000, 0x45000000, ip_word);
    add_group(*m_table, 4, qfab::MATCH_CRITERIA_SAMPLES, ip_mask,
              {{ip_value, {gen().create_tag(0x45), to_tir()}}});

    auto to = [](uint16_t dst_port) {
        std::vector<uint8_t> f = udp_frame(40, false, 5, dst_port);
        for (uint8_t i = 0; i < 4; ++i)
            f[42 + i] = i;
        return with_reference_checksums(f, true, true);
    };
    send(to(5006)); // reparsed after the port became 9: its payload is sampled
    send(to(5010)); // the EtherType rewritten: the IPv4 header stays sampled
    ASSERT_EQ(m_queue->produced(), 2u);
    EXPECT_EQ(load_be32(&cqe(0)[56]), 0x9u);
    EXPECT_EQ(load_be16(stride(0) + 36), 9u) << "the rewritten port";
    EXPECT_EQ(load_be32(&cqe(1)[56]), 0x45u);
    EXPECT_EQ(load_be16(stride(1) + 12), 0x88b5u) << "the rewritten EtherType";
    // Not reparsed: the node entered at port 9 was never found, and the IPv4 word still
    // matches the second group.
    send(to(5008));
    ASSERT_EQ(m_queue->produced(), 3u);
    EXPECT_EQ(load_be32(&cqe(2)[56]), 0x45u);
}

} // namespace
} // namespace kestavox::swa::test
