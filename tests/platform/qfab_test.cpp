// The control plane as the device, steering and flex-parser code call it.
#include <infiniband/verbs.h>

#include <cstring>
#include <memory>
#include <thread>
#include <typeinfo>

#include "platform/adapter/adapter_ids.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/krx5dv/krx5dv.h"
#include "platform/verbs/qfab_verbs_provider.h"
#include "tests/platform/platform_fixture.h"

namespace kestavox::swa::test {
namespace {

// Adds a verbs completion queue to the base fixture. Its number, m_cqn, is what the receive-queue
// tests name as the CQ their queues complete on.
class QfabTest : public PlatformTest {
protected:
    // A verbs CQ for receive queues to complete on.
    void SetUp() override {
        PlatformTest::SetUp();
        // The CQ is made on the adapter's own verbs context. The layout test shows that
        // create_striding_rq with a CQ number nobody created fails with STATUS_NOT_FOUND.
        m_cq = qfab_verbs_provider.create_cq(adapter().get_ibv_context(), 255, nullptr, nullptr, 0);
        ASSERT_NE(m_cq, nullptr);
        krx5dv_cq out{};
        krx5dv_obj obj{};
        obj.cq.in = m_cq;
        obj.cq.out = &out;
        // krx5dv_init_obj fills out from the verbs CQ. Only its cqn is kept, so obj and out may go
        // out of scope when SetUp returns.
        ASSERT_EQ(krx5dv_init_obj(&obj, KRX5DV_OBJ_CQ), 0);
        m_cqn = out.cqn;
    }
    // The CQ is destroyed before the base TearDown runs, so it is no longer alive when that check
    // requires live_total() to be zero.
    void TearDown() override {
        // m_cq stays null if an assertion in SetUp stopped it before the CQ was created.
        if (m_cq) {
            EXPECT_EQ(qfab_verbs_provider.destroy_cq(m_cq), 0);
        }
        PlatformTest::TearDown();
    }
    // Hands back ownership. On failure the EXPECT records the error and the pointer is null, which
    // callers check with ASSERT_TRUE or ASSERT_NE.
    std::unique_ptr<qfab::rq> striding_rq() {
        // The layout test expects 8 WQEs back from these values. The same attributes with 5 in
        // place of 8 are refused with STATUS_INVALID_PARAM.
        qfab::striding_rq_attr attr{2048, 1024, m_cqn, 8, 32, 0};
        qfab::rq* q = nullptr;
        EXPECT_EQ(adapter().create_striding_rq(attr, q), qfab::STATUS_OK);
        return std::unique_ptr<qfab::rq>(q);
    }
    ibv_cq* m_cq = nullptr;
    uint32_t m_cqn = 0;
};

TEST_F(QfabTest, AdapterIdentityCapsAndClock) {
    EXPECT_EQ(adapter().get_name(), "kswa_0");
    uint32_t eqn = 0;
    // query_eqn is refused until open() succeeds, so a caller must open the adapter before asking
    // for an EQ number.
    EXPECT_EQ(adapter().query_eqn(eqn, 0), qfab::STATUS_DEVICE_CLOSED) << "not open yet";
    ASSERT_EQ(adapter().open(), qfab::STATUS_OK);
    EXPECT_EQ(adapter().query_eqn(eqn, 0), qfab::STATUS_OK);
    EXPECT_TRUE(adapter().is_hca_caps_valid());
    // caps is a local copy. A later set_cap is seen only through a fresh get_hca_caps call, as the
    // check after set_cap does.
    qfab::adapter_hca_capabilities caps = adapter().get_hca_caps();
    uint32_t khz = 0;
    ASSERT_EQ(adapter().get_hca_caps_frequency_khz(khz), qfab::STATUS_OK);
    EXPECT_EQ(caps.device_frequency_khz, khz);
    // What the library's capability checkers ask for.
    EXPECT_TRUE(caps.sq_ts_format && caps.rq_ts_format && caps.dpp);
    // Masking and comparing with the mask itself requires all three bits of 0x13 to be set, not
    // merely one of them.
    EXPECT_EQ(caps.dpp_wire_protocol & 0x13, 0x13);
    EXPECT_GT(caps.max_num_parse_graph_flow_match_sample, 2);
    EXPECT_GT(caps.max_parse_graph_header_length_base_value, 11);
    EXPECT_GT(caps.flow_table_caps.reformat_flow_action_caps.max_size_reformat_insert_buff, 79);
    EXPECT_GT(caps.flow_table_caps.receive.modify_flow_action_caps.max_obj_log_num, 3);
    // set_cap names a capability by its dotted member path and returns false for a path it does
    // not know, as the next check shows.
    ASSERT_TRUE(set_cap(adapter(), "flow_table_caps.receive.ft_field_support.metadata_reg_c_1", 0));
    EXPECT_EQ(adapter().get_hca_caps().flow_table_caps.receive.ft_field_support.metadata_reg_c_1,
              0);
    EXPECT_FALSE(set_cap(adapter(), "no_such_field", 1));
    set_caps_valid(adapter(), false);
    EXPECT_FALSE(adapter().is_hca_caps_valid());

    // The second read may equal the first but must not be smaller, since two reads in a row can
    // land on the same tick.
    uint64_t t1 = 0, t2 = 0;
    ASSERT_EQ(adapter().get_real_time(t1), qfab::STATUS_OK);
    ASSERT_EQ(adapter().get_real_time(t2), qfab::STATUS_OK);
    EXPECT_GE(t2, t1);
    EXPECT_EQ(adapter().create_ibv_pd(nullptr), qfab::STATUS_INVALID_PARAM);
}

TEST_F(QfabTest, StridingQueueReportsItsLayoutAndStartsInReset) {
    auto q = striding_rq();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->get_stride(), 512u) << "16 times the 32-byte WQE";
    EXPECT_EQ(q->get_wqe_num(), 8u);
    EXPECT_NE(q->get_wq_buf(), nullptr);
    EXPECT_NE(q->get_dbrec(), nullptr);
    // A new queue begins in reset. modify_state is what moves it to ready, and get_state reports
    // the change straight away.
    EXPECT_EQ(q->get_state(), qfab::RQ_STATE_RST);
    ASSERT_EQ(q->modify_state(qfab::RQ_STATE_RDY), qfab::STATUS_OK);
    EXPECT_EQ(q->get_state(), qfab::RQ_STATE_RDY);
    uint32_t rqn = 0;
    q->get_id(rqn);
    // The model's rqs registry maps the number from get_id back to the very object the adapter
    // handed out.
    EXPECT_EQ(adapter().model().rqs.find(rqn), q.get());

