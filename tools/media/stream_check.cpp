/*
 * Checks a received stream packet by packet and measures its frame periods. chunk and packet take
 * the lock and hand each packet to check, which finds the packet's index from its sequence number,
 * rebuilds the packet with the Format and compares it. A stream from any sender goes to check_rtp
 * instead, which checks only RTP fields. account moves the sequence on and keeps m_gaps of missing
 * packets, so a late arrival turns from lost into out of order. frame_start turns the stamps of
 * frames' first packets into periods, and judge weighs each one a frame later against the
 * tolerance and the hold-ups from Handovers, the late count and the held-time readings; finish
 * closes the sequence at the sent count and judges the last period.
 */
#include "tools/media/stream_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestavox::media {

namespace {

// A packet further than this from the sequence is no packet of the stream.
constexpr int64_t max_jump = int64_t{1} << 30;

} // namespace

// Overwrites the slot whatever it held, so a chunk keep chunks later replaces an older one. ended
// goes back to 0 until end is called.
void Handovers::begin(uint64_t first, uint64_t ns, const LateReading* late) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_times[slot(first)] = {first, ns, 0, late != nullptr, late ? *late : LateReading{}};
}

// The first test ignores an end for a chunk whose slot a later chunk has since taken. ended is at
// least begun, so a clock that reads earlier never gives an end before the begin.
void Handovers::end(uint64_t first, uint64_t ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Handover& h = m_times[slot(first)];
    if (h.first == first)
        h.ended = std::max(ns, h.begun);
}

bool Handovers::handed_after(uint64_t first, uint64_t last, uint64_t since_ns, uint64_t now_ns,
                             uint64_t& late_ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    late_ns = 0;
    // Starts at the first chunk boundary at or after `first`: with 4 packets a chunk, first 5 and
    // last 13 visit the chunks starting at 8 and 12. A range holding no chunk start visits none
    // and answers true with 0.
    for (uint64_t c = (first + m_chunk_packets - 1) / m_chunk_packets * m_chunk_packets; c <= last;
         c += m_chunk_packets) {
        const Handover& h = m_times[slot(c)];
        // A slot holding another chunk means this one was never recorded or was overwritten, so
        // the answer is unknown.
        if (h.first != c)
            return false;
        // A chunk not yet ended counts as handed over by now_ns, and never before its begin.
        const uint64_t had = h.ended != 0 ? h.ended : std::max(now_ns, h.begun);
        if (had > since_ns)
            late_ns = std::max(late_ns, had - since_ns);
    }
    return true;
}

bool Handovers::late_before(uint64_t n, LateReading& late) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rounds n down to its chunk's first packet: with 4 packets a chunk, packet 10 is in the chunk
    // starting at 8.
    const uint64_t first = n / m_chunk_packets * m_chunk_packets;
    const Handover& h = m_times[slot(first)];
    if (h.first != first || !h.has_late)
        return false;
    late = h.late;
    return true;
}

// The first measurement sets min and max regardless of their zero defaults.
void PeriodStats::measured(double ns) {
    min_ns = count == 0 ? ns : std::min(min_ns, ns);
    max_ns = count == 0 ? ns : std::max(max_ns, ns);
    ++count;
    sum_ns += ns;
}

void PeriodStats::merge(const PeriodStats& o) {
    // Stats with no measurements leave min and max alone, so their zeros never become the minimum.
    if (o.count != 0) {
        min_ns = count == 0 ? o.min_ns : std::min(min_ns, o.min_ns);
        max_ns = count == 0 ? o.max_ns : std::max(max_ns, o.max_ns);
    }
    count += o.count;
    sum_ns += o.sum_ns;
    judged += o.judged;
    outside += o.outside;
    excused += o.excused;
    handed_late += o.handed_late;
    engine_late += o.engine_late;
    worst_outside_ns = std::max(worst_outside_ns, o.worst_outside_ns);
    worst_excused_ns = std::max(worst_excused_ns, o.worst_excused_ns);
    first += o.first;
    not_held += o.not_held;
    retimed += o.retimed;
    unknown += o.unknown;
    unmeasured += o.unmeasured;
}

