#include "platform/adapter/engine_rx.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_formats.h"
#include "platform/adapter/port_counters.h"
#include "platform/adapter/swa_debug.h"
#include "platform/verbs/verbs_objects.h"

namespace kestavox::swa {

namespace {

// The inbox holds the frames of a few engine passes; what does not fit is dropped, as a
// port's receive buffer would.
constexpr size_t inbox_bytes = size_t{1} << 20;
constexpr size_t inbox_frames = 1024;

// Receive completion fields (the 64-byte entry; in a 128-byte slot its second half).
constexpr uint32_t cqe_sequence = 8;    // placement order: sequence index
constexpr uint32_t cqe_checksum = 28;   // bit 1 L4 ok, bit 2 L3 ok
constexpr uint32_t cqe_byte_count = 44; // striding: bit 31 filler, bits 0-15 bytes;
                                        // placement order: cumulative bytes
constexpr uint32_t cqe_timestamp = 48;
constexpr uint32_t cqe_flow_tag = 56;
constexpr uint32_t cqe_stride_index = 60;
constexpr uint8_t opcode_receive = 0x2;
constexpr uint32_t ipv4_min_header = 20;
// An IEEE 802.1Q (or 802.1ad) tag after the source address: TPID and TCI.
constexpr uint32_t vlan_tag_at = 12;
constexpr uint32_t vlan_tag_bytes = 4;
constexpr uint16_t tpid_8021q = 0x8100;
constexpr uint16_t tpid_8021ad = 0x88a8;

// A striding receive work request: a 16-byte zero segment, then one data segment.
constexpr uint32_t rwqe_lkey = 20;
constexpr uint32_t rwqe_addr = 24;

// The real-time timestamp format: seconds in bits 32-62, nanoseconds in bits 0-29.
uint64_t real_time_format(uint64_t ns) {
    return ((ns / 1'000'000'000) & 0x7fffffff) << 32 | (ns % 1'000'000'000);
}

uint32_t load_dbrec(const uint32_t* rec) {
    return be32toh(__atomic_load_n(rec, __ATOMIC_ACQUIRE));
}

} // namespace

RxEngine::RxEngine(AdapterModel& adapter)
    : m_adapter(adapter), m_device_without_macs(!adapter.identity().link_addresses),
      m_keys(adapter.keys()), m_steering(adapter) {
    for (Inbox* box : {&m_inbox, &m_work}) {
        box->arena.resize(inbox_bytes);
        box->frames.reserve(inbox_frames);
    }
    m_plain.resize(max_frame);
    m_untagged.resize(max_frame);
    m_port_vlans = adapter.identity().vlans;
}

void RxEngine::set_port_vlans(std::vector<uint16_t> vlans) {
    std::lock_guard<std::mutex> lock(m_counters_mutex);
    m_port_vlans = std::move(vlans);
}

RxEngine::~RxEngine() = default;

void RxEngine::report_to(PortCounters* port) {
    std::lock_guard<std::mutex> lock(m_counters_mutex);
    m_port = port;
    publish_counters();
}

// Callers hold m_counters_mutex.
void RxEngine::publish_counters() {
    if (!m_port)
        return;
    m_port->set(PortCounter::out_of_buffer, m_counters.out_of_buffer());
    m_port->set(PortCounter::rx_too_long, m_counters.too_long());
    m_port->set(PortCounter::rx_host_drops, m_counters.host_lost);
    m_port->set_drops(m_counters.dropped);
}

void RxEngine::receive(const FrameView* frames, size_t count) {
    std::lock_guard<std::mutex> lock(m_inbox_mutex);
    for (size_t i = 0; i < count; ++i) {
        const FrameView& f = frames[i];
        if (m_inbox.frames.size() == inbox_frames || f.len > inbox_bytes - m_inbox.used) {
            ++m_inbox_drops;
            continue;
        }
        uint8_t* dst = m_inbox.arena.data() + m_inbox.used;
        std::memcpy(dst, f.data, f.len);
        m_inbox.used += f.len;
        FrameView copy = f;
        copy.data = dst;
        m_inbox.frames.push_back(copy);
    }
}

size_t RxEngine::process() {
    uint64_t inbox_drops = 0;
    {
        std::lock_guard<std::mutex> lock(m_inbox_mutex);
        std::swap(m_inbox, m_work);
        m_inbox.used = 0;
        m_inbox.frames.clear();
        inbox_drops = std::exchange(m_inbox_drops, 0);
    }
    if (inbox_drops != 0)
        SWA_DEBUG("%s: receive inbox full, %llu frame(s) dropped",
                  m_adapter.identity().name.c_str(), static_cast<unsigned long long>(inbox_drops));
    std::lock_guard<std::mutex> lock(m_counters_mutex);
    m_counters.dropped[static_cast<size_t>(RxDrop::inbox_full)] += inbox_drops;
    if (inbox_drops != 0)
        m_discards.store(m_counters.discards(), std::memory_order_relaxed);
    handle_locked(m_work.frames.data(), m_work.frames.size());
    post_events();
    return m_work.frames.size();
}

void RxEngine::receive_in_pass(const FrameView* frames, size_t count) {
    // Frames queued before these go first (on a packet port there are none in normal use).
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_inbox_mutex);
        queued = !m_inbox.frames.empty() || m_inbox_drops != 0;
    }
    if (queued)
        process();
    std::lock_guard<std::mutex> lock(m_counters_mutex);
    handle_locked(frames, count);
}

