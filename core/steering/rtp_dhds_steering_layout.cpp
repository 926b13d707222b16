// The RTP header-data split layout's tables, groups and shared actions, made once per adapter.
#include "core/steering/rtp_dhds_steering_layout.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/device/device.h"
#include "core/device/device_resource_collection.h"
#include "core/device/qfab_status.h"
#include "core/steering/flex_parser_layout.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox::steering {

namespace {

// Masks all 48 bits of a MAC address.
constexpr uint64_t k_mac_mask = 0xFFFFFFFFFFFFull;
// The UDP destination port where the parse graph's RTP node starts.
constexpr uint32_t k_rtp_parse_port = 9;
// Bytes of the fixed RTP header (RFC 3550 5.1) and of the UDP header.
constexpr int k_rtp_header = 12;
// Both sizes feed the padding offsets and sizes computed in
// create_flow_actions_reformat_insert_padding_smtpe_2110_20_case_hdr.
constexpr int k_udp_header = 8;
// The tables below the root: extended root, RTP cases, ST 2110-20 cases, forward to RQ.
constexpr uint8_t k_chained_tables = 4;

// Converts the enum to a plain int for log formatting.
int table_type(RTPDHDSFlowTableTypes t) {
    return static_cast<int>(t);
}
// Converts the enum to a plain int for log formatting.
int group_type(RTPDHDSFlowGroupTypes g) {
    return static_cast<int>(g);
}

// The table a group of the layout lives in.
RTPDHDSFlowTableTypes table_of(RTPDHDSFlowGroupTypes group) {
    // Every root group maps to the adapter's root table. FORWARD_TO_RQ, and any value not listed,
    // falls through to the forward-to-RQ table.
    switch (group) {
    case RTPDHDSFlowGroupTypes::ROOT_NO_SOURCE:
    case RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP:
    case RTPDHDSFlowGroupTypes::ROOT_SOURCE_PORT:
    case RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP_AND_PORT:
        return RTPDHDSFlowTableTypes::ROOT;
    case RTPDHDSFlowGroupTypes::EXTENDED_ROOT:
        return RTPDHDSFlowTableTypes::EXTENDED_ROOT;
    case RTPDHDSFlowGroupTypes::RTP_CASES:
        return RTPDHDSFlowTableTypes::RTP_CASES;
    case RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_1:
    case RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_2:
        return RTPDHDSFlowTableTypes::SMPTE_2110_20_CASE;
    case RTPDHDSFlowGroupTypes::FORWARD_TO_RQ:
        break;
    }
    return RTPDHDSFlowTableTypes::FORWARD_TO_RQ;
}

} // namespace

// Run first in create(). initialize_root_flow_table must come first, because the other tables'
// levels are computed from the root level it reads.
const std::array<RTPDHDSSteeringLayout::callback, 5>
    RTPDHDSSteeringLayout::s_flow_tables_factory_callbacks = {
        &RTPDHDSSteeringLayout::initialize_root_flow_table,
        &RTPDHDSSteeringLayout::create_fowrward_to_rq_flow_table,
        &RTPDHDSSteeringLayout::create_smpte_2110_20_case_flow_table,
        &RTPDHDSSteeringLayout::create_rtp_cases_flow_table,
        &RTPDHDSSteeringLayout::create_extended_root_flow_table,
};

// Run after all tables exist, because each group is added to a table looked up by type.
const std::array<RTPDHDSSteeringLayout::callback, 6>
    RTPDHDSSteeringLayout::s_flow_groups_factory_callbacks = {
        &RTPDHDSSteeringLayout::create_fowrward_to_rq_flow_group,
        &RTPDHDSSteeringLayout::create_smpte_2110_20_case_group_1_flow_group,
        &RTPDHDSSteeringLayout::create_smpte_2110_20_case_group_2_flow_group,
        &RTPDHDSSteeringLayout::create_rtp_cases_flow_group,
        &RTPDHDSSteeringLayout::create_extended_root_flow_group,
        &RTPDHDSSteeringLayout::create_root_flow_groups,
};

