#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <kestavox.h>

#include "core/device/device_resource.h"
#include "platform/qfab/qfab.h"

namespace kestavox {
class FlexParserLayout;
}

namespace kestavox::steering {

// The network part of a flow as the steering layouts key their per-flow rules: Ethernet
// addresses and VLAN id, IPv4 addresses and protocol, UDP ports and the L4 type, as they stand
// in the flow's match value.
struct NetworkFlowTableKey {
    uint64_t src_mac = 0;
    uint64_t dst_mac = 0;
    uint16_t vlan_id = 0;
    uint32_t src_ip = 0;
    uint32_t dst_ip = 0;
    uint8_t ip_protocol = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t l4_type = 0;

    static NetworkFlowTableKey of(const qfab::match_params_ex& value);
    bool operator==(const NetworkFlowTableKey&) const = default;
};

struct NetworkFlowTableKeyHash {
    size_t operator()(const NetworkFlowTableKey& k) const noexcept {
        return static_cast<size_t>(k.src_mac ^ k.dst_mac ^ k.vlan_id ^ k.src_ip ^ k.dst_ip ^
                                   k.ip_protocol ^ k.src_port ^ k.dst_port ^ k.l4_type);
    }
};

// The steering tables one adapter uses for a kind of flow (eCPRI, or RTP with dynamic
// header-data split). Receive rings attach their flows through it; the flow id an attach returns
// is the handle of the later detach. A layout kind answers only the attaches it steers: the
// others are refused as not supported.
class SteeringLayout : public DeviceResource {
public:
    using DeviceResource::DeviceResource;

    virtual kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr_ex* attr,
                                      uint32_t rqn) {
        (void)flow_id, (void)attr, (void)rqn;
        return KVOX_ERR_NOT_SUPPORTED;
    }
    virtual kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr* attr,
                                      uint32_t rqn) {
        (void)flow_id, (void)attr, (void)rqn;
        return KVOX_ERR_NOT_SUPPORTED;
    }
    virtual kvox_status_t detach_flow(uint32_t flow_id) {
        (void)flow_id;
        return KVOX_ERR_NOT_SUPPORTED;
    }
    virtual bool is_flow_exist(const kvox_in_flow_attr& attr) const {
        (void)attr;
        return false;
    }
    virtual bool is_flow_exist(const kvox_in_flow_attr_ex& attr) const {
        (void)attr;
        return false;
    }
    virtual bool is_flow_exist(uint32_t flow_id) const {
        (void)flow_id;
        return false;
    }
    // True while no flow rule is attached through the layout.
    virtual bool is_empty() const = 0;

    // Sets `value` into the bits of `field` of the flex-parser layout, in the sampled word the
    // field lives in (`samples`: sample id -> word). Bits of `value` beyond the field's are
    // dropped; a field the layout does not know sets nothing.
    static void set_flex_parser_field(const std::shared_ptr<FlexParserLayout>& flex,
                                      std::map<uint32_t, uint32_t>& samples, int field,
                                      uint32_t value);
    // The sample records of a match value, in ascending sample id order.
    static std::vector<qfab::parser_sample_field>
    sample_fields(const std::map<uint32_t, uint32_t>& samples);

protected:
    // The six bytes of an Ethernet address as the steering records hold them: wire order in
    // the low 48 bits, the first byte least significant.
    static uint64_t mac_of_device(uint64_t device_mac);
    // RFC 1112 6.4: a group's Ethernet address, 01:00:5e and the group's low 23 bits.
    static uint64_t multicast_mac(uint32_t group_host_order);
    // Removes a rule from its group; a rule already gone counts as removed.
    static qfab::status remove_rule(const std::weak_ptr<qfab::flow_group>& group,
                                    std::weak_ptr<qfab::flow_rule_ex>& rule);

    // Serialises the layout's flow operations (attach, detach and the questions about attached
    // flows): receive rings of different streams reach one adapter's layout at once. Taken
    // inside a receive ring's mutex, never the other way round.
    mutable std::mutex m_mutex;
};

} // namespace kestavox::steering