void RxEngine::handle_locked(const FrameView* frames, size_t count) {
    if (count == 0)
        return;
    m_pass_instant = m_adapter.clock().now();
    m_rules = m_adapter.flow_rules.all();
    m_route = Route{};
    m_steering.begin_pass();
    for (size_t i = 0; i < count; ++i)
        handle(frames[i]);
    m_steering.end_pass();
    m_rules.clear();
    publish_counters();
}

void RxEngine::prune() {
    std::lock_guard<std::mutex> lock(m_counters_mutex);
    for (auto it = m_queues.begin(); it != m_queues.end();)
        it = m_adapter.rqs.find(it->first) ? std::next(it) : m_queues.erase(it);
}

uint32_t RxEngine::stamp_uncertainty_ns() const {
    std::lock_guard<std::mutex> lock(m_counters_mutex);
    return m_pass_instant.uncertainty_ns;
}

RxCounters RxEngine::counters() const {
    RxCounters c;
    {
        std::lock_guard<std::mutex> lock(m_counters_mutex);
        c = m_counters;
    }
    std::lock_guard<std::mutex> lock(m_inbox_mutex);
    c.dropped[static_cast<size_t>(RxDrop::inbox_full)] += m_inbox_drops;
    return c;
}

// What the adapter places of an IPv4 packet: the packet itself, without link-layer padding, up
// to the end of the UDP datagram it carries (bytes the packet holds after it are padding, as
// the host's UDP takes them), and without IP options, so that its UDP payload always starts a
// fixed network header length into the frame, where a receive buffer's layout expects it. A
// header so changed gets its total length and (when it was right) its checksum again.
FrameView RxEngine::plain_packet(const FrameView& frame, Parsed& p) {
    FrameView out{frame.data, p.end, frame.time_ns};
    const uint32_t l3 = p.layout.l3;
    if (l3 == 0)
        return out;
    const uint32_t options = p.layout.l3_len - ipv4_min_header;
    const uint32_t total = p.end - l3 - options;
    if (options == 0 && total == load_be16(frame.data + l3 + 2))
        return out;
    const uint32_t header_end = l3 + ipv4_min_header;
    uint8_t* f = m_plain.data();
    std::memcpy(f, frame.data, header_end);
    std::memcpy(f + header_end, frame.data + header_end + options, p.end - header_end - options);
    uint8_t* ip = f + l3;
    ip[0] = static_cast<uint8_t>((ip[0] & 0xf0) | ipv4_min_header / 4);
    store_be16(ip + 2, static_cast<uint16_t>(total));
    out.data = f;
    out.len = p.end - options;
    if (p.checksum_bits & 0x04)
        offload_checksums(f, out.len, wqe::cs_l3);
    p.layout.l3_len = ipv4_min_header;
    if (p.layout.l4 != 0)
        p.layout.l4 -= options;
    return out;
}

