// The device configuration's life cycle: which flags are taken, setting and unsetting again and
// again with nothing left on the adapter, and every failure of the layouts' creation leaving
// nothing either.
#include <new>
#include <stdexcept>

#include "core/device/device_qfab.h"
#include "core/steering/flex_parser_layout.h"
#include "tests/steering/steering_fixture.h"

namespace kestavox::test {
namespace {

// Steering fixture whose helpers check what the device configuration has left registered for the
// loopback device.
class DeviceConfig : public SteeringTest {
protected:
    // Asks the global resource collection whether a resource of this type and kind is registered
    // under 127.0.0.1.
    bool configured(DeviceResourceType type, int kind) const {
        return g_p_device_resource_collection->has_resource("127.0.0.1", type, kind);
    }
    // True if either layout type, flex-parser or steering, exists for kind 0 or 1; tests call it
    // after an unset or a failure to show nothing is left.
    bool anything_configured() const {
        for (int kind : {0, 1})
            if (configured(DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT, kind) ||
                configured(DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT, kind))
                return true;
        return false;
    }
};

// Before start-up every call answers NOT_INITIALIZED, even with a null configuration that after
// start-up is BAD_PARAM_1, so the state is checked before the argument.
TEST(DeviceConfigBeforeStart, AnswersNotInitialized) {
    const kvox_device_config c{k_hds_config, {htonl(0x7F000001)}};
    EXPECT_EQ(kvox_set_device_config(&c), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_unset_device_config(&c), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_set_device_config(nullptr), KVOX_ERR_NOT_INITIALIZED);
}

TEST_F(DeviceConfig, FlagCombinations) {
    const struct {
        uint64_t flags;
        kvox_status_t status;
    } cases[] = {
        {0, KVOX_OK},                       // nothing asked: nothing done
        {uint64_t{1} << 40, KVOX_OK},       // unknown bits are ignored
        {0x4, KVOX_OK},                     //
        {0x2, KVOX_ERR_NOT_SUPPORTED},      // CSRC parsing needs ST 2110-20 parsing
        {0x100001, KVOX_ERR_NOT_SUPPORTED}, // eCPRI and RTP together
        {0x100002, KVOX_ERR_NOT_SUPPORTED},
        {0x100003, KVOX_ERR_NOT_SUPPORTED},
    };
    // Object count before the cases; every case, accepted or refused, must leave it unchanged.
    const long before = steering_objects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(set_config(c.flags), c.status);
        EXPECT_EQ(unset_config(c.flags), c.status);
        // Flags that ask for nothing do not even look for the device.
        EXPECT_EQ(set_config(c.flags, 0xC0000263), c.status);
        EXPECT_FALSE(anything_configured());
        EXPECT_EQ(steering_objects(), before);
    }
    EXPECT_EQ(kvox_set_device_config(nullptr), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_unset_device_config(nullptr), KVOX_ERR_BAD_PARAM_1);
    // With flags that do ask for a layout, no device matches the second argument, which shows the
    // flags are checked before the device is looked up.
    EXPECT_EQ(set_config(k_hds_config, 0xC0000263), KVOX_ERR_NO_SUITABLE_DEVICE);
    EXPECT_EQ(unset_config(k_ecpri_config, 0xC0000263), KVOX_ERR_NO_SUITABLE_DEVICE);
}

TEST_F(DeviceConfig, SetTwiceKeepsTheFirstUnsetTwiceSaysNothingIsSet) {
    // Each kind alone: unset with nothing set answers BAD_PARAM_1, a second set is refused with
    // NOT_SUPPORTED and makes no objects, and a second unset again answers BAD_PARAM_1.
    for (uint64_t flags : {k_ecpri_config, k_hds_config, k_hds_csrc_config}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(unset_config(flags), KVOX_ERR_BAD_PARAM_1) << "nothing set yet";
        ASSERT_EQ(set_config(flags), KVOX_OK);
        const long made = steering_objects();
        EXPECT_EQ(set_config(flags), KVOX_ERR_NOT_SUPPORTED);
        EXPECT_EQ(steering_objects(), made);
        EXPECT_EQ(unset_config(flags), KVOX_OK);
        EXPECT_EQ(unset_config(flags), KVOX_ERR_BAD_PARAM_1);
        EXPECT_FALSE(anything_configured());
    }
    // Both kinds side by side on one adapter, each unset on its own.
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    ASSERT_EQ(set_config(k_hds_csrc_config), KVOX_OK);
    EXPECT_EQ(unset_config(k_ecpri_config), KVOX_OK);
    // The RTP layout survives the eCPRI unset, so each kind keeps and releases its own resources.
    EXPECT_NE(rtp_layout(), nullptr);
    EXPECT_EQ(unset_config(k_hds_config), KVOX_OK) << "the RTP kind, whatever its options";
    EXPECT_FALSE(anything_configured());
}

TEST_F(DeviceConfig, UnsetRemovesWhatIsThereOfAHalfMadeConfiguration) {
    // Only the flex-parser layout, as a configuration made by other means could leave it.
    const long baseline = swa::live_total();
    const DeviceResourceAttr flex{DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT,
                                  static_cast<int32_t>(FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS),
                                  0};
    // Registers only the RTP flex-parser layout, without its steering layout.
    ASSERT_TRUE(g_p_device_resource_collection->create_resource(m_device, flex));
    EXPECT_EQ(set_config(k_hds_config), KVOX_ERR_NOT_SUPPORTED) << "part of it exists";
    EXPECT_EQ(unset_config(k_hds_config), KVOX_OK);
    EXPECT_FALSE(anything_configured());
    EXPECT_EQ(swa::live_total(), baseline) << swa::live_report();
    // Once cleared, the same configuration is made in full.
    EXPECT_EQ(set_config(k_hds_config), KVOX_OK);
}

TEST_F(DeviceConfig, FiftyCyclesLeaveNothingOnTheAdapter) {
    // Each cycle must both create objects and return to the exact baseline, so a single object
    // left per cycle fails at that cycle's index.
    const long baseline = swa::live_total();
    for (uint64_t flags : {k_ecpri_config, k_hds_config, k_hds_csrc_config}) {
        SCOPED_TRACE(flags);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(set_config(flags), KVOX_OK) << i;
            ASSERT_GT(swa::live_total(), baseline);
            ASSERT_EQ(unset_config(flags), KVOX_OK) << i;
            ASSERT_EQ(swa::live_total(), baseline) << i << "\n" << swa::live_report();
        }
    }
    // No group remains on the adapter's root table after all the cycles.
    EXPECT_TRUE(m_adapter->model().root_table->groups().empty());
}

