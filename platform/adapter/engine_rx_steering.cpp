#include "platform/adapter/engine_rx_steering.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_formats.h"

namespace kestavox::swa {

namespace {

constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint16_t ethertype_qinq = 0x88a8;
constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint8_t ip_proto_udp = 17;
constexpr uint32_t l4_type_udp = 2;
// Tables a frame may pass through before it is taken for a forwarding loop.
constexpr int max_hops = 16;
// Bytes reformat actions may add to a frame.
constexpr uint32_t max_inserted = 256;

uint64_t mac_of(const uint8_t* m) {
    uint64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = v << 8 | m[i];
    return v;
}

template <typename T> bool field_matches(T mask, T value, T field) {
    return (field & mask) == (value & mask);
}

uint32_t bit_mask(uint8_t length) {
    return length == 0 || length >= 32 ? 0xffffffffu : (1u << length) - 1;
}

// Whether the IPv4 packet at `ip` carries a UDP datagram whole, not a fragment of one.
bool whole_udp(const uint8_t* ip) {
    return ip[9] == ip_proto_udp && (load_be16(ip + 6) & 0x3fff) == 0;
}

// An arriving IPv4 packet as its lengths describe it (RFC 791, RFC 768): the total length covers
// the header and lies within the frame (what follows it is link-layer padding), and a whole UDP
// datagram's length covers its header and lies within what the total length leaves after the
// IPv4 header. A datagram shorter than that ends at its own length, as the host's UDP takes it:
// the bytes after it are padding. When the lengths hold, the layout the whole frame gave is
// that of the packet, and `end` is where the datagram (or the packet) ends.
bool ip_lengths_hold(const uint8_t* f, uint32_t len, RxHeaders& h) {
    const uint8_t* ip = f + h.layout.l3;
    const uint32_t total = load_be16(ip + 2);
    if (total < h.layout.l3_len || h.layout.l3 + total > len)
        return false;
    h.end = h.layout.l3 + total;
    if (!whole_udp(ip))
        return true;
    const uint32_t l4 = h.layout.l3 + h.layout.l3_len;
    if (l4 + 8 > h.end)
        return false;
    const uint32_t udp_len = load_be16(f + l4 + 4);
    if (udp_len < 8 || l4 + udp_len > h.end)
        return false;
    h.end = l4 + udp_len;
    return true;
}

// The link-layer fields: both MACs, the EtherType behind at most one VLAN tag, the VLAN id.
void parse_link(const uint8_t* f, uint32_t len, RxHeaders& h) {
    if (len < min_frame)
        return;
    std::memcpy(h.macs, f, sizeof(h.macs));
    h.ethertype = load_be16(f + 12);
    if ((h.ethertype == ethertype_vlan || h.ethertype == ethertype_qinq) && len >= 18) {
        h.vlan_id = load_be16(f + 14) & 0x0fff;
        h.ethertype = load_be16(f + 16);
        h.ethertype_at = 16;
    }
}

void parse_ip_fields(const uint8_t* ip, RxHeaders& h) {
    h.ip_version = 4;
    h.ip_protocol = ip[9];
    h.src_ip = load_be32(ip + 12);
    h.dst_ip = load_be32(ip + 16);
}

} // namespace

void parse_outer_headers(const uint8_t* f, uint32_t len, RxHeaders& h, bool first_fragment) {
    h = RxHeaders{};
    parse_link(f, len, h);
    h.end = len;
    if (!parse_frame(f, len, h.layout))
        return;
    const uint8_t* ip = f + h.layout.l3;
    parse_ip_fields(ip, h);
    const uint32_t l4 = h.layout.l3 + h.layout.l3_len;
    const bool udp_header = whole_udp(ip) || (first_fragment && ip[9] == ip_proto_udp &&
                                              (load_be16(ip + 6) & 0x1fff) == 0);
    if (!udp_header || l4 + 8 > len)
        return;
    h.layout.l4 = l4;
    h.layout.l4_len = len - l4;
    h.src_port = load_be16(f + l4);
    h.dst_port = load_be16(f + l4 + 2);
}

void parse_headers(const uint8_t* f, uint32_t len, RxHeaders& h, bool steered, bool sums_right) {
    h = RxHeaders{};
    parse_link(f, len, h);
    h.end = len;
    if (!parse_frame(f, len, h.layout)) {
        // An arriving frame that says it carries IPv4 but whose header cannot be one.
        h.malformed = !steered && h.ethertype == ethertype_ipv4;
        return;
    }
    const uint8_t* ip = f + h.layout.l3;
    if (!steered && !ip_lengths_hold(f, len, h)) {
        h.malformed = true;
        return;
    }
    parse_ip_fields(ip, h);
    h.fragment = (load_be16(ip + 6) & 0x3fff) != 0;
    if (steered) {
        // An IPv4/UDP header that a reformat action inserted in front of a payload of unknown
        // length carries zero lengths; the datagram runs to the end of the frame. (The IPv4
        // total length is not read here at all.)
        const uint32_t l4 = h.layout.l3 + h.layout.l3_len;
        if (h.layout.l4 == 0 && whole_udp(ip) && l4 + 8 <= len && load_be16(f + l4 + 4) == 0) {
            h.layout.l4 = l4;
            h.layout.l4_len = len - l4;
        }
    }
    if (!steered && (sums_right || csum_add(ip, h.layout.l3_len, 0) == 0xffff))
        h.checksum_bits |= 0x04;
    if (h.layout.l4 == 0)
        return;
    const uint8_t* udp = f + h.layout.l4;
    h.src_port = load_be16(udp);
    h.dst_port = load_be16(udp + 2);
    // A steered frame's checksums are those it arrived with, checked then.
    if (steered)
        return;
    // RFC 768: a zero checksum field means the sender computed none.
    bool ok = sums_right || load_be16(udp + 6) == 0;
    if (!ok) {
        uint32_t sum = csum_add(ip + 12, 8, 0);
        sum += htons(ip_proto_udp);
        uint16_t udp_len;
        std::memcpy(&udp_len, udp + 4, 2);
        sum += udp_len;
        ok = csum_add(udp, h.layout.l4_len, sum) == 0xffff;
    }
    if (ok)
        h.checksum_bits |= 0x02;
}

RxSteering::RxSteering(AdapterModel& adapter) : m_adapter(adapter) {
    m_frame.resize(max_frame + max_inserted);
}

void RxSteering::reparse() {
    parse_headers(m_frame.data(), m_len, m_headers, true);
    sample_headers();
}

void RxSteering::shift_offsets(uint32_t at, uint32_t n) {
    FrameLayout& l = m_headers.layout;
    if (m_headers.ethertype_at >= at)
        m_headers.ethertype_at += n;
    if (l.l3 != 0 && l.l3 >= at)
        l.l3 += n;
    if (l.l4 != 0 && l.l4 >= at)
        l.l4 += n;
}

void RxSteering::begin_pass() {
    m_root = m_adapter.root_table;
    m_active = m_root && !view_of(m_root).groups.empty();
}

void RxSteering::end_pass() {
    m_views.clear();
    m_nodes.clear();
    m_nodes_loaded = false;
    m_root.reset();
    m_active = false;
}

const RxSteering::TableView& RxSteering::view_of(const std::shared_ptr<qfab::flow_table>& table) {
    auto [it, added] = m_views.try_emplace(table.get());
    TableView& view = it->second;
    if (!added)
        return view;
    view.table = table;
    std::vector<std::shared_ptr<qfab::flow_group>> groups = table->groups();
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a->attr().start_index < b->attr().start_index;
    });
    for (auto& g : groups)
        if (g->created())
            view.groups.push_back({g, g->rules()});
    return view;
}

