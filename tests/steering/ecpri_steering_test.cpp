// eCPRI steering through the C API: tagged eCPRI frames reach the placement stream whose flow
// names their addresses, VLAN and eCPRI ids, each IQ payload at the stride of its symbol and
// PRB.
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>

#include "tests/steering/steering_fixture.h"

namespace kestavox::test {
namespace {

constexpr uint64_t k_placement = KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;
// The eCPRI common header, PC and sequence ids and the O-RAN section header: what the stream's
// header block skips.
constexpr int k_app_header = 16;
constexpr uint16_t k_payload = 256;
constexpr uint32_t k_strides = 8192;

class EcpriSteering : public SteeringTest {
protected:
    int stream() {
        EXPECT_EQ(
            create(KVOX_APP_PROTOCOL_PAYLOAD, k_strides, k_payload, k_app_header, k_placement),
            KVOX_OK);
        return m_id;
    }
    static kvox_in_flow_attr_ex flow_of(const EcpriFrame& f) {
        kvox_in_flow_attr_ex a{};
        a.app_layer_type = KVOX_IN_FLOW_APP_LAYER_EX_ECPRI;
        a.l2_value.dst_mac = f.dst_mac;
        a.l2_value.src_mac = f.src_mac;
        a.l2_value.vlan_id = f.vlan;
        a.ecpri_value.pc_id = f.pc_id;
        a.ecpri_value.slot_id = f.slot;
        a.ecpri_value.subframe_id = f.subframe;
        a.ecpri_value.section_id = f.section;
        return a;
    }
    // A frame of the flow's ids, placed at PRB `prb`.
    static EcpriFrame frame_of(EcpriFrame ids, uint16_t prb, uint8_t symbol = 0) {
        ids.prb = prb;
        ids.symbol = symbol;
        ids.iq = pattern_payload(200, ids.pc_id * 64u + prb + symbol);
        return ids;
    }
    static EcpriFrame ids(uint16_t pc_id) {
        EcpriFrame f;
        f.pc_id = pc_id;
        f.slot = 5;
        f.subframe = 3;
        f.section = 0x123;
        return f;
    }
    static std::vector<std::vector<uint8_t>> bytes_of(const std::vector<EcpriFrame>& frames) {
        std::vector<std::vector<uint8_t>> bytes;
        for (const EcpriFrame& f : frames)
            bytes.push_back(f.bytes());
        return bytes;
    }
    void send(const std::vector<EcpriFrame>& frames) { inject(bytes_of(frames)); }
    // The stream holds exactly `frames` (consecutive PRBs of one symbol, lowest first).
    void expect(int id, const std::vector<EcpriFrame>& frames) {
        kvox_in_completion c{};
        ASSERT_EQ(kvox_in_get_next_chunk(id, 0, 64, 0, 0, &c), KVOX_OK);
        ASSERT_EQ(c.chunk_size, frames.size());
        if (frames.empty())
            return;
        const uint32_t first = (frames[0].symbol & 0x0f) << 9 | (frames[0].prb & 0x1ff);
        EXPECT_EQ(c.seqn_first, first);
        for (uint32_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(::testing::Message()
                         << "pc id " << frames[i].pc_id << " prb " << frames[i].prb);
            const auto* d = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * k_payload;
            EXPECT_EQ(std::vector<uint8_t>(d, d + frames[i].iq.size()), frames[i].iq);
            EXPECT_EQ(c.packet_info_arr[i].data_size, frames[i].iq.size());
        }
    }
};

TEST_F(EcpriSteering, FourStreamsByPcIdThenOneGoesAndItsIdIsReused) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    std::vector<int> streams;
    for (uint16_t pc = 1; pc <= 4; ++pc) {
        streams.push_back(stream());
        kvox_in_flow_attr_ex f = flow_of(ids(pc));
        ASSERT_EQ(kvox_in_attach_flow_ex(streams.back(), &f), KVOX_OK);
    }
    auto layout = ecpri_layout();
    for (uint32_t id = 0; id < 4; ++id)
        EXPECT_TRUE(layout->is_flow_exist(id));
    // The same flow on another stream: the layout has it.
    kvox_in_flow_attr_ex twice = flow_of(ids(2));
    const int extra = stream();
    EXPECT_EQ(kvox_in_attach_flow_ex(extra, &twice), KVOX_ERR_BAD_PARAM_1);

