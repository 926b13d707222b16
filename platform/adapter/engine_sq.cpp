#include "platform/adapter/engine_sq.h"

#include <algorithm>
#include <cstring>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_checksum.h"
#include "platform/adapter/swa_debug.h"

namespace kestavox::swa {

uint64_t EnginePass::doorbell_time() const {
    return clock ? std::max(now, clock->engine_time_ns()) : now;
}

void EnginePass::count_late(uint64_t late_ns) {
    if (late_ns <= late_after_ns)
        return;
    ++late.packets;
    late.max_ns = std::max(late.max_ns, late_ns);
    late.sum_ns += late_ns;
    late_unpublished = true;
}

void EnginePass::handing(size_t frames) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(frames, unsent_count));
    if (n != 0) {
        const uint64_t sent = doorbell_time();
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t due_at = unsent[unsent_head + i];
            count_late(sent - std::min(sent, due_at));
        }
        unsent_head += n;
        unsent_count -= n;
        if (unsent_count == 0)
            unsent_head = 0;
    }
    publish_late();
}

void EnginePass::publish_late() {
    if (!late_unpublished)
        return;
    late_unpublished = false;
    // The sum last: a reader that finds it grown finds the latest grown with it.
    port_counters.set(PortCounter::tx_late_packets, late.packets);
    port_counters.set(PortCounter::tx_late_max_ns, late.max_ns);
    port_counters.set(PortCounter::tx_late_ns, late.sum_ns);
}

void EnginePass::round_sent() {
    handing(unsent_count);
}

SqRunner::SqRunner(SendQueue& sq)
    : m_sq(sq), m_mask(sq.wqe_cnt() - 1), m_keys(sq.adapter().keys()),
      m_produced(sq.cq().produced()) {}

size_t SqRunner::run(EnginePass& pass) {
    if (m_stopped)
        return 0;
    const uint32_t changes = m_sq.rate_limit_changes();
    if (changes != m_limit_changes) {
        m_limit_changes = changes;
        m_limiter.configure(m_sq.rate_limit());
    }
    const uint16_t pi = doorbell_record();
    const uint64_t previous_look = m_look;
    m_look = pass.doorbell_time();
    if (pi != m_seen_pi) {
        // The doorbell was rung at some time since the engine last looked at the record: the
        // requests it lets go start when it was seen, which may be that much later than the
        // library meant, whether the queue was idle or older requests were still waiting.
        note_doorbell(pi, m_look,
                      previous_look != 0 ? m_look - std::min(m_look, previous_look) : 0);
        if (m_ci == m_seen_pi)
            m_rhythm.seen(m_look);
        m_seen_pi = pi;
    }
    size_t done = 0;
    while (m_ci != m_seen_pi) {
        const uint8_t* wqe =
            m_sq.wqe_buf() + static_cast<size_t>(m_ci & m_mask) * SendQueue::wqe_stride;
        Outcome o;
        if (static_cast<uint16_t>(m_seen_pi - m_ci) > m_sq.wqe_cnt()) {
            // The producer is further ahead than the ring holds: what stands there is stale.
            o = fail(wqe, cqe::Error::ring_overrun);
        } else if (m_inject) {
            m_inject = false;
            o = fail(wqe, m_injected);
        } else {
            o = execute(wqe, ready_time(), pass);
        }
        if (o != Outcome::done)
            break;
        ++m_counters.wqes;
        advance();
        ++done;
    }
    return done;
}

void SqRunner::announce_completions() {
    if (m_unpublished == 0)
        return;
    m_sq.cq().add_produced(m_unpublished);
    m_unpublished = 0;
    m_sq.signal_if_armed();
}

SqRunner::Outcome SqRunner::execute(const uint8_t* wqe, uint64_t ready, EnginePass& pass) {
    switch (wqe[wqe::ctrl_opcode]) {
    case wqe::op_send:
        return send_packet(wqe, ready, pass);
    case wqe::op_dummy:
        return send_dummy(wqe, ready, pass);
    case wqe::op_multi_packet:
        return send_multi_packet(wqe, ready, pass);
    default:
        return fail(wqe, cqe::Error::bad_opcode);
    }
}