// The format is kept by reference, so it must outlive the check. m_expected is sized for the
// largest packet, so build can write any index into it.
StreamCheck::StreamCheck(const Format& format, uint32_t flow_id, double tolerance_ns)
    : m_format(format), m_flow_id(flow_id), m_tolerance_ns(tolerance_ns),
      m_expected(format.max_packet_size()) {}

void StreamCheck::chunk(const kvox_in_completion& c, uint16_t hdr_stride, uint16_t data_stride,
                        uint64_t taken_ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // hdr_ptr may be null, and then each packet lies wholly in the data stride. Packet i's parts
    // start at i times each stride.
    const auto* hdr = static_cast<const uint8_t*>(c.hdr_ptr);
    const auto* data = static_cast<const uint8_t*>(c.data_ptr);
    for (uint32_t i = 0; i < c.chunk_size; ++i) {
        const kvox_in_packet_info& info = c.packet_info_arr[i];
        check(hdr ? hdr + size_t{i} * hdr_stride : nullptr, info.hdr_size,
              data + size_t{i} * data_stride, info.data_size, info.flow_id, info.timestamp,
              taken_ns);
    }
}

void StreamCheck::packet(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data,
                         uint32_t data_size, uint32_t flow_id, uint64_t timestamp_ns,
                         uint64_t taken_ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    check(hdr, hdr_size, data, data_size, flow_id, timestamp_ns, taken_ns);
}

void StreamCheck::check(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data,
                        uint32_t data_size, uint32_t flow_id, uint64_t timestamp_ns,
                        uint64_t taken_ns) {
    // Streams of any sender get only the RTP checks, none of the byte comparison below.
    if (m_any_sender)
        return check_rtp(hdr, hdr_size, data, data_size, flow_id, timestamp_ns, taken_ns);
    ++m_counts.packets;
    // The packet as one run of bytes: header stride, then payload stride.
    auto byte = [&](uint32_t i) { return i < hdr_size ? hdr[i] : data[i - hdr_size]; };
    const uint32_t size = hdr_size + data_size;
    // With an extended sequence the two bytes after the 12-byte RTP header hold its high 16 bits,
    // so 14 bytes identify a packet.
    const uint32_t id_bytes = m_format.extended_sequence() ? 14 : 12;
    if (size < id_bytes) {
        fault(m_next, "a packet of " + std::to_string(size) + " bytes");
        return;
    }
    // Which packet this is: its sequence number, unwrapped around the sequence so far.
    const uint32_t expected_seq = m_format.sequence_of(m_next);
    // The difference is taken in the sequence's width and sign-extended, so wrapping works:
    // expecting 0xFFFF and seeing 0x0002 gives a jump of 3 in 16 bits.
    int64_t jump;
    if (m_format.extended_sequence()) {
        const uint32_t seq = static_cast<uint32_t>(byte(12)) << 24 |
                             static_cast<uint32_t>(byte(13)) << 16 |
                             static_cast<uint32_t>(byte(2)) << 8 | byte(3);
        jump = static_cast<int32_t>(seq - expected_seq);
    } else {
        const auto seq = static_cast<uint16_t>(byte(2) << 8 | byte(3));
        jump = static_cast<int16_t>(seq - static_cast<uint16_t>(expected_seq));
    }
    // A jump to before packet 0, or further ahead than max_jump, cannot be this stream's. The
    // fault is charged to m_next and nothing is accounted.
    if (jump > max_jump || -jump > static_cast<int64_t>(m_next)) {
        fault(m_next, "a sequence number that is no packet of the stream");
        return;
    }
    const uint64_t n = m_next + jump;
    // The rebuilt packet for index n is the reference for both the identity test and the full
    // comparison.
    const uint32_t len = m_format.build(n, m_expected.data());
    // The RTP header and the sequence name the packet: when they are its own, it counts as
    // received, whatever else is wrong with it.
    bool named = true;
    // Only the first id_bytes are compared here: a packet with the right header and a wrong
    // payload still counts as received, and then as a fault.
    for (uint32_t i = 0; i < id_bytes && named; ++i)
        named = byte(i) == m_expected[i];
    if (!named) {
        fault(n, "its RTP header differs from what was sent");
        return;
    }
    // account drops duplicates and counts them as a fault. Past this point the index is settled,
    // so later faults do not make the packet lost.
    if (!account(n))
        return;
    if (flow_id != m_flow_id)
        return fault(n, "flow id " + std::to_string(flow_id));
    if (size != len)
        return fault(n, std::to_string(size) + " bytes, " + std::to_string(len) + " were sent");
    // A header part is expected only when hdr was given, and then of exactly the format's header
    // size.
    if (hdr_size != (hdr ? m_format.header_size() : 0))
        return fault(n, "header part of " + std::to_string(hdr_size) + " bytes");
    if (hdr_size != 0 && std::memcmp(hdr, m_expected.data(), hdr_size) != 0)
        return fault(n, "header bytes differ from what was sent");
    if (std::memcmp(data, m_expected.data() + hdr_size, data_size) != 0)
        return fault(n, "payload bytes differ from what was sent");
    const uint32_t ppf = m_format.packets_per_frame();
    // A frame's first packet starts a period, and its last packet counts the frame. Any packet
    // that failed a check above has returned before either. With one packet a frame, both happen
    // for the same packet.
    if (n % ppf == 0)
        frame_start(n / ppf, timestamp_ns, taken_ns);
    if (n % ppf == ppf - 1)
        ++m_counts.frames;
}

