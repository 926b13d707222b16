// The steering tables of the adapter's receive side: a frame that no regular rule takes walks
// the root table and the tables it forwards to. Within a table the groups are searched in index
// order and the first matching rule of a group wins; its modify, reformat, tag and reparse
// actions apply before its forward, which leads to another table or to TIRs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/adapter/engine_checksum.h"
#include "platform/adapter/swa_api.h"
#include "platform/qfab/qfab.h"

namespace kestavox::swa {

class AdapterModel;

// Header fields of one frame, as rules match them.
struct RxHeaders {
    FrameLayout layout;
    uint8_t macs[12] = {}; // destination, then source
    uint16_t ethertype = 0;
    uint32_t ethertype_at = 12; // offset of the innermost EtherType field
    uint16_t vlan_id = 0;
    uint8_t ip_version = 0;
    uint8_t ip_protocol = 0;
    uint32_t src_ip = 0; // host order
    uint32_t dst_ip = 0;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t checksum_bits = 0; // 0x02 L4 checksum ok, 0x04 L3 checksum ok
};

KSWA_API void parse_headers(const uint8_t* frame, uint32_t len, RxHeaders& out);

// Why steering found no receive queue for a frame.
enum class SteerMiss : uint8_t { none, root_miss, table_miss, no_forward, loop };

class RxSteering {
public:
    explicit RxSteering(AdapterModel& adapter);

    struct Result {
        SteerMiss miss = SteerMiss::none;
        uint32_t flow_tag = 0;
        std::vector<uint32_t> tirs;     // TIR numbers the frame goes to (capacity kept)
        const uint8_t* frame = nullptr; // the frame after its reformat and modify actions
        uint32_t len = 0;
    };
    // False when the root table has no group at all (steering is not in use).
    bool active() const;
    void run(const uint8_t* frame, uint32_t len, Result& out);

private:
    struct Metadata {
        uint32_t c0 = 0;
        uint32_t c1 = 0;
    };
    bool matches(const qfab::flow_group& g, const qfab::flow_rule_ex& r, const RxHeaders& h,
                 const Metadata& md) const;
    void apply_modify(const qfab::flow_action& a, Metadata& md);
    bool apply_reformat(const qfab::flow_action& a);
    uint32_t get_field(uint32_t field, const Metadata& md) const;
    void reparse();
    // Samples the words of the installed parse-graph nodes' headers in the current frame.
    void sample_headers();
    bool sample(uint32_t id, uint32_t& word) const;
    void set_field(uint32_t field, uint32_t value, Metadata& md);

    AdapterModel& m_adapter;
    std::vector<uint8_t> m_frame; // the frame being steered, with room for inserted headers
    uint32_t m_len = 0;
    RxHeaders m_headers;
    struct Sampled {
        uint32_t id;
        uint32_t word;
    };
    struct NodeSpan {
        uint32_t node;
        uint32_t start; // header start in the frame
        uint32_t end;   // first byte after the header
    };
    std::vector<Sampled> m_samples;
    std::vector<NodeSpan> m_spans;
    bool m_sampled = false; // m_samples belongs to the current headers
};

} // namespace kestavox::swa
