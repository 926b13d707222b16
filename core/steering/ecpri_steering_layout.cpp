/*
 * Implements eCPRI receive steering as two flow tables on one adapter. The constructor fetches the
 * device's eCPRI flex-parser layout and fills a min-heap of free flow ids. create() builds the
 * eCPRI table, its group and the root-table group, plus three actions shared by every rule; it
 * must succeed before any attach. attach_flow() shares a reference-counted root rule among flows
 * with the same key, adds one eCPRI-table rule per flow with its own TIR, and then takes the
 * smallest free id; detach undoes these steps in reverse order. A single mutex guards the rule
 * maps, the attached flows and the id heap, and the *_locked helpers expect the caller to hold it.
 */
#include "core/steering/ecpri_steering_layout.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/device/device.h"
#include "core/device/device_resource_collection.h"
#include "core/device/qfab_status.h"
#include "core/steering/flex_parser_layout.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox::steering {

namespace {

constexpr uint16_t k_ethertype_ecpri = 0xAEFE;
constexpr uint16_t k_ethertype_ipv4 = 0x0800;
// 48 set bits: an Ethernet address is matched whole.
constexpr uint64_t k_mac_mask = 0xFFFFFFFFFFFFull;
constexpr uint16_t k_root_priority = 3;
constexpr uint16_t k_flow_priority = 0;
constexpr uint32_t k_tir_flags = 0xc;
// Read as a power of two, 11 gives 2048 entries, which leaves room for the k_max_flows (2000)
// rules of the eCPRI group.
constexpr uint8_t k_table_log_size = 11;
constexpr uint8_t k_miss_action = 1;

// The IPv4/UDP header put in front of each steered frame's eCPRI header, so that the receive
// queue finds a UDP payload to place. Its lengths are 0: the datagram runs to the end of the
// frame.
constexpr std::array<uint8_t, 28> k_inserted_header = {
    0x45, 0x00, 0x00, 0x00,  // version 4, IHL 5, TOS 0, total length 0
    0x00, 0x03, 0x00, 0x00,  // identification 3, no fragmentation
    0xFA, 0x11, 0x00, 0x00,  // TTL 250, UDP, checksum 0
    192,  168,  17,   114,   // source address
    192,  168,  16,   36,    // destination address
    0xB7, 0xC3, 0x27, 0x0B,  // source port 47043, destination port 9995
    0x00, 0x00, 0x00, 0x00}; // UDP length 0, no checksum
// Inserted after the Ethernet addresses, the VLAN tag and the EtherType: eCPRI frames reach
// the layout tagged.
constexpr uint8_t k_insert_offset = 18;

} // namespace

// If the resource collection or the device is null, m_flex_parser_layout stays null and create()
// fails at its first check.
ECPRISteeringLayout::ECPRISteeringLayout(std::shared_ptr<Device> device)
    : SteeringLayout(std::move(device), 0) {
    if (g_p_device_resource_collection && m_device)
        m_flex_parser_layout = g_p_device_resource_collection->get_resource(
            m_device->get_ip(), FlexLayoutType::KVOX_FLEX_LAYOUT_ECPRI);
    // Every id from 0 to k_max_flows - 1 starts out free; with std::greater the heap keeps the
    // smallest free id at front(), so attaches hand out low ids first.
    m_free_flow_ids.resize(k_max_flows);
    for (uint32_t i = 0; i < k_max_flows; ++i)
        m_free_flow_ids[i] = i;
    std::make_heap(m_free_flow_ids.begin(), m_free_flow_ids.end(), std::greater<>());
}

// Holds the mutex so that no attach or detach can run while the rules are torn down.
ECPRISteeringLayout::~ECPRISteeringLayout() {
    std::lock_guard lock(m_mutex);
    // The loop ends because each pass removes the first entry, either through a successful detach
    // or through the explicit erase.
    while (!m_attached_flows.empty()) {
        const uint32_t id = m_attached_flows.begin()->first;
        if (detach_flow_locked(id) != KVOX_OK)
            m_attached_flows.erase(id); // its rules go with their groups below
    }
    // Rules first (with their groups), then the groups, then the tables: the root table is the
    // adapter's and outlives the layout, so its group is taken out of it.
    if (m_root_table)
        if (auto group = m_root_group.lock())
            m_root_table->remove_flow_group(group);
    if (m_ecpri_table)
        if (auto group = m_ecpri_group.lock())
            m_ecpri_table->remove_flow_group(group);
    // Clearing m_flow_rules destroys each FlowRule and with it the TIR that flow's forward action
    // points at.
    m_root_rules.clear();
    m_flow_rules.clear();
    m_forward_to_ecpri_table_action.reset();
    m_set_ethertype_action.reset();
    m_insert_header_action.reset();
    m_ecpri_table.reset();
    m_root_table.reset();
}

