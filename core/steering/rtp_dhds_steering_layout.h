#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/device/device_resource.h"
#include "core/rx/sock_data.h"
#include "core/steering/steering_layout.h"

namespace kestavox {
class FlexParserLayout;
}

namespace kestavox::steering {

// What the layout parses (the device configuration's flags & 3).
enum class RTPDHDSSupportFlags : uint64_t {
    NONE = 0,
    ENABLE_SMPTE_2110_20_PARSING = 0x1,
    ENABLE_CSRC_PARSING = 0x2,
};

enum class RTPDHDSFlowTableTypes : int {
    ROOT = 0, // the adapter's receive root table
    EXTENDED_ROOT = 1,
    RTP_CASES = 2,
    SMPTE_2110_20_CASE = 3,
    FORWARD_TO_RQ = 4,
};

enum class RTPDHDSFlowGroupTypes : int {
    ROOT_NO_SOURCE = 0,
    ROOT_SOURCE_IP = 1,
    ROOT_SOURCE_PORT = 2,
    ROOT_SOURCE_IP_AND_PORT = 3,
    EXTENDED_ROOT = 4,
    RTP_CASES = 5,
    SMPTE_2110_20_CASE_GROUP_1 = 6,
    SMPTE_2110_20_CASE_GROUP_2 = 7,
    FORWARD_TO_RQ = 8,
};

enum class RTPDHDSFlowActionTypes : int {
    FORWARD_TO_EXTENDED_ROOT = 0,
    MODIFY_COPY_UDP_DST_PORT_TO_META_REG_C1_AND_SET_UDP_DST_PORT = 1,
    FORWARD_TO_RTP_CASES = 2,
    FORWARD_TO_SMPTE_2110_20_CASE = 3,
    FORWARD_TO_RQ_TABLE = 5,
    REPARSE = 6,
    MODIFY_COPY_META_REG_C1_TO_UDP_DST_PORT = 7,
};

// One ST 2110-20 case: (payload-header kind, CSRC count, first continuation bit, second
// continuation bit); kind 0: the first sample row data length is 0, kind 1: row headers follow.
using smpte_2110_20_case_key = std::tuple<int, int, int, int>;
struct smpte_2110_20_case_flow_table_key_hash {
    size_t operator()(const smpte_2110_20_case_key& k) const noexcept {
        return static_cast<size_t>(std::get<0>(k) ^ std::get<1>(k) ^ std::get<2>(k) ^
                                   std::get<3>(k));
    }
};

// Dynamic header-data split for RTP streams (ST 2110-20 video in RTP): the adapter pads every
// packet's RTP header, CSRC list and ST 2110-20 payload header with zeros to one size, so that a
// receive queue with a fixed header stride separates the headers from the pixel data whatever
// the number of CSRCs and sample row headers. Five tables chained by level below the adapter's
// receive root table:
//   root           one rule per flow: its addresses and ports; its TIR's number into register
//                  C0; forward
//   extended root  the UDP destination port into register C1, the port set to 9 (where the
//                  parse graph's RTP node starts), forward, reparse
//   RTP cases      RTP without a header extension: forward
//   ST 2110-20     by CSRC count and row-header shape: insert the zero padding, forward
//   forward to RQ  by register C0: forward to the TIR, the UDP port back from C1, the flow tag
class RTPDHDSSteeringLayout final : public SteeringLayout {
public:
    // Flow ids, each a rule of the forward-to-RQ group.
    static constexpr uint32_t k_max_flows = 2048;

    RTPDHDSSteeringLayout(std::shared_ptr<Device> device, uint64_t support_flags);
    ~RTPDHDSSteeringLayout() override;