TEST_F(DeviceConfig, WhatEachConfigurationMakes) {
    const struct {
        uint64_t flags;
        long tables, groups, rules, actions, nodes;
    } cases[] = {
        // eCPRI: its table; the root group and its group; insert, EtherType and forward.
        {k_ecpri_config, 1, 2, 0, 3, 1},
        // RTP: four tables; four root groups and five; 5 + 1 + 1 shared rules; four forwards,
        // two modifies, a reparse and paddings of 16, 12 and 6 bytes.
        {k_hds_config, 4, 9, 7, 10, 2},
        // With CSRCs: 80 + 1 + 1 rules and 35 paddings.
        {k_hds_csrc_config, 4, 9, 82, 42, 2},
    };
    // Counts are taken before each set so each row is a delta, and the unset after each row keeps
    // rows apart; RTP actions add up as 4 + 2 + 1 + 3 = 10, and with CSRCs 4 + 2 + 1 + 35 = 42.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const long tables = swa::live_count(swa::ObjectKind::flow_table);
        const long groups = swa::live_count(swa::ObjectKind::flow_group);
        const long rules = swa::live_count(swa::ObjectKind::flow_rule_ex);
        const long actions = swa::live_count(swa::ObjectKind::flow_action);
        const long nodes = swa::live_count(swa::ObjectKind::parser_graph_node);
        ASSERT_EQ(set_config(c.flags), KVOX_OK);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::flow_table) - tables, c.tables);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::flow_group) - groups, c.groups);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::flow_rule_ex) - rules, c.rules);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::flow_action) - actions, c.actions);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::parser_graph_node) - nodes, c.nodes);
        ASSERT_EQ(unset_config(c.flags), KVOX_OK);
    }
}