void StreamCheck::frame_start(uint64_t frame, uint64_t timestamp_ns, uint64_t taken_ns) {
    // A frame's first packet that comes after a later frame's measures nothing.
    if (m_last_frame != UINT64_MAX && frame <= m_last_frame)
        return;
    // The engine's hold-ups first: the late count's clock then comes after both.
    const HeldTime held = m_held ? m_held() : HeldTime{};
    // Both readings are taken before the pending period is judged, so judge gets the late count as
    // it stood when this next frame's first packet arrived.
    const LateReading late = m_late ? m_late() : LateReading{};
    if (m_held) {
        // m_helds keeps at most readings_kept entries, dropping the oldest.
        if (m_helds.size() == readings_kept)
            m_helds.erase(m_helds.begin());
        // Each entry is bracketed by taken_ns, taken no earlier, and the late count's read time,
        // taken no later. A 0 in either means unknown to adapter_held.
        m_helds.push_back({taken_ns, late.read_ns, held});
    }
    if (m_pending) {
        // The period measured at the previous frame start is judged now, with this frame's reading
        // as its end.
        judge(m_period, late, taken_ns);
        m_pending = false;
    }
    if (m_late) {
        // m_readings keeps the size readings_kept that set_engine_late gave it, one reading
        // sliding out as one comes in.
        m_readings.erase(m_readings.begin());
        m_readings.push_back(late);
    }
    // Only consecutive frames make a period: after frame 4, frame 5 measures its stamp minus frame
    // 4's. Frame 7 instead adds 3 to unmeasured and starts afresh. The first frame seen only
    // records its stamp.
    if (m_last_frame != UINT64_MAX && frame == m_last_frame + 1) {
        m_period = {frame, static_cast<double>(timestamp_ns - m_last_frame_ts), m_last_frame_ts};
        m_pending = true;
        m_counts.period.measured(m_period.ns);
        m_interval.measured(m_period.ns);
    } else if (m_last_frame != UINT64_MAX) {
        // Frame m_last_frame + 1 began unseen: no period ends or starts with it.
        m_counts.period.unmeasured += frame - m_last_frame;
        m_interval.unmeasured += frame - m_last_frame;
    }
    m_last_frame = frame;
    m_last_frame_ts = timestamp_ns;
}

