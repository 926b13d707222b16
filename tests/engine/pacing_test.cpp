// Departure times in `fast` pacing are exactly the slot arithmetic of the queue's rate limit,
// and link rate without one; `realtime` pacing holds every packet until its departure time.
#include <functional>
#include <ostream>
#include <utility>

#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {
namespace {

constexpr uint64_t t0 = 1'000'000'000'000;

// ceil(a / b)
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// Nanoseconds a frame holds a link of `mbps`: padded to 60 bytes, plus FCS, preamble and gap.
uint64_t wire_ns(size_t frame, uint64_t mbps) {
    return ceil_div((std::max<size_t>(frame, 60) + 24) * 8000, mbps);
}

class Pacing : public EngineTest {
protected:
    // The port's late counters.
    struct Late {
        uint64_t packets, max_ns, sum_ns;
        bool operator==(const Late&) const = default;
        friend void PrintTo(const Late& l, std::ostream* os) {
            *os << "{" << l.packets << " packets, latest " << l.max_ns << " ns, " << l.sum_ns
                << " ns in all}";
        }
    };
    Late late() {
        const PortCounters& c = engine().port_counters();
        return Late{c.get(PortCounter::tx_late_packets), c.get(PortCounter::tx_late_max_ns),
                    c.get(PortCounter::tx_late_ns)};
    }
    // Writes `pattern` (P packet of `frame` bytes, D dummy) from index `first`, every WQE asking
    // for a completion, rings once and runs one pass at `now`; the completion times.
    std::vector<uint64_t> run(SendQueue& sq, const std::string& pattern, size_t frame,
                              uint16_t first, uint64_t now) {
        if (!m_frame || m_frame->mem.size() != frame)
            m_frame = &buffer(udp_frame(frame - 42));
        for (size_t i = 0; i < pattern.size(); ++i) {
            auto index = static_cast<uint16_t>(first + i);
            Seg h = seg(*m_frame, 0, 42);
            Seg p = seg(*m_frame, 42, static_cast<uint32_t>(frame - 42));
            if (pattern[i] == 'P')
                write_packet_wqe(sq, index, h, p, true);
            else
                write_dummy_wqe(sq, index, h, p, true);
        }
        ring_doorbell(sq, static_cast<uint16_t>(first + pattern.size()));
        engine().step(now);
        return completions(sq);
    }
    std::vector<uint64_t> completions(SendQueue& sq) {
        if (!m_poller || m_poller_cq != &sq.cq()) {
            m_poller.emplace(sq.cq());
            m_poller_cq = &sq.cq();
        }
        std::vector<uint64_t> times;
        while (auto c = m_poller->poll()) {
            EXPECT_EQ(c->opcode, 0);
            times.push_back(c->timestamp);
        }
        return times;
    }

