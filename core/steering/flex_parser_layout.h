#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/device/device_resource.h"
#include "platform/qfab/qfab.h"

namespace kestavox {

// The eCPRI header fields the eCPRI steering layout matches (sampled words of the eCPRI node).
enum ECPRIFieldId : int {
    ECPRI_FIELD_PC_ID = 0,
    ECPRI_FIELD_SLOT_ID = 1,
    ECPRI_FIELD_SUBFRAME_ID = 2,
    ECPRI_FIELD_SECTION_ID = 3,
};

// The RTP and ST 2110-20 payload-header fields the RTP header-data split layout matches.
enum RTPDHDSFieldId : int {
    RTP_DHDS_FIELD_EXTENSION = 0,
    RTP_DHDS_FIELD_CSRC_COUNT = 1,
    RTP_DHDS_FIELD_SRD1_LENGTH = 2,
    RTP_DHDS_FIELD_SRD1_CONTINUATION = 3,
    RTP_DHDS_FIELD_SRD2_CONTINUATION = 4,
};

// A parse graph programmed into one adapter (eCPRI, or RTP with dynamic header-data split): the
// nodes that teach the adapter's parser a protocol's headers, and which sampled word and bits
// hold each field the steering layouts match. Nodes are made by create() and destroyed with the
// layout, which lives as long as the device-resource collection or a steering layout holds it.
class FlexParserLayout : public DeviceResource {
public:
    explicit FlexParserLayout(std::shared_ptr<Device> device);
    ~FlexParserLayout() override;

    kvox_status_t create() override;

    // The field's sample id and mask (applied to the sampled word read in network order).
    // False, outputs untouched, for a field the layout does not have.
    bool get_field_info(int field_id, uint32_t& sample_id, uint32_t& mask) const;

    // Ids the adapter gave the layout's nodes, by node key (empty before create()).
    const std::unordered_map<uint32_t, uint32_t>& node_ids() const { return m_node_ids; }

protected:
    struct FieldInfo {
        uint32_t mask;
        uint32_t sample; // index into the layout's samples until create(), then the sample id
    };

    // The nodes, by key; a node may follow (arc kind 31) only a node of a smaller key.
    virtual void initialize_layout() = 0;
    virtual void set_fields_info() = 0;

    // A sample of the word at `offset` bytes from the start of the node's header.
    static qfab::parse_graph_flow_match_sample_attr sample_at(uint8_t offset);

    std::unordered_map<uint32_t, std::vector<uint32_t>> m_node_samples;
    std::unordered_map<uint32_t, uint32_t> m_node_ids;
    std::vector<uint32_t> m_all_samples; // in ascending node key order
    std::map<uint32_t, qfab::parser_graph_node_attr> m_nodes;
    std::unordered_map<int, FieldInfo> m_fields;
};

// eCPRI (O-RAN fronthaul): one 16-byte node after EtherType 0xAEFE.
class ECPRIFlexParserLayout final : public FlexParserLayout {
public:
    using FlexParserLayout::FlexParserLayout;

private:
    void initialize_layout() override;
    void set_fields_info() override;
};

// RTP (RFC 3550) entered on UDP port 9, then the ST 2110-20 payload header (RFC 4175): the
// extended sequence number and three sample row data headers.
class RTPDHDSFlexParserLayout final : public FlexParserLayout {
public:
    using FlexParserLayout::FlexParserLayout;

private:
    void initialize_layout() override;
    void set_fields_info() override;

    uint32_t m_rtp_node_key = 0;
    uint32_t m_payload_header_node_key = 1;
};

} // namespace kestavox