void StreamCheck::judge(const Period& p, const LateReading& late_end, uint64_t now_ns) {
    // off is how far the period lies beyond the tolerance: a 20 ms format period, a 1 ms tolerance
    // and a measured 22.5 ms give 1.5 ms. An off of 0 or below is held.
    const double off = std::fabs(p.ns - m_format.period_ns()) - m_tolerance_ns;
    enum class Verdict {
        held, outside, excused_handed, excused_engine, first, not_held, unknown, retimed
    };
    // Verdicts are tried in order: another sender's stream, the stream's first period, re-timed
    // frames, and only then a period that is off, which is excused, unknown or outside.
    Verdict v = Verdict::held;
    double explained = 0;
    if (m_any_sender) {
        v = Verdict::not_held;
    } else if (p.frame <= 1) {
        v = Verdict::first;
    } else if (m_retimed) {
        v = Verdict::retimed;
    } else if (off > 0) {
        // What can have moved this frame's start against the frame's before: a packet of the
        // frame before, or this frame's first, leaving late.
        const uint32_t ppf = m_format.packets_per_frame();
        uint64_t handed = 0;
        bool known = true;
        // Hand-over times are on the library clock. With receive stamps on another clock they
        // cannot be compared, so a period nothing else explains becomes unknown rather than
        // outside.
        if (m_handovers && !m_stamps_on_library_clock) {
            known = false;
        } else if (m_handovers) {
            // The frame's first chunk against the frame before's start and a period; the frame
            // before's other chunks against its start.
            const uint64_t first = p.frame * ppf;
            uint64_t inside = 0;
            // With 10 packets a frame and frame 5, packet 50's chunk is measured against the frame
            // before's start plus a period. Chunks starting at packets 41 to 49 are measured
            // against that start. The chunk of packet 40, the frame before's first, is in neither
            // range.
            known =
                m_handovers->handed_after(first, first,
                                          p.start_ns + static_cast<uint64_t>(m_format.period_ns()),
                                          now_ns, handed) &&
                m_handovers->handed_after(first - ppf + 1, first - 1, p.start_ns, now_ns, inside);
            handed = std::max(handed, inside);
        }
        // The latest count read before the frame before could leave: the counts only grow.
        LateReading late_start = m_late_start;
        LateReading handed_over;
        if (m_handovers && m_handovers->late_before((p.frame - 1) * ppf, handed_over))
            late_start = handed_over;
        // A reading replaces the start only when taken before the frame before's stamp and neither
        // total is below the current start, so a later but smaller reading never wins. read_ns 0
        // marks the first reading, which never qualifies.
        for (const LateReading& r : m_readings)
            if (m_stamps_on_library_clock && r.read_ns != 0 && r.read_ns < p.start_ns &&
                r.packets >= late_start.packets && r.sum_ns >= late_start.sum_ns)
                late_start = r;
        // The adapter sees a doorbell rung late when it next looks: beyond its count's
        // threshold, that is counted late too.
        const double by_hand = handed != 0 ? static_cast<double>(handed + uncounted_late_ns) : 0;
        // by_hand is 0 when nothing was handed late, and otherwise the hand-over delay plus
        // uncounted_late_ns. by_engine is what late_bound gives from the two readings, plus
        // adapter_held's engine wait. For example, off 1.5 ms with by_hand 0 and by_engine 2 ms is
        // excused as engine-late.
        double by_engine = m_late ? static_cast<double>(late_bound(late_start, late_end)) : 0;
        by_engine += static_cast<double>(adapter_held(p));
        explained = by_hand + by_engine;
        // A tie between the two counts as handed late.
        if (off <= explained)
            v = by_hand >= by_engine ? Verdict::excused_handed : Verdict::excused_engine;
        else if (!known)
            v = Verdict::unknown;
        else
            v = Verdict::outside;
    }
    // The run's totals and the interval since the last counts call get the same verdict. The
    // unjudged verdicts continue past ++judged, and the others reach it.
    for (PeriodStats* s : {&m_counts.period, &m_interval}) {
        switch (v) {
        case Verdict::first:
            ++s->first;
            continue;
        case Verdict::not_held:
            ++s->not_held;
            continue;
        case Verdict::retimed:
            ++s->retimed;
            continue;
        case Verdict::unknown:
            ++s->unknown;
            continue;
        case Verdict::held:
            break;
        case Verdict::outside:
            ++s->outside;
            s->worst_outside_ns = std::max(s->worst_outside_ns, off - explained);
            break;
        case Verdict::excused_handed:
        case Verdict::excused_engine:
            ++s->excused;
            ++(v == Verdict::excused_handed ? s->handed_late : s->engine_late);
            s->worst_excused_ns = std::max(s->worst_excused_ns, off);
            break;
        }
        ++s->judged;
    }
}

