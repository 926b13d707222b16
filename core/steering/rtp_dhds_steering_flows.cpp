// The RTP header-data split layout's rules: the shared rules made once per adapter, and the two
// rules of each attached flow.
#include <arpa/inet.h>

#include <algorithm>

#include "core/device/device.h"
#include "core/device/qfab_status.h"
#include "core/steering/flex_parser_layout.h"
#include "core/steering/rtp_dhds_steering_layout.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox::steering {

namespace {

// Every rule this file adds, shared or per flow, uses this one priority.
constexpr uint16_t k_rule_priority = 3;
// Written into each flow's match values and into the extended root rule. The extended root group
// masks only this field.
constexpr uint16_t k_ethertype_ipv4 = 0x0800;
constexpr uint8_t k_ip_protocol_udp = 17;
// The L4 type value written into every flow's match values. The root groups mask this field.
constexpr uint32_t k_l4_type_udp = 2;
// Passed unchanged as the first field of every TIR that attach_flow_helper creates.
constexpr uint32_t k_tir_flags = 0xc;

// Converts the enum to a plain int so the logger can format it.
int group_type(RTPDHDSFlowGroupTypes g) {
    return static_cast<int>(g);
}

// The basic record's flow_id becomes the flow tag. A flow_id of 0 therefore gets no tag action,
// because add_flow_rule_forward_to_rq_flow_table adds a tag only for a nonzero value.
uint32_t flow_tag_of(const kvox_in_flow_attr& attr) {
    return attr.flow_id;
}
// The extended record has no flow tag: its packets arrive untagged.
uint32_t flow_tag_of(const kvox_in_flow_attr_ex&) {
    // Zero is the value the forward-to-RQ rule reads as "add no tag action".
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Rule insertion and removal.

kvox_status_t RTPDHDSSteeringLayout::add_flow_rule_helper(RTPDHDSFlowGroupTypes type,
                                                          std::weak_ptr<qfab::flow_rule_ex>& rule,
                                                          const qfab::flow_rule_attr_ex& attr) {
    // The group is held weakly by the layout. A type that was never created, or whose group has
    // expired, yields null here and is reported as a bad parameter.
    const std::shared_ptr<qfab::flow_group> g = group(type);
    if (!g) {
        KLOG_ERROR("Failed to find flow group of type {}", group_type(type));
        return KVOX_ERR_BAD_PARAM_1;
    }
    // The rule is first added to the group's software list, which fills the caller's weak handle.
    // It is then made in hardware.
    if (const qfab::status rc = g->add_flow_rule(attr, rule); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to add flow rule in group type {}, qfab ret {}", group_type(type), rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // If the hardware object cannot be made, the rule is taken back out of the group and the
    // caller's handle is reset. The caller then holds an empty handle and no half-made rule stays
    // in the group.
    if (const qfab::status rc = rule.lock()->create(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create flow rule HW object in group type {}, qfab ret {}",
                   group_type(type), rc);
        g->remove_flow_rule(rule);
        rule.reset();
        return convert_qfab_to_kvox_error(rc);
    }
    return KVOX_OK;
}

// Only translates the qfab status of remove_rule into a kvox status. The caller's handle is passed
// by reference, so remove_rule sees and may change the stored handle itself.
kvox_status_t
RTPDHDSSteeringLayout::remove_flow_rule_helper(const std::weak_ptr<qfab::flow_group>& group,
                                               std::weak_ptr<qfab::flow_rule_ex>& rule) {
    if (const qfab::status rc = remove_rule(group, rule); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to remove flow rule");
        return convert_qfab_to_kvox_error(rc);
    }
    return KVOX_OK;
}

// ---------------------------------------------------------------------------------------------
// Shared rules.

kvox_status_t RTPDHDSSteeringLayout::add_flow_rules_smpte_2110_20_case_flow_table() {
    // The shared forward-to-RQ-table action is made during create()'s action step. This step runs
    // before the rule step, so the action already exists here.
    const std::shared_ptr<qfab::flow_action> forward =
        m_flow_actions[RTPDHDSFlowActionTypes::FORWARD_TO_RQ_TABLE];
    // Adds one case rule. The padding insert, when one exists for the key, is listed before the
    // forward action, so the padding goes in before the packet moves to the forward-to-RQ table.
    // Keys whose padding size came out non-positive have no entry and get only the forward. The
    // handle lands in m_smpte_case_rules[group][key], which
    // remove_flow_rules_smpte_2110_20_case_flow_table later walks.
    const auto add = [&](RTPDHDSFlowGroupTypes group, uint32_t index,
                         const std::map<uint32_t, uint32_t>& samples,
                         const smpte_2110_20_case_key& key) {
        qfab::flow_rule_attr_ex attr{};
        attr.priority = k_rule_priority;
        attr.match_value.samples = sample_fields(samples);
        attr.flow_index = index;
        // Group 1 looks up keys {0, c, 0, 0} and group 2 looks up {1, c, j, k}. These are the same
        // tuples create_flow_actions_reformat_insert_padding_smtpe_2110_20_case_hdr fills.
        if (const auto padding = m_padding_actions.find(key); padding != m_padding_actions.end())
            attr.actions.push_back(padding->second);
        attr.actions.push_back(forward);
        const kvox_status_t rc = add_flow_rule_helper(group, m_smpte_case_rules[group][key], attr);
        if (rc != KVOX_OK)
            KLOG_ERROR("Failed to add flow rule to SMPTE-2110-20 case group {}",
                       group == RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_1 ? 1 : 2);
        return rc;
    };
    // Group 1: the first sample row data length is 0 (the payload header is 4 bytes).
    for (int c = 0; c <= m_max_csrc_count; ++c) {
        // One rule per CSRC count, at flow index c. This exactly fills group 1's range 0 to
        // m_csrc_case_count - 1. With CSRC parsing enabled that is 16 rules at indices 0 to 15.
        std::map<uint32_t, uint32_t> samples;
        set_field(samples, RTP_DHDS_FIELD_CSRC_COUNT, static_cast<uint32_t>(c));
        set_field(samples, RTP_DHDS_FIELD_SRD1_LENGTH, 0);
        if (const kvox_status_t rc = add(RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_1,
                                         static_cast<uint32_t>(c), samples, {0, c, 0, 0});
            rc != KVOX_OK)
            return rc;
    }
    // Group 2: one, two or three sample row data headers, by the continuation bits.
    for (int c = 0; c <= m_max_csrc_count; ++c) {
        // j is the first row header's continuation bit and k the second's. All four pairs get a
        // rule for each CSRC count, even though the k bit only adds a third header when j is set.
        for (int j = 0; j <= 1; ++j) {
            for (int k = 0; k <= 1; ++k) {
                std::map<uint32_t, uint32_t> samples;
                set_field(samples, RTP_DHDS_FIELD_CSRC_COUNT, static_cast<uint32_t>(c));
                set_field(samples, RTP_DHDS_FIELD_SRD1_CONTINUATION, static_cast<uint32_t>(j));
                set_field(samples, RTP_DHDS_FIELD_SRD2_CONTINUATION, static_cast<uint32_t>(k));
                // Packs (c, j, k) into group 2's range above group 1, four slots per CSRC count.
                // With CSRC parsing, m_csrc_case_count is 16: (0,0,0) gives 16 and (15,1,1) gives
                // 16 + 60 + 2 + 1 = 79, which is m_case_count - 1. No two tuples share an index.
                const auto index = static_cast<uint32_t>(m_csrc_case_count + 4 * c + 2 * j + k);
                if (const kvox_status_t rc = add(RTPDHDSFlowGroupTypes::SMPTE_2110_20_CASE_GROUP_2,
                                                 index, samples, {1, c, j, k});
                    rc != KVOX_OK)
                    return rc;
            }
        }
    }
    return KVOX_OK;
}

kvox_status_t RTPDHDSSteeringLayout::add_flow_rule_smpte_2110_20_case_to_rtp_cases_flow_table() {
    // RTP without a header extension (RFC 3550 5.3.1); one with it matches nothing.
    std::map<uint32_t, uint32_t> samples;
    // Only the extension field is set. The RTP cases group masks only that field, so every other
    // header bit is ignored.
    set_field(samples, RTP_DHDS_FIELD_EXTENSION, 0);
    qfab::flow_rule_attr_ex attr{};
    attr.priority = k_rule_priority;
    attr.match_value.samples = sample_fields(samples);
    // The single shared rule sits at index 0 of the RTP cases group's range 0 to 1.
    attr.flow_index = 0;
    attr.actions = {m_flow_actions[RTPDHDSFlowActionTypes::FORWARD_TO_SMPTE_2110_20_CASE]};
    return add_flow_rule_helper(RTPDHDSFlowGroupTypes::RTP_CASES, m_rtp_cases_rule, attr);
}

// The shared entry into the chain. Every IPv4 frame a root rule forwards here has its UDP
// destination port saved to metadata register C1 and replaced by the RTP parse port. It is then
// sent on to the RTP cases table and reparsed.
kvox_status_t RTPDHDSSteeringLayout::add_flow_rule_extended_root_flow_table() {
    qfab::flow_rule_attr_ex attr{};
    attr.priority = k_rule_priority;
    attr.match_value.ethertype = k_ethertype_ipv4;
    attr.flow_index = 0;
    // The reparse action makes the parser read the frame again with the rewritten port, so the
    // flex-parser fields that the RTP cases and case tables match start at the RTP node. The saved
    // port is written back by the forward-to-RQ rule's copy action.
    attr.actions = {
        m_flow_actions
            [RTPDHDSFlowActionTypes::MODIFY_COPY_UDP_DST_PORT_TO_META_REG_C1_AND_SET_UDP_DST_PORT],
        m_flow_actions[RTPDHDSFlowActionTypes::FORWARD_TO_RTP_CASES],
        m_flow_actions[RTPDHDSFlowActionTypes::REPARSE]};
    return add_flow_rule_helper(RTPDHDSFlowGroupTypes::EXTENDED_ROOT, m_extended_root_rule, attr);
}

kvox_status_t RTPDHDSSteeringLayout::remove_all_network_flow_rules() {
    // The lock is held for the whole sweep, so detach_flow_locked is called directly instead of
    // detach_flow.
    std::lock_guard lock(m_mutex);
    // The ids are copied first because detach_flow_locked erases from m_flows, which would
    // invalidate a loop over the map itself.
    std::vector<uint32_t> ids;
    for (const auto& [id, flow] : m_flows)
        ids.push_back(id);
    kvox_status_t first = KVOX_OK;
    // A failing flow does not stop the sweep. That flow stays in m_flows with whatever rules it
    // still holds, and only the first error is returned.
    for (const uint32_t id : ids) {
        if (const kvox_status_t rc = detach_flow_locked(id); rc != KVOX_OK) {
            KLOG_ERROR("Failed to detach flow");
            if (first == KVOX_OK)
                first = rc;
        }
    }
    return first;
}

// Removes the shared entry rule first among the shared rules, so no new frames enter the chain
// while the tables behind it are emptied.
kvox_status_t RTPDHDSSteeringLayout::remove_flow_rule_extended_root_flow_table() {
    return remove_flow_rule_helper(m_flow_groups[RTPDHDSFlowGroupTypes::EXTENDED_ROOT],
                                   m_extended_root_rule);
}

kvox_status_t RTPDHDSSteeringLayout::remove_flow_rule_smpte_2110_20_cases_rtp_case_flow_table() {
    return remove_flow_rule_helper(m_flow_groups[RTPDHDSFlowGroupTypes::RTP_CASES],
                                   m_rtp_cases_rule);
}

// Each rule's map entry is erased only after its removal succeeds. The first failure returns at
// once, leaving that rule and all later ones recorded for another call.
kvox_status_t RTPDHDSSteeringLayout::remove_flow_rules_smpte_2110_20_case_flow_table() {
    for (auto& [group, rules] : m_smpte_case_rules) {
        for (auto it = rules.begin(); it != rules.end();) {
            if (const kvox_status_t rc = remove_flow_rule_helper(m_flow_groups[group], it->second);
                rc != KVOX_OK) {
                KLOG_ERROR("Failed to remove rules from SMPTE 2110-20 case flow table");
                return rc;
            }
            it = rules.erase(it);
        }
    }
    return KVOX_OK;
}

// ---------------------------------------------------------------------------------------------
// Flows.

qfab::match_params_ex RTPDHDSSteeringLayout::flow_values(const kvox_in_flow_attr& attr) const {
    // Builds the match values from a socket-style record. IPs and ports are kept in host order,
    // but the VLAN id is stored in network order.
    qfab::match_params_ex v{};
    const uint32_t dst = ntohl(attr.local_addr.sin_addr.s_addr);
    // No root group masks the source MAC, so this value takes no part in matching.
    v.src_mac = 0;
    v.dst_mac = (dst >> 28) == 0xe ? multicast_mac(dst) : mac_of_device(m_device->get_mac());
    v.ethertype = k_ethertype_ipv4;
    // Must match the root groups' VLAN mask. device_vlan_id returns 0 when the device is untagged
    // or its VLAN is unreadable, and in that case the groups do not mask the VLAN either.
    v.vlan_id = htons(device_vlan_id());
    // An unspecified remote address or port stays 0 here. root_group_of reads that zero as "no
    // source" and picks a group that does not mask that part.
    v.src_ip = ntohl(attr.remote_addr.sin_addr.s_addr);
    v.dst_ip = dst;
    v.ip_protocol = k_ip_protocol_udp;
    v.ip_version = 4;
    v.l4_type = k_l4_type_udp;
    v.src_port = ntohs(attr.remote_addr.sin_port);
    v.dst_port = ntohs(attr.local_addr.sin_port);
    return v;
}

// The extended record supplies its own L2 fields, with no multicast or device MAC derivation. Its
// L3 and L4 values arrive in network order and are converted to host order like the socket
// record's.
qfab::match_params_ex RTPDHDSSteeringLayout::flow_values(const kvox_in_flow_attr_ex& attr) const {
    qfab::match_params_ex v{};
    v.src_mac = attr.l2_value.src_mac;
    v.dst_mac = attr.l2_value.dst_mac;
    v.ethertype = k_ethertype_ipv4;
    // The record's VLAN id is truncated to 16 bits, then stored in network order as the root
    // groups expect.
    v.vlan_id = htons(static_cast<uint16_t>(attr.l2_value.vlan_id));
    v.src_ip = ntohl(attr.l3_value.src_ip);
    v.dst_ip = ntohl(attr.l3_value.dst_ip);
    v.ip_protocol = k_ip_protocol_udp;
    v.ip_version = 4;
    v.l4_type = k_l4_type_udp;
    v.src_port = ntohs(attr.l4_value.src_port);
    v.dst_port = ntohs(attr.l4_value.dst_port);
    return v;
}

// Maps which source parts of the key are nonzero to the root group whose mask covers exactly those
// parts. For example, a source IP with port 0 gives ROOT_SOURCE_IP. A zero destination IP or port
// fits no group and yields false. Add and remove both call this, so one key always lands in the
// same group.
bool RTPDHDSSteeringLayout::root_group_of(const NetworkFlowTableKey& key,
                                          RTPDHDSFlowGroupTypes& group) {
    if (key.dst_ip == 0 || key.dst_port == 0)
        return false;
    if (key.src_ip != 0 && key.src_port != 0)
        group = RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP_AND_PORT;
    else if (key.src_ip != 0)
        group = RTPDHDSFlowGroupTypes::ROOT_SOURCE_IP;
    else if (key.src_port != 0)
        group = RTPDHDSFlowGroupTypes::ROOT_SOURCE_PORT;
    else
        group = RTPDHDSFlowGroupTypes::ROOT_NO_SOURCE;
    return true;
}

// Requires m_mutex to be held. A key counts as attached if either of its two rules is still
// recorded.
bool RTPDHDSSteeringLayout::is_key_attached_locked(const NetworkFlowTableKey& key) const {
    // A flow whose detach stopped half way still holds one of its rules.
    return m_forward_to_rq_flow_rules.count(key) != 0 || m_root_flow_rules.count(key) != 0;
}

// The VLAN is turned back to host order and the IPs back to network order for display. The flow
// tag is appended only when nonzero.
void RTPDHDSSteeringLayout::log_flow_rule(const qfab::match_params_ex& v, const char* prefix,
                                          uint32_t flow_tag) const {
    KLOG_DEBUG(
        "{} L2 -> source MAC: {:#x} | destination MAC: {:#x} | VLAN ID: {:#x} | EtherType: "
        "{:#x} || L3 -> source IP: {} | destination IP: {} | IP version: {:#x} | IP "
        "protocol: {:#x} || L4 -> source port: {} | destination port: {} | protocol: {:#x}{}",
        prefix, v.src_mac, v.dst_mac, ntohs(v.vlan_id), v.ethertype,
        kestavox_inet_ntoa(in_addr{htonl(v.src_ip)}), kestavox_inet_ntoa(in_addr{htonl(v.dst_ip)}),
        v.ip_version, v.ip_protocol, v.src_port, v.dst_port, v.l4_type,
        flow_tag != 0 ? " || flow_tag: " + std::to_string(flow_tag) : std::string());
}

// A key already holding a root rule is left alone and reported as success. The rule's flow index
// is the flow id that attach_flow_helper is about to use.
kvox_status_t
RTPDHDSSteeringLayout::add_flow_rule_root_flow_table(const NetworkFlowTableKey& key,
                                                     const qfab::match_params_ex& values,
                                                     qfab::tir* tir, uint32_t flow_index) {
    if (m_root_flow_rules.count(key))
        return KVOX_OK;
    // The TIR number links the flow's two rules. This rule writes it into metadata register C0,
    // and the forward-to-RQ rule matches on the same number.
    uint32_t tirn = 0;
    if (const qfab::status rc = tir->get_id(tirn); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to get TIR ID, qfab status: {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    qfab::flow_action_modify_attr set_c0;
    set_c0.actions.push_back(
        {qfab::MODIFY_OP_SET, qfab::MODIFY_FIELD_METADATA_REG_C_0, 0, 0, 0, 0, tirn});
    // The register C0 action is made per flow because it carries this flow's TIR number. The
    // shared actions cannot serve here.
    std::shared_ptr<qfab::flow_action> to_c0 = m_action_generator->create_modify(set_c0);
    if (!to_c0) {
        KLOG_ERROR("Failed to create flow modify action set meta register c 0 for TIR ID");
        return KVOX_ERR_STEERING;
    }
    // The group is chosen after the action is made. If it fails, the local shared_ptr is the only
    // holder shown here and is dropped on return.
    RTPDHDSFlowGroupTypes group{};
    if (!root_group_of(key, group)) {
        KLOG_ERROR("Unsupported permutation of source/destination IPs and ports");
        return KVOX_ERR_BAD_PARAM_2;
    }
    // Fields in order are priority, match values, flow index and actions. The register write must
    // come before the forward, so the value is set when the frame reaches the later tables.
    const qfab::flow_rule_attr_ex attr{
        k_rule_priority,
        values,
        flow_index,
        {to_c0, m_flow_actions[RTPDHDSFlowActionTypes::FORWARD_TO_EXTENDED_ROOT]}};
    std::weak_ptr<qfab::flow_rule_ex> rule;
    if (const kvox_status_t rc = add_flow_rule_helper(group, rule, attr); rc != KVOX_OK) {
        KLOG_ERROR("Failed to add flow rule to root table");
        return rc;
    }
    // The key is recorded only after the hardware rule exists, so a failed add leaves nothing for
    // a later detach to remove.
    m_root_flow_rules.emplace(key, rule);
    return KVOX_OK;
}

// Takes ownership of the TIR. On any early return the unique_ptr frees it. On success it moves
// into the map entry next to its rule.
kvox_status_t RTPDHDSSteeringLayout::add_flow_rule_forward_to_rq_flow_table(
    const NetworkFlowTableKey& key, std::unique_ptr<qfab::tir> tir, uint32_t flow_tag,
    uint32_t flow_index) {
    if (m_forward_to_rq_flow_rules.count(key))
        return KVOX_OK;
    uint32_t tirn = 0;
    if (const qfab::status rc = tir->get_id(tirn); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to get TIR ID, qfab status: {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    std::shared_ptr<qfab::flow_action> forward = m_action_generator->create_fwd({tir.get()});
    if (!forward) {
        KLOG_ERROR("Failed to create forward to TIR action");
        return KVOX_ERR_NO_MEMORY;
    }
    qfab::flow_rule_attr_ex attr{};
    attr.priority = k_rule_priority;
    // The forward-to-RQ group masks all 32 bits of register C0. Only the TIR number written by
    // this key's root rule therefore matches.
    attr.match_value.metadata_reg_c_0 = tirn;
    attr.flow_index = flow_index;
    // The forward goes to the flow's own TIR. The copy action restores the UDP destination port
    // that the extended root rule saved in register C1 before overwriting it.
    attr.actions = {
        forward, m_flow_actions[RTPDHDSFlowActionTypes::MODIFY_COPY_META_REG_C1_TO_UDP_DST_PORT]};
    // A zero tag means no tag action. This is always the case for the extended record, as
    // flow_tag_of shows.
    if (flow_tag != 0) {
        std::shared_ptr<qfab::flow_action> tag = m_action_generator->create_tag(flow_tag);
        if (!tag) {
            KLOG_ERROR("Failed to create flow tag action");
            return KVOX_ERR_NO_MEMORY;
        }
        attr.actions.push_back(std::move(tag));
    }
    std::weak_ptr<qfab::flow_rule_ex> rule;
    if (const kvox_status_t rc =
            add_flow_rule_helper(RTPDHDSFlowGroupTypes::FORWARD_TO_RQ, rule, attr);
        rc != KVOX_OK)
        return rc;
    // The TIR is kept alive in the same entry as its rule, for as long as the rule is recorded.
    m_forward_to_rq_flow_rules.emplace(key, ForwardRule{rule, std::move(tir)});
    return KVOX_OK;
}

kvox_status_t
RTPDHDSSteeringLayout::remove_flow_rule_root_flow_table(const NetworkFlowTableKey& key) {
    // A missing key is reported as success. That lets detach_flow_locked run again after a partial
    // failure without tripping over rules already gone.
    const auto it = m_root_flow_rules.find(key);
    if (it == m_root_flow_rules.end())
        return KVOX_OK; // removed by a detach that stopped after it
    RTPDHDSFlowGroupTypes group{};
    // The group is recomputed from the key rather than stored. Since root_group_of depends only on
    // the key, this gives the same group that add_flow_rule_root_flow_table used.
    if (!root_group_of(key, group)) {
        KLOG_ERROR("Unsupported permutation of source/destination IPs and ports");
        return KVOX_ERR_BAD_PARAM_2;
    }
    if (const kvox_status_t rc = remove_flow_rule_helper(m_flow_groups[group], it->second);
        rc != KVOX_OK) {
        KLOG_ERROR("Failed to remove rule from root flow table");
        return rc;
    }
    // The entry is erased only once the hardware rule is removed. On failure it stays, so a later
    // detach can try again.
    m_root_flow_rules.erase(it);
    return KVOX_OK;
}

kvox_status_t
RTPDHDSSteeringLayout::remove_flow_rule_forward_to_rq_flow_table(const NetworkFlowTableKey& key) {
    // A missing key is success for the same reason as in the root removal.
    const auto it = m_forward_to_rq_flow_rules.find(key);
    if (it == m_forward_to_rq_flow_rules.end())
        return KVOX_OK; // removed by a detach that stopped after it
    if (const kvox_status_t rc = remove_flow_rule_helper(
            m_flow_groups[RTPDHDSFlowGroupTypes::FORWARD_TO_RQ], it->second.rule);
        rc != KVOX_OK)
        return rc;
    // The TIR is freed only after the rule forwarding to it has been removed.
    m_forward_to_rq_flow_rules.erase(it); // and its TIR
    return KVOX_OK;
}

// The whole attach runs under m_mutex. The order is: check for a free id, build the values and
// key, reject duplicates and bad key shapes, connect and join the socket, create the TIR, add the
// root rule, add the forward-to-RQ rule, and only then take the id. Each failing step returns, and
// locals own everything made so far.
template <typename Attr>
kvox_status_t RTPDHDSSteeringLayout::attach_flow_helper(const Attr& attr, uint32_t rqn,
                                                        uint32_t& flow_id) {
    std::lock_guard lock(m_mutex);
    // An empty heap means all k_max_flows ids belong to flows in m_flows.
    if (m_free_flow_ids.empty()) {
        KLOG_ERROR("All {} RTP dynamic header data split flow ids are in use", k_max_flows);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    const qfab::match_params_ex values = flow_values(attr);
    const NetworkFlowTableKey key = NetworkFlowTableKey::of(values);
    // A key with either rule still present is refused. This includes a key left half removed by a
    // failed detach.
    if (is_key_attached_locked(key)) {
        log_flow_rule(values, "The following rule already exist", 0);
        return KVOX_ERR_BAD_PARAM_1;
    }
    RTPDHDSFlowGroupTypes root_group{};
    // Checked before the socket and TIR are made, so this refusal leaves nothing behind.
    if (!root_group_of(key, root_group)) {
        KLOG_ERROR("Unsupported permutation of source/destination IPs and ports");
        return KVOX_ERR_BAD_PARAM_2;
    }
    // inet_addr already returns network order, which sockaddr_in expects.
    sockaddr_in interface {};
    interface.sin_family = AF_INET;
    interface.sin_addr.s_addr = inet_addr(m_device->get_ip().c_str());
    // The socket is owned by a local unique_ptr, so every later failure drops it. On success it
    // moves into m_flows.
    auto socket = std::make_unique<SockData>(attr, interface);
    if (const kvox_status_t rc = socket->connect(); rc != KVOX_OK) {
        KLOG_ERROR("Failed to do socket connect failed, status {}", static_cast<int>(rc));
        return rc;
    }
    if (const kvox_status_t rc = socket->join_mc(); rc != KVOX_OK) {
        KLOG_ERROR("Failed to join multicast group, status {}", static_cast<int>(rc));
        return rc;
    }
    qfab::adapter* adapter = m_device->get_adapter();
    qfab::tir* raw_tir = nullptr;
    // The RQ number and the adapter's td value are each masked to their low 24 bits. For example,
    // an rqn of 0x1234567 is passed as 0x234567.
    if (const qfab::status rc = adapter->create_tir(
            {k_tir_flags, rqn & 0xffffff, adapter->get_td() & 0xffffff}, raw_tir);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to create TIR object, qfab status: {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // From here the TIR is owned by this unique_ptr. A failure of the root rule frees it on
    // return.
    std::unique_ptr<qfab::tir> tir(raw_tir);
    // The heap is ordered with std::greater, so front() is the smallest free id. Fresh layouts
    // hand out 0 first, and a detached id is handed out again before any larger one. The id is
    // only read here, so a failed attach consumes nothing.
    const uint32_t id = m_free_flow_ids.front();
    // The root rule gets only a raw pointer, enough to read the TIR number. Ownership passes later
    // to the forward-to-RQ entry.
    if (const kvox_status_t rc = add_flow_rule_root_flow_table(key, values, tir.get(), id);
        rc != KVOX_OK) {
        KLOG_ERROR("Failed to attach flow on root table, status {}", static_cast<int>(rc));
        return rc;
    }
    const uint32_t flow_tag = flow_tag_of(attr);
    // The TIR is moved in, so on failure it is freed inside add_flow_rule_forward_to_rq_flow_table
    // before the root rule is removed here.
    if (const kvox_status_t rc =
            add_flow_rule_forward_to_rq_flow_table(key, std::move(tir), flow_tag, id);
        rc != KVOX_OK) {
        // If removing the root rule also fails, the key stays recorded in m_root_flow_rules. Later
        // attaches of the same flow are then refused as already existing.
        KLOG_ERROR("Failed to attach flow on forward to RQ table, status {}", static_cast<int>(rc));
        // The root rule writes the number of a TIR that is gone: it goes too, or the next
        // attach of this flow would find it and deliver nothing.
        if (remove_flow_rule_root_flow_table(key) != KVOX_OK)
            KLOG_ERROR("The root flow rule of the failed flow stays in the root table");
        return rc;
    }
    // pop_heap with the same comparator moves the smallest id, the one read by front(), to the
    // back, where pop_back removes it.
    std::pop_heap(m_free_flow_ids.begin(), m_free_flow_ids.end(), std::greater<>());
    m_free_flow_ids.pop_back();
    // The values are kept so detach can rebuild the key. The socket stays open for as long as the
    // flow is attached.
    m_flows.emplace(id, Flow{values, std::move(socket)});
    flow_id = id;
    log_flow_rule(values, "Attached rule:", flow_tag);
    return KVOX_OK;
}

kvox_status_t RTPDHDSSteeringLayout::attach_flow(uint32_t& flow_id, const kvox_in_flow_attr* attr,
                                                 uint32_t rqn) {
    // A null record is refused before any lock is taken.
    if (!attr)
        return KVOX_ERR_BAD_PARAM_1;
    return attach_flow_helper(*attr, rqn, flow_id);
}

kvox_status_t RTPDHDSSteeringLayout::attach_flow(uint32_t& flow_id,
                                                 const kvox_in_flow_attr_ex* attr, uint32_t rqn) {
    if (!attr)
        return KVOX_ERR_BAD_PARAM_1;
    return attach_flow_helper(*attr, rqn, flow_id);
}

bool RTPDHDSSteeringLayout::is_flow_exist(const kvox_in_flow_attr& attr) const {
    // The values are built before locking, because flow_values reads no flow state.
    const qfab::match_params_ex values = flow_values(attr);
    std::lock_guard lock(m_mutex);
    if (!is_key_attached_locked(NetworkFlowTableKey::of(values)))
        return false;
    // A found flow is logged with its full match values.
    log_flow_rule(values, "The following rule already exist", 0);
    return true;
}

bool RTPDHDSSteeringLayout::is_flow_exist(const kvox_in_flow_attr_ex& attr) const {
    // Same as the basic record's overload, with values built from the extended record.
    const qfab::match_params_ex values = flow_values(attr);
    std::lock_guard lock(m_mutex);
    if (!is_key_attached_locked(NetworkFlowTableKey::of(values)))
        return false;
    log_flow_rule(values, "The following rule already exist", 0);
    return true;
}

bool RTPDHDSSteeringLayout::is_flow_exist(uint32_t flow_id) const {
    std::lock_guard lock(m_mutex);
    // Checks the id against attached flows only. Ids held by a half-removed flow still count,
    // because its entry in m_flows stays until both rules go.
    return m_flows.count(flow_id) != 0;
}

// True when no flow holds an id, even if a failed detach left rules recorded for some key.
bool RTPDHDSSteeringLayout::is_empty() const {
    std::lock_guard lock(m_mutex);
    return m_flows.empty();
}

// The public entry. It takes m_mutex and then does the same work that
// remove_all_network_flow_rules does for each flow.
kvox_status_t RTPDHDSSteeringLayout::detach_flow(uint32_t flow_id) {
    std::lock_guard lock(m_mutex);
    return detach_flow_locked(flow_id);
}

// Requires m_mutex. An unknown id is refused as a bad parameter.
kvox_status_t RTPDHDSSteeringLayout::detach_flow_locked(uint32_t flow_id) {
    const auto flow = m_flows.find(flow_id);
    if (flow == m_flows.end()) {
        KLOG_ERROR("Flow with ID {} doesn't exist", flow_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // The key is rebuilt from the stored values with the same NetworkFlowTableKey::of that attach
    // used, so it finds the same map entries.
    const NetworkFlowTableKey key = NetworkFlowTableKey::of(flow->second.values);
    // Each rule that goes is forgotten at once: a detach that stops half way is finished by the
    // next one, which finds only what is left.
    if (const kvox_status_t rc = remove_flow_rule_forward_to_rq_flow_table(key); rc != KVOX_OK) {
        // The forward-to-RQ rule goes before the root rule. Either removal failing returns without
        // freeing the id or erasing the flow.
        KLOG_ERROR("Failed to remove flow rule from forward to RQ flow table, status {}",
                   static_cast<int>(rc));
        return rc;
    }
    if (const kvox_status_t rc = remove_flow_rule_root_flow_table(key); rc != KVOX_OK) {
        KLOG_ERROR("Failed to remove flow rule from root flow table, status {}",
                   static_cast<int>(rc));
        return rc;
    }
    // The id goes back into the min-heap only after both rules are gone, so it is never handed to
    // a new flow while an old rule still uses it as its flow index.
    m_free_flow_ids.push_back(flow_id);
    std::push_heap(m_free_flow_ids.begin(), m_free_flow_ids.end(), std::greater<>());
    m_flows.erase(flow); // the socket leaves its group and closes
    return KVOX_OK;
}

} // namespace kestavox::steering
