#include "core/steering/flex_parser_layout.h"

#include <algorithm>

#include "core/device/device.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// Arc kinds and the sample kind of the adapter's parse graph.
constexpr uint8_t k_arc_ethertype = 2;
constexpr uint8_t k_arc_udp_dport = 5;
constexpr uint8_t k_arc_parser_node = 31;
constexpr uint64_t k_sample_header_word = 2;

constexpr uint16_t k_ethertype_ecpri = 0xAEFE;
// The UDP destination port the RTP steering layout writes before it asks for a reparse: the
// RTP node is entered there, whatever port the stream uses.
constexpr uint16_t k_rtp_parse_port = 9;

} // namespace

FlexParserLayout::FlexParserLayout(std::shared_ptr<Device> device)
    : DeviceResource(std::move(device), 0) {}

FlexParserLayout::~FlexParserLayout() {
    // Children first: the adapter keeps a node that another node follows.
    std::vector<std::pair<uint32_t, uint32_t>> nodes(m_node_ids.begin(), m_node_ids.end());
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a > b; });
    for (const auto& [key, id] : nodes)
        if (m_device)
            m_device->destroy_flex_parser_node(id);
}

qfab::parse_graph_flow_match_sample_attr FlexParserLayout::sample_at(uint8_t offset) {
    qfab::parse_graph_flow_match_sample_attr s{};
    s.enabled = 1;
    s.header_offset = offset;
    s.sample_kind = k_sample_header_word;
    return s;
}

kvox_status_t FlexParserLayout::create() {
    initialize_layout();
    set_fields_info();
    for (auto& [key, attr] : m_nodes) {
        std::vector<uint32_t>& samples = m_node_samples[key];
        for (qfab::parse_graph_arc_attr& arc : attr.in_arcs) {
            if (arc.arc_kind != k_arc_parser_node)
                continue;
            const auto parent = m_node_ids.find(arc.source_node);
            if (parent == m_node_ids.end()) {
                // A node may only follow one made before it.
                KLOG_ERROR("Flex parser node {} follows node {}, which was not created before it",
                           key, arc.source_node);
                return KVOX_ERR_INTERNAL;
            }
            arc.source_node = parent->second;
        }
        uint32_t id = 0;
        if (const kvox_status_t rc = m_device->create_flex_parser_node(attr, samples, id);
            rc != KVOX_OK) {
            KLOG_ERROR("Failed to create Flex parser node, status: {}", static_cast<int>(rc));
            return rc;
        }
        m_all_samples.insert(m_all_samples.end(), samples.begin(), samples.end());
        m_node_ids[key] = id;
    }
    for (auto& [field, info] : m_fields) {
        if (info.sample >= m_all_samples.size()) {
            KLOG_ERROR("Field {} names sample {} of {}", field, info.sample, m_all_samples.size());
            return KVOX_ERR_INTERNAL;
        }
        info.sample = m_all_samples[info.sample];
    }
    return KVOX_OK;
}

bool FlexParserLayout::get_field_info(int field_id, uint32_t& sample_id, uint32_t& mask) const {
    const auto it = m_fields.find(field_id);
    if (it == m_fields.end()) {
        KLOG_ERROR("Invalid field ID {}", field_id);
        return false;
    }
    sample_id = it->second.sample;
    mask = it->second.mask;
    return true;
}

// ---------------------------------------------------------------------------------------------
// eCPRI: the common header (4 bytes), PC id and sequence id, then the O-RAN U-plane section's
// first words.

void ECPRIFlexParserLayout::initialize_layout() {
    qfab::parser_graph_node_attr node{};
    node.header_length_base_value = 16;
    node.samples = {sample_at(4), sample_at(8), sample_at(12)};
    node.in_arcs = {{k_ethertype_ecpri, 0, k_arc_ethertype, 0}};
    m_nodes.emplace(0, std::move(node));
}

void ECPRIFlexParserLayout::set_fields_info() {
    m_fields = {
        {ECPRI_FIELD_PC_ID, {0xffff0000, 0}},       // bytes 4-5
        {ECPRI_FIELD_SLOT_ID, {0x00000fc0, 1}},     // 6 bits of bytes 10-11
        {ECPRI_FIELD_SUBFRAME_ID, {0x0000f000, 1}}, // high 4 bits of byte 10
        {ECPRI_FIELD_SECTION_ID, {0xfff00000, 2}},  // first 12 bits of bytes 12-13
    };
}

// ---------------------------------------------------------------------------------------------
// RTP and the ST 2110-20 payload header.

void RTPDHDSFlexParserLayout::initialize_layout() {
    // RFC 3550 5.1: 12 bytes and 4 per CSRC; the length is base 12 plus the 4-bit CSRC count of
    // the first byte shifted left by 2.
    qfab::parser_graph_node_attr rtp{};
    rtp.header_length_base_value = 0x0000000F0002000C;
    rtp.header_length_mode = 1;
    rtp.header_length_field_select = 2;
    rtp.samples = {sample_at(0)};
    rtp.in_arcs = {{k_rtp_parse_port, 0, k_arc_udp_dport, 0}};
    m_nodes.emplace(m_rtp_node_key, std::move(rtp));

    // RFC 4175 4.3: extended sequence number (2 bytes) and up to three 6-byte sample row data
    // headers (length, field and row, continuation and offset).
    qfab::parser_graph_node_attr payload_header{};
    payload_header.header_length_base_value = 20;
    payload_header.samples = {sample_at(0), sample_at(4), sample_at(12)};
    payload_header.in_arcs = {{0, 0, k_arc_parser_node, m_rtp_node_key}};
    m_nodes.emplace(m_payload_header_node_key, std::move(payload_header));
}

void RTPDHDSFlexParserLayout::set_fields_info() {
    m_fields = {
        {RTP_DHDS_FIELD_EXTENSION, {0x10000000, 0}},
        {RTP_DHDS_FIELD_CSRC_COUNT, {0x0f000000, 0}},
        {RTP_DHDS_FIELD_SRD1_LENGTH, {0x0000ffff, 1}},
        {RTP_DHDS_FIELD_SRD1_CONTINUATION, {0x00008000, 2}},
        {RTP_DHDS_FIELD_SRD2_CONTINUATION, {0x80000000, 3}},
    };
}

} // namespace kestavox