// On failure, the objects built so far stay in the members and are released by the destructor; no
// rollback is done here.
kvox_status_t ECPRISteeringLayout::create() {
    if (!m_flex_parser_layout) {
        KLOG_ERROR("Device {} has no eCPRI flex parser layout", m_device->get_ip());
        return KVOX_ERR_STEERING;
    }
    qfab::adapter* adapter = m_device->get_adapter();
    if (!adapter) {
        KLOG_ERROR("Device {} has no adapter object", m_device->get_ip());
        return KVOX_ERR_STEERING;
    }
    m_root_table = adapter->get_root_table(qfab::FLOW_TABLE_TYPE_NIC_RX);
    if (!m_root_table) {
        KLOG_ERROR("Failed get receive root table");
        return KVOX_ERR_STEERING;
    }
    uint8_t root_level = 0;
    if (const qfab::status rc = m_root_table->get_level(root_level); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to get root level, qfab ret {}.", rc);
        return convert_qfab_to_kvox_error(rc);
    }

    // The eCPRI table.
    qfab::flow_table_attr table_attr{};
    table_attr.type = qfab::FLOW_TABLE_TYPE_NIC_RX;
    table_attr.level = root_level;
    table_attr.log_size = k_table_log_size;
    table_attr.miss_action = k_miss_action;
    if (const qfab::status rc = adapter->create_flow_table(table_attr, m_ecpri_table);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("Flow table allocation failed, qfab ret {}.", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    if (const qfab::status rc = m_ecpri_table->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow table, qfab ret {}.", rc);
        return convert_qfab_to_kvox_error(rc);
    }

    // Its group: addresses, VLAN and the four eCPRI fields, each whole.
    qfab::flow_group_attr ecpri_group{};
    ecpri_group.start_index = 0;
    // The group spans indices 0 to k_max_flows, one per possible flow id.
    ecpri_group.end_index = k_max_flows;
    // The EtherType is not part of this group: the root rule has already rewritten it to IPv4
    // before forwarding here, so eCPRI frames are told apart by their sampled fields instead.
    ecpri_group.match_criteria_enable = qfab::MATCH_CRITERIA_OUTER | qfab::MATCH_CRITERIA_SAMPLES;
    ecpri_group.match_criteria.src_mac = k_mac_mask;
    ecpri_group.match_criteria.dst_mac = k_mac_mask;
    ecpri_group.match_criteria.vlan_id = 0xffff;
    std::map<uint32_t, uint32_t> samples;
    // The masks cover each field's full width (16, 12, 6 and 4 bits), the same widths the layout's
    // field masks select.
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_PC_ID, 0xffff);
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_SECTION_ID, 0xfff);
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_SLOT_ID, 0x3f);
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_SUBFRAME_ID, 0xf);
    ecpri_group.match_criteria.samples = sample_fields(samples);
    if (const qfab::status rc = m_ecpri_table->add_flow_group(ecpri_group, m_ecpri_group);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to add flow group to eCPRI flow table, qfab ret {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    if (const qfab::status rc = m_ecpri_group.lock()->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow group HW object, qfab ret {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }

    // The root group: addresses, EtherType and VLAN.
    qfab::flow_group_attr root_group{};
    // Matches on outer fields only; the eCPRI samples are left to the second table, so one root
    // rule can serve many flows.
    root_group.match_criteria_enable = qfab::MATCH_CRITERIA_OUTER;
    root_group.match_criteria.src_mac = k_mac_mask;
    root_group.match_criteria.dst_mac = k_mac_mask;
    root_group.match_criteria.ethertype = 0xffff;
    root_group.match_criteria.vlan_id = 0xffff;
    if (const qfab::status rc = m_root_table->add_flow_group(root_group, m_root_group);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to add flow group to receive root table, qfab status {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    if (const qfab::status rc = m_root_group.lock()->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow group HW object, qfab status {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }

    qfab::flow_action_generator& actions = *adapter->get_flow_action_generator();
    qfab::flow_action_reformat_attr insert{};
    insert.reformat_type = qfab::REFORMAT_TYPE_INSERT_HDR;
    insert.anchor = qfab::REFORMAT_ANCHOR_PACKET_START;
    insert.offset = k_insert_offset;
    insert.size = k_inserted_header.size();
    insert.data = k_inserted_header.data();
    // This single insert action is reused by every flow rule in the eCPRI table.
    m_insert_header_action = actions.create_reformat(insert);
    if (!m_insert_header_action) {
        KLOG_ERROR("Failed to create flow action insert ip|udp header");
        return KVOX_ERR_STEERING;
    }
    qfab::flow_action_modify_attr ethertype;
    // One 16-bit set of the outer EtherType to 0x0800, so that a frame carrying the inserted IPv4
    // header parses as IPv4.
    ethertype.actions.push_back(
        {qfab::MODIFY_OP_SET, qfab::MODIFY_FIELD_OUT_ETHERTYPE, 0, 16, 0, 0, k_ethertype_ipv4});
    m_set_ethertype_action = actions.create_modify(ethertype);
    if (!m_set_ethertype_action) {
        KLOG_ERROR("Failed to create flow action modify ethertype");
        return KVOX_ERR_STEERING;
    }
    // Every root rule forwards to the eCPRI table through this one shared action.
    m_forward_to_ecpri_table_action = actions.create_fwd({m_ecpri_table.get()});
    if (!m_forward_to_ecpri_table_action) {
        KLOG_ERROR("Failed to create flow action forward to the eCPRI flow table");
        return KVOX_ERR_STEERING;
    }
    return KVOX_OK;
}

// The EtherType is fixed at 0xAEFE, so the root rule built from this value matches only eCPRI
// frames. Example: on a little-endian host, VLAN id 100 (0x0064) is stored as 0x6400.
qfab::match_params_ex ECPRISteeringLayout::match_value(const kvox_in_flow_attr_ex& attr) const {
    qfab::match_params_ex v{};
    v.src_mac = attr.l2_value.src_mac;
    v.dst_mac = attr.l2_value.dst_mac;
    v.ethertype = k_ethertype_ecpri;
    // The steering records keep the VLAN id in network order.
    v.vlan_id = htons(static_cast<uint16_t>(attr.l2_value.vlan_id));
    std::map<uint32_t, uint32_t> samples;
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_PC_ID,
                          static_cast<uint32_t>(attr.ecpri_value.pc_id));
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_SLOT_ID,
                          static_cast<uint32_t>(attr.ecpri_value.slot_id));
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_SUBFRAME_ID,
                          static_cast<uint32_t>(attr.ecpri_value.subframe_id));
    set_flex_parser_field(m_flex_parser_layout, samples, ECPRI_FIELD_SECTION_ID,
                          static_cast<uint32_t>(attr.ecpri_value.section_id));
    v.samples = sample_fields(samples);
    return v;
}

// Ignores the EtherType, which match_value sets to the same value every time. Two values that
// differ only in one eCPRI field, such as the section id, count as different flows.
bool ECPRISteeringLayout::same_match(const qfab::match_params_ex& a,
                                     const qfab::match_params_ex& b) {
    if (a.src_mac != b.src_mac || a.dst_mac != b.dst_mac || a.vlan_id != b.vlan_id ||
        a.samples.size() != b.samples.size())
        return false;
    // Both values come from match_value, which builds their samples the same way, so comparing
    // them position by position compares like fields.
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (a.samples[i].sample_id != b.samples[i].sample_id ||
            a.samples[i].value != b.samples[i].value)
            return false;
    return true;
}

// A linear scan of up to k_max_flows entries; the caller must hold m_mutex.
bool ECPRISteeringLayout::is_flow_exist_locked(const qfab::match_params_ex& value) const {
    for (const auto& [id, flow] : m_attached_flows)
        if (same_match(flow.value, value))
            return true;
    return false;
}

bool ECPRISteeringLayout::is_flow_exist(const kvox_in_flow_attr_ex& attr) const {
    std::lock_guard lock(m_mutex);
    return is_flow_exist_locked(match_value(attr));
}

bool ECPRISteeringLayout::is_flow_exist(uint32_t flow_id) const {
    std::lock_guard lock(m_mutex);
    return m_attached_flows.count(flow_id) != 0;
}

bool ECPRISteeringLayout::is_empty() const {
    std::lock_guard lock(m_mutex);
    return m_attached_flows.empty();
}

// Flows whose values give the same key share one root rule. Only the first flow creates the rule,
// with count 1; each later one raises the count. Example: three flows that differ only in section
// id leave one root rule with count 3. Needs m_mutex held.
kvox_status_t ECPRISteeringLayout::take_root_rule(const qfab::match_params_ex& value) {
    const NetworkFlowTableKey key = NetworkFlowTableKey::of(value);
    if (const auto it = m_root_rules.find(key); it != m_root_rules.end()) {
        ++it->second.count;
        return KVOX_OK;
    }
    const auto group = m_root_group.lock();
    if (!group)
        return KVOX_ERR_STEERING;
    qfab::flow_rule_attr_ex attr{
        k_root_priority, value, 0, {m_forward_to_ecpri_table_action, m_set_ethertype_action}};
    std::weak_ptr<qfab::flow_rule_ex> rule;
    if (const qfab::status rc = group->add_flow_rule(attr, rule); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to add flow rule, qfab ret {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // If the hardware object fails, the rule is taken back out of the group, so no half-made rule
    // stays behind and the map gets no entry.
    if (const qfab::status rc = rule.lock()->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow rule HW object, qfab ret {}", rc);
        group->remove_flow_rule(rule);
        return convert_qfab_to_kvox_error(rc);
    }
    m_root_rules.emplace(key, RootRule{rule, 1});
    return KVOX_OK;
}

// With a count above 1, only the count drops. The last reference removes the rule; if that removal
// fails, the entry keeps count 1 so a later release can try again.
kvox_status_t ECPRISteeringLayout::release_root_rule(const NetworkFlowTableKey& key) {
    const auto it = m_root_rules.find(key);
    if (it == m_root_rules.end()) {
        KLOG_ERROR("Flow rule do not exist on root flow table");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (it->second.count > 1) {
        --it->second.count;
        KLOG_INFO("Decrese flow rule reference counter,  {}", it->second.count);
        return KVOX_OK;
    }
    if (const qfab::status rc = remove_rule(m_root_group, it->second.rule); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to remove flow rule from root flow table");
        return convert_qfab_to_kvox_error(rc);
    }
    KLOG_INFO("Flow rule was removed successfully from root flow table");
    m_root_rules.erase(it);
    return KVOX_OK;
}

// The flow's own TIR targets receive queue rqn; both rqn and the adapter's td are cut to their low
// 24 bits (0x01234567 becomes 0x234567). The unique_ptr frees the TIR on any early return, and on
// success the TIR moves into m_flow_rules beside the rule whose forward action points at it.
kvox_status_t ECPRISteeringLayout::add_flow_rule(uint32_t flow_id,
                                                 const qfab::match_params_ex& value, uint32_t rqn) {
    qfab::adapter* adapter = m_device->get_adapter();
    qfab::tir* raw_tir = nullptr;
    if (const qfab::status rc = adapter->create_tir(
            {k_tir_flags, rqn & 0xffffff, adapter->get_td() & 0xffffff}, raw_tir);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create tir object, qfab ret {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    std::unique_ptr<qfab::tir> tir(raw_tir);
    auto forward = adapter->get_flow_action_generator()->create_fwd({tir.get()});
    if (!forward) {
        KLOG_ERROR("Failed to create flow action forward");
        return KVOX_ERR_NO_MEMORY;
    }
    const auto group = m_ecpri_group.lock();
    if (!group)
        return KVOX_ERR_STEERING;
    // flow_id is passed in with the rule's priority, match value and actions: the forward to the
    // flow's TIR and the shared header insert.
    qfab::flow_rule_attr_ex attr{
        k_flow_priority, value, flow_id, {forward, m_insert_header_action}};
    std::weak_ptr<qfab::flow_rule_ex> rule;
    if (const qfab::status rc = group->add_flow_rule(attr, rule); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to add flow rule to eCPRI flow table");
        return convert_qfab_to_kvox_error(rc);
    }
    if (const qfab::status rc = rule.lock()->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create HW object to eCPRI flow table rule");
        group->remove_flow_rule(rule);
        return convert_qfab_to_kvox_error(rc);
    }
    // The FlowRule is built before the call, so on a duplicate id it is destroyed, taking the TIR
    // with it, after its rule is removed from the group.
    if (!m_flow_rules.try_emplace(flow_id, FlowRule{rule, std::move(tir)}).second) {
        KLOG_ERROR("Flow {} already has a rule in the eCPRI flow table", flow_id);
        group->remove_flow_rule(rule);
        return KVOX_ERR_INTERNAL;
    }
    return KVOX_OK;
}

// Steps run in order: argument check, capacity check, duplicate check, root reference, flow rule,
// and only then the id is taken. Any failure leaves the free ids and attached flows unchanged, and
// flow_id is written only on success.
kvox_status_t ECPRISteeringLayout::attach_flow(uint32_t& flow_id, const kvox_in_flow_attr_ex* attr,
                                               uint32_t rqn) {
    if (!attr)
        return KVOX_ERR_BAD_PARAM_1;
    std::lock_guard lock(m_mutex);
    if (m_free_flow_ids.empty()) {
        KLOG_ERROR("All {} eCPRI flow ids are in use", k_max_flows);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    const qfab::match_params_ex value = match_value(*attr);
    if (is_flow_exist_locked(value)) {
        KLOG_ERROR("An eCPRI flow with the same addresses, VLAN and eCPRI fields is attached");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (const kvox_status_t rc = take_root_rule(value); rc != KVOX_OK) {
        KLOG_ERROR("Failed to attach flow on root table, status {}", static_cast<int>(rc));
        return rc;
    }
    // The id is read without being popped, so a failed add_flow_rule leaves it free. Example:
    // after attaching 0, 1 and 2 and detaching 1, the next attach gets 1.
    const uint32_t id = m_free_flow_ids.front();
    if (const kvox_status_t rc = add_flow_rule(id, value, rqn); rc != KVOX_OK) {
        KLOG_ERROR("Failed to attach flow on ecpri table, status {}", static_cast<int>(rc));
        // The root rule's reference this attach took goes back.
        if (release_root_rule(NetworkFlowTableKey::of(value)) != KVOX_OK)
            KLOG_ERROR("The root flow rule of the failed flow stays in the root table");
        return rc;
    }
    std::pop_heap(m_free_flow_ids.begin(), m_free_flow_ids.end(), std::greater<>());
    m_free_flow_ids.pop_back();
    // The new flow owns one reference to the root rule until detach releases it.
    m_attached_flows.emplace(id, AttachedFlow{value, true});
    flow_id = id;
    return KVOX_OK;
}

kvox_status_t ECPRISteeringLayout::detach_flow(uint32_t flow_id) {
    std::lock_guard lock(m_mutex);
    return detach_flow_locked(flow_id);
}

// The caller must hold m_mutex. A failure while removing the flow rule changes nothing. If the
// root release fails instead, the flow stays attached with its rule already gone, so a retry only
// releases the root reference.
kvox_status_t ECPRISteeringLayout::detach_flow_locked(uint32_t flow_id) {
    const auto flow = m_attached_flows.find(flow_id);
    if (flow == m_attached_flows.end()) {
        KLOG_ERROR("Flow with ID {} doesn't exist", flow_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // The flow's own rule first; a detach that failed after removing it finds it gone.
    if (const auto rule = m_flow_rules.find(flow_id); rule != m_flow_rules.end()) {
        if (const qfab::status rc = remove_rule(m_ecpri_group, rule->second.rule);
            rc != qfab::STATUS_OK) {
            const kvox_status_t status = convert_qfab_to_kvox_error(rc);
            KLOG_ERROR("Failed to remove flow rule from eCPRI flow table, status {}",
                       static_cast<int>(status));
            return status;
        }
        m_flow_rules.erase(rule); // and its TIR
    }
    // The shared root rule last: other flows may still use it.
    if (flow->second.holds_root) {
        if (const kvox_status_t rc = release_root_rule(NetworkFlowTableKey::of(flow->second.value));
            rc != KVOX_OK) {
            KLOG_ERROR("Failed to remove flow rule from root flow table, status {}",
                       static_cast<int>(rc));
            return rc;
        }
        flow->second.holds_root = false;
    }
    m_attached_flows.erase(flow);
    // The id goes back into the min-heap and can be reused by the next attach.
    m_free_flow_ids.push_back(flow_id);
    std::push_heap(m_free_flow_ids.begin(), m_free_flow_ids.end(), std::greater<>());
    return KVOX_OK;
}

} // namespace kestavox::steering