const std::vector<qfab::parser_graph_node*>& RxSteering::nodes() {
    if (!m_nodes_loaded) {
        m_nodes = m_adapter.parser_nodes.all();
        m_nodes_loaded = true;
    }
    return m_nodes;
}

bool RxSteering::matches_outer(const qfab::flow_group& g, const qfab::flow_rule_ex& r,
                               const RxHeaders& h) const {
    const qfab::flow_group_attr& ga = g.attr();
    if (!(ga.match_criteria_enable & qfab::MATCH_CRITERIA_OUTER))
        return true;
    const qfab::match_params_ex& m = ga.match_criteria;
    const qfab::match_params_ex& v = r.attr().match_value;
    uint32_t l4_type = h.layout.l4 != 0 ? l4_type_udp : 0;
    // The VLAN id is kept in network order in the record.
    uint16_t vlan = htons(h.vlan_id);
    return (m_ignore_macs || (field_matches(m.dst_mac, v.dst_mac, mac_of(h.macs)) &&
                              field_matches(m.src_mac, v.src_mac, mac_of(h.macs + 6)))) &&
           field_matches(m.ethertype, v.ethertype, h.ethertype) &&
           field_matches(m.vlan_id, v.vlan_id, vlan) &&
           field_matches(m.src_ip, v.src_ip, h.src_ip) &&
           field_matches(m.dst_ip, v.dst_ip, h.dst_ip) &&
           field_matches(m.ip_protocol, v.ip_protocol, h.ip_protocol) &&
           field_matches(m.ip_version, v.ip_version, h.ip_version) &&
           field_matches(m.l4_type, v.l4_type, l4_type) &&
           field_matches(m.src_port, v.src_port, h.src_port) &&
           field_matches(m.dst_port, v.dst_port, h.dst_port);
}

