#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "core/steering/steering_layout.h"

namespace kestavox {
class FlexParserLayout;
}

namespace kestavox::steering {

// Steers eCPRI (O-RAN fronthaul) frames, which carry no IP header, to receive queues by their
// Ethernet addresses, VLAN id and the PC, slot, subframe and section ids the eCPRI flex-parser
// layout samples. A root-table rule shared by every flow with the same addresses and VLAN makes
// the frame IPv4 and forwards it to the eCPRI table; there each flow's rule inserts an IPv4/UDP
// header in front of the eCPRI header and forwards to the flow's receive queue, which places
// the payload by symbol and PRB.
class ECPRISteeringLayout final : public SteeringLayout {
public:
    // Flow ids, each a rule of the eCPRI group.
    static constexpr uint32_t k_max_flows = 2000;

    explicit ECPRISteeringLayout(std::shared_ptr<Device> device);
    ~ECPRISteeringLayout() override;

    kvox_status_t create() override;
    kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr_ex* attr,
                              uint32_t rqn) override;
    kvox_status_t detach_flow(uint32_t flow_id) override;
    // An attached flow with the same Ethernet addresses, VLAN and eCPRI fields.
    bool is_flow_exist(const kvox_in_flow_attr_ex& attr) const override;
    bool is_flow_exist(uint32_t flow_id) const override;
    bool is_empty() const override;

    static bool samples_compare(const qfab::parser_sample_field& a,
                                const qfab::parser_sample_field& b) {
        return a.sample_id < b.sample_id;
    }

private:
    struct RootRule {
        std::weak_ptr<qfab::flow_rule_ex> rule;
        uint32_t count = 0; // flows that share it
    };
    struct FlowRule {
        std::weak_ptr<qfab::flow_rule_ex> rule;
        std::unique_ptr<qfab::tir> tir;
    };
    struct AttachedFlow {
        qfab::match_params_ex value;
        bool holds_root = true; // its reference to the root rule is not yet released
    };

    qfab::match_params_ex match_value(const kvox_in_flow_attr_ex& attr) const;
    static bool same_match(const qfab::match_params_ex& a, const qfab::match_params_ex& b);
    bool is_flow_exist_locked(const qfab::match_params_ex& value) const;
    kvox_status_t take_root_rule(const qfab::match_params_ex& value);
    // Gives back one flow's reference to the root rule of `key`, removing it with the last.
    kvox_status_t release_root_rule(const NetworkFlowTableKey& key);
    kvox_status_t add_flow_rule(uint32_t flow_id, const qfab::match_params_ex& value, uint32_t rqn);
    kvox_status_t detach_flow_locked(uint32_t flow_id);

    // Kept alive while the layout's rules match the samples of its nodes (released last).
    std::shared_ptr<FlexParserLayout> m_flex_parser_layout;
    std::shared_ptr<qfab::flow_action> m_insert_header_action;
    std::shared_ptr<qfab::flow_action> m_set_ethertype_action;
    std::shared_ptr<qfab::flow_action> m_forward_to_ecpri_table_action;
    std::shared_ptr<qfab::flow_table> m_root_table;
    std::shared_ptr<qfab::flow_table> m_ecpri_table;
    std::weak_ptr<qfab::flow_group> m_ecpri_group;
    std::weak_ptr<qfab::flow_group> m_root_group;
    std::unordered_map<NetworkFlowTableKey, RootRule, NetworkFlowTableKeyHash> m_root_rules;
    std::unordered_map<uint32_t, FlowRule> m_flow_rules;
    std::vector<uint32_t> m_free_flow_ids; // a min-heap
    std::unordered_map<uint32_t, AttachedFlow> m_attached_flows;
};

} // namespace kestavox::steering