TEST_F(DeviceConfig, RtpTablesGroupsAndPaddings) {
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    auto layout = rtp_layout();
    using T = steering::RTPDHDSFlowTableTypes;
    using G = steering::RTPDHDSFlowGroupTypes;
    const struct {
        T type;
        uint8_t level, log_size;
    } tables[] = {{T::EXTENDED_ROOT, 1, 1},
                  {T::RTP_CASES, 2, 1},
                  {T::SMPTE_2110_20_CASE, 3, 3},
                  {T::FORWARD_TO_RQ, 4, 11}};
    // The four tables sit at consecutive levels 1 to 4 with the root table at level 0.
    for (const auto& t : tables) {
        SCOPED_TRACE(static_cast<int>(t.type));
        ASSERT_NE(layout->table(t.type), nullptr);
        EXPECT_EQ(layout->table(t.type)->attr().level, t.level);
        EXPECT_EQ(layout->table(t.type)->attr().log_size, t.log_size);
    }
    // Group 1 covers index 0 alone and group 2 covers indices 1 to 4.
    EXPECT_EQ(layout->group(G::SMPTE_2110_20_CASE_GROUP_1)->attr().end_index, 0u);
    EXPECT_EQ(layout->group(G::SMPTE_2110_20_CASE_GROUP_2)->attr().start_index, 1u);
    EXPECT_EQ(layout->group(G::SMPTE_2110_20_CASE_GROUP_2)->attr().end_index, 4u);
    // The root groups, most specific first.
    std::vector<G> order;
    // Walks the root table's groups in the table's own order and records each that is one of the
    // layout's root groups, so the vector shows their placement.
    for (const auto& g : m_adapter->model().root_table->groups())
        for (G type : {G::ROOT_NO_SOURCE, G::ROOT_SOURCE_IP, G::ROOT_SOURCE_PORT,
                       G::ROOT_SOURCE_IP_AND_PORT})
            if (layout->group(type) == g)
                order.push_back(type);
    EXPECT_EQ(order, (std::vector<G>{G::ROOT_SOURCE_IP_AND_PORT, G::ROOT_SOURCE_IP,
                                     G::ROOT_SOURCE_PORT, G::ROOT_NO_SOURCE}));
    // Paddings: (kind, CSRCs, continuations) -> bytes inserted at an offset from the UDP header.
    const struct {
        steering::smpte_2110_20_case_key key;
        uint16_t size;
        uint8_t offset;
    } paddings[] = {{{0, 0, 0, 0}, 16, 24},
                    {{0, 0, 1, 1}, 16, 24},
                    {{1, 0, 0, 0}, 12, 28},
                    {{1, 0, 0, 1}, 12, 28},
                    {{1, 0, 1, 0}, 6, 34}};
    for (const auto& p : paddings) {
        const auto it = layout->padding_actions().find(p.key);
        ASSERT_NE(it, layout->padding_actions().end());
        EXPECT_EQ(it->second->reformat().size, p.size);
        EXPECT_EQ(it->second->reformat().offset, p.offset);
        EXPECT_EQ(it->second->reformat().anchor, qfab::REFORMAT_ANCHOR_UDP_START);
        // The inserted bytes are all zero.
        EXPECT_EQ(it->second->reformat_data(), std::vector<uint8_t>(p.size, 0));
    }
    EXPECT_EQ(layout->padding_actions().count({1, 0, 1, 1}), 0u) << "three rows fill 32 bytes";
}

TEST_F(DeviceConfig, RootTableTooHighForFourTablesAboveIt) {
    // The four RTP tables go at root + 1 to root + 4: from 251 the last is at 255, from 252 it
    // would need 256, and the configuration fails with STEERING and leaves nothing.
    swa::set_root_table_level(*m_adapter, 252);
    EXPECT_EQ(set_config(k_hds_config), KVOX_ERR_STEERING);
    EXPECT_FALSE(anything_configured());
    swa::set_root_table_level(*m_adapter, 251);
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    EXPECT_EQ(rtp_layout()->table(steering::RTPDHDSFlowTableTypes::FORWARD_TO_RQ)->attr().level,
              255);
    EXPECT_EQ(unset_config(k_hds_config), KVOX_OK);
    // Puts the root table level back to 0.
    swa::set_root_table_level(*m_adapter, 0);
}