void RxEngine::handle(const FrameView& arrived) {
    ++m_counters.received;
    // A port takes no frame beyond its largest (a packet socket's ring hands over whatever the
    // interface carried: on lo, IGMP reports of some 12 KB with a Router Alert option, the
    // host's TCP segments of up to 64 KB), and every buffer a frame is copied into, the packet
    // without its IP options first, holds no more.
    m_to_destination = false;
    m_counters.host_lost += arrived.host_lost;
    if (arrived.len > max_frame)
        return drop_unread(arrived, RxDrop::too_long);
    Parsed p;
    parse_headers(arrived.data, arrived.len, p, false, arrived.sums_right);
    // The port places whole datagrams: a fragment (the host reassembles them, an adapter does
    // not) goes the way of a frame whose lengths cannot be.
    if (p.malformed || p.fragment)
        return drop_unread(arrived, p.malformed ? RxDrop::malformed : RxDrop::fragment);
    m_destination = {p.dst_ip, p.dst_port};
    const FrameView frame = plain_packet(arrived, p);
    const bool ignore_macs = m_device_without_macs && without_macs(p);
    if (const qfab::flow_rule* rule = match(p, ignore_macs)) {
        m_to_destination = p.layout.l4 != 0;
        count_host_lost(arrived);
        // A rule with several TIRs hands a copy of the frame to each.
        for (uint32_t tirn : rule->tir_numbers())
            deliver_to_tir(frame, p, tirn, rule->flow_id());
        return;
    }
    if (!m_steering.active()) {
        drop(RxDrop::no_rule);
        return;
    }
    m_steering.run(frame.data, frame.len, p, ignore_macs, m_steered);
    // A rule of the root table took it: what happens to it from here is its destination's.
    m_to_destination = p.layout.l4 != 0 && m_steered.miss != SteerMiss::root_miss;
    count_host_lost(arrived);
    switch (m_steered.miss) {
    case SteerMiss::none:
        break;
    case SteerMiss::root_miss:
        return drop(RxDrop::root_miss);
    case SteerMiss::table_miss:
        return drop(RxDrop::table_miss);
    case SteerMiss::no_forward:
        return drop(RxDrop::no_forward);
    case SteerMiss::loop:
        return drop(RxDrop::steering_loop);
    }
    FrameView steered{m_steered.frame, m_steered.len, frame.time_ns};
    // The checksums are checked as the frame arrives, before any action rewrites it: padding or
    // a header inserted by steering does not make a good packet bad. The layers the actions
    // inserted are the adapter's own and count as good.
    const uint8_t arrival_bits = p.checksum_bits;
    const bool had_l3 = p.layout.l3 != 0;
    const bool had_l4 = p.layout.l4 != 0;
    parse_headers(steered.data, steered.len, p, true);
    p.checksum_bits =
        static_cast<uint8_t>((had_l3 ? arrival_bits & 0x04 : (p.layout.l3 != 0 ? 0x04 : 0)) |
                             (had_l4 ? arrival_bits & 0x02 : (p.layout.l4 != 0 ? 0x02 : 0)));
    for (uint32_t tirn : m_steered.tirs)
        deliver_to_tir(steered, p, tirn, m_steered.flow_tag);
}

