// The steering tables of the adapter's receive side: a frame that no regular rule takes walks
// the root table and the tables it forwards to. Within a table the groups are searched in index
// order and the first matching rule of a group wins; its modify, reformat, tag and reparse
// actions apply before its forward, which leads to another table or to TIRs.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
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
    // An arriving IPv4 frame: the end of the packet by its total length (bytes beyond it are
    // link-layer padding), or of the UDP datagram it carries by the UDP length (bytes beyond
    // that, inside the packet, are padding too, RFC 768); else the frame's length.
    uint32_t end = 0;
    // An arriving IPv4 frame whose header or lengths cannot be: an IPv4 header that is cut
    // short, of another version or shorter than 20 bytes, a total length of 0, below its header
    // or beyond the frame, or a UDP length below the UDP header or beyond what the total length
    // leaves for it.
    bool malformed = false;
    // An arriving IPv4 packet that is a fragment of a datagram (more fragments, or an offset).
    bool fragment = false;
};

// A frame without link-layer addresses: both MACs zero, as every frame the kernel puts on the
// loopback. On a device that has no MAC of its own such a frame is steered from its IP header
// up: a rule's MAC match means nothing there.
inline bool without_macs(const RxHeaders& h) {
    for (uint8_t b : h.macs)
        if (b != 0)
            return false;
    return true;
}

// `steered`: the frame comes out of the adapter's own steering actions, whose inserted headers
// may carry a UDP (or IPv4 total) length of 0, which there means "to the end of the frame".
// Arriving frames (`steered` false) are parsed by their IPv4 total length. `sums_right`: the
// arriving frame's checksums are known to be right (the adapter made them), and are not summed.
KSWA_API void parse_headers(const uint8_t* frame, uint32_t len, RxHeaders& out,
                            bool steered = false, bool sums_right = false);
// The fields rules match, of a frame the port does not take whole: read from its headers as
// they stand, without checking its lengths or summing its checksums (a UDP header found there
// runs to the end of the frame). `first_fragment`: the UDP ports of a datagram's first fragment,
// which carries its header, are read too.
KSWA_API void parse_outer_headers(const uint8_t* frame, uint32_t len, RxHeaders& out,
                                  bool first_fragment = false);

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
    // A pass over the frames of one engine pass: the control plane changes tables, groups,
    // rules and parse-graph nodes only between passes (it pauses the engine), so what a frame
    // walks is looked up once per pass and kept until end_pass(), not copied per frame.
    void begin_pass();
    void end_pass();
    // False when the root table has no group at all (steering is not in use). Within a pass.
    bool active() const { return m_active; }
    // `arrival`: the frame's headers as parse_headers found them when it arrived;
    // `ignore_macs`: rules match it from its IP header up (see without_macs).
    void run(const uint8_t* frame, uint32_t len, const RxHeaders& arrival, bool ignore_macs,
             Result& out);
    // Whether a rule of the root table matches the frame's outer headers (addresses,
    // EtherType, VLAN, protocol and ports): where the steering layouts name the flows they take.
    // Its samples and metadata are not asked. Within a pass.
    bool root_matches(const RxHeaders& h, bool ignore_macs);

private:
    // One table as a pass sees it: its created groups in index order, each with its rules.
    struct GroupView {
        std::shared_ptr<qfab::flow_group> group;
        std::vector<std::shared_ptr<qfab::flow_rule_ex>> rules;
    };
    struct TableView {
        std::shared_ptr<qfab::flow_table> table; // kept alive for the pass
        std::vector<GroupView> groups;
    };
    const TableView& view_of(const std::shared_ptr<qfab::flow_table>& table);
    const std::vector<qfab::parser_graph_node*>& nodes();

    struct Metadata {
        uint32_t c0 = 0;
        uint32_t c1 = 0;
    };
    bool matches(const qfab::flow_group& g, const qfab::flow_rule_ex& r, const RxHeaders& h,
                 const Metadata& md) const;
    bool matches_outer(const qfab::flow_group& g, const qfab::flow_rule_ex& r,
                       const RxHeaders& h) const;
    void apply_modify(const qfab::flow_action& a, Metadata& md);
    bool apply_reformat(const qfab::flow_action& a);
    uint32_t get_field(uint32_t field, const Metadata& md) const;
    // Parses the current frame again and samples its parse-graph headers: at entry and at a
    // reparse action only. Modify and reformat actions change bytes, not what the parser found,
    // so a rewritten EtherType does not lose the samples of the header it introduced.
    void reparse();
    // Moves what the parser found behind `at` by `n` inserted bytes.
    void shift_offsets(uint32_t at, uint32_t n);
    // Samples the words of the installed parse-graph nodes' headers in the current frame.
    void sample_headers();
    bool sample(uint32_t id, uint32_t& word) const;
    void set_field(uint32_t field, uint32_t value, Metadata& md);

    AdapterModel& m_adapter;
    bool m_ignore_macs = false;   // the frame being steered came without link-layer addresses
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

    // The pass's snapshot.
    std::shared_ptr<qfab::flow_table> m_root;
    bool m_active = false;
    std::unordered_map<const qfab::flow_table*, TableView> m_views;
    std::vector<qfab::parser_graph_node*> m_nodes;
    bool m_nodes_loaded = false;
};

} // namespace kestavox::swa