    std::vector<EcpriFrame> all;
    for (uint16_t pc = 1; pc <= 4; ++pc)
        for (uint16_t prb = 10; prb < 13; ++prb)
            all.push_back(frame_of(ids(pc), prb));
    EcpriFrame stranger = frame_of(ids(9), 10);
    all.push_back(stranger);
    send(all);
    for (uint16_t pc = 1; pc <= 4; ++pc)
        expect(streams[pc - 1],
               {frame_of(ids(pc), 10), frame_of(ids(pc), 11), frame_of(ids(pc), 12)});
    EXPECT_EQ(rx_counters().drops(swa::RxDrop::table_miss), 1u) << "PC id 9 has no flow";

    // The second stream goes; its id is the next one given.
    ASSERT_EQ(kvox_in_destroy_stream(streams[1]), KVOX_OK);
    m_streams.erase(std::find(m_streams.begin(), m_streams.end(), streams[1]));
    EXPECT_FALSE(layout->is_flow_exist(1u));
    kvox_in_flow_attr_ex f5 = flow_of(ids(5));
    ASSERT_EQ(kvox_in_attach_flow_ex(extra, &f5), KVOX_OK);
    EXPECT_TRUE(layout->is_flow_exist(1u));
    send({frame_of(ids(2), 20), frame_of(ids(5), 30, 2), frame_of(ids(4), 40)});
    expect(extra, {frame_of(ids(5), 30, 2)});
    expect(streams[3], {frame_of(ids(4), 40)});
    EXPECT_EQ(rx_counters().drops(swa::RxDrop::table_miss), 2u) << "PC id 2 has gone";

    EXPECT_EQ(unset_config(k_ecpri_config), KVOX_ERR_BUSY);
    layout.reset();
    for (int id : m_streams)
        ASSERT_EQ(kvox_in_destroy_stream(id), KVOX_OK);
    m_streams.clear();
    EXPECT_EQ(unset_config(k_ecpri_config), KVOX_OK);
    EXPECT_EQ(set_config(k_ecpri_config), KVOX_OK) << "and again";
}

TEST_F(EcpriSteering, FlowsApartInTheUpperBitsOfTheirIdsStayApart) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    EcpriFrame a = ids(7);
    a.slot = 0b000001;
    a.subframe = 0b0001;
    EcpriFrame b = a;
    b.slot = 0b100001; // differs from a only above the slot id's lowest bit
    EcpriFrame c = a;
    c.subframe = 0b1001; // and in the subframe id's
    EcpriFrame d = a;
    d.section = 0x800 | a.section; // and in the section id's
    std::vector<int> streams;
    for (const EcpriFrame& f : {a, b, c, d}) {
        streams.push_back(stream());
        kvox_in_flow_attr_ex attr = flow_of(f);
        ASSERT_EQ(kvox_in_attach_flow_ex(streams.back(), &attr), KVOX_OK);
    }
    send({frame_of(d, 4), frame_of(c, 3), frame_of(b, 2), frame_of(a, 1)});
    expect(streams[0], {frame_of(a, 1)});
    expect(streams[1], {frame_of(b, 2)});
    expect(streams[2], {frame_of(c, 3)});
    expect(streams[3], {frame_of(d, 4)});
}