bool RxSteering::root_matches(const RxHeaders& h, bool ignore_macs) {
    if (!m_active)
        return false;
    m_ignore_macs = ignore_macs;
    for (const GroupView& g : view_of(m_root).groups)
        for (const auto& r : g.rules)
            if (r->created() && matches_outer(*g.group, *r, h))
                return true;
    return false;
}

bool RxSteering::matches(const qfab::flow_group& g, const qfab::flow_rule_ex& r, const RxHeaders& h,
                         const Metadata& md) const {
    const qfab::flow_group_attr& ga = g.attr();
    const qfab::match_params_ex& m = ga.match_criteria;
    const qfab::match_params_ex& v = r.attr().match_value;
    if (!matches_outer(g, r, h))
        return false;
    if (ga.match_criteria_enable & qfab::MATCH_CRITERIA_METADATA) {
        if (!field_matches(m.metadata_reg_c_0, v.metadata_reg_c_0, md.c0) ||
            !field_matches(m.metadata_reg_c_1, v.metadata_reg_c_1, md.c1))
            return false;
    }
    if (ga.match_criteria_enable & qfab::MATCH_CRITERIA_SAMPLES) {
        for (const qfab::parser_sample_field& ms : m.samples) {
            uint32_t word = 0;
            if (!sample(ms.sample_id, word))
                return false; // the frame does not carry that node's header
            uint32_t want = 0;
            for (const qfab::parser_sample_field& vs : v.samples)
                if (vs.sample_id == ms.sample_id)
                    want = vs.value;
            if (!field_matches(ms.value, want, word))
                return false;
        }
    }
    return true;
}

bool RxSteering::sample(uint32_t id, uint32_t& word) const {
    for (const Sampled& s : m_samples) {
        if (s.id == id) {
            word = s.word;
            return true;
        }
    }
    return false;
}