// A frame the port does not take whole (beyond its largest, lengths it cannot have, a
// fragment) is counted for its destination when some rule of the adapter would have taken it
// by its headers, a regular rule or a rule of the root steering table (where the eCPRI and RTP
// header-data split layouts name the flows they take, by addresses, EtherType, VLAN and ports):
// what a receive queue of its own lost. What later tables would have made of it (parse-graph
// samples, metadata) is not asked: they choose among the frames of flows already taken. The
// host's own traffic on the interface (TCP of up to 64 KB on lo, other protocols, datagrams to
// no rule's destination) is no too-long drop of the adapter's, whatever its length: it goes as
// any frame no rule takes.
void RxEngine::drop_unread(const FrameView& arrived, RxDrop why) {
    Parsed p;
    parse_outer_headers(arrived.data, arrived.len, p, why == RxDrop::fragment);
    const bool ignore_macs = m_device_without_macs && without_macs(p);
    if (!match(p, ignore_macs) && !m_steering.root_matches(p, ignore_macs)) {
        if (why == RxDrop::too_long)
            why = m_steering.active() ? RxDrop::root_miss : RxDrop::no_rule;
        return drop(why);
    }
    m_to_destination = p.layout.l4 != 0;
    m_destination = {p.dst_ip, p.dst_port};
    count_host_lost(arrived);
    drop(why);
    if (why == RxDrop::too_long && m_port && m_to_destination)
        m_port->count(m_destination, FlowCounter::rx_too_long);
}

void RxEngine::drop(RxDrop why) {
    ++m_counters.dropped[static_cast<size_t>(why)];
    if (m_port && m_to_destination)
        m_port->count(m_destination, why);
}

void RxEngine::count_host_lost(const FrameView& arrived) {
    if (arrived.host_lost != 0 && m_port && m_to_destination)
        m_port->count(m_destination, FlowCounter::rx_host_drops, arrived.host_lost);
}

void RxEngine::drop_without_room(RxDrop why) {
    drop(why);
    if (m_port && m_to_destination)
        m_port->count(m_destination, FlowCounter::out_of_buffer);
}

void RxEngine::deliver_to_tir(const FrameView& frame, const Parsed& p, uint32_t tirn,
                              uint32_t flow_tag) {
    if (!m_route.rq || m_route.tirn != tirn) {
        // A stream's frames follow each other to one TIR: its queues are looked up once a
        // batch. What a batch found stays alive until the batch ends (the control plane frees
        // a queue only after sync(), which waits for the pass).
        m_route = Route{};
        const qfab::tir* t = m_adapter.tirs.find(tirn);
        if (!t)
            return drop(RxDrop::no_queue);
        const uint32_t rqn = t->attr().inline_rqn & 0xffffff;
        qfab::rq* q = m_adapter.rqs.find(rqn);
        if (!q)
            return drop(RxDrop::no_queue);
        m_route = {tirn, q, m_adapter.cqs.find(q->cqn()), &m_queues[rqn]};
    }
    deliver(frame, p, flow_tag);
}

namespace {

template <typename T> bool field_matches(T mask, T value, T field) {
    return (field & mask) == (value & mask);
}

} // namespace

// The rule record carries an IPv4 address in its 32-bit field and again in the first four
// bytes of its 16-byte field; a rule that sets only the latter is read from there.
uint32_t rule_ipv4(uint32_t plain, const uint8_t (&wide)[16]) {
    if (plain != 0)
        return plain;
    uint32_t v;
    std::memcpy(&v, wide, 4);
    return v;
}

bool rule_destination(const qfab::flow_rule& rule, Destination& out) {
    const qfab::match_params& m = rule.mask();
    const qfab::match_params& v = rule.value();
    if (rule_ipv4(m.dst_ip, m.dst_addr) != 0xffffffff || m.dst_port != 0xffff)
        return false;
    out = {rule_ipv4(v.dst_ip, v.dst_addr), v.dst_port};
    return true;
}