TEST_F(EcpriSteering, AddressesAndVlanMustMatch) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    stream();
    kvox_in_flow_attr_ex f = flow_of(ids(1));
    ASSERT_EQ(kvox_in_attach_flow_ex(m_id, &f), KVOX_OK);
    EcpriFrame other_vlan = frame_of(ids(1), 1);
    other_vlan.vlan = 101;
    EcpriFrame other_source = frame_of(ids(1), 2);
    other_source.src_mac ^= 0x0100'0000'0000ull;
    EcpriFrame untagged_ids = frame_of(ids(1), 3);
    std::vector<uint8_t> untagged = untagged_ids.bytes();
    untagged.erase(untagged.begin() + 12, untagged.begin() + 16);
    send({other_vlan, other_source});
    inject(untagged);
    send({frame_of(ids(1), 4)});
    expect(m_id, {frame_of(ids(1), 4)});
    EXPECT_EQ(rx_counters().drops(swa::RxDrop::root_miss), 3u);
}

// Failing steps of attach and detach: a failed attach leaves nothing (the root rule's count
// included), a failed detach leaves what the next one finishes.
TEST_F(EcpriSteering, FailedFlowRuleGivesBackTheRootRuleReference) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    const int first = stream();
    const int second = stream();
    kvox_in_flow_attr_ex f1 = flow_of(ids(1));
    kvox_in_flow_attr_ex f2 = flow_of(ids(2));
    // Make the queues first: the failing attaches below add only steering objects.
    kvox_in_flow_attr_ex bad = f1;
    bad.app_layer_type = 9;
    EXPECT_EQ(kvox_in_attach_flow_ex(first, &bad), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_in_attach_flow_ex(second, &bad), KVOX_ERR_BAD_PARAM_1);
    const long before = steering_objects();

    // A new root rule, then the flow's rule fails: the root rule goes again.
    for (swa::Fault fault :
         {swa::Fault::create_tir, swa::Fault::action_fwd, swa::Fault::flow_rule_ex_create}) {
        swa::fail(fault, qfab::STATUS_FAILED, 1, fault == swa::Fault::flow_rule_ex_create);
        EXPECT_NE(kvox_in_attach_flow_ex(first, &f1), KVOX_OK);
        swa::clear_faults();
        EXPECT_EQ(steering_objects(), before) << swa::live_report();
    }
    swa::fail(swa::Fault::flow_group_add_rule, qfab::STATUS_FAILED, 1, 1);
    EXPECT_NE(kvox_in_attach_flow_ex(first, &f1), KVOX_OK);
    EXPECT_EQ(steering_objects(), before) << swa::live_report();

    // A shared root rule: the failed flow's reference goes back, so the first flow's detach
    // removes it.
    ASSERT_EQ(kvox_in_attach_flow_ex(first, &f1), KVOX_OK);
    swa::fail(swa::Fault::flow_group_add_rule);
    EXPECT_NE(kvox_in_attach_flow_ex(second, &f2), KVOX_OK);
    ASSERT_EQ(kvox_in_detach_flow_ex(first, &f1), KVOX_OK);
    EXPECT_EQ(steering_objects(), before) << swa::live_report();
    send({frame_of(ids(1), 1)});
    EXPECT_EQ(rx_counters().drops(swa::RxDrop::root_miss), 1u) << "no root rule is left";
}

TEST_F(EcpriSteering, DetachThatStoppedHalfWayIsFinishedByTheNext) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    const int one = stream();
    const int two = stream();
    // Both flows share one root rule.
    kvox_in_flow_attr_ex f1 = flow_of(ids(1));
    kvox_in_flow_attr_ex f2 = flow_of(ids(2));
    ASSERT_EQ(kvox_in_attach_flow_ex(one, &f1), KVOX_OK);
    ASSERT_EQ(kvox_in_attach_flow_ex(two, &f2), KVOX_OK);
    // The first flow's own rule is not removed: it keeps its share of the root rule, so the
    // second flow's detach does not take the root rule from under it.
    swa::fail(swa::Fault::flow_group_remove_rule);
    EXPECT_NE(kvox_in_detach_flow_ex(one, &f1), KVOX_OK);
    ASSERT_EQ(kvox_in_detach_flow_ex(two, &f2), KVOX_OK);
    send({frame_of(ids(1), 1)});
    expect(one, {frame_of(ids(1), 1)});
    // Its rule goes, the root rule does not: the next detach finishes.
    swa::fail(swa::Fault::flow_group_remove_rule, qfab::STATUS_FAILED, 1, 1);
    EXPECT_NE(kvox_in_detach_flow_ex(one, &f1), KVOX_OK);
    EXPECT_EQ(unset_config(k_ecpri_config), KVOX_ERR_BUSY);
    ASSERT_EQ(kvox_in_detach_flow_ex(one, &f1), KVOX_OK);
    EXPECT_EQ(unset_config(k_ecpri_config), KVOX_OK);
}