    qfab::rq* bad = nullptr;
    qfab::striding_rq_attr no_cq{2048, 1024, 0xfffff, 8, 32, 0};
    EXPECT_EQ(adapter().create_striding_rq(no_cq, bad), qfab::STATUS_NOT_FOUND);
    // Only the fourth value differs from the good attributes used by striding_rq(). Everything
    // else is valid, yet 5 is refused.
    qfab::striding_rq_attr odd{2048, 1024, m_cqn, 5, 32, 0};
    EXPECT_EQ(adapter().create_striding_rq(odd, bad), qfab::STATUS_INVALID_PARAM);
}

TEST_F(QfabTest, AQueueLeavesTheEnginesSightBeforeAnyPartOfItGoes) {
    // The engine held between passes: the destroying thread waits for it once the queue is
    // out of the registry, and by then nothing of the queue may be gone yet.
    qfab::rq* q = striding_rq().release();
    ASSERT_NE(q, nullptr);
    uint32_t rqn = 0;
    q->get_id(rqn);
    std::thread destroyer;
    {
        // The guard holds the engine until the closing brace of this block. The deleting thread
        // waits for the engine, so the delete cannot finish while pause is alive.
        auto pause = adapter().model().engine().pause();
        destroyer = std::thread([q] { delete q; });
        // Spins until the destructor has taken the queue out of the registry. That is the point at
        // which it starts waiting for the engine.
        while (adapter().model().rqs.find(rqn) != nullptr)
            std::this_thread::yield();
        // During destruction, typeid of a polymorphic object reports the class whose destructor is
        // running. It reads qfab::rq only while the rq part of the object has not yet been torn
        // down.
        EXPECT_TRUE(typeid(*q) == typeid(qfab::rq)) << "the queue's own part was destroyed "
                                                       "while a pass could still read it";
    }
    // The join comes after the pause guard has gone. Joining inside the block would wait on a
    // thread that is itself waiting for the engine.
    destroyer.join();
}

TEST_F(QfabTest, PlacementQueueChecksProtocolOffsetAndKey) {
    std::vector<uint8_t> mem(1 << 16);
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(
        adapter().create_direct_mkey(mem.data(), mem.size(), qfab::MKEY_FLAGS_ZERO_BASED, raw),
        qfab::STATUS_OK);
    // key is declared after mem, so it is destroyed first and never outlives the memory it was
    // made over.
    std::unique_ptr<qfab::mkey> key(raw);
    uint32_t lkey = 0;
    key->get_id(lkey);
    qfab::rq* q = nullptr;
    qfab::ibq_rq_attr attr{1024, 64, m_cqn, 0, 12};
    // The lkey from get_id names the key the queue places into. The adapter checks that such a key
    // exists, as the lkey + 0x100 call below shows.
    ASSERT_EQ(adapter().create_ibq_rq(attr, qfab::QFAB_IBQ_PROTOCOL_ECPRI, lkey, q),
              qfab::STATUS_OK);
    std::unique_ptr<qfab::rq> owned(q);
    EXPECT_TRUE(q->is_placement_order());
    EXPECT_EQ(q->placement_mkey(), lkey);
    EXPECT_EQ(adapter().create_ibq_rq(attr, qfab::QFAB_IBQ_PROTOCOL_ECPRI, lkey + 0x100, q),
              qfab::STATUS_NOT_FOUND);
    // With the capability cut to 0x1, the request that succeeded above is now
    // STATUS_NOT_SUPPORTED. So the protocol is checked against dpp_wire_protocol each time a queue
    // is created.
    ASSERT_TRUE(set_cap(adapter(), "dpp_wire_protocol", 0x1));
    EXPECT_EQ(adapter().create_ibq_rq(attr, qfab::QFAB_IBQ_PROTOCOL_ECPRI, lkey, q),
              qfab::STATUS_NOT_SUPPORTED);
}

TEST_F(QfabTest, FlowRuleNamesItsTirsByNumber) {
    auto q = striding_rq();
    uint32_t rqn = 0;
    q->get_id(rqn);
    qfab::tir* t = nullptr;
    // The third value must equal the adapter's own transport domain from get_td. Here get_td() + 1
    // is used, so the call is refused.
    EXPECT_EQ(adapter().create_tir({0xc, rqn, adapter().get_td() + 1}, t),
              qfab::STATUS_INVALID_PARAM)
        << "foreign transport domain";
    ASSERT_EQ(adapter().create_tir({0xc, rqn, adapter().get_td()}, t), qfab::STATUS_OK);
    std::unique_ptr<qfab::tir> owned_tir(t);

    qfab::match_params mask{};
    mask.ethertype = 0xffff;
    qfab::flow_rule* r = nullptr;
    // The mask selects only the ethertype. Nothing reaches the model until apply_settings
    // succeeds.
    ASSERT_EQ(adapter().create_flow_rule(3, mask, r), qfab::STATUS_OK);
    std::unique_ptr<qfab::flow_rule> rule(r);
    // apply_settings needs both a match value and at least one destination TIR. Here it has
    // neither, so it fails and the rule stays out of the model.
    EXPECT_EQ(rule->apply_settings(), qfab::STATUS_INVALID_PARAM) << "no value, no TIR";
    qfab::match_params value{};
    value.ethertype = 0x0800;
    ASSERT_EQ(rule->set_match_value(value), qfab::STATUS_OK);
    ASSERT_EQ(rule->add_dest_tir(t), qfab::STATUS_OK);
    ASSERT_EQ(rule->set_flow_id(42), qfab::STATUS_OK);
    // Applying puts the rule in the model's flow_rules, and revoke_settings takes it out again.
    // The sizes go from 1 to 0.
    ASSERT_EQ(rule->apply_settings(), qfab::STATUS_OK);
    EXPECT_EQ(adapter().model().flow_rules.size(), 1u);
    size_t n = 0;
    ASSERT_EQ(rule->get_num_tirs(n), qfab::STATUS_OK);
    ASSERT_EQ(n, 1u);
    qfab::tir* got = nullptr;
    ASSERT_EQ(rule->get_tir(0, got), qfab::STATUS_OK);
    EXPECT_EQ(got, t);
    ASSERT_EQ(rule->revoke_settings(), qfab::STATUS_OK);
    EXPECT_EQ(adapter().model().flow_rules.size(), 0u);
    // The TIR is destroyed while the rule still lists it. get_tir then answers STATUS_NOT_FOUND,
    // so the rule forgets a TIR when that TIR goes away.
    owned_tir.reset();
    EXPECT_EQ(rule->get_tir(0, got), qfab::STATUS_NOT_FOUND) << "never a dangling TIR";
}

TEST_F(QfabTest, SteeringTablesGroupsRulesAndActions) {
    // The root table belongs to the adapter and already sits at level 0. Unlike a table from
    // create_flow_table, it takes groups without any create() call.
    auto root = adapter().get_root_table(qfab::FLOW_TABLE_TYPE_NIC_RX);
    ASSERT_TRUE(root);
    // 99 is a value the call must overwrite, so a get_level that wrote nothing would fail the
    // check.
    uint8_t level = 99;
    ASSERT_EQ(root->get_level(level), qfab::STATUS_OK);
    EXPECT_EQ(level, 0);

    qfab::flow_table_attr attr{qfab::FLOW_TABLE_TYPE_NIC_RX, 1, 3, 1, nullptr};
    std::shared_ptr<qfab::flow_table> table;
    ASSERT_EQ(adapter().create_flow_table(attr, table), qfab::STATUS_OK);
    std::weak_ptr<qfab::flow_group> group;
    // Index ranges are inclusive, so this group takes 0 to 3. {3, 7} then collides with it at
    // index 3, and {4, 8} ends past the table's last index, 7.
    qfab::flow_group_attr g{0, 3, qfab::MATCH_CRITERIA_OUTER, {}};
    EXPECT_EQ(table->add_flow_group(g, group), qfab::STATUS_BAD_STATE) << "table not created";
    ASSERT_EQ(table->create(), qfab::STATUS_OK);
    ASSERT_EQ(table->add_flow_group(g, group), qfab::STATUS_OK);
    std::weak_ptr<qfab::flow_group> other;
    EXPECT_EQ(table->add_flow_group({3, 7, 1, {}}, other), qfab::STATUS_INVALID_PARAM)
        << "overlapping index range";
    EXPECT_EQ(table->add_flow_group({4, 8, 1, {}}, other), qfab::STATUS_OUT_OF_RANGE)
        << "beyond the 8 entries of the table";
    // The shared root table takes overlapping groups of different users.
    std::weak_ptr<qfab::flow_group> r1, r2;
    ASSERT_EQ(root->add_flow_group({0, 0, 1, {}}, r1), qfab::STATUS_OK);
    // Two groups over the same index 0 are both accepted on the root table.
    ASSERT_EQ(root->add_flow_group({0, 0, 1, {}}, r2), qfab::STATUS_OK);

    auto* gen = adapter().get_flow_action_generator();
    // create_fwd takes a list of destinations and returns null for an empty list, as checked two
    // lines down.
    auto fwd = gen->create_fwd({table.get()});
    ASSERT_TRUE(fwd);
    EXPECT_TRUE(fwd->destinations()[0].is_table);
    EXPECT_FALSE(gen->create_fwd({}));
    // Only the first byte is set; the other 27 are zero.
    uint8_t hdr[28] = {0x45};
    auto reformat = gen->create_reformat(
        {qfab::REFORMAT_TYPE_INSERT_HDR, qfab::REFORMAT_ANCHOR_PACKET_START, 18, 28, hdr});
    ASSERT_TRUE(reformat);
    // The caller's buffer is changed after creation and the action keeps its own bytes, so hdr
    // need not outlive the reformat.
    hdr[0] = 0;
    EXPECT_EQ(reformat->reformat_data()[0], 0x45) << "the bytes are copied";
    EXPECT_FALSE(gen->create_reformat({qfab::REFORMAT_TYPE_INSERT_HDR, 9, 20, 200, hdr}))
        << "larger than the insert buffer";
    qfab::flow_action_modify_attr modify{{{qfab::MODIFY_OP_COPY, qfab::MODIFY_FIELD_OUT_UDP_DPORT,
                                           0, 16, qfab::MODIFY_FIELD_METADATA_REG_C_1, 0, 0}}};
    EXPECT_TRUE(gen->create_modify(modify));
    // The same attribute, with only the operation code changed to 2, is refused.
    modify.actions[0].action_type = 2;
    EXPECT_FALSE(gen->create_modify(modify));
    EXPECT_TRUE(gen->create_reparse());
    EXPECT_EQ(gen->create_tag(7)->tag(), 7u);

    // The table keeps the group alive and group only observes it, so lock() succeeds while table
    // exists.
    auto grp = group.lock();
    ASSERT_EQ(grp->create(), qfab::STATUS_OK);
    std::weak_ptr<qfab::flow_rule_ex> rule;
    // Only the third value differs between these two calls, 9 against 2. 9 lies past the group's
    // last index, 3, while 2 falls inside 0 to 3.
    EXPECT_EQ(grp->add_flow_rule({3, {}, 9, {fwd}}, rule), qfab::STATUS_OUT_OF_RANGE);
    ASSERT_EQ(grp->add_flow_rule({3, {}, 2, {fwd, reformat}}, rule), qfab::STATUS_OK);
    ASSERT_EQ(rule.lock()->create(), qfab::STATUS_OK);
    // Removing the rule drops the group's hold on it, so the weak_ptr expires and a second remove
    // finds nothing.
    EXPECT_EQ(grp->remove_flow_rule(rule), qfab::STATUS_OK);
    EXPECT_TRUE(rule.expired());
    EXPECT_EQ(grp->remove_flow_rule(rule), qfab::STATUS_NOT_FOUND);
    grp.reset();
    // The root table outlives the test, so groups added to it are removed by hand. Otherwise they
    // would still be alive when TearDown counts objects.
    EXPECT_EQ(root->remove_flow_group(r1), qfab::STATUS_OK);
    EXPECT_EQ(root->remove_flow_group(r2), qfab::STATUS_OK);
}

TEST_F(QfabTest, ParseGraphNodesFollowEachOtherById) {
    qfab::parser_graph_node_attr rtp{};
    rtp.header_length_base_value = 0x0000000F0002000C;
    rtp.header_length_mode = 1;
    rtp.header_length_field_select = 2;
    rtp.samples.resize(1);
    rtp.samples[0].enabled = 1;
    rtp.samples[0].sample_kind = 2;
    rtp.in_arcs.push_back({9, 0, qfab::PARSE_GRAPH_ARC_UDP_DPORT, 0});
    qfab::parser_graph_node* raw = nullptr;
    // query() fetches what the adapter assigned to the node. With one enabled sample,
    // get_sample_ids holds one id.
    ASSERT_EQ(adapter().create_parser_graph_node(rtp, raw), qfab::STATUS_OK);
    std::unique_ptr<qfab::parser_graph_node> first(raw);
    ASSERT_EQ(first->query(), qfab::STATUS_OK);
    ASSERT_EQ(first->get_sample_ids().size(), 1u);
    uint32_t first_id = 0;
    first->get_id(first_id);

    qfab::parser_graph_node_attr payload{};
    payload.header_length_base_value = 20;
    payload.samples.resize(3);
    for (uint8_t i = 0; i < 3; ++i)
        payload.samples[i] = {1, {}, static_cast<uint8_t>(i == 2 ? 12 : 4 * i), {}, 2, {}};
    payload.in_arcs.push_back({0, 0, qfab::PARSE_GRAPH_ARC_PARSER_NODE, 0});
    EXPECT_EQ(adapter().create_parser_graph_node(payload, raw), qfab::STATUS_NOT_FOUND)
        << "a caller's own node key is not a node id";
    // An arc names its source by the id that get_id returned for the first node.
    payload.in_arcs[0].source_node = first_id;
    ASSERT_EQ(adapter().create_parser_graph_node(payload, raw), qfab::STATUS_OK);
    std::unique_ptr<qfab::parser_graph_node> second(raw);
    ASSERT_EQ(second->query(), qfab::STATUS_OK);
    EXPECT_EQ(second->get_sample_ids().size(), 3u);
    EXPECT_NE(second->get_sample_ids()[0], first->get_sample_ids()[0]);
    // destroy() is separate from deletion, since the unique_ptr still owns the object. It is
    // refused while another node's arc names this node, and a second destroy on the same node
    // gives STATUS_BAD_STATE.
    EXPECT_EQ(first->destroy(), qfab::STATUS_BUSY) << "a node another one follows stays";
    EXPECT_EQ(second->destroy(), qfab::STATUS_OK);
    EXPECT_EQ(second->destroy(), qfab::STATUS_BAD_STATE);

    payload.samples[2].header_offset = 18;
    EXPECT_EQ(adapter().create_parser_graph_node(payload, raw), qfab::STATUS_OUT_OF_RANGE)
        << "a sampled word past the fixed header";
    EXPECT_EQ(first->destroy(), qfab::STATUS_OK) << "once nothing follows it";
}

TEST_F(QfabTest, InjectedFailuresComeOnceOrAlways) {
    std::vector<uint8_t> mem(64);
    qfab::mkey* raw = nullptr;
    // The third argument sets how many calls fail. With 1, only the next create_direct_mkey fails;
    // with -1, as below, every call fails until clear_faults.
    fail(Fault::create_direct_mkey, qfab::STATUS_NO_MEMORY, 1);
    EXPECT_EQ(adapter().create_direct_mkey(mem.data(), mem.size(), 0, raw), qfab::STATUS_NO_MEMORY);
    ASSERT_EQ(adapter().create_direct_mkey(mem.data(), mem.size(), 0, raw), qfab::STATUS_OK);
    std::unique_ptr<qfab::mkey> key(raw);

    fail(Fault::adapter_open, -2, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(adapter().open(), -2);
    clear_faults();
    EXPECT_EQ(adapter().open(), qfab::STATUS_OK);

    // Faults still set at the end of the test are removed by clear_faults in the fixture's
    // TearDown.
    fail(Fault::action_reparse);
    EXPECT_FALSE(adapter().get_flow_action_generator()->create_reparse());
    fail(Fault::get_root_table);
    EXPECT_FALSE(adapter().get_root_table(qfab::FLOW_TABLE_TYPE_NIC_RX));
    // Only the next clock read fails, with STATUS_FAILED. The read after it succeeds.
    fail_clock_reads(adapter(), 1);
    uint64_t ns = 0;
    EXPECT_EQ(adapter().get_real_time(ns), qfab::STATUS_FAILED);
    EXPECT_EQ(adapter().get_real_time(ns), qfab::STATUS_OK);
}

} // namespace
} // namespace kestavox::swa::test