const qfab::flow_rule* RxEngine::match(const Parsed& p, bool ignore_macs) const {
    const qfab::flow_rule* best = nullptr;
    for (const qfab::flow_rule* r : m_rules) {
        if (!r || !r->applied())
            continue;
        if (best && r->priority() >= best->priority())
            continue; // lower values take precedence; among equals the older rule
        const qfab::match_params& m = r->mask();
        const qfab::match_params& v = r->value();
        bool ok = field_matches(m.ethertype, v.ethertype, p.ethertype) &&
                  field_matches(m.vlan_id, v.vlan_id, p.vlan_id) &&
                  field_matches(m.ip_version, v.ip_version, p.ip_version) &&
                  field_matches(m.ip_protocol, v.ip_protocol, p.ip_protocol) &&
                  field_matches(rule_ipv4(m.src_ip, m.src_addr), rule_ipv4(v.src_ip, v.src_addr),
                                p.src_ip) &&
                  field_matches(rule_ipv4(m.dst_ip, m.dst_addr), rule_ipv4(v.dst_ip, v.dst_addr),
                                p.dst_ip) &&
                  field_matches(m.src_port, v.src_port, p.src_port) &&
                  field_matches(m.dst_port, v.dst_port, p.dst_port);
        for (int i = 0; ok && !ignore_macs && i < 6; ++i)
            ok = field_matches(m.dst_mac[i], v.dst_mac[i], p.macs[i]) &&
                 field_matches(m.src_mac[i], v.src_mac[i], p.macs[6 + i]);
        if (ok)
            best = r;
    }
    return best;
}

void RxEngine::deliver(const FrameView& frame, const Parsed& p, uint32_t flow_tag) {
    qfab::rq* q = m_route.rq;
    if (q->get_state() != qfab::RQ_STATE_RDY) {
        drop(RxDrop::queue_not_ready);
        return;
    }
    CompletionQueue* cq = m_route.cq;
    if (!cq) {
        drop(RxDrop::no_queue);
        return;
    }
    QueueState& st = *m_route.state;
    bool placed = q->is_placement_order() ? place_ordered(frame, p, *q, st, *cq, flow_tag)
                                          : place_striding(frame, p, *q, st, *cq, flow_tag);
    if (placed)
        ++m_counters.completed;
}

namespace {

// Starts the completion at the queue's producer counter: the entry's body is cleared and its
// owner byte left for finish_cqe.
uint8_t* begin_cqe(CompletionQueue& cq) {
    uint32_t n = cq.produced();
    uint8_t* slot = cq.buf() + static_cast<size_t>(n & (cq.cqe_cnt() - 1)) * cq.cqe_size();
    uint8_t* e = slot + (cq.cqe_size() - cqe::size);
    std::memset(e, 0, cqe::size - 1);
    return e;
}

// Hands the entry to software: the owner byte goes last, after the body (release), with the
// owner bit of the pass over the ring.
void finish_cqe(CompletionQueue& cq, uint8_t* e) {
    uint8_t owner = (cq.produced() & cq.cqe_cnt()) != 0 ? 1 : 0;
    __atomic_store_n(e + cqe::op_own, static_cast<uint8_t>(opcode_receive << 4 | owner),
                     __ATOMIC_RELEASE);
    cq.add_produced(1);
}

} // namespace

// A stream's buffer holds each packet's network headers in a fixed number of bytes, which the
// library takes from the interface the stream is on: a tag is counted there only on a VLAN
// interface. The port's own interface carries its frames untagged, so a tag that names no VLAN
// stacked on the port (another VLAN, or a priority tag with VLAN 0) comes off, as an adapter's
// VLAN stripping takes it, and the datagram lands where the stream reads it. (A placement-order
// queue places the UDP payload, wherever it lies.)
FrameView RxEngine::as_placed(const FrameView& frame) {
    if (frame.len < vlan_tag_at + vlan_tag_bytes)
        return frame;
    const uint16_t tpid = load_be16(frame.data + vlan_tag_at);
    if (tpid != tpid_8021q && tpid != tpid_8021ad)
        return frame;
    const uint16_t vlan = load_be16(frame.data + vlan_tag_at + 2) & 0x0fff;
    if (vlan != 0 &&
        std::find(m_port_vlans.begin(), m_port_vlans.end(), vlan) != m_port_vlans.end())
        return frame;
    uint8_t* f = m_untagged.data();
    std::memcpy(f, frame.data, vlan_tag_at);
    std::memcpy(f + vlan_tag_at, frame.data + vlan_tag_at + vlan_tag_bytes,
                frame.len - vlan_tag_at - vlan_tag_bytes);
    return {f, frame.len - vlan_tag_bytes, frame.time_ns, frame.sums_right};
}