// Run after tables and groups. The forward actions need their target tables to exist, and the
// padding actions need m_max_csrc_count and m_padded_header_size from the constructor.
const std::array<RTPDHDSSteeringLayout::callback, 8>
    RTPDHDSSteeringLayout::s_flow_actions_factory_callbacks = {
        &RTPDHDSSteeringLayout::create_flow_action_forward_to_extended_root_flow_table,
        &RTPDHDSSteeringLayout::
            create_flow_action_modify_copy_udp_dst_port_to_meta_reg_c1_and_set_udp_dst_port,
        &RTPDHDSSteeringLayout::create_flow_action_forward_to_rtp_cases_flow_table,
        &RTPDHDSSteeringLayout::create_flow_action_forward_to_smpte_2110_20_case_flow_table,
        &RTPDHDSSteeringLayout::create_flow_action_modify_copy_meta_reg_c1_to_udp_dst_port,
        &RTPDHDSSteeringLayout::create_flow_action_forward_to_rq_flow_table,
        &RTPDHDSSteeringLayout::create_flow_actions_reformat_insert_padding_smtpe_2110_20_case_hdr,
        &RTPDHDSSteeringLayout::create_flow_action_reparse,
};

// Built from the far end of the chain toward its entry: case rules, then the RTP cases rule, then
// the extended root rule. When the entry rule appears, the tables behind it already hold their
// rules.
const std::array<RTPDHDSSteeringLayout::callback, 3>
    RTPDHDSSteeringLayout::s_flow_rule_factory_callbacks = {
        &RTPDHDSSteeringLayout::add_flow_rules_smpte_2110_20_case_flow_table,
        &RTPDHDSSteeringLayout::add_flow_rule_smpte_2110_20_case_to_rtp_cases_flow_table,
        &RTPDHDSSteeringLayout::add_flow_rule_extended_root_flow_table,
};

// Torn down from the entry toward the far end. Every flow's per-flow rules go first, then the
// extended root rule, the RTP cases rule, and finally the case rules.
const std::array<RTPDHDSSteeringLayout::callback, 4>
    RTPDHDSSteeringLayout::s_flow_rule_remove_callbacks = {
        &RTPDHDSSteeringLayout::remove_all_network_flow_rules,
        &RTPDHDSSteeringLayout::remove_flow_rule_extended_root_flow_table,
        &RTPDHDSSteeringLayout::remove_flow_rule_smpte_2110_20_cases_rtp_case_flow_table,
        &RTPDHDSSteeringLayout::remove_flow_rules_smpte_2110_20_case_flow_table,
};

// Support flags set the CSRC and padding sizes. Without ENABLE_CSRC_PARSING, m_max_csrc_count and
// m_padded_header_size keep their defaults from the class.
RTPDHDSSteeringLayout::RTPDHDSSteeringLayout(std::shared_ptr<Device> device, uint64_t support_flags)
    : SteeringLayout(std::move(device), support_flags) {
    if (support_flags & static_cast<uint64_t>(RTPDHDSSupportFlags::ENABLE_CSRC_PARSING)) {
        m_max_csrc_count = 15; // RFC 3550 5.1: a 4-bit count
        m_padded_header_size = 92;
    }
    // With CSRC parsing this gives 16 CSRC cases and 80 cases in all: 16 for group 1 and 64 for
    // group 2.
    m_csrc_case_count = m_max_csrc_count + 1;
    m_case_count = 5 * m_csrc_case_count; // one row-header-length-0 case, four row shapes
    // The flex parser layout is looked up by device IP and may stay null. create() refuses a null
    // layout before any table is made.
    if (g_p_device_resource_collection && m_device)
        m_flex_parser_layout = g_p_device_resource_collection->get_resource(
            m_device->get_ip(), FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS);
    // A missing adapter leaves m_action_generator null, which create() also refuses.
    if (m_device && m_device->get_adapter())
        m_action_generator = m_device->get_adapter()->get_flow_action_generator();
    // Fills the ids 0 to k_max_flows - 1 and orders them as a min-heap, so attach always takes the
    // smallest free id.
    m_free_flow_ids.resize(k_max_flows);
    for (uint32_t i = 0; i < k_max_flows; ++i)
        m_free_flow_ids[i] = i;
    std::make_heap(m_free_flow_ids.begin(), m_free_flow_ids.end(), std::greater<>());
}