TEST_F(EcpriSteering, AllFlowIdsInUseIsAResourceLimitBeforeAnythingIsMade) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    stream();
    kvox_in_flow_attr_ex first = flow_of(ids(0));
    ASSERT_EQ(kvox_in_attach_flow_ex(m_id, &first), KVOX_OK);
    uint32_t rqn = 0;
    for (qfab::rq* q : m_adapter->model().rqs.all())
        if (q)
            q->get_id(rqn);
    auto layout = ecpri_layout();
    std::vector<uint32_t> ids_given;
    for (uint16_t pc = 1; pc < steering::ECPRISteeringLayout::k_max_flows; ++pc) {
        const kvox_in_flow_attr_ex f = flow_of(ids(pc));
        uint32_t id = 0;
        ASSERT_EQ(layout->attach_flow(id, &f, rqn), KVOX_OK) << pc;
        ids_given.push_back(id);
    }
    const long before = steering_objects();
    const kvox_in_flow_attr_ex last = flow_of(ids(5000));
    uint32_t id = 0;
    EXPECT_EQ(layout->attach_flow(id, &last, rqn), KVOX_ERR_RESOURCE_LIMIT);
    EXPECT_EQ(steering_objects(), before);
    for (uint32_t given : ids_given)
        ASSERT_EQ(layout->detach_flow(given), KVOX_OK);
    ASSERT_EQ(layout->attach_flow(id, &last, rqn), KVOX_OK);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(layout->detach_flow(id), KVOX_OK);
}

// The same steering on the packet wire: the kernel hands a tagged frame to packet sockets with
// its tag taken out, and the adapter's port puts it back.
class EcpriWires : public OnWire<EcpriSteering> {
protected:
    void put(const std::vector<EcpriFrame>& frames) {
        ASSERT_EQ(OnWire::put(bytes_of(frames)), frames.size());
    }
};

TEST_P(EcpriWires, TaggedFramesReachTheirStream) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    const int one = stream();
    const int two = stream();
    kvox_in_flow_attr_ex f1 = flow_of(ids(1));
    kvox_in_flow_attr_ex f2 = flow_of(ids(2));
    ASSERT_EQ(kvox_in_attach_flow_ex(one, &f1), KVOX_OK);
    ASSERT_EQ(kvox_in_attach_flow_ex(two, &f2), KVOX_OK);
    put({frame_of(ids(2), 7), frame_of(ids(1), 5), frame_of(ids(1), 6)});
    std::vector<std::vector<uint8_t>> got_one, got_two;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got_one.size() + got_two.size() < 3 && std::chrono::steady_clock::now() < give_up) {
        engine().step();
        for (auto [id, got] : {std::pair{one, &got_one}, std::pair{two, &got_two}}) {
            kvox_in_completion c{};
            ASSERT_EQ(kvox_in_get_next_chunk(id, 0, 64, 0, 0, &c), KVOX_OK);
            for (uint32_t i = 0; i < c.chunk_size; ++i) {
                const auto* p = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * k_payload;
                got->emplace_back(p, p + c.packet_info_arr[i].data_size);
            }
        }
    }
    EXPECT_EQ(got_one,
              (std::vector<std::vector<uint8_t>>{frame_of(ids(1), 5).iq, frame_of(ids(1), 6).iq}));
    EXPECT_EQ(got_two, (std::vector<std::vector<uint8_t>>{frame_of(ids(2), 7).iq}));
}

INSTANTIATE_TEST_SUITE_P(Wires, EcpriWires, testing::Values("inproc", "packet"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

} // namespace
} // namespace kestavox::test