void SqRunner::emit(const FrameWriter& frame, uint8_t cs_flags, bool wire_sums, uint64_t departure,
                    EnginePass& pass) {
    uint8_t* f = frame.data();
    uint32_t len = frame.size();
    const auto asked = static_cast<uint8_t>(cs_flags & (wqe::cs_l3 | wqe::cs_l4));
    if (!wire_sums)
        finish_checksums(f, len, cs_flags, frame.sum());
    bool udp_sum_right = !wire_sums && (cs_flags & wqe::cs_l4) != 0;
    if (pass.corrupt != 0) {
        FrameLayout h;
        if (parse_frame(f, len, h) && h.l4 != 0) {
            f[h.l4 + 6] ^= 0x5a;
            --pass.corrupt;
            udp_sum_right = false;
        }
    }
    if (m_log)
        m_log->record(f, len, departure);
    note_lateness(departure, pass);
    pass.wire.commit(len, departure, udp_sum_right, wire_sums ? asked : 0);
    --pass.frames_left;
    pass.bytes_left -= std::min(len, pass.bytes_left);
    m_limiter.take(departure);
    m_last_departure = departure;
    uint64_t bits_x1000 = wire_bytes(len) * 8000;
    if (len != m_link_len || pass.link_mbps != m_link_mbps) {
        m_link_len = len;
        m_link_mbps = pass.link_mbps;
        m_link_ns = (bits_x1000 + pass.link_mbps - 1) / pass.link_mbps;
    }
    m_wire_free = departure + m_link_ns;
    ++m_counters.packets;
    m_counters.bytes += len;
}

void SqRunner::start_request(uint64_t departure) {
    if (m_mark_count == 0)
        return;
    Mark& m = m_marks[m_mark_head];
    // Only the first request of a doorbell can start when it was seen: the ones after it keep
    // the stream's pace from there. A request that starts later was held back by the ones
    // before it, not by the doorbell.
    if (m.late != 0 && departure == m.time)
        m_doorbell_late = m.late;
    m.late = 0;
}

void SqRunner::note_lateness(uint64_t departure, EnginePass& pass) {
    // The first packet after a late doorbell started its requests carries the delay (a dummy
    // before it takes a slot, sends nothing, and moved it as much).
    const uint64_t doorbell = std::exchange(m_doorbell_late, 0);
    // With fast pacing nobody waits for a departure, and no packet leaves after it.
    if (pass.fast) {
        pass.count_late(doorbell);
        return;
    }
    // A round hands the wire no more frames than it has room for.
    pass.unsent[pass.unsent_head + pass.unsent_count++] = departure - std::min(departure, doorbell);
}

// The library writes a WQE while the engine may read it here: no doorbell orders the two, as
// none orders an adapter's look at host memory. A torn read only makes the engine look again.
__attribute__((no_sanitize("thread"))) bool SqRunner::doorbell_coming() const {
    if (m_stopped)
        return false;
    const uint8_t* w =
        m_sq.wqe_buf() + static_cast<size_t>(m_seen_pi & m_mask) * SendQueue::wqe_stride;
    // Read here, byte by byte, not through a helper the sanitizer would watch.
    const uint8_t op = w[wqe::ctrl_opcode];
    const auto index = static_cast<uint16_t>(w[wqe::ctrl_index] << 8 | w[wqe::ctrl_index + 1]);
    return index == m_seen_pi &&
           (op == wqe::op_send || op == wqe::op_dummy || op == wqe::op_multi_packet);
}