// Runs each removal callback even after one fails, then takes the groups out and drops the tables.
// Clearing m_forward_to_rq_flow_rules frees the TIRs of any forward rules whose removal failed.
// The actions are released last.
RTPDHDSSteeringLayout::~RTPDHDSSteeringLayout() {
    for (const callback remove : s_flow_rule_remove_callbacks)
        if ((this->*remove)() != KVOX_OK)
            KLOG_ERROR("Failed remove flow rules");
    remove_groups_and_tables();
    m_flows.clear(); // the flows' sockets leave their groups
    m_forward_to_rq_flow_rules.clear();
    m_padding_actions.clear();
    m_flow_actions.clear();
}

void RTPDHDSSteeringLayout::remove_groups_and_tables() {
    // The root table is the adapter's and outlives the layout: its groups are taken out of it.
    // The layout's own tables go with their groups.
    for (const auto& [type, weak] : m_flow_groups) {
        // A group whose weak handle has expired is skipped, since there is nothing left to take
        // out.
        const auto group = weak.lock();
        if (!group)
            continue;
        const RTPDHDSFlowTableTypes table = table_of(type);
        // A group is removed only from its own table, found through table_of. A table that was
        // never made is skipped.
        if (const auto t = m_flow_tables.find(table); t != m_flow_tables.end() && t->second)
            if (const qfab::status rc = t->second->remove_flow_group(group); rc != qfab::STATUS_OK)
                KLOG_ERROR("Failed to remove flow group {} from table {}, qfab status {}",
                           group_type(type), table_type(table), rc);
    }
    // Dropping these maps releases the layout's own table handles. The root table handle is just
    // one shared reference to the adapter's table.
    m_flow_groups.clear();
    m_flow_tables.clear();
}

bool RTPDHDSSteeringLayout::is_valid_support_flags() const {
    // Refuses exactly NONE and exactly ENABLE_CSRC_PARSING alone. Any other value of the flags
    // passes.
    const uint64_t flags = get_param();
    if (flags == static_cast<uint64_t>(RTPDHDSSupportFlags::NONE)) {
        KLOG_ERROR("RTP dynamic header data split is not supported with "
                   "RTPDHDSSupportFlags::NONE option");
        return false;
    }
    if (flags == static_cast<uint64_t>(RTPDHDSSupportFlags::ENABLE_CSRC_PARSING)) {
        KLOG_ERROR("RTP dynamic header data split is not supported with "
                   "RTPDHDSSupportFlags::ENABLE_CSRC_PARSING option alone");
        return false;
    }
    return true;
}

