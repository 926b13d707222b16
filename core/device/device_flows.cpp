// Regular receive flow rules and flex-parser nodes of a device.

#include <arpa/inet.h>
#include <cstring>

#include <fmt/format.h>

#include "core/device/device.h"
#include "core/device/qfab_status.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// Priority given to every flow rule made here.
constexpr uint16_t k_flow_priority = 3;
constexpr uint32_t k_tir_flags = 0xc;
constexpr uint16_t k_ethertype_ipv4 = 0x0800;
constexpr uint8_t k_ip_protocol_udp = 17;

// RFC 1112 6.4: a group's Ethernet address is 01:00:5e and the group's low 23 bits.
void multicast_mac(uint32_t group_host_order, uint8_t mac[6]) {
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5e;
    mac[3] = (group_host_order >> 16) & 0x7f;
    mac[4] = (group_host_order >> 8) & 0xff;
    mac[5] = group_host_order & 0xff;
}

// Fills both forms the match structure carries: the 32-bit field, and the first four bytes of the
// 16-byte address in host byte order. The other twelve bytes keep what they held, which is zero
// for the value-initialised structs used here.
void set_ip(uint32_t& field, uint8_t (&addr)[16], uint32_t host_order) {
    field = host_order;
    std::memcpy(addr, &host_order, sizeof(host_order));
}

} // namespace

// TIR pointers are collected while the rule can still report them. The rule is destroyed first and
// its TIRs are deleted after, so no TIR goes away under a live rule. Entries the rule fails to
// report are not collected.
void Device::release_flow(std::unique_ptr<qfab::flow_rule> rule) {
    if (!rule)
        return;
    std::vector<qfab::tir*> tirs;
    size_t count = 0;
    if (rule->get_num_tirs(count) == qfab::STATUS_OK)
        for (size_t i = 0; i < count; ++i)
            if (qfab::tir* t = nullptr; rule->get_tir(i, t) == qfab::STATUS_OK && t)
                tirs.push_back(t);
    rule.reset();
    for (qfab::tir* t : tirs)
        delete t;
}