void RxSteering::sample_headers() {
    m_samples.clear();
    m_spans.clear();
    if (nodes().empty())
        return;
    const uint8_t* f = m_frame.data();
    // Nodes only follow nodes made before them, so one pass in creation order finds every
    // header start.
    for (const qfab::parser_graph_node* n : nodes()) {
        if (!n || n->destroyed())
            continue;
        uint32_t id = 0;
        if (n->get_id(id) != qfab::STATUS_OK)
            continue;
        const qfab::parser_graph_node_attr& a = n->attr();
        uint32_t start = 0;
        bool found = false;
        for (const qfab::parse_graph_arc_attr& arc : a.in_arcs) {
            if (arc.arc_kind == qfab::PARSE_GRAPH_ARC_ETHERTYPE &&
                m_headers.ethertype == arc.compare_value && m_len >= m_headers.ethertype_at + 2) {
                start = m_headers.ethertype_at + 2;
                found = true;
            } else if (arc.arc_kind == qfab::PARSE_GRAPH_ARC_UDP_DPORT &&
                       m_headers.layout.l4 != 0 && m_headers.dst_port == arc.compare_value) {
                start = m_headers.layout.l4 + 8;
                found = true;
            } else if (arc.arc_kind == qfab::PARSE_GRAPH_ARC_PARSER_NODE) {
                for (const NodeSpan& s : m_spans)
                    if (s.node == arc.source_node) {
                        start = s.end;
                        found = true;
                    }
            }
            if (found)
                break;
        }
        if (!found || start >= m_len)
            continue;
        // Length: fixed, or base + (selected header byte & mask) << shift.
        uint64_t length = a.header_length_base_value;
        if (a.header_length_mode == 1) {
            uint64_t w = a.header_length_base_value;
            // The length field is taken from the header's first byte, where RTP keeps its
            // CSRC count (RFC 3550 5.1).
            uint64_t v = uint64_t{f[start] & static_cast<uint32_t>(w >> 32)} << ((w >> 16) & 0x1f);
            length = (w & 0xffff) + v;
        }
        m_spans.push_back({id, start, static_cast<uint32_t>(start + length)});
        const std::vector<uint32_t>& ids = n->get_sample_ids();
        size_t k = 0;
        for (const qfab::parse_graph_flow_match_sample_attr& s : a.samples) {
            if (!s.enabled)
                continue;
            if (k < ids.size()) {
                // A word that runs past the end of a short frame reads the missing bytes as
                // zeros, as the parser's fixed-size sample registers do.
                uint8_t word[4] = {};
                const uint64_t at = uint64_t{start} + s.header_offset;
                if (at < m_len)
                    std::memcpy(word, f + at, std::min<uint64_t>(4, m_len - at));
                m_samples.push_back({ids[k], load_be32(word)});
            }
            ++k;
        }
    }
}

uint32_t RxSteering::get_field(uint32_t field, const Metadata& md) const {
    switch (field) {
    case qfab::MODIFY_FIELD_OUT_ETHERTYPE:
        return m_headers.ethertype;
    case qfab::MODIFY_FIELD_OUT_UDP_DPORT:
        return m_headers.dst_port;
    case qfab::MODIFY_FIELD_METADATA_REG_C_0:
        return md.c0;
    case qfab::MODIFY_FIELD_METADATA_REG_C_1:
        return md.c1;
    }
    return 0;
}

void RxSteering::set_field(uint32_t field, uint32_t value, Metadata& md) {
    uint8_t* f = m_frame.data();
    // The field changes in the frame and in what later matches read; where the parser found
    // the headers stays as it was until a reparse action.
    switch (field) {
    case qfab::MODIFY_FIELD_OUT_ETHERTYPE:
        if (m_len >= m_headers.ethertype_at + 2) {
            m_headers.ethertype = static_cast<uint16_t>(value);
            store_be16(f + m_headers.ethertype_at, m_headers.ethertype);
        }
        break;
    case qfab::MODIFY_FIELD_OUT_UDP_DPORT:
        if (m_headers.layout.l4 != 0) {
            m_headers.dst_port = static_cast<uint16_t>(value);
            store_be16(f + m_headers.layout.l4 + 2, m_headers.dst_port);
        }
        break;
    case qfab::MODIFY_FIELD_METADATA_REG_C_0:
        md.c0 = value;
        break;
    case qfab::MODIFY_FIELD_METADATA_REG_C_1:
        md.c1 = value;
        break;
    }
}