// Every step of making the layouts failing once: the configuration is refused, nothing is left
// on the adapter, and the same configuration then succeeds.
TEST_F(DeviceConfig, EachFailedCreationStepLeavesNothing) {
    using F = swa::Fault;
    const struct {
        F fault;
        int skip;
        kvox_status_t status; // of the RTP configuration; eCPRI fails the same way or not at all
    } cases[] = {
        {F::create_parser_graph_node, 0, KVOX_ERR_NOT_SUPPORTED},
        {F::create_parser_graph_node, 1, KVOX_ERR_NOT_SUPPORTED},
        {F::parser_node_query, 1, KVOX_ERR_NOT_SUPPORTED},
        {F::get_root_table, 0, KVOX_ERR_STEERING},
        {F::flow_table_get_level, 0, KVOX_ERR_STEERING},
        {F::create_flow_table, 2, KVOX_ERR_STEERING},
        {F::flow_table_create, 3, KVOX_ERR_STEERING},
        {F::flow_table_add_group, 0, KVOX_ERR_STEERING},
        {F::flow_table_add_group, 6, KVOX_ERR_STEERING},
        {F::flow_group_create, 7, KVOX_ERR_STEERING},
        {F::action_fwd, 1, KVOX_ERR_STEERING},
        {F::action_modify, 1, KVOX_ERR_STEERING},
        {F::action_reformat, 2, KVOX_ERR_STEERING},
        {F::action_reparse, 0, KVOX_ERR_STEERING},
        {F::flow_group_add_rule, 3, KVOX_ERR_STEERING},
        {F::flow_rule_ex_create, 5, KVOX_ERR_STEERING},
        {F::flow_rule_ex_create, 6, KVOX_ERR_STEERING},
    };
    // Live count that every failed attempt must return to.
    const long baseline = swa::live_total();
    for (uint64_t flags : {k_hds_config, k_ecpri_config}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << " fault "
                                              << static_cast<int>(c.fault) << " after " << c.skip);
            // Makes the named adapter call fail with STATUS_FAILED after c.skip calls; faults are
            // cleared right after the set so the checks, unset and retry below run without them.
            swa::fail(c.fault, qfab::STATUS_FAILED, 1, c.skip);
            const kvox_status_t rc = set_config(flags);
            const bool failed = rc != KVOX_OK;
            swa::clear_faults();
            // Only RTP statuses are checked; eCPRI makes fewer objects, and per the case table it
            // fails the same way or not at all.
            if (flags == k_hds_config) {
                EXPECT_EQ(rc, c.status);
            }
            // A configuration the fault never reached succeeded, and it is unset so the next case
            // starts empty.
            if (!failed) {
                ASSERT_EQ(unset_config(flags), KVOX_OK);
                continue;
            }
            EXPECT_FALSE(anything_configured());
            EXPECT_EQ(swa::live_total(), baseline) << swa::live_report();
            // The retry shows the failure left nothing that blocks the same configuration.
            ASSERT_EQ(set_config(flags), KVOX_OK);
            ASSERT_EQ(unset_config(flags), KVOX_OK);
        }
    }
    EXPECT_TRUE(m_adapter->model().root_table->groups().empty());
}

TEST_F(DeviceConfig, ExceptionsBecomeStatuses) {
    // The factory table is static; a copy is kept and put back before the last checks so the final
    // set uses the real factories.
    const auto saved = DeviceResourceCollection::s_resource_factory_table;
    auto& rtp_flex = DeviceResourceCollection::s_resource_factory_table
        [DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT]
        [static_cast<int>(FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS)];
    // The RTP flex-parser factory throws bad_alloc, which set reports as NO_MEMORY; the
    // runtime_error below becomes INTERNAL.
    rtp_flex = [](std::shared_ptr<Device>, uint64_t) -> std::shared_ptr<DeviceResource> {
        throw std::bad_alloc();
    };
    EXPECT_EQ(set_config(k_hds_config), KVOX_ERR_NO_MEMORY);
    rtp_flex = [](std::shared_ptr<Device>, uint64_t) -> std::shared_ptr<DeviceResource> {
        throw std::runtime_error("no");
    };
    EXPECT_EQ(set_config(k_hds_config), KVOX_ERR_INTERNAL);
    DeviceResourceCollection::s_resource_factory_table = saved;
    EXPECT_FALSE(anything_configured());
    EXPECT_EQ(set_config(k_hds_config), KVOX_OK);
}

// A device whose interface list could not be read reports VLAN id 0xffff.
class UnreadableVlanDevice : public LinuxDeviceQFAB {
public:
    // Sets the network length and VLAN id directly in the constructor; the test calls init(false)
    // on the device afterwards.
    UnreadableVlanDevice(qfab::adapter* adapter) : LinuxDeviceQFAB(adapter, "127.0.0.1") {
        m_network_len = 42;
        m_vlan_id = 0xffff;
    }
};

