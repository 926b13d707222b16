/*
 * Helpers shared by the steering layouts: a flow table key taken from match values, flex-parser
 * field values packed into sampled words and listed for a match, MAC byte-order conversions, and
 * rule removal that tolerates a rule or group already gone.
 */
#include "core/steering/steering_layout.h"

#include <algorithm>

#include "core/steering/flex_parser_layout.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox::steering {

// The l4 type is narrowed to one byte; every other key field is copied as is.
NetworkFlowTableKey NetworkFlowTableKey::of(const qfab::match_params_ex& value) {
    NetworkFlowTableKey k;
    k.src_mac = value.src_mac;
    k.dst_mac = value.dst_mac;
    k.vlan_id = value.vlan_id;
    k.src_ip = value.src_ip;
    k.dst_ip = value.dst_ip;
    k.ip_protocol = value.ip_protocol;
    k.src_port = value.src_port;
    k.dst_port = value.dst_port;
    k.l4_type = static_cast<uint8_t>(value.l4_type);
    return k;
}

void SteeringLayout::set_flex_parser_field(const std::shared_ptr<FlexParserLayout>& flex,
                                           std::map<uint32_t, uint32_t>& samples, int field,
                                           uint32_t value) {
    uint32_t sample_id = 0;
    uint32_t mask = 0;
    if (!flex || !flex->get_field_info(field, sample_id, mask))
        return;
    if (mask == 0) {
        KLOG_DEBUG("No value was set for field id: {}", field);
        return;
    }
    // The value is shifted to the mask's lowest set bit and clipped to the mask, e.g. mask 0xff00
    // gives shift 8, so 0x12 ORs 0x1200 into the word; several fields can share one sample id.
    const int shift = __builtin_ctz(mask);
    samples[sample_id] |= (value << shift) & mask;
}

std::vector<qfab::parser_sample_field>
SteeringLayout::sample_fields(const std::map<uint32_t, uint32_t>& samples) {
    std::vector<qfab::parser_sample_field> out;
    out.reserve(samples.size());
    for (const auto& [id, value] : samples) // a map: ascending sample id
        out.push_back({value, id});
    return out;
}

uint64_t SteeringLayout::mac_of_device(uint64_t device_mac) {
    // The device keeps its address with the first byte most significant.
    uint64_t mac = 0;
    // Reverses the six low bytes: 0x010203040506 becomes 0x060504030201, so the first address byte
    // lands in the lowest bits.
    for (int i = 0; i < 6; ++i)
        mac |= ((device_mac >> (8 * (5 - i))) & 0xff) << (8 * i);
    return mac;
}

uint64_t SteeringLayout::multicast_mac(uint32_t group_host_order) {
    const uint8_t bytes[6] = {0x01,
                              0x00,
                              0x5e,
                              static_cast<uint8_t>((group_host_order >> 16) & 0x7f),
                              static_cast<uint8_t>(group_host_order >> 8),
                              static_cast<uint8_t>(group_host_order)};
    uint64_t mac = 0;
    for (int i = 0; i < 6; ++i)
        mac |= uint64_t{bytes[i]} << (8 * i);
    return mac;
}

qfab::status SteeringLayout::remove_rule(const std::weak_ptr<qfab::flow_group>& group,
                                         std::weak_ptr<qfab::flow_rule_ex>& rule) {
    if (rule.expired())
        return qfab::STATUS_OK;
    const std::shared_ptr<qfab::flow_group> g = group.lock();
    if (!g) {
        // Its group went, and the rule with it.
        rule.reset();
        return qfab::STATUS_OK;
    }
    const qfab::status rc = g->remove_flow_rule(rule);
    // Not-found still clears the handle; other errors return with the handle kept.
    if (rc != qfab::STATUS_OK && rc != qfab::STATUS_NOT_FOUND)
        return rc;
    rule.reset();
    return qfab::STATUS_OK;
}

} // namespace kestavox::steering