bool RxEngine::place_striding(const FrameView& tagged, const Parsed& p, qfab::rq& q, QueueState& st,
                              CompletionQueue& cq, uint32_t flow_tag) {
    const qfab::striding_rq_attr& a = q.striding_attr();
    uint32_t producer = load_dbrec(q.get_dbrec()) & 0xffff;
    if (((producer - st.wqe_counter) & 0xffff) == 0) {
        drop_without_room(RxDrop::no_wqe);
        return false;
    }
    // The queue is read back through its doorbell record only when a work request completes,
    // so a ring smaller than the posted strides would be overwritten: such frames are dropped.
    uint32_t consumer = load_dbrec(cq.dbrec()) & 0xffffff;
    if (((cq.produced() - consumer) & 0xffffff) >= cq.cqe_cnt()) {
        drop_without_room(RxDrop::cq_full);
        return false;
    }
    const uint8_t* wqe =
        static_cast<const uint8_t*>(q.get_wq_buf()) +
        static_cast<size_t>(st.wqe_counter & (q.get_wqe_num() - 1)) * (q.get_stride() / 16);
    uint32_t lkey = load_be32(wqe + rwqe_lkey);
    uint64_t addr = load_be64(wqe + rwqe_addr) + uint64_t{st.stride} * a.stride_size;
    const FrameView frame = as_placed(tagged);
    // A frame longer than a stride fills its stride, no more, and its completion counts the
    // whole frame: the application learns that the stride holds part of a packet.
    if (!write(lkey, addr, frame.data, std::min(frame.len, a.stride_size))) {
        drop(RxDrop::key_fault);
        return false;
    }
    uint8_t* e = begin_cqe(cq);
    e[cqe_checksum] = p.checksum_bits;
    store_be32(e + cqe_byte_count, frame.len & 0xffff);
    store_be64(e + cqe_timestamp, timestamp(q, st, frame.time_ns));
    store_be32(e + cqe_flow_tag, flow_tag & 0xffffff);
    store_be16(e + cqe_stride_index, static_cast<uint16_t>(st.stride));
    finish_cqe(cq, e);
    if (++st.stride == a.num_strides) {
        st.stride = 0;
        ++st.wqe_counter;
    }
    return true;
}

namespace {

// The sequence value a placement-order queue places a packet by, from its UDP payload.
bool sequence_of(qfab::qfab_ibq_protocol protocol, const uint8_t* pl, uint32_t len, uint32_t& seq) {
    switch (protocol) {
    case qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN:
        if (len < 12)
            return false;
        seq = load_be16(pl + 2); // RFC 3550 5.1
        return true;
    case qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN: {
        // The ST 2110-20 payload header starts with the high 16 bits of the extended
        // sequence number, after the RTP header with its CSRCs and extension (RFC 3550 5.3.1).
        if (len < 12)
            return false;
        uint32_t hdr = 12 + 4u * (pl[0] & 0x0f);
        if ((pl[0] & 0x10) != 0) {
            if (len < hdr + 4)
                return false;
            hdr += 4 + 4u * load_be16(pl + hdr + 2);
        }
        if (len < hdr + 2)
            return false;
        seq = uint32_t{load_be16(pl + hdr)} << 16 | load_be16(pl + 2);
        return true;
    }
    case qfab::QFAB_IBQ_PROTOCOL_ECPRI:
        // eCPRI common header (4 bytes), PC id and sequence id, then the O-RAN U-plane
        // header: start symbol in the low 6 bits of byte 11, start PRB in the 10 bits that
        // follow the section id, section flags.
        if (len < 16)
            return false;
        seq = (pl[11] & 0x0fu) << 9 | (((pl[13] & 0x03u) << 8 | pl[14]) & 0x1ffu);
        return true;
    }
    return false;
}

} // namespace