// Addresses and ports arrive in network byte order. The rule matches destination MAC, IPv4
// ethertype, destination address and port, UDP and IP version 4, plus the source address when one
// is given. It steers to a new TIR over receive queue rqn and is stored under a fresh handle that
// detach_flow takes. On any failure the unique_ptrs release what was made and `handle` stays
// unchanged.
kvox_status_t Device::attach_flow_rule(uint32_t dst_ip, uint32_t src_ip, uint16_t dst_port,
                                       uint16_t src_port, uint32_t flow_id, uint32_t rqn,
                                       uint64_t& handle) {
    (void)src_port; // the sender's port is not matched
    const uint32_t dst = ntohl(dst_ip);
    const uint32_t src = ntohl(src_ip);

    qfab::match_params mask{};
    qfab::match_params value{};
    std::memset(mask.dst_mac, 0xff, sizeof(mask.dst_mac));
    if ((dst >> 28) == 0xe) {
        multicast_mac(dst, value.dst_mac);
    } else {
        // m_mac holds the address in its low 48 bits, most significant byte first: 0x001122334455
        // gives 00:11:22:33:44:55.
        for (int i = 0; i < 6; ++i)
            value.dst_mac[i] = static_cast<uint8_t>(m_mac >> (8 * (5 - i)));
    }
    mask.ethertype = 0xffff;
    value.ethertype = k_ethertype_ipv4;
    set_ip(mask.dst_ip, mask.dst_addr, 0xffffffff);
    set_ip(value.dst_ip, value.dst_addr, dst);
    // A zero source leaves the source mask clear, so packets from any sender match.
    if (src != 0) {
        set_ip(mask.src_ip, mask.src_addr, 0xffffffff);
        set_ip(value.src_ip, value.src_addr, src);
    }
    mask.dst_port = 0xffff;
    value.dst_port = ntohs(dst_port);
    mask.ip_protocol = 0xff;
    value.ip_protocol = k_ip_protocol_udp;
    mask.ip_version = 0xf;
    value.ip_version = 4;

    KLOG_DEBUG("mac {} ethertype {:#x}, vlan {:#x} dst ip {:#x} src ip {:#x} dst port {:#x} "
               "protocol {:#x}",
               fmt::format("{:2x}:{:2x}:{:2x}:{:2x}:{:2x}:{:2x}", value.dst_mac[0],
                           value.dst_mac[1], value.dst_mac[2], value.dst_mac[3], value.dst_mac[4],
                           value.dst_mac[5]),
               value.ethertype, value.vlan_id, value.dst_ip, value.src_ip, value.dst_port,
               value.ip_protocol);

    qfab::flow_rule* raw_rule = nullptr;
    // The rule is created with the mask alone; the values it compares against are set next.
    if (const qfab::status rc = m_adapter->create_flow_rule(k_flow_priority, mask, raw_rule);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed attaching flow {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    std::unique_ptr<qfab::flow_rule> rule(raw_rule);
    if (const qfab::status rc = rule->set_match_value(value); rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed set match value {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // The queue number and transport-domain number are both cut to their low 24 bits.
    qfab::tir_attr tir_attr{k_tir_flags, rqn & 0xffffff, m_adapter->get_td() & 0xffffff};
    qfab::tir* raw_tir = nullptr;
    if (const qfab::status rc = m_adapter->create_tir(tir_attr, raw_tir); rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed creating tir {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    // Until the rule is in the table the TIR is ours to release on failure.
    std::unique_ptr<qfab::tir> tir(raw_tir);
    const qfab::status added = rule->add_dest_tir(tir.get());
    if (added != qfab::STATUS_OK) {
        KLOG_ERROR("failed adding tir {}", added);
        return convert_qfab_to_kvox_error(added);
    }
    uint32_t tirn = 0;
    tir->get_id(tirn);
    KLOG_DEBUG("attached flow {} to rq_num {} and tir {}", added, rqn, tirn);
    // A flow_id of 0 leaves the rule without one.
    if (flow_id != 0) {
        if (const qfab::status rc = rule->set_flow_id(flow_id); rc != qfab::STATUS_OK) {
            KLOG_ERROR("failed set flow id {}", rc);
            return convert_qfab_to_kvox_error(rc);
        }
    }
    if (const qfab::status rc = rule->apply_settings(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("failed applying settings {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }

    std::lock_guard lock(m_mutex);
    // fetch_add yields the counter's value before the increment, so each successful attach gets
    // the next handle in sequence.
    const uint64_t new_handle = m_flow_handle.fetch_add(1);
    KLOG_DEBUG("created flow {}", new_handle);
    if (!m_flows.try_emplace(new_handle, std::move(rule)).second) {
        KLOG_ERROR("failed adding flow {} to map", new_handle);
        return KVOX_ERR_NO_MEMORY;
    }
    tir.release(); // now released with its rule
    handle = new_handle;
    return KVOX_OK;
}

// Nothing is released unless every TIR is found and the rule's settings are revoked. Any earlier
// failure keeps the rule in the map with its handle still valid. After revoking, the TIRs are
// deleted before the rule itself, which erase destroys.
kvox_status_t Device::detach_flow(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    const auto it = m_flows.find(handle);
    if (it == m_flows.end()) {
        KLOG_ERROR("failed finding flow handle {} resource leak can occurred", handle);
        return KVOX_ERR_BAD_PARAM_1;
    }
    qfab::flow_rule& rule = *it->second;
    size_t count = 0;
    if (const qfab::status rc = rule.get_num_tirs(count); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Can't get number of TIRs from, status = {}", rc);
        return KVOX_ERR_BAD_PARAM_1;
    }
    std::vector<qfab::tir*> tirs;
    for (size_t i = 0; i < count; ++i) {
        qfab::tir* t = nullptr;
        if (const qfab::status rc = rule.get_tir(i, t); rc != qfab::STATUS_OK) {
            KLOG_ERROR("Can't get TIR from per index {} status = {}", i, rc);
            return KVOX_ERR_BAD_PARAM_1;
        }
        tirs.push_back(t);
    }
    if (const qfab::status rc = rule.revoke_settings(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("revoke_settings failed for, status = {}", rc);
        return KVOX_ERR_BAD_PARAM_1;
    }
    for (qfab::tir* t : tirs) {
        uint32_t tirn = 0;
        if (t)
            t->get_id(tirn);
        KLOG_DEBUG("deleting tir[{}]", tirn);
        delete t;
    }
    KLOG_DEBUG("flow {} was erased", handle);
    m_flows.erase(it);
    return KVOX_OK;
}

// The node is queried after creation to fill `sample_ids`, then stored under its own ID, the key
// destroy_flex_parser_node takes. A node whose ID is already present is refused and released on
// return.
kvox_status_t Device::create_flex_parser_node(const qfab::parser_graph_node_attr& attr,
                                              std::vector<uint32_t>& sample_ids,
                                              uint32_t& node_id) {
    qfab::parser_graph_node* raw = nullptr;
    if (const qfab::status rc = m_adapter->create_parser_graph_node(attr, raw);
        rc != qfab::STATUS_OK) {
        KLOG_ERROR("QFAB adapter failed to create parser graph node {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    std::unique_ptr<qfab::parser_graph_node> node(raw);
    if (const qfab::status rc = node->query(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("QFAB adapter failed to query parser graph node {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    sample_ids = node->get_sample_ids();
    if (const qfab::status rc = node->get_id(node_id); rc != qfab::STATUS_OK) {
        KLOG_ERROR("QFAB adapter failed to get node ID");
        return convert_qfab_to_kvox_error(rc);
    }
    std::lock_guard lock(m_mutex);
    if (!m_parser_nodes.try_emplace(node_id, std::move(node)).second) {
        KLOG_ERROR("Failed to insert node to nodes map");
        return KVOX_ERR_NO_MEMORY;
    }
    KLOG_DEBUG("map size = {} node_id = {:#x}", m_parser_nodes.size(), node_id);
    return KVOX_OK;
}

kvox_status_t Device::destroy_flex_parser_node(uint32_t node_id) {
    std::lock_guard lock(m_mutex);
    const auto it = m_parser_nodes.find(node_id);
    if (it == m_parser_nodes.end()) {
        KLOG_ERROR("Failed to find Flex parser node with ID {}", node_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // When the adapter refuses to destroy the node, it stays in the map and the call can be
    // repeated.
    if (const qfab::status rc = it->second->destroy(); rc != qfab::STATUS_OK) {
        KLOG_ERROR("Failed to destroy Flex parser node with status {}", rc);
        return convert_qfab_to_kvox_error(rc);
    }
    m_parser_nodes.erase(it);
    return KVOX_OK;
}

size_t Device::flow_count() const {
    std::lock_guard lock(m_mutex);
    return m_flows.size();
}

} // namespace kestavox