TEST_F(DeviceConfig, UnreadableVlanCountsAsUntagged) {
    // The configured layout stays in place while a second layout is made below over its own device
    // object for the same adapter.
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    auto device = std::make_shared<UnreadableVlanDevice>(m_adapter);
    ASSERT_EQ(device->init(false), KVOX_OK);
    // A second layout over that device, beside the configured one.
    auto layout = std::make_shared<steering::RTPDHDSSteeringLayout>(device, k_hds_config);
    ASSERT_EQ(layout->create(), KVOX_OK);
    // A VLAN id of 0xffff is matched as 0 in the root no-source group.
    EXPECT_EQ(layout->group(steering::RTPDHDSFlowGroupTypes::ROOT_NO_SOURCE)
                  ->attr()
                  .match_criteria.vlan_id,
              0);
    ASSERT_EQ(
        create(KVOX_APP_PROTOCOL_PACKET, 64, 1200, 32, KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS),
        KVOX_OK);
    // This flow is on another group than the injected packet, so it only makes the stream's queue
    // and does not match.
    kvox_in_flow_attr warm_up = flow(k_group + 1, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &warm_up), KVOX_OK); // makes the stream's queue
    uint32_t rqn = 0;
    // Takes the id of the last non-null receive queue in the model's list.
    for (qfab::rq* q : m_adapter->model().rqs.all())
        if (q)
            q->get_id(rqn);
    const kvox_in_flow_attr f = flow(k_group, 5006, 0x55);
    uint32_t id = 0;
    // Steers f into that queue through the second layout, tagging its packets with flow id 0x55.
    ASSERT_EQ(layout->attach_flow(id, &f, rqn), KVOX_OK);
    inject(frame(datagram(f, rtp_packet(1, 1, 100).bytes())));
    kvox_in_completion c{};
    ASSERT_EQ(kvox_in_get_next_chunk(m_id, 0, 8, 0, 0, &c), KVOX_OK);
    ASSERT_EQ(c.chunk_size, 1u);
    // The packet carries 0x55, so it went through the second layout's rule.
    EXPECT_EQ(c.packet_info_arr[0].flow_id, 0x55u);
    // The flow is detached and the layout released before its device.
    ASSERT_EQ(layout->detach_flow(id), KVOX_OK);
    layout.reset();
    device.reset();
}

// The flex-parser layouts: where each field is sampled, how the nodes follow each other, and
// that they go children first.
TEST_F(DeviceConfig, FlexParserFieldsAndNodes) {
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    auto ecpri = g_p_device_resource_collection->get_resource(
        "127.0.0.1", FlexLayoutType::KVOX_FLEX_LAYOUT_ECPRI);
    auto rtp = g_p_device_resource_collection->get_resource(
        "127.0.0.1", FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS);
    ASSERT_NE(ecpri, nullptr);
    ASSERT_NE(rtp, nullptr);
    // Slot and subframe ids come from the one sample word and are told apart only by their masks.
    uint32_t slot_sample = 0, slot_mask = 0, subframe_sample = 0, subframe_mask = 0;
    ASSERT_TRUE(ecpri->get_field_info(ECPRI_FIELD_SLOT_ID, slot_sample, slot_mask));
    ASSERT_TRUE(ecpri->get_field_info(ECPRI_FIELD_SUBFRAME_ID, subframe_sample, subframe_mask));
    EXPECT_EQ(slot_sample, subframe_sample) << "both in the word at offset 8";
    EXPECT_EQ(slot_mask, 0x00000fc0u);
    EXPECT_EQ(subframe_mask, 0x0000f000u);
    // 77 is a sentinel: an unknown field id returns false and leaves both outputs as they were.
    uint32_t untouched = 77;
    EXPECT_FALSE(ecpri->get_field_info(4, untouched, untouched));
    EXPECT_EQ(untouched, 77u);

    // The payload-header node follows the RTP node by the id the adapter gave it.
    const uint32_t rtp_node = rtp->node_ids().at(0);
    const uint32_t payload_node = rtp->node_ids().at(1);
    qfab::parser_graph_node* node = m_adapter->model().parser_nodes.find(payload_node);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->attr().in_arcs.size(), 1u);
    EXPECT_EQ(node->attr().in_arcs[0].source_node, rtp_node);

    // Children go first: the adapter keeps a node that another follows.
    const long nodes = swa::live_count(swa::ObjectKind::parser_graph_node);
    // Dropping the local shared pointers lets the unset below destroy the RTP layout's nodes,
    // which the counts then check.
    ecpri.reset();
    rtp.reset();
    ASSERT_EQ(unset_config(k_hds_config), KVOX_OK);
    // Both RTP nodes are destroyed, including the RTP node that the payload-header node followed.
    EXPECT_EQ(swa::live_count(swa::ObjectKind::parser_graph_node), nodes - 2);
    EXPECT_EQ(m_adapter->model().parser_nodes.find(rtp_node), nullptr);
    ASSERT_EQ(unset_config(k_ecpri_config), KVOX_OK);
}

} // namespace
} // namespace kestavox::test