    Buffer* m_frame = nullptr;
    std::optional<CqPoller> m_poller;
    CompletionQueue* m_poller_cq = nullptr;
};

TEST_F(Pacing, RateLimitGivesEveryPacketAndDummyOneSlot) {
    struct Case {
        const char* name;
        uint32_t kbps;
        uint32_t burst_bytes;
        uint16_t typical;
        std::string pattern;
    } cases[] = {
        {"1 Gb/s, no burst", 1'000'000, 1200, 1200, "PPPDPPDP"},
        // Every departure is rounded up to a whole ns; the slots stay where the rate puts them.
        {"slot of a fraction of a ns, no burst", 2'999'999, 1200, 1200, "PPDPPPDPPDPPP"},
        {"slot of a fraction of a ns, burst of 4", 2'999'999, 4800, 1200, "PPDPPPDPPDPPP"},
        {"burst of 2 and a remainder", 2'600'000, 1442 * 2 + 100, 1442, "DPPPDPPPD"},
        {"small packets, burst of 30", 100'000, 1920, 64, std::string(40, 'P') + "DDPP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue& sq = make_queue(64);
        set_rate_limit(sq, c.kbps, c.burst_bytes, c.typical);
        std::vector<uint64_t> got = run(sq, c.pattern, c.typical, 0, t0);
        ASSERT_EQ(got.size(), c.pattern.size());
        uint64_t burst = std::max<uint64_t>(1, c.burst_bytes / c.typical);
        uint64_t slot_x_rate = uint64_t{c.typical} * 8'000'000; // slot * rate, in ns * kbit/s
        uint64_t link = 100'000;
        uint64_t packets_before = 0;
        for (size_t k = 0; k < c.pattern.size(); ++k) {
            uint64_t want = k < burst
                                // The burst leaves back to back: each packet when the one
                                // before it has left the link; a dummy takes no link time.
                                ? t0 + packets_before * wire_ns(c.typical, link)
                                // Then one WQE per slot, counted from the first.
                                : t0 + ceil_div((k - burst + 1) * slot_x_rate, c.kbps);
            EXPECT_EQ(got[k], want) << "WQE " << k << " (" << c.pattern[k] << ")";
            packets_before += c.pattern[k] == 'P';
        }
        auto frames = m_tap.take();
        ASSERT_EQ(frames.size(), packets_before);
        for (size_t k = 0, f = 0; k < c.pattern.size(); ++k) {
            if (c.pattern[k] == 'P') {
                EXPECT_EQ(frames[f++].time, got[k]);
            }
        }
        m_poller.reset();
        drop_queue(sq);
    }
}

class LinkRate : public Pacing {
protected:
    void extra_settings(EnvGuard& env) override { env.set("KVOX_SWA_LINK_MBPS", "10000"); }
};

TEST_F(LinkRate, WithoutALimitPacketsLeaveAtLinkRateAndDummiesTakeNoTime) {
    SendQueue& sq = make_queue(64);
    const size_t sizes[] = {50, 64, 1200, 0, 8900, 64}; // 0: a dummy
    uint64_t want = t0;
    size_t previous = 0;
    uint16_t index = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        if (previous != 0)
            want += wire_ns(previous, 10'000);
        std::vector<uint64_t> got = run(sq, size ? "P" : "D", size ? size : 64, index++, t0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], want);
        previous = size;
    }
}

TEST_F(Pacing, ARequestStartsAtTheLaterOfItsDoorbellAndTheNextFreeSlot) {
    SendQueue& sq = make_queue(64);
    // No limit: a doorbell later than the wire is free starts its request at the doorbell.
    EXPECT_EQ(run(sq, "PP", 1200, 0, t0), (std::vector<uint64_t>{t0, t0 + 98}));
    EXPECT_EQ(run(sq, "P", 1200, 2, t0 + 5000), (std::vector<uint64_t>{t0 + 5000}));

    // 9600 ns slots, one at a time: a doorbell inside a slot waits for the next one; after a
    // long pause the next request leaves at once.
    set_rate_limit(sq, 1'000'000, 1200, 1200);
    uint64_t t1 = t0 + 1'000'000;
    EXPECT_EQ(run(sq, "P", 1200, 3, t1), (std::vector<uint64_t>{t1}));
    EXPECT_EQ(run(sq, "D", 1200, 4, t1 + 100), (std::vector<uint64_t>{t1 + 9600}));
    EXPECT_EQ(run(sq, "P", 1200, 5, t1 + 100), (std::vector<uint64_t>{t1 + 19200}));

    // Bursts of 3: an idle queue saves up to three slots, no more.
    set_rate_limit(sq, 1'000'000, 3600, 1200);
    uint64_t t2 = t1 + 1'000'000;
    EXPECT_EQ(run(sq, "PPPP", 1200, 6, t2),
              (std::vector<uint64_t>{t2, t2 + 98, t2 + 196, t2 + 9600}));
}

TEST_F(Pacing, RealtimePacingHoldsEveryPacketUntilItsDepartureTime) {
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue(64);
    set_rate_limit(sq, 1'000'000, 1200, 1200);
    EXPECT_EQ(run(sq, "PPP", 1200, 0, t0), (std::vector<uint64_t>{t0}));
    EXPECT_EQ(m_tap.take().size(), 1u);
    EXPECT_EQ(engine().step(t0 + 9599), 0u);
    EXPECT_TRUE(m_tap.take().empty());
    EXPECT_EQ(engine().step(t0 + 9600), 1u);
    EXPECT_EQ(m_tap.take().size(), 1u);
    // Late: the packet goes at once, with the departure time its slot gave it.
    EXPECT_EQ(engine().step(t0 + 1'000'000), 1u);
    EXPECT_EQ(completions(sq), (std::vector<uint64_t>{t0 + 9600, t0 + 19200}));
    EXPECT_EQ(m_tap.take().size(), 1u);
}

// A packet that leaves well after its departure (realtime pacing: the engine was busy) or that
// a doorbell the engine saw late let go is counted in the port's counters: how many, the latest
// by how much, and by how much all of them together; nothing is counted for packets that leave
// on time.
TEST_F(Pacing, PacketsHandedOverLateAreCountedInThePortCounters) {
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue(64);
    set_rate_limit(sq, 1'000'000, 1200, 1200);
    run(sq, "PPP", 1200, 0, t0);
    engine().step(t0 + 9600 + late_after_ns);
    EXPECT_EQ(late(), (Late{0, 0, 0})) << "within the engine's own delay";
    // A busy engine: the second packet leaves a millisecond after its slot.
    run(sq, "PP", 1200, 3, t0 + 29'600);
    engine().step(t0 + 1'039'200);
    EXPECT_EQ(late(), (Late{1, 1'000'000, 1'000'000}));
    // Two late in one pass, by 39.6 us and 30 us: the sum grows by both, the latest stays.
    engine().step(t0 + 1'100'000);
    run(sq, "PPP", 1200, 5, t0 + 1'100'000);
    engine().step(t0 + 1'149'200);
    EXPECT_EQ(late(), (Late{3, 1'000'000, 1'069'600}));

    // The queue is idle; its next doorbell is seen 100 us after the engine last looked, so the
    // packet it let go at once may have left that late; the one after it kept its slot.
    engine().step(t0 + 2'000'000);
    run(sq, "PP", 1200, 8, t0 + 2'100'000);
    EXPECT_EQ(late(), (Late{4, 1'000'000, 1'169'600}));
    engine().step(t0 + 2'109'600);
    EXPECT_EQ(late(), (Late{4, 1'000'000, 1'169'600}));
    // Looked at often enough, the same doorbell is not late.
    engine().step(t0 + 3'000'000);
    run(sq, "P", 1200, 10, t0 + 3'000'000 + late_after_ns);
    EXPECT_EQ(late(), (Late{4, 1'000'000, 1'169'600}));

    engine().set_pacing(swa::Pacing::fast);
    engine().step(t0 + 9'000'000'000);
    run(sq, "PPP", 1200, 11, t0 + 9'000'000'000);
    EXPECT_EQ(late(), (Late{4, 1'000'000, 1'169'600})) << "fast pacing waits for no departure";
    engine().step(t0 + 10'000'000'000);
    run(sq, "P", 1200, 14, t0 + 10'000'100'000);
    EXPECT_EQ(late(), (Late{5, 1'000'000, 1'269'600})) << "but a doorbell seen late moves it";
}

// A request written past the doorbell record is a commit waiting for its send time: its
// doorbell is coming, and the engine keeps looking for it. A request already executed, or one
// left from the ring's previous lap, is not.
TEST_F(Pacing, ARequestWrittenAheadOfItsDoorbellSaysADoorbellIsComing) {
    SendQueue& sq = make_queue(64);
    Buffer& frame = buffer(udp_frame(1200 - 42));
    const Seg h = seg(frame, 0, 42), p = seg(frame, 42, 1200 - 42);
    EXPECT_FALSE(engine().doorbell_coming()) << "nothing written";
    write_packet_wqe(sq, 0, h, p, false);
    EXPECT_TRUE(engine().doorbell_coming()) << "written, not rung";
    ring_doorbell(sq, 1);
    engine().step(t0);
    EXPECT_FALSE(engine().doorbell_coming()) << "rung and sent";
    write_packet_wqe(sq, static_cast<uint16_t>(1 + 64), h, p, false);
    EXPECT_FALSE(engine().doorbell_coming()) << "a request of another lap of the ring";
    write_dummy_wqe(sq, 1, h, p, false);
    EXPECT_TRUE(engine().doorbell_coming()) << "a dummy waits for its doorbell too";
}

TEST_F(Pacing, MultiPacketWqeTakesOneSlotPerPacketAndResumesWhereItWaited) {
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue(64);
    set_rate_limit(sq, 1'000'000, 1200, 1200);
    constexpr uint64_t slot = 9600;
    std::vector<uint8_t> chunk;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> f = udp_frame(1200 - 42, false, static_cast<uint8_t>(i));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    Buffer& b = buffer(chunk);
    write_multi_packet_wqe(sq, 0, seg(b, 0, 6000), 1200, true);
    write_dummy_wqe(sq, 1, seg(b, 0, 42), seg(b, 42, 1158), true);
    ring_doorbell(sq, 2);
    engine().step(t0);
    engine().step(t0 + 2 * slot);
    EXPECT_EQ(m_tap.take().size(), 3u);
    EXPECT_TRUE(completions(sq).empty()) << "the WQE completes with its last packet";
    engine().step(t0 + 5 * slot);
    auto frames = m_tap.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes, with_reference_checksums(udp_frame(1158, false, 4), true, true));
    EXPECT_EQ(completions(sq), (std::vector<uint64_t>{t0 + 4 * slot, t0 + 5 * slot}));
}

// Runs `action` when frames reach the segment: the first time only (between a pass's rounds),
// or every time.
class OnArrival : public FrameReceiver {
public:
    enum When { first, every };
    OnArrival(When when, std::function<void()> action) : m_when(when), m_action(std::move(action)) {
        InprocSegment::get().join(this);
    }
    ~OnArrival() override { InprocSegment::get().leave(this); }
    void receive(const FrameView*, size_t) override {
        if (!m_action)
            return;
        if (m_when == first)
            std::exchange(m_action, {})();
        else
            m_action();
    }

private:
    When m_when;
    std::function<void()> m_action;
};

// A doorbell rung while a pass is busy with another queue is stamped when the pass sees it,
// not with the time the pass began: a request that waited for its send time must not leave
// before the doorbell that released it. The adapter's clock is stepped by a second between the
// pass's rounds, so the two stamps differ by that second whatever the machine's load.
TEST_F(Pacing, ADoorbellRungDuringAPassIsStampedWhenThePassSeesIt) {
    SendQueue& busy = make_queue(512);
    SendQueue& late = make_queue(64);
    Buffer& frame = buffer(udp_frame(1200 - 42));
    const Seg h = seg(frame, 0, 42), p = seg(frame, 42, 1200 - 42);
    // More than one round of frames: the pass puts the rest out after the first round.
    constexpr uint16_t k_busy_packets = 300;
    for (uint16_t i = 0; i < k_busy_packets; ++i)
        write_packet_wqe(busy, i, h, p, false);
    write_packet_wqe(late, 0, h, p, true);
    ring_doorbell(busy, k_busy_packets);

    uint64_t rung_at = 0;
    OnArrival ring_late(OnArrival::first, [&] {
        model().clock().step(1'000'000'000);
        rung_at = model().clock().engine_time_ns();
        ring_doorbell(late, 1);
    });
    engine().step();
    ASSERT_NE(rung_at, 0u) << "the pass never ended a round";
    CqPoller poller(late.cq());
    const auto done = poller.poll();
    ASSERT_TRUE(done.has_value()) << "the doorbell rung during the pass was not seen by it";
    EXPECT_GE(done->timestamp, rung_at)
        << "left " << rung_at - done->timestamp << " ns before its doorbell rang";
}

// A frame leaves when the wire takes it, however long the wire's send then spends delivering it
// (on the loopback the host's whole receive path runs inside the sending call): the time of the
// delivery is not counted against it. The adapter's clock is stepped by a hundred seconds while
// the frame is delivered, so the send "takes" that long; the packet may still count late by the
// engine's own delay between its passes on a busy machine, never by the delivery's.
TEST_F(Pacing, APacketCountsLateByWhenTheWireTookItNotByWhenItsSendReturned) {
    constexpr uint64_t delivery_ns = 100'000'000'000;
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue(64);
    Buffer& frame = buffer(udp_frame(1200 - 42));
    write_packet_wqe(sq, 0, seg(frame, 0, 42), seg(frame, 42, 1200 - 42), false);
    ring_doorbell(sq, 1);
    bool delivered = false;
    OnArrival slow(OnArrival::first, [&] {
        model().clock().step(static_cast<int64_t>(delivery_ns));
        delivered = true;
    });
    // The pass that sees the doorbell may find the packet due a little later, when it was seen.
    for (int pass = 0; pass < 100 && !delivered; ++pass)
        engine().step();
    ASSERT_TRUE(delivered);
    EXPECT_LT(engine().port_counters().get(PortCounter::tx_late_max_ns), delivery_ns);
}

// A doorbell the engine sees late while older requests of its queue still wait moves the new
// requests' start as it moves an idle queue's: they start when it was seen. The packet that
// starts so counts late by the time since the engine last looked at the doorbell record, the
// most the doorbell can have waited, in either pacing.
TEST_F(Pacing, ADoorbellSeenLateBehindWaitingRequestsCountsThePacketItMoved) {
    // Realtime pacing, passes held at given times: a packet waits for its slot while the next
    // doorbell is rung, and the engine, which last looked 5 us after the first, looks again
    // a millisecond later.
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue(64);
    set_rate_limit(sq, 1'000'000, 1200, 1200);
    run(sq, "PP", 1200, 0, t0);
    engine().step(t0 + 5000);
    EXPECT_EQ(run(sq, "P", 1200, 2, t0 + 1'005'000),
              (std::vector<uint64_t>{t0 + 9600, t0 + 1'005'000}));
    // The waiting packet left 995.4 us after its slot, the new one when its doorbell was seen.
    EXPECT_EQ(late(), (Late{2, 1'000'000, 995'400 + 1'000'000}));
    // A late doorbell whose first request is a dummy: the dummy takes the slot at the doorbell,
    // and the packet after it, which leaves a slot later, carries the doorbell's delay.
    engine().step(t0 + 2'000'000);
    EXPECT_EQ(run(sq, "DP", 1200, 3, t0 + 3'000'000), (std::vector<uint64_t>{t0 + 3'000'000}));
    engine().step(t0 + 3'009'600);
    EXPECT_EQ(late(), (Late{3, 1'000'000, 995'400 + 2'000'000}));

    // Fast pacing: a round of a pass sends 256 frames, so a queue of 300 still has requests
    // waiting when the next doorbell is rung, between the rounds, a second later on the
    // engine's clock.
    engine().set_pacing(swa::Pacing::fast);
    const Late before = late();
    SendQueue& busy = make_queue(512);
    Buffer& frame = buffer(udp_frame(1200 - 42));
    const Seg h = seg(frame, 0, 42), p = seg(frame, 42, 1200 - 42);
    constexpr uint16_t k_rung = 300;
    for (uint16_t i = 0; i <= k_rung; ++i)
        write_packet_wqe(busy, i, h, p, false);
    ring_doorbell(busy, k_rung);
    constexpr uint64_t k_second = 1'000'000'000;
    OnArrival ring_late(OnArrival::first, [&] {
        model().clock().step(k_second);
        ring_doorbell(busy, k_rung + 1);
    });
    engine().step();
    SqState state;
    ASSERT_TRUE(engine().queue_state(busy.sqn(), state));
    EXPECT_EQ(state.counters.packets, k_rung + 1u);
    const Late after = late();
    EXPECT_EQ(after.packets, before.packets + 1) << "the packet the late doorbell let go alone";
    EXPECT_GE(after.max_ns, k_second);
    EXPECT_GE(after.sum_ns, before.sum_ns + k_second);
}

// A receiver that reads the port's late counters as a packet arrives finds it counted already:
// the counters are written before the frames they concern are handed to the wire, in either
// pacing.
TEST_F(Pacing, APacketIsCountedLateBeforeAReceiverCanSeeIt) {
    struct Case {
        const char* name;
        swa::Pacing pacing;
        std::string first, second; // rung at t0, and a millisecond later
    } cases[] = {
        {"realtime: a packet handed over a millisecond after its slot", swa::Pacing::realtime, "PP",
         ""},
        {"fast: a packet let go by a doorbell seen a millisecond late", swa::Pacing::fast, "", "P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine().set_pacing(c.pacing);
        SendQueue& sq = make_queue(64);
        set_rate_limit(sq, 1'000'000, 1200, 1200);
        run(sq, c.first, 1200, 0, t0);
        const Late before = late();
        std::vector<Late> seen;
        OnArrival reader(OnArrival::every, [&] { seen.push_back(late()); });
        run(sq, c.second, 1200, static_cast<uint16_t>(c.first.size()), t0 + 1'000'000);
        ASSERT_EQ(seen.size(), 1u) << "one packet arrives";
        EXPECT_EQ(late().packets, before.packets + 1);
        EXPECT_EQ(seen.back(), late());
    }
}

} // namespace
} // namespace kestavox::swa::test