void RxSteering::apply_modify(const qfab::flow_action& a, Metadata& md) {
    for (const qfab::flow_action_modify_type_attr& m : a.modify().actions) {
        uint32_t mask = bit_mask(m.length);
        uint32_t value = 0;
        uint32_t dst = m.field;
        uint8_t offset = m.offset;
        if (m.action_type == qfab::MODIFY_OP_SET) {
            value = m.data & mask;
        } else if (m.action_type == qfab::MODIFY_OP_COPY) {
            value = (get_field(m.field, md) >> (m.offset & 31)) & mask;
            dst = m.dst_field;
            offset = m.dst_offset;
        } else {
            continue;
        }
        uint32_t shifted = offset >= 32 ? 0 : mask << offset;
        uint32_t old = get_field(dst, md);
        set_field(dst, (old & ~shifted) | ((value << (offset & 31)) & shifted), md);
    }
}

bool RxSteering::apply_reformat(const qfab::flow_action& a) {
    const qfab::flow_action_reformat_attr& r = a.reformat();
    const std::vector<uint8_t>& data = a.reformat_data();
    if (r.reformat_type != qfab::REFORMAT_TYPE_INSERT_HDR)
        return true;
    uint32_t at = r.offset;
    if (r.anchor == qfab::REFORMAT_ANCHOR_UDP_START) {
        if (m_headers.layout.l4 == 0)
            return true; // nothing to anchor to
        at += m_headers.layout.l4;
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), r.size));
    if (at > m_len || m_len + n > m_frame.size())
        return false;
    std::memmove(m_frame.data() + at + n, m_frame.data() + at, m_len - at);
    std::memcpy(m_frame.data() + at, data.data(), n);
    m_len += n;
    shift_offsets(at, n);
    return true;
}

void RxSteering::run(const uint8_t* frame, uint32_t len, const RxHeaders& arrival, bool ignore_macs,
                     Result& out) {
    out.miss = SteerMiss::none;
    out.flow_tag = 0;
    out.tirs.clear();
    std::memcpy(m_frame.data(), frame, len);
    m_len = len;
    m_headers = arrival;
    m_ignore_macs = ignore_macs;
    sample_headers();
    Metadata md;
    std::shared_ptr<qfab::flow_table> table = m_root;
    for (int hop = 0; table; ++hop) {
        if (hop == max_hops) {
            out.miss = SteerMiss::loop;
            return;
        }
        const qfab::flow_rule_ex* hit = nullptr;
        for (const GroupView& g : view_of(table).groups) {
            for (const auto& r : g.rules) {
                if (r->created() && matches(*g.group, *r, m_headers, md)) {
                    hit = r.get();
                    break;
                }
            }
            if (hit)
                break;
        }
        if (!hit) {
            const qfab::flow_table_attr& ta = table->attr();
            if (!table->is_root() && ta.miss_action == 1 && ta.miss_table) {
                table = ta.miss_table;
                continue;
            }
            out.miss = table->is_root() ? SteerMiss::root_miss : SteerMiss::table_miss;
            return;
        }
        const qfab::flow_action* fwd = nullptr;
        for (const auto& a : hit->attr().actions) {
            switch (a->type()) {
            case qfab::FLOW_ACTION_MODIFY:
                apply_modify(*a, md);
                break;
            case qfab::FLOW_ACTION_REFORMAT:
                if (!apply_reformat(*a)) {
                    out.miss = SteerMiss::no_forward;
                    return;
                }
                break;
            case qfab::FLOW_ACTION_TAG:
                out.flow_tag = a->tag();
                break;
            case qfab::FLOW_ACTION_REPARSE:
                reparse();
                break;
            case qfab::FLOW_ACTION_FWD:
                if (!fwd)
                    fwd = a.get();
                break;
            }
        }
        if (!fwd) {
            out.miss = SteerMiss::no_forward;
            return;
        }
        std::shared_ptr<qfab::flow_table> next;
        for (const qfab::fwd_destination& d : fwd->destinations()) {
            if (d.is_table) {
                if (!next)
                    next = d.table.lock();
            } else {
                out.tirs.push_back(d.tirn);
            }
        }
        if (!out.tirs.empty())
            break; // TIRs end the walk; a table beside them is not followed
        if (!next) {
            out.miss = SteerMiss::no_forward;
            return;
        }
        table = std::move(next);
    }
    out.frame = m_frame.data();
    out.len = m_len;
}

} // namespace kestavox::swa