SqRunner::Outcome SqRunner::send_packet(const uint8_t* wqe, uint64_t ready, EnginePass& pass) {
    uint32_t ds = wqe[wqe::ctrl_ds] & wqe::ds_mask;
    if (wqe[wqe::ctrl_opmod] != 0 || ds <= wqe::packet_first_data_seg || ds > wqe::max_segments)
        return fail(wqe, cqe::Error::bad_opcode);
    uint64_t departure = earliest_departure(ready);
    if (must_wait(departure, pass))
        return Outcome::wait;
    start_request(departure);
    uint8_t cs_flags = wqe[wqe::eth_cs_flags];
    const bool sums_by_wire = wire_sums(pass);
    // Gathered straight into the wire's room; a failed request leaves the room unused.
    FrameWriter frame(pass.wire.frame_room(), (cs_flags & wqe::cs_l4) != 0 && !sums_by_wire);
    for (uint32_t s = wqe::packet_first_data_seg; s < ds; ++s) {
        const uint8_t* seg = wqe + s * wqe::seg_size;
        uint32_t len = load_be32(seg);
        if (len == 0)
            continue;
        if (len > max_frame - frame.size())
            return fail(wqe, cqe::Error::length);
        GatherResult r = m_keys.copy(load_be32(seg + 4), load_be64(seg + 8), len, frame);
        if (r != GatherResult::ok)
            return fail(wqe, r == GatherResult::unknown_key ? cqe::Error::unknown_key
                                                            : cqe::Error::key_range);
    }
    if (frame.size() < min_frame)
        return fail(wqe, cqe::Error::length);
    emit(frame, cs_flags, sums_by_wire, departure, pass);
    complete(wqe, departure);
    return Outcome::done;
}

SqRunner::Outcome SqRunner::send_dummy(const uint8_t* wqe, uint64_t ready, EnginePass& pass) {
    // A dummy takes its turn and its slot, and puts nothing on the wire.
    uint64_t departure = earliest_departure(ready);
    if (must_wait(departure, pass))
        return Outcome::wait;
    start_request(departure);
    m_limiter.take(departure);
    m_last_departure = departure;
    ++m_counters.dummies;
    complete(wqe, departure);
    return Outcome::done;
}

SqRunner::Outcome SqRunner::send_multi_packet(const uint8_t* wqe, uint64_t ready,
                                              EnginePass& pass) {
    uint32_t ds = wqe[wqe::ctrl_ds] & wqe::ds_mask;
    if (wqe[wqe::ctrl_opmod] != wqe::multi_packet_opmod || ds <= wqe::packet_first_data_seg)
        return fail(wqe, cqe::Error::bad_opcode);
    uint32_t size = load_be16(wqe + wqe::eth_mpw_size);
    const uint8_t* seg = wqe + wqe::packet_first_data_seg * wqe::seg_size;
    uint64_t len = load_be32(seg);
    if (size < min_frame || size > max_frame || len == 0)
        return fail(wqe, cqe::Error::length);
    uint64_t count = (len + size - 1) / size;
    uint64_t last_len = len - (count - 1) * size;
    if (last_len < min_frame)
        return fail(wqe, cqe::Error::length);
    m_segments.clear();
    GatherResult r = m_keys.segments(load_be32(seg + 4), load_be64(seg + 8), len, m_segments);
    if (r != GatherResult::ok)
        return fail(wqe, r == GatherResult::unknown_key ? cqe::Error::unknown_key
                                                        : cqe::Error::key_range);
    // Cursor into the segments at the first packet not sent yet.
    size_t si = 0;
    uint64_t off = static_cast<uint64_t>(m_mpw_sent) * size;
    while (off >= m_segments[si].len) {
        off -= m_segments[si].len;
        ++si;
    }
    uint8_t cs_flags = wqe[wqe::eth_cs_flags];
    uint64_t departure = m_last_departure;
    for (uint64_t k = m_mpw_sent; k < count; ++k) {
        auto plen = static_cast<uint32_t>(k + 1 < count ? size : last_len);
        departure = earliest_departure(ready);
        if (must_wait(departure, pass)) {
            m_mpw_sent = static_cast<uint32_t>(k);
            return Outcome::wait;
        }
        if (k == 0)
            start_request(departure);
        const bool sums_by_wire = wire_sums(pass);
        FrameWriter frame(pass.wire.frame_room(), (cs_flags & wqe::cs_l4) != 0 && !sums_by_wire);
        while (frame.size() < plen) {
            const HostSegment& s = m_segments[si];
            auto n = static_cast<uint32_t>(std::min<uint64_t>(plen - frame.size(), s.len - off));
            if (s.host)
                frame.copy(s.host + off, n);
            else
                frame.zeros(n);
            off += n;
            if (off == s.len) {
                off = 0;
                ++si;
            }
        }
        emit(frame, cs_flags, sums_by_wire, departure, pass);
    }
    m_mpw_sent = 0;
    complete(wqe, departure);
    return Outcome::done;
}