    kvox_status_t create() override;
    kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr_ex* attr,
                              uint32_t rqn) override;
    kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr* attr,
                              uint32_t rqn) override;
    kvox_status_t detach_flow(uint32_t flow_id) override;
    bool is_flow_exist(const kvox_in_flow_attr& attr) const override;
    bool is_flow_exist(const kvox_in_flow_attr_ex& attr) const override;
    bool is_flow_exist(uint32_t flow_id) const override;
    bool is_empty() const override;

    // Bytes from the start of the RTP header to the end of the padding: 92 with CSRC parsing
    // (12 + 15 CSRCs + the 20-byte payload header of three row headers), else 32.
    int padded_header_size() const { return m_padded_header_size; }
    // What create() made, for inspection.
    std::shared_ptr<qfab::flow_table> table(RTPDHDSFlowTableTypes type) const;
    std::shared_ptr<qfab::flow_group> group(RTPDHDSFlowGroupTypes type) const;
    const std::unordered_map<smpte_2110_20_case_key, std::shared_ptr<qfab::flow_action>,
                             smpte_2110_20_case_flow_table_key_hash>&
    padding_actions() const {
        return m_padding_actions;
    }

private:
    using callback = kvox_status_t (RTPDHDSSteeringLayout::*)();
    static const std::array<callback, 5> s_flow_tables_factory_callbacks;
    static const std::array<callback, 6> s_flow_groups_factory_callbacks;
    static const std::array<callback, 8> s_flow_actions_factory_callbacks;
    static const std::array<callback, 3> s_flow_rule_factory_callbacks;
    static const std::array<callback, 4> s_flow_rule_remove_callbacks;

    // One attached flow: its match values and its kernel socket.
    struct Flow {
        qfab::match_params_ex values;
        std::unique_ptr<SockData> socket;
    };
    struct ForwardRule {
        std::weak_ptr<qfab::flow_rule_ex> rule;
        std::unique_ptr<qfab::tir> tir;
    };

    bool is_valid_support_flags() const;

    // Tables, groups and actions (rtp_dhds_steering_layout.cpp).
    kvox_status_t initialize_root_flow_table();
    kvox_status_t create_fowrward_to_rq_flow_table();
    kvox_status_t create_smpte_2110_20_case_flow_table();
    kvox_status_t create_rtp_cases_flow_table();
    kvox_status_t create_extended_root_flow_table();
    kvox_status_t create_flow_table_helper(qfab::flow_table_attr& attr, RTPDHDSFlowTableTypes type);
    kvox_status_t create_fowrward_to_rq_flow_group();
    kvox_status_t create_smpte_2110_20_case_group_1_flow_group();
    kvox_status_t create_smpte_2110_20_case_group_2_flow_group();
    kvox_status_t create_rtp_cases_flow_group();
    kvox_status_t create_extended_root_flow_group();
    kvox_status_t create_root_flow_groups();
    kvox_status_t create_flow_group_helper(const qfab::flow_group_attr& attr,
                                           RTPDHDSFlowGroupTypes group,
                                           RTPDHDSFlowTableTypes table);
    kvox_status_t create_flow_action_forward_to_extended_root_flow_table();
    kvox_status_t create_flow_action_modify_copy_udp_dst_port_to_meta_reg_c1_and_set_udp_dst_port();
    kvox_status_t create_flow_action_forward_to_rtp_cases_flow_table();
    kvox_status_t create_flow_action_forward_to_smpte_2110_20_case_flow_table();
    kvox_status_t create_flow_action_modify_copy_meta_reg_c1_to_udp_dst_port();
    kvox_status_t create_flow_action_forward_to_rq_flow_table();
    kvox_status_t create_flow_actions_reformat_insert_padding_smtpe_2110_20_case_hdr();
    kvox_status_t create_flow_action_reparse();
    kvox_status_t create_flow_action_forward_to_table_helper(RTPDHDSFlowTableTypes table,
                                                             RTPDHDSFlowActionTypes action);
    // A flex-parser field in a match: the field's value in its bits of its sampled word.
    void set_field(std::map<uint32_t, uint32_t>& samples, int field, uint32_t value) const;
    // Removes the layout's groups from their tables, then the tables (after the rules).
    void remove_groups_and_tables();

    // Rules and flows (rtp_dhds_steering_flows.cpp).
    kvox_status_t add_flow_rules_smpte_2110_20_case_flow_table();
    kvox_status_t add_flow_rule_smpte_2110_20_case_to_rtp_cases_flow_table();
    kvox_status_t add_flow_rule_extended_root_flow_table();
    kvox_status_t remove_all_network_flow_rules();
    kvox_status_t remove_flow_rule_extended_root_flow_table();
    kvox_status_t remove_flow_rule_smpte_2110_20_cases_rtp_case_flow_table();
    kvox_status_t remove_flow_rules_smpte_2110_20_case_flow_table();
    kvox_status_t add_flow_rule_helper(RTPDHDSFlowGroupTypes group,
                                       std::weak_ptr<qfab::flow_rule_ex>& rule,
                                       const qfab::flow_rule_attr_ex& attr);
    kvox_status_t remove_flow_rule_helper(const std::weak_ptr<qfab::flow_group>& group,
                                          std::weak_ptr<qfab::flow_rule_ex>& rule);
    kvox_status_t add_flow_rule_root_flow_table(const NetworkFlowTableKey& key,
                                                const qfab::match_params_ex& values, qfab::tir* tir,
                                                uint32_t flow_index);
    kvox_status_t add_flow_rule_forward_to_rq_flow_table(const NetworkFlowTableKey& key,
                                                         std::unique_ptr<qfab::tir> tir,
                                                         uint32_t flow_tag, uint32_t flow_index);
    kvox_status_t remove_flow_rule_root_flow_table(const NetworkFlowTableKey& key);
    kvox_status_t remove_flow_rule_forward_to_rq_flow_table(const NetworkFlowTableKey& key);
    template <typename Attr>
    kvox_status_t attach_flow_helper(const Attr& attr, uint32_t rqn, uint32_t& flow_id);
    kvox_status_t detach_flow_locked(uint32_t flow_id);
    qfab::match_params_ex flow_values(const kvox_in_flow_attr& attr) const;
    qfab::match_params_ex flow_values(const kvox_in_flow_attr_ex& attr) const;
    // The root group of a flow by which of its source address and port it names; false when
    // its destination address or port is 0.
    static bool root_group_of(const NetworkFlowTableKey& key, RTPDHDSFlowGroupTypes& group);
    bool is_key_attached_locked(const NetworkFlowTableKey& key) const;
    void log_flow_rule(const qfab::match_params_ex& values, const char* prefix,
                       uint32_t flow_tag) const;
    // The VLAN id of the device's interface, 0 for none (or when the interfaces cannot be read).
    uint16_t device_vlan_id() const;

    // Kept alive while the layout's rules match the samples of its nodes (released last).
    std::shared_ptr<FlexParserLayout> m_flex_parser_layout;
    std::unordered_map<RTPDHDSFlowTableTypes, std::shared_ptr<qfab::flow_table>, EnumClassHash>
        m_flow_tables;
    uint8_t m_root_table_level = 0;
    std::unordered_map<RTPDHDSFlowGroupTypes, std::weak_ptr<qfab::flow_group>, EnumClassHash>
        m_flow_groups;
    std::unordered_map<RTPDHDSFlowActionTypes, std::shared_ptr<qfab::flow_action>, EnumClassHash>
        m_flow_actions;
    std::unordered_map<smpte_2110_20_case_key, std::shared_ptr<qfab::flow_action>,
                       smpte_2110_20_case_flow_table_key_hash>
        m_padding_actions;
    std::unordered_map<NetworkFlowTableKey, std::weak_ptr<qfab::flow_rule_ex>,
                       NetworkFlowTableKeyHash>
        m_root_flow_rules;
    std::unordered_map<NetworkFlowTableKey, ForwardRule, NetworkFlowTableKeyHash>
        m_forward_to_rq_flow_rules;
    std::weak_ptr<qfab::flow_rule_ex> m_extended_root_rule;
    std::weak_ptr<qfab::flow_rule_ex> m_rtp_cases_rule;
    std::unordered_map<RTPDHDSFlowGroupTypes,
                       std::unordered_map<smpte_2110_20_case_key, std::weak_ptr<qfab::flow_rule_ex>,
                                          smpte_2110_20_case_flow_table_key_hash>,
                       EnumClassHash>
        m_smpte_case_rules;
    int m_max_csrc_count = 0;
    int m_padded_header_size = 32;
    int m_csrc_case_count = 1;
    int m_case_count = 5;
    qfab::flow_action_generator* m_action_generator = nullptr;
    std::vector<uint32_t> m_free_flow_ids; // a min-heap
    std::unordered_map<uint32_t, Flow> m_flows;
};

} // namespace kestavox::steering