// Takes the last reading known to be taken by the time the frame was due and the first taken after
// the frame left (its own stamp). It returns how much the adapter and steal times grew between
// them. With no reading after, nothing is excused; with none before, the oldest kept reading
// stands in.
uint64_t StreamCheck::adapter_held(const Period& p) const {
    if (!m_stamps_on_library_clock || m_helds.empty())
        return 0;
    const uint64_t due = p.start_ns + static_cast<uint64_t>(m_format.period_ns());
    const uint64_t left = p.start_ns + static_cast<uint64_t>(p.ns);
    const Held* from = nullptr;
    const Held* to = nullptr;
    for (const Held& h : m_helds) {
        if (h.before_ns != 0 && h.before_ns <= due)
            from = &h;
        if (!to && h.after_ns >= left)
            to = &h;
    }
    if (!to)
        return 0;
    if (!from)
        from = &m_helds.front();
    // A counter that went backwards counts as no growth rather than wrapping.
    auto grew = [](uint64_t a, uint64_t b) { return b > a ? b - a : 0; };
    return grew(from->held.adapter_ns, to->held.adapter_ns) +
           grew(from->held.steal_ns, to->held.steal_ns);
}

void StreamCheck::check_rtp(const uint8_t* hdr, uint32_t hdr_size, const uint8_t* data,
                            uint32_t data_size, uint32_t flow_id, uint64_t timestamp_ns,
                            uint64_t taken_ns) {
    ++m_counts.packets;
    auto byte = [&](uint32_t i) { return i < hdr_size ? hdr[i] : data[i - hdr_size]; };
    // Checks version 2 in the top two bits of byte 0 and the payload type in byte 1's low 7 bits.
    // A failing packet is charged to m_next and not accounted.
    if (hdr_size + data_size < 12 || byte(0) >> 6 != 2 ||
        (byte(1) & 0x7f) != m_format.payload_type())
        return fault(m_next,
                     "no RTP packet of payload type " + std::to_string(m_format.payload_type()));
    const auto seq = static_cast<uint16_t>(byte(2) << 8 | byte(3));
    const uint32_t rtp_time = static_cast<uint32_t>(byte(4)) << 24 |
                              static_cast<uint32_t>(byte(5)) << 16 |
                              static_cast<uint32_t>(byte(6)) << 8 | byte(7);
    // The first packet to arrive is index 0: its sequence number and RTP timestamp anchor the
    // rest.
    if (!m_sequence_known) {
        m_first_sequence = seq;
        m_newest_time = rtp_time;
        m_sequence_known = true;
    }
    // jump is the sequence difference from the expected next, as 16 bits signed: expecting 100 and
    // seeing 103 gives 3.
    int64_t jump = static_cast<int16_t>(seq - static_cast<uint16_t>(m_first_sequence + m_next));
    // 16 bits of sequence are all another sender gives: after a gap of more than half of them
    // the next packet looks like one from before. Its RTP timestamp tells: a packet sent before
    // (again, or late) carries one no later than the newest seen, while one later than that is
    // the stream going on, and the packets in between are lost.
    if (static_cast<int32_t>(rtp_time - m_newest_time) > 0) {
        // After 40000 lost packets, jump reads -25536; a newer RTP timestamp turns it into 40000.
        if (jump < 0)
            jump += 65536;
        m_newest_time = rtp_time;
    }
    // An index before the first packet's cannot be placed.
    if (-jump > static_cast<int64_t>(m_next))
        return fault(m_next, "a sequence number before the first packet's");
    const uint64_t n = m_next + jump;
    if (!account(n))
        return;
    if (flow_id != m_flow_id)
        return fault(n, "flow id " + std::to_string(flow_id));
    // A frame's first packet is the one after a marker; out of order, it measures no period.
    if (n == m_frame_start)
        frame_start(m_frames_begun++, timestamp_ns, taken_ns);
    // Audio: every packet is a packet time of its own, whatever its marker says.
    if ((byte(1) & 0x80) || m_format.packets_per_frame() == 1) {
        // A marked packet, or any audio packet, closes a frame, so the next index starts the next
        // frame. Frames are numbered by how many starts arrived, not by packet index.
        ++m_counts.frames;
        m_frame_start = n + 1;
    }
}