bool RxEngine::place_ordered(const FrameView& frame, const Parsed& p, qfab::rq& q, QueueState& st,
                             CompletionQueue& cq, uint32_t flow_tag) {
    const qfab::ibq_rq_attr& a = q.ibq_attr();
    uint32_t seq = 0;
    const uint8_t* pl = frame.data + p.layout.l4 + 8;
    uint32_t pl_len = p.layout.l4 != 0 ? p.layout.l4_len - 8 : 0;
    if (p.layout.l4 == 0 || !sequence_of(q.protocol(), pl, pl_len, seq) ||
        pl_len < a.scatter_offset) {
        drop(RxDrop::no_sequence);
        return false;
    }
    // A payload longer than a stride fills its stride, no more, and counts whole in the byte
    // count: the application learns that the stride holds part of a packet.
    uint32_t len = pl_len - a.scatter_offset;
    uint32_t index = seq & (a.num_strides - 1);
    if (!write(q.placement_mkey(), uint64_t{index} * a.stride_size, pl + a.scatter_offset,
               std::min(len, a.stride_size))) {
        drop(RxDrop::key_fault);
        return false;
    }
    st.bytes_placed += len; // wraps at 2^32, as the poller expects
    uint8_t* e = begin_cqe(cq);
    store_be32(e + cqe_sequence, index);
    e[cqe_checksum] = p.checksum_bits;
    store_be32(e + cqe_byte_count, st.bytes_placed);
    store_be64(e + cqe_timestamp, timestamp(q, st, frame.time_ns));
    store_be32(e + cqe_flow_tag, flow_tag & 0xffffff);
    finish_cqe(cq, e);
    return true;
}

bool RxEngine::write(uint32_t lkey, uint64_t addr, const uint8_t* src, uint32_t len) {
    m_segments.clear();
    if (m_keys.segments(lkey, addr, len, m_segments) != GatherResult::ok)
        return false;
    for (const HostSegment& s : m_segments) {
        if (s.host) // null: the reserved sink
            std::memcpy(s.host, src, s.len);
        src += s.len;
    }
    return true;
}

uint64_t RxEngine::timestamp(const qfab::rq& q, QueueState& st, uint64_t arrival_ns) {
    // Frames reach a queue stamped by whoever put them on the wire (on the in-process wire each
    // sender's schedule, on the packet wire the host): one stamped before the frame the queue
    // took last gets that frame's stamp, as an adapter stamps from its one clock in the order
    // the frames come.
    const uint64_t at_ns = st.last_ns = std::max(st.last_ns, arrival_ns);
    uint8_t format = q.is_placement_order() ? q.ibq_attr().ts_format : q.striding_attr().ts_format;
    if (format == qfab::TS_FORMAT_REAL_TIME)
        return real_time_format(at_ns);
    // Stamped at arrival, as the real-time format is, not when this pass got to the frame. Each
    // pass places arrivals on the counter from a fresh reading of the host's clocks, which a
    // loaded host reads microseconds apart and a step of the real-time clock moves: a frame never
    // gets a stamp before the one of a frame its queue took earlier, as from a counter.
    st.last_ticks = std::max(st.last_ticks, m_adapter.clock().ticks_at(m_pass_instant, at_ns));
    return st.last_ticks;
}

void RxEngine::post_events() {
    for (const auto& [rqn, st] : m_queues) {
        qfab::rq* q = m_adapter.rqs.find(rqn);
        if (!q)
            continue;
        CompletionQueue* cq = m_adapter.cqs.find(q->cqn());
        if (cq && cq->verbs_cq())
            signal_cq_if_armed(static_cast<ibv_cq*>(cq->verbs_cq()));
    }
}

} // namespace kestavox::swa