uint8_t* SqRunner::next_cqe() {
    CompletionQueue& cq = m_sq.cq();
    size_t slot = m_produced & (cq.cqe_cnt() - 1);
    uint8_t* e = cq.buf() + slot * cq.cqe_size() + (cq.cqe_size() - cqe::size);
    std::memset(e, 0, cqe::op_own);
    uint32_t sqn = m_sq.sqn();
    e[cqe::sqn] = static_cast<uint8_t>(sqn >> 16);
    e[cqe::sqn + 1] = static_cast<uint8_t>(sqn >> 8);
    e[cqe::sqn + 2] = static_cast<uint8_t>(sqn);
    return e;
}

void SqRunner::publish_cqe(uint8_t* e, uint8_t opcode) {
    uint8_t owner = (m_produced & m_sq.cq().cqe_cnt()) ? 1 : 0;
    // The body is visible before the owner byte hands the entry to the poller.
    __atomic_store_n(e + cqe::op_own, static_cast<uint8_t>(opcode << 4 | owner), __ATOMIC_RELEASE);
    ++m_produced;
    ++m_unpublished;
    ++m_counters.completions;
}

void SqRunner::complete(const uint8_t* wqe, uint64_t departure) {
    if ((wqe[wqe::ctrl_signal] & wqe::signal_completion) == 0)
        return;
    uint8_t* e = next_cqe();
    store_be64(e + cqe::timestamp, departure);
    e[cqe::send_opcode] = wqe[wqe::ctrl_opcode];
    store_be16(e + cqe::wqe_counter, m_ci);
    publish_cqe(e, cqe::opcode_requester);
}

SqRunner::Outcome SqRunner::fail(const uint8_t* wqe, cqe::Error error) {
    cqe::Syndromes s = cqe::syndromes_of(error);
    uint8_t* e = next_cqe();
    e[cqe::hw_syndrome] = s.hw;
    e[cqe::hw_syndrome_type] = s.hw_type;
    e[cqe::vendor_syndrome] = s.vendor;
    e[cqe::syndrome] = s.syndrome;
    e[cqe::send_opcode] = wqe[wqe::ctrl_opcode];
    store_be16(e + cqe::wqe_counter, m_ci);
    publish_cqe(e, cqe::opcode_error);
    // The queue stops, as a hardware queue goes to its error state.
    m_stopped = true;
    SWA_DEBUG("send queue %#x: WQE %u failed (syndrome %#x, vendor syndrome %#x); queue stopped",
              m_sq.sqn(), m_ci, s.syndrome, s.vendor);
    return Outcome::failed;
}

void SqRunner::note_doorbell(uint16_t pi, uint64_t now, uint64_t late) {
    if (m_mark_count == m_marks.size()) {
        // Out of marks: the newest one also covers these WQEs, with its earlier time.
        Mark& newest = m_marks[(m_mark_head + m_mark_count - 1) % m_marks.size()];
        newest.pi = pi;
        newest.late = std::max(newest.late, late);
        return;
    }
    m_marks[(m_mark_head + m_mark_count) % m_marks.size()] = {pi, now, late};
    ++m_mark_count;
}

uint64_t SqRunner::ready_time() const {
    return m_mark_count ? m_marks[m_mark_head].time : 0;
}

void SqRunner::advance() {
    ++m_ci;
    while (m_mark_count != 0 && m_marks[m_mark_head].pi == m_ci) {
        m_mark_head = (m_mark_head + 1) % m_marks.size();
        --m_mark_count;
    }
}

} // namespace kestavox::swa