void StreamCheck::missing_until(uint64_t end) {
    // Packets reported bad since the last one that arrived stand in the gap's first places.
    const uint64_t bad = std::min(m_bad_unplaced, end - m_next);
    m_bad_unplaced -= bad;
    if (end > m_next + bad) {
        m_gaps.emplace(m_next + bad, end);
        m_counts.lost += end - m_next - bad;
    }
}

bool StreamCheck::account(uint64_t n) {
    if (n >= m_next) {
        missing_until(n);
        m_next = n + 1;
        return true;
    }
    // An earlier packet: one that was missing, or one seen already.
    auto it = m_gaps.upper_bound(n);
    if (it == m_gaps.begin() || std::prev(it)->second <= n) {
        fault(n, "it arrived twice");
        return false;
    }
    --it;
    const uint64_t first = it->first, end = it->second;
    m_gaps.erase(it);
    // Splits the gap around n: gap 10 to 15 with n 12 leaves 10 to 12 and 13 to 15, and an empty
    // side is not kept.
    if (first < n)
        m_gaps.emplace(first, n);
    if (n + 1 < end)
        m_gaps.emplace(n + 1, end);
    // The packet moves from lost to out of order.
    --m_counts.lost;
    ++m_counts.out_of_order;
    return true;
}

void StreamCheck::reported_bad() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted as received and as a fault at m_next but not accounted; the next missing_until
    // places it in a gap.
    ++m_counts.packets;
    ++m_bad_unplaced;
    fault(m_next, "the library reported a bad packet (17)");
}

void StreamCheck::fault(uint64_t n, const std::string& what) {
    ++m_counts.bad;
    // Only the first fault's text is kept; later ones are only counted.
    if (m_first_fault.empty())
        m_first_fault = "packet " + std::to_string(n) + ": " + what;
}

CheckCounts StreamCheck::counts(PeriodStats* interval) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reading the interval resets it, so each call sees only the periods since the previous one.
    if (interval) {
        *interval = m_interval;
        m_interval = {};
    }
    return m_counts;
}

uint64_t StreamCheck::next_expected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next;
}

CheckCounts StreamCheck::finish(uint64_t sent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Packets never seen up to sent become lost, less any reported bad. A sent count at or below
    // m_next changes nothing.
    if (sent > m_next) {
        missing_until(sent);
        m_next = sent;
    }
    if (m_pending) {
        // With now_ns 0, a chunk still being handed over counts as handed at its begin.
        judge(m_period, m_late ? m_late() : LateReading{}, 0);
        m_pending = false;
    }
    return m_counts;
}

std::string StreamCheck::first_fault() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first_fault;
}

} // namespace kestavox::media