// After validation the four steps run in array order, and the first failing callback ends create()
// with its status. Nothing is undone here: what was made stays recorded in the layout's maps,
// where the destructor finds it.
kvox_status_t RTPDHDSSteeringLayout::create() {
    if (!is_valid_support_flags()) {
        KLOG_ERROR("The flags chosen for RTP dynamic header data split are not supported");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (!m_flex_parser_layout) {
        KLOG_ERROR("Device {} has no RTP header data split flex parser layout", m_device->get_ip());
        return KVOX_ERR_STEERING;
    }
    if (!m_action_generator) {
        KLOG_ERROR("Device {} has no adapter object", m_device->get_ip());
        return KVOX_ERR_STEERING;
    }
    // Each step is a range over one of the static callback arrays, with the message logged if any
    // callback in it fails.
    const struct {
        const callback* begin;
        const callback* end;
        const char* what;
    } steps[] = {
        {s_flow_tables_factory_callbacks.begin(), s_flow_tables_factory_callbacks.end(),
         "Failed creating flow table for RTP dynamic header data split steering layout"},
        {s_flow_groups_factory_callbacks.begin(), s_flow_groups_factory_callbacks.end(),
         "Failed creating flow group for RTP dynamic header data split steering layout"},
        {s_flow_actions_factory_callbacks.begin(), s_flow_actions_factory_callbacks.end(),
         "Failed creating flow action for RTP dynamic header data split steering layout"},
        {s_flow_rule_factory_callbacks.begin(), s_flow_rule_factory_callbacks.end(),
         "Failed creating flow rule for RTP dynamic header data split steering layout"},
    };
    for (const auto& step : steps) {
        for (const callback* make = step.begin; make != step.end; ++make) {
            // Calls the member function through the pointer stored in the array, on this object.
            if (const kvox_status_t rc = (this->*(*make))(); rc != KVOX_OK) {
                KLOG_ERROR("{}", step.what);
                return rc;
            }
        }
    }
    KLOG_DEBUG("Created RTP dynamic header data split steering layout");
    return KVOX_OK;
}

std::shared_ptr<qfab::flow_table> RTPDHDSSteeringLayout::table(RTPDHDSFlowTableTypes type) const {
    // Returns null for a table type that was not created.
    const auto it = m_flow_tables.find(type);
    return it == m_flow_tables.end() ? nullptr : it->second;
}

std::shared_ptr<qfab::flow_group> RTPDHDSSteeringLayout::group(RTPDHDSFlowGroupTypes type) const {
    // Returns null for a missing group type and also for an expired group.
    const auto it = m_flow_groups.find(type);
    return it == m_flow_groups.end() ? nullptr : it->second.lock();
}

uint16_t RTPDHDSSteeringLayout::device_vlan_id() const {
    // 0xffff: the interface list could not be read. Matching that value would make every flow
    // deaf; the frames are taken as untagged instead.
    const uint16_t vlan = m_device->get_vlan_id();
    return vlan == 0xffff ? 0 : vlan;
}

// The same helper builds group masks, called with ~0u, and rule values. Field ids are resolved
// against m_flex_parser_layout.
void RTPDHDSSteeringLayout::set_field(std::map<uint32_t, uint32_t>& samples, int field,
                                      uint32_t value) const {
    set_flex_parser_field(m_flex_parser_layout, samples, field, value);
}

// ---------------------------------------------------------------------------------------------
// Tables.

kvox_status_t RTPDHDSSteeringLayout::initialize_root_flow_table() {
    // The root table belongs to the adapter. The layout only keeps a shared handle to it and never
    // creates or destroys it.
    std::shared_ptr<qfab::flow_table> root =
        m_device->get_adapter()->get_root_table(qfab::FLOW_TABLE_TYPE_NIC_RX);
    if (!root) {
        KLOG_ERROR("Failed get receive root table");
        return KVOX_ERR_STEERING;
    }
    m_flow_tables[RTPDHDSFlowTableTypes::ROOT] = root;
    // The level read here sets the levels of all four tables this layout creates.
    if (const qfab::status rc = root->get_level(m_root_table_level); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to get root level, qfab status {}.", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // The chained tables sit at the root's level + 1 to + 4, in an 8-bit level.
    if (m_root_table_level > 0xff - k_chained_tables) {
        // For example, root level 251 passes, placing the tables at 252 to 255. Level 252 is
        // refused, because level + 4 would not fit in the uint8_t that table_attr takes.
        KLOG_ERROR("Receive root table level {} leaves no room for {} tables above it",
                   m_root_table_level, k_chained_tables);
        return KVOX_ERR_STEERING;
    }
    return KVOX_OK;
}

// The table is first allocated through the adapter and then made in hardware. It is recorded only
// after both succeed, so on failure the local handle is simply dropped.
kvox_status_t RTPDHDSSteeringLayout::create_flow_table_helper(qfab::flow_table_attr& attr,
                                                              RTPDHDSFlowTableTypes type) {
    std::shared_ptr<qfab::flow_table> table;
    if (const qfab::status rc = m_device->get_adapter()->create_flow_table(attr, table);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("Flow table allocation failed, table_type {}, qfab status {}.", table_type(type),
                   rc);
        return convert_qfab_to_kvox_error(rc);
    }
    if (const qfab::status rc = table->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow table, table_type {}, qfab status {}.", table_type(type),
                   rc);
        return convert_qfab_to_kvox_error(rc);
    }
    m_flow_tables[type] = std::move(table);
    return KVOX_OK;
}

namespace {

// Every table of this layout is a NIC receive table. log_size is the base-2 log of its entry
// count.
qfab::flow_table_attr table_attr(uint8_t level, uint8_t log_size, uint8_t miss_action) {
    qfab::flow_table_attr attr{};
    attr.type = qfab::FLOW_TABLE_TYPE_NIC_RX;
    attr.level = level;
    attr.log_size = log_size;
    attr.miss_action = miss_action;
    return attr;
}

} // namespace

kvox_status_t RTPDHDSSteeringLayout::create_extended_root_flow_table() {
    // Level root + 1, with two entries.
    qfab::flow_table_attr attr = table_attr(m_root_table_level + 1, 1, 0);
    return create_flow_table_helper(attr, RTPDHDSFlowTableTypes::EXTENDED_ROOT);
}

kvox_status_t RTPDHDSSteeringLayout::create_rtp_cases_flow_table() {
    // Level root + 2, with two entries, matching the RTP cases group's index range 0 to 1.
    qfab::flow_table_attr attr = table_attr(m_root_table_level + 2, 1, 1);
    return create_flow_table_helper(attr, RTPDHDSFlowTableTypes::RTP_CASES);
}

kvox_status_t RTPDHDSSteeringLayout::create_smpte_2110_20_case_flow_table() {
    // Rounds up to the next power of two that holds every case. For example, 80 cases gives
    // log2(80) ≈ 6.32, rounded up to 7, so 128 entries.
    const auto log_size = static_cast<uint8_t>(std::ceil(std::log2(m_case_count)));
    qfab::flow_table_attr attr = table_attr(m_root_table_level + 3, log_size, 1);
    return create_flow_table_helper(attr, RTPDHDSFlowTableTypes::SMPTE_2110_20_CASE);
}

kvox_status_t RTPDHDSSteeringLayout::create_fowrward_to_rq_flow_table() {
    // Level root + 4 with 2^11 = 2048 entries. The forward-to-RQ group occupies indices 0 to
    // k_max_flows - 1 of these.
    qfab::flow_table_attr attr = table_attr(m_root_table_level + 4, 11, 0);
    return create_flow_table_helper(attr, RTPDHDSFlowTableTypes::FORWARD_TO_RQ);
}

// ---------------------------------------------------------------------------------------------
// Groups.

kvox_status_t RTPDHDSSteeringLayout::create_flow_group_helper(const qfab::flow_group_attr& attr,
                                                              RTPDHDSFlowGroupTypes group,
                                                              RTPDHDSFlowTableTypes table) {
    // The table must already exist. The group steps run after the table steps in create(), so a
    // missing table here means that table's creation did not happen.
    const std::shared_ptr<qfab::flow_table> t = this->table(table);
    if (!t) {
        KLOG_ERROR("No flow table of type {} for group type {}", table_type(table),
                   group_type(group));
        return KVOX_ERR_STEERING;
    }
    std::weak_ptr<qfab::flow_group> made;
    if (const qfab::status rc = t->add_flow_group(attr, made); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to add flow group to receive root table, table_type {}, group_type {}, "
                   "qfab status {}",
                   table_type(table), group_type(group), rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // Recorded before it is made in hardware, so that a failure removes it with the rest.
    m_flow_groups[group] = made;
    // The weak handle has just been filled by add_flow_group and is locked to make the hardware
    // object.
    if (const qfab::status rc = made.lock()->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow group HW object, table_type {}, group_type {}, qfab "
                   "status {}",
                   table_type(table), group_type(group), rc);
        return convert_qfab_to_kvox_error(rc);
    }
    return KVOX_OK;
}

kvox_status_t RTPDHDSSteeringLayout::create_root_flow_groups() {
    // A frame is searched through groups of equal index ranges in the order they were made:
    // the groups that name the sender come first, so that a flow from any sender to the same
    // destination does not take the packets of a flow from one sender.
    static constexpr RTPDHDSFlowGroupTypes order[] = {
        RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP_AND_PORT, RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP,
        RTPDHDSFlowGroupTypes::ROOT_SOURCE_PORT, RTPDHDSFlowGroupTypes::ROOT_NO_SOURCE};
    // The VLAN is masked only when the device reports a nonzero VLAN. This matches flow_values,
    // which then stores 0 as the VLAN value.
    const uint16_t vlan = device_vlan_id();
    for (const RTPDHDSFlowGroupTypes type : order) {
        qfab::flow_group_attr attr{};
        attr.start_index = 0;
        attr.end_index = 0;
        attr.match_criteria_enable = qfab::MATCH_CRITERIA_OUTER;
        qfab::match_params_ex& m = attr.match_criteria;
        m.dst_mac = k_mac_mask;
        m.ethertype = 0xffff;
        m.vlan_id = vlan != 0 ? 0xffff : 0;
        m.ip_protocol = 0xff;
        m.ip_version = 0xf;
        m.dst_ip = 0xffffffff;
        m.l4_type = 2;
        m.dst_port = 0xffff;
        // The two source-IP groups mask all 32 bits of the source IP.
        if (type == RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP ||
            type == RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP_AND_PORT)
            m.src_ip = 0xffffffff;
        // The two source-port groups mask all 16 bits of the source port. ROOT_NO_SOURCE masks
        // neither source field.
        if (type == RTPDHDSFlowGroupTypes::ROOT_SOURCE_PORT ||
            type == RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP_AND_PORT)
            m.src_port = 0xffff;
        if (const kvox_status_t rc =
                create_flow_group_helper(attr, type, RTPDHDSFlowTableTypes::ROOT);
            rc != KVOX_OK)
            return rc;
    }
    return KVOX_OK;
}

// Masks only the EtherType, the one field the single extended root rule matches.
kvox_status_t RTPDHDSSteeringLayout::create_extended_root_flow_group() {
    qfab::flow_group_attr attr{};
    attr.match_criteria_enable = qfab::MATCH_CRITERIA_OUTER;
    attr.match_criteria.ethertype = 0xffff;
    return create_flow_group_helper(attr, RTPDHDSFlowGroupTypes::EXTENDED_ROOT,
                                    RTPDHDSFlowTableTypes::EXTENDED_ROOT);
}

namespace {

// A group's mask over flex-parser fields: each field's mask in its sampled word.
qfab::flow_group_attr sample_group(uint32_t first, uint32_t last,
                                   std::vector<qfab::parser_sample_field> samples) {
    // first and last are inclusive index bounds. The case groups pass m_case_count - 1 as the last
    // index.
    qfab::flow_group_attr attr{};
    attr.start_index = first;
    attr.end_index = last;
    attr.match_criteria_enable = qfab::MATCH_CRITERIA_SAMPLES;
    attr.match_criteria.samples = std::move(samples);
    return attr;
}

} // namespace

// Indices 0 to 1 fill the RTP cases table's two entries, with the mask on the RTP extension field
// alone.
kvox_status_t RTPDHDSSteeringLayout::create_rtp_cases_flow_group() {
    std::map<uint32_t, uint32_t> mask;
    set_field(mask, RTP_DHDS_FIELD_EXTENSION, ~0u);
    return create_flow_group_helper(sample_group(0, 1, sample_fields(mask)),
                                    RTPDHDSFlowGroupTypes::RTP_CASES,
                                    RTPDHDSFlowTableTypes::RTP_CASES);
}

// One index per CSRC count, from 0 to m_csrc_case_count - 1. This is the range group 1's rules
// use, with c as the index.
kvox_status_t RTPDHDSSteeringLayout::create_smpte_2110_20_case_group_1_flow_group() {
    std::map<uint32_t, uint32_t> mask;
    set_field(mask, RTP_DHDS_FIELD_CSRC_COUNT, ~0u);
    set_field(mask, RTP_DHDS_FIELD_SRD1_LENGTH, ~0u);
    return create_flow_group_helper(
        sample_group(0, static_cast<uint32_t>(m_csrc_case_count - 1), sample_fields(mask)),
        RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_1,
        RTPDHDSFlowTableTypes::SMPTE_2110_20_CASE);
}

// Four indices per CSRC count, placed after group 1. With CSRC parsing this is 16 to 79, the range
// the group 2 rules' packed indices cover.
kvox_status_t RTPDHDSSteeringLayout::create_smpte_2110_20_case_group_2_flow_group() {
    std::map<uint32_t, uint32_t> mask;
    set_field(mask, RTP_DHDS_FIELD_CSRC_COUNT, ~0u);
    set_field(mask, RTP_DHDS_FIELD_SRD1_CONTINUATION, ~0u);
    set_field(mask, RTP_DHDS_FIELD_SRD2_CONTINUATION, ~0u);
    return create_flow_group_helper(sample_group(static_cast<uint32_t>(m_csrc_case_count),
                                                 static_cast<uint32_t>(m_case_count - 1),
                                                 sample_fields(mask)),
                                    RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_2,
                                    RTPDHDSFlowTableTypes::SMPTE_2110_20_CASE);
}

// One slot per flow id. A rule's flow index is its flow's id, and the group matches the whole of
// register C0.
kvox_status_t RTPDHDSSteeringLayout::create_fowrward_to_rq_flow_group() {
    qfab::flow_group_attr attr{};
    attr.start_index = 0;
    attr.end_index = k_max_flows - 1;
    attr.match_criteria_enable = qfab::MATCH_CRITERIA_METADATA;
    attr.match_criteria.metadata_reg_c_0 = 0xffffffff;
    return create_flow_group_helper(attr, RTPDHDSFlowGroupTypes::FORWARD_TO_RQ,
                                    RTPDHDSFlowTableTypes::FORWARD_TO_RQ);
}

// ---------------------------------------------------------------------------------------------
// Actions.

kvox_status_t
RTPDHDSSteeringLayout::create_flow_action_forward_to_table_helper(RTPDHDSFlowTableTypes table,
                                                                  RTPDHDSFlowActionTypes action) {
    // A missing table and a failed generator call both end in a null action and are reported with
    // the same error.
    const std::shared_ptr<qfab::flow_table> t = this->table(table);
    std::shared_ptr<qfab::flow_action> made =
        t ? m_action_generator->create_fwd({t.get()}) : nullptr;
    if (!made) {
        KLOG_ERROR("Failed to create flow action forward to flow table of type {}",
                   table_type(table));
        return KVOX_ERR_NO_MEMORY;
    }
    m_flow_actions[action] = std::move(made);
    return KVOX_OK;
}

// The action the per-flow root rules use to send frames into the shared chain.
kvox_status_t RTPDHDSSteeringLayout::create_flow_action_forward_to_extended_root_flow_table() {
    return create_flow_action_forward_to_table_helper(
        RTPDHDSFlowTableTypes::EXTENDED_ROOT, RTPDHDSFlowActionTypes::FORWARD_TO_EXTENDED_ROOT);
}

// The action the extended root rule uses to pass frames to the RTP cases table.
kvox_status_t RTPDHDSSteeringLayout::create_flow_action_forward_to_rtp_cases_flow_table() {
    return create_flow_action_forward_to_table_helper(RTPDHDSFlowTableTypes::RTP_CASES,
                                                      RTPDHDSFlowActionTypes::FORWARD_TO_RTP_CASES);
}

// The action the RTP cases rule uses to pass frames to the case table.
kvox_status_t RTPDHDSSteeringLayout::create_flow_action_forward_to_smpte_2110_20_case_flow_table() {
    return create_flow_action_forward_to_table_helper(
        RTPDHDSFlowTableTypes::SMPTE_2110_20_CASE,
        RTPDHDSFlowActionTypes::FORWARD_TO_SMPTE_2110_20_CASE);
}

// The action every case rule ends with.
kvox_status_t RTPDHDSSteeringLayout::create_flow_action_forward_to_rq_flow_table() {
    return create_flow_action_forward_to_table_helper(RTPDHDSFlowTableTypes::FORWARD_TO_RQ,
                                                      RTPDHDSFlowActionTypes::FORWARD_TO_RQ_TABLE);
}

// The steps run in this order: the 16-bit UDP destination port is copied into register C1 first,
// and only then overwritten with the parse port. The other order would save the parse port instead
// of the real one.
kvox_status_t RTPDHDSSteeringLayout::
    create_flow_action_modify_copy_udp_dst_port_to_meta_reg_c1_and_set_udp_dst_port() {
    qfab::flow_action_modify_attr attr;
    attr.actions.push_back({qfab::MODIFY_OP_COPY, qfab::MODIFY_FIELD_OUT_UDP_DPORT, 0, 16,
                            qfab::MODIFY_FIELD_METADATA_REG_C_1, 0, 0});
    attr.actions.push_back(
        {qfab::MODIFY_OP_SET, qfab::MODIFY_FIELD_OUT_UDP_DPORT, 0, 16, 0, 0, k_rtp_parse_port});
    auto made = m_action_generator->create_modify(attr);
    if (!made) {
        KLOG_ERROR("Failed to create flow action modify copy UDP destination port to meta "
                   "register c 1 and set output UDP destination port");
        return KVOX_ERR_STEERING;
    }
    m_flow_actions
        [RTPDHDSFlowActionTypes::MODIFY_COPY_UDP_DST_PORT_TO_META_REG_C1_AND_SET_UDP_DST_PORT] =
            std::move(made);
    return KVOX_OK;
}

// Writes the saved port back into the UDP destination port, so the frame leaves the chain with the
// port it arrived with.
kvox_status_t RTPDHDSSteeringLayout::create_flow_action_modify_copy_meta_reg_c1_to_udp_dst_port() {
    qfab::flow_action_modify_attr attr;
    attr.actions.push_back({qfab::MODIFY_OP_COPY, qfab::MODIFY_FIELD_METADATA_REG_C_1, 0, 16,
                            qfab::MODIFY_FIELD_OUT_UDP_DPORT, 0, 0});
    auto made = m_action_generator->create_modify(attr);
    if (!made) {
        KLOG_ERROR("Failed to create flow action modify copy meta register c 1 to UDP destination "
                   "port");
        return KVOX_ERR_STEERING;
    }
    m_flow_actions[RTPDHDSFlowActionTypes::MODIFY_COPY_META_REG_C1_TO_UDP_DST_PORT] =
        std::move(made);
    return KVOX_OK;
}

kvox_status_t RTPDHDSSteeringLayout::create_flow_action_reparse() {
    // The extended root rule uses this action so the parser reads the frame again after its port
    // is rewritten.
    auto made = m_action_generator->create_reparse();
    if (!made) {
        KLOG_ERROR("Failed to create reparse action");
        return KVOX_ERR_NO_MEMORY;
    }
    m_flow_actions[RTPDHDSFlowActionTypes::REPARSE] = std::move(made);
    return KVOX_OK;
}

kvox_status_t
RTPDHDSSteeringLayout::create_flow_actions_reformat_insert_padding_smtpe_2110_20_case_hdr() {
    // One zero-padding action per size: equal sizes always come with equal offsets.
    std::map<int, std::shared_ptr<qfab::flow_action>> by_size;
    // h is 0 for the first row length 0 shape and 1 for the continuation shapes. c is the CSRC
    // count, and j and k are the first and second continuation bits.
    for (int h = 0; h <= 1; ++h) {
        for (int c = 0; c <= m_max_csrc_count; ++c) {
            for (int j = 0; j <= 1; ++j) {
                for (int k = 0; k <= 1; ++k) {
                    // RFC 4175 4.3: the extended sequence number and the zero length of the first
                    // row, or 6 bytes per sample row data header after the extended sequence
                    // number; a second header follows a continued first, a third a continued
                    // second.
                    const int headers = 1 + j + (j & k);
                    // For example, j = 1 and k = 1 give 3 headers and a payload header of 2 + 18 =
                    // 20 bytes. j = 0 gives 1 header and 8 bytes, whatever k is.
                    const int payload_header = h == 0 ? 4 : 2 + 6 * headers;
                    // The zero bytes needed to bring the headers up to m_padded_header_size. For
                    // example, with 92, h = 0 and c = 0 give 92 - 12 - 0 - 4 = 76. With c = 15, h
                    // = 1 and three headers the result is 92 - 12 - 60 - 20 = 0, which is skipped,
                    // and that key gets no padding action.
                    const int size = m_padded_header_size - k_rtp_header - 4 * c - payload_header;
                    if (size <= 0)
                        continue;
                    // offset + size always equals k_udp_header + m_padded_header_size, so equal
                    // sizes give equal offsets. For example, with 92 a size of 76 sits at 8 + 12 +
                    // 0 + 4 = 24, and 24 + 76 = 100.
                    const int offset = k_udp_header + k_rtp_header + 4 * c + payload_header;
                    std::shared_ptr<qfab::flow_action>& action = by_size[size];
                    if (!action) {
                        const std::vector<uint8_t> zeros(static_cast<size_t>(size), 0);
                        qfab::flow_action_reformat_attr attr{};
                        attr.reformat_type = qfab::REFORMAT_TYPE_INSERT_HDR;
                        attr.anchor = qfab::REFORMAT_ANCHOR_UDP_START;
                        // Since size is positive, offset stays below k_udp_header +
                        // m_padded_header_size.
                        attr.offset = static_cast<uint8_t>(offset);
                        attr.size = static_cast<uint16_t>(size);
                        attr.data = zeros.data();
                        action = m_action_generator->create_reformat(attr);
                        if (!action) {
                            KLOG_ERROR("Failed to create flow action insert header for zero "
                                       "padding");
                            return KVOX_ERR_STEERING;
                        }
                    }
                    // Every key of the same size shares one action. The case rules look up these
                    // keys to place the insert before their forward.
                    m_padding_actions[{h, c, j, k}] = action;
                }
            }
        }
    }
    return KVOX_OK;
}

} // namespace kestavox::steering
