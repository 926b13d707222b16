// The receiving side's check: what it counts as lost, out of order and bad, and the frame
// periods it measures, for packets handed to it as a receive stream with header-data split
// hands them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

#include "tools/media/format.h"
#include "tools/media/stream_check.h"

namespace kestavox::media {
namespace {

std::unique_ptr<Format> format_of(const std::string& media, const std::string& rtpmap,
                                  const std::string& more, uint32_t first_sequence) {
    SdpText text;
    std::string error;
    EXPECT_TRUE(read_sdp("v=0\ns=t\n" + media + "\n" + rtpmap + "\n" + more, text, error));
    StreamIdentity id;
    id.first_sequence = first_sequence;
    auto f = make_format(text.blocks[0], id, error);
    EXPECT_NE(f, nullptr) << error;
    return f;
}

// 720p50 video: 2880 packets a frame, 20 ms apart.
std::unique_ptr<Format> video(uint32_t first_sequence = 0xFFFFFFF0u) {
    return format_of("m=video 5004 RTP/AVP 96", "a=rtpmap:96 raw/90000",
                     "a=fmtp:96 sampling=RGB; width=1280; height=720; exactframerate=50; depth=8\n",
                     first_sequence);
}

class StreamCheckTest : public testing::Test {
public:
    static constexpr uint32_t k_flow = 7;

    void use(std::unique_ptr<Format> f, double tolerance = 100) {
        m_format = std::move(f);
        m_check = std::make_unique<StreamCheck>(*m_format, k_flow, tolerance);
    }
    // Packet n as the receive stream hands it out, stamped at its frame's time plus `late`,
    // taken at `taken` (0: unknown).
    void deliver(uint64_t n, int64_t late = 0, std::vector<uint8_t>* spoiled = nullptr,
                 uint32_t flow = k_flow, uint64_t taken = 0) {
        std::vector<uint8_t> p(m_format->max_packet_size());
        p.resize(m_format->build(n, p.data()));
        if (spoiled)
            p = *spoiled;
        const uint32_t h = m_format->header_size();
        m_check->packet(p.data(), h, p.data() + h, static_cast<uint32_t>(p.size() - h), flow,
                        stamp_of_frame(n / m_format->packets_per_frame(), late), taken);
    }
    uint64_t stamp_of_frame(uint64_t k, int64_t late) const {
        return static_cast<uint64_t>(1'000'000'000 +
                                     static_cast<int64_t>(k * m_format->period_ns()) + late);
    }
    std::vector<uint8_t> built(uint64_t n) {
        std::vector<uint8_t> p(m_format->max_packet_size());
        p.resize(m_format->build(n, p.data()));
        return p;
    }

    std::unique_ptr<Format> m_format;
    std::unique_ptr<StreamCheck> m_check;
};

TEST_F(StreamCheckTest, AStreamInOrderAcrossTheSequenceWrapIsWhole) {
    // The extended sequence starts 16 short of its 32-bit wrap.
    use(video());
    const uint64_t packets = 3 * 2880;
    for (uint64_t n = 0; n < packets; ++n)
        deliver(n);
    const CheckCounts c = m_check->finish(packets);
    EXPECT_EQ(c.packets, packets);
    EXPECT_EQ(c.frames, 3u);
    EXPECT_EQ(c.lost + c.out_of_order + c.bad, 0u);
    EXPECT_EQ(c.period.count, 2u);
    EXPECT_EQ(c.period.outside, 0u);
    EXPECT_DOUBLE_EQ(c.period.mean_ns(), 20e6);
    EXPECT_EQ(m_check->first_fault(), "");
}

TEST_F(StreamCheckTest, SixteenBitSequencesUnwrapOverLongRuns) {
    use(format_of("m=audio 5006 RTP/AVP 97", "a=rtpmap:97 L24/48000/2", "a=ptime:0.125\n", 0xFFF0));
    for (uint64_t n = 0; n < 70'000; ++n)
        if (n != 65'600)
            deliver(n);
    deliver(65'600);
    const CheckCounts c = m_check->finish(70'000);
    EXPECT_EQ(c.packets, 70'000u);
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.out_of_order, 1u);
    EXPECT_EQ(c.bad, 0u);
}

TEST_F(StreamCheckTest, WhatGoesWrongIsCountedOnce) {
    struct Case {
        const char* name;
        std::function<void(StreamCheckTest&)> run;
        uint64_t lost, out_of_order, bad;
        bool any_sender = false; // checked by its RTP alone
        uint64_t sent = 6;
    } cases[] = {
        {"a gap is lost until the end",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1, 4, 5})
                 t.deliver(n);
         },
         2, 0, 0},
        {"a late packet is out of order, not lost",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1, 3, 4, 5, 2})
                 t.deliver(n);
         },
         0, 1, 0},
        {"a duplicate is bad",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1, 2, 2, 3, 4, 5})
                 t.deliver(n);
         },
         0, 0, 1},
        {"a spoiled pixel byte is bad but arrived",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 6; ++n) {
                 auto p = t.built(n);
                 if (n == 3)
                     p[700] ^= 1;
                 t.deliver(n, 0, &p);
             }
         },
         0, 0, 1},
        {"a spoiled row header is bad",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 6; ++n) {
                 auto p = t.built(n);
                 if (n == 3)
                     p[19] ^= 0x10; // the offset
                 t.deliver(n, 0, &p);
             }
         },
         0, 0, 1},
        {"a wrong RTP timestamp names no packet of the stream: bad, and it is lost",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 6; ++n) {
                 auto p = t.built(n);
                 if (n == 3)
                     p[7] ^= 1;
                 t.deliver(n, 0, &p);
             }
         },
         1, 0, 1},
        {"a packet cut short is bad",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 6; ++n) {
                 auto p = t.built(n);
                 if (n == 3)
                     p.resize(p.size() - 3);
                 t.deliver(n, 0, &p);
             }
         },
         0, 0, 1},
        {"another flow's packet is bad",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 6; ++n)
                 t.deliver(n, 0, nullptr, n == 2 ? 8 : k_flow);
         },
         0, 0, 1},
        {"a packet the library reported bad takes the place of the one it was: bad, not lost",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1})
                 t.deliver(n);
             t.m_check->reported_bad();
             for (uint64_t n : {3, 4, 5})
                 t.deliver(n);
         },
         0, 0, 1},
        {"the last packet reported bad is bad, not lost",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 5; ++n)
                 t.deliver(n);
             t.m_check->reported_bad();
         },
         0, 0, 1},
        {"a gap wider than the packets reported bad is lost beyond them",
         [](StreamCheckTest& t) {
             t.deliver(0);
             t.m_check->reported_bad();
             for (uint64_t n : {4, 5})
                 t.deliver(n);
         },
         2, 0, 1},
        {"another sender's packet reported bad is bad, not lost",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1, 2})
                 t.deliver(n);
             t.m_check->reported_bad();
             for (uint64_t n : {4, 5})
                 t.deliver(n);
         },
         0, 0, 1, true},
        {"the tail that never came is lost",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 4; ++n)
                 t.deliver(n);
         },
         2, 0, 0},
        {"another sender's duplicate is bad",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1, 2, 2, 3, 4, 5})
                 t.deliver(n);
         },
         0, 0, 1, true},
        {"another sender's late packet is out of order",
         [](StreamCheckTest& t) {
             for (uint64_t n : {0, 1, 3, 4, 5, 2})
                 t.deliver(n);
         },
         0, 1, 0, true},
        {"another sender's gap of less than half its 16-bit sequence is lost",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 20'000; ++n)
                 t.deliver(n < 100 ? n : n + 30'000);
         },
         30'000, 0, 0, true, 50'000},
        {"another sender's gap of more than half its 16-bit sequence is lost, not a repeat",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 35'000; ++n)
                 t.deliver(n < 30'000 ? n : n + 40'000);
         },
         40'000, 0, 0, true, 75'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(video());
        if (c.any_sender)
            m_check->any_sender();
        c.run(*this);
        const CheckCounts got = m_check->finish(c.sent);
        EXPECT_EQ(got.lost, c.lost);
        EXPECT_EQ(got.out_of_order, c.out_of_order);
        EXPECT_EQ(got.bad, c.bad);
        EXPECT_EQ(m_check->first_fault().empty(), c.bad == 0) << m_check->first_fault();
    }
}

TEST_F(StreamCheckTest, FramePeriodsFromTheFirstPacketsStamps) {
    use(video(), 100);
    const uint32_t ppf = m_format->packets_per_frame();
    // From frame 1 on the stream runs 5 us early (a first period not held to the tolerance,
    // as an idle rate limiter's burst gives), frame 3 200 ns later than that, frame 4 back in
    // step (200 ns short); the other packets' stamps do not count.
    const int64_t late[] = {0, -5000, -5000, -4800, -5000, -5000};
    for (uint64_t n = 0; n < 6 * ppf; ++n)
        deliver(n, n % ppf == 0 ? late[n / ppf] : 999'999);
    PeriodStats interval;
    const CheckCounts c = m_check->counts(&interval);
    EXPECT_EQ(c.period.count, 5u);
    EXPECT_EQ(c.period.outside, 2u) << "frames 3 and 4, 200 ns off each";
    EXPECT_EQ(c.period.first, 1u);
    EXPECT_EQ(c.period.judged, 3u) << "the last waits for the frame after it, or the end";
    EXPECT_DOUBLE_EQ(c.period.min_ns, 20e6 - 5000);
    EXPECT_DOUBLE_EQ(c.period.max_ns, 20e6 + 200);
    EXPECT_EQ(interval.count, 5u);
    EXPECT_EQ(m_check->counts(&interval).period.count, 5u);
    EXPECT_EQ(interval.count, 0u) << "the interval starts again";
    EXPECT_EQ(m_check->finish(6 * ppf).period.judged, 4u);
}

// Another sender's stream is held to what RTP promises: its own sequence from the first packet
// that arrives, the payload type, frames ended by the marker bit; its bytes are its own.
TEST_F(StreamCheckTest, AnySendersStreamIsCheckedByItsRtpAlone) {
    use(video());
    m_check->any_sender();
    const uint32_t ppf = m_format->packets_per_frame();
    // Another run of the stream (other sequence numbers, timestamps and picture) that this
    // receiver joins in its first frame's tenth packet.
    StreamIdentity other;
    other.first_sequence = 40000;
    other.first_frame = 77;
    SdpText text;
    std::string error;
    ASSERT_TRUE(read_sdp("v=0\ns=t\nm=video 5004 RTP/AVP 96\na=rtpmap:96 raw/90000\n"
                         "a=fmtp:96 sampling=RGB; width=1280; height=720; exactframerate=50; "
                         "depth=8\n",
                         text, error));
    const auto sender = make_format(text.blocks[0], other, error);
    const uint32_t h = m_format->header_size();
    auto send = [&](uint64_t n) {
        std::vector<uint8_t> p(sender->max_packet_size());
        p.resize(sender->build(n, p.data()));
        m_check->packet(p.data(), h, p.data() + h, static_cast<uint32_t>(p.size() - h), k_flow,
                        1'000'000'000 + n);
    };
    for (uint64_t n = 10; n < 3 * ppf; ++n) {
        if (n != 100)
            send(n);
    }
    send(100);
    std::vector<uint8_t> wrong_type = built(0);
    wrong_type[1] = static_cast<uint8_t>((wrong_type[1] & 0x80) | 97);
    m_check->packet(wrong_type.data(), h, wrong_type.data() + h,
                    static_cast<uint32_t>(wrong_type.size() - h), k_flow, 0);
    const CheckCounts c = m_check->counts();
    EXPECT_EQ(c.packets, 3 * ppf - 10 + 1);
    EXPECT_EQ(c.frames, 3u) << "three markers";
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.out_of_order, 1u);
    EXPECT_EQ(c.bad, 1u) << m_check->first_fault();
    EXPECT_EQ(c.period.count, 2u) << "the first from the frame it joined in";
}

// How much later than a time the chunks of some packets came to the library: those whose first
// packet lies in the span, each by when its commit returned, or by now while it has not.
TEST(Handovers, HandedAfterTakesTheChunksThatBeginInTheSpan) {
    constexpr uint64_t us = 1000;
    Handovers h(4);
    for (uint64_t c = 0; c < 6; ++c) {
        h.begin(c * 4, c * 100 * us);
        if (c != 4)
            h.end(c * 4, c * 100 * us + (c == 2 ? 900 * us : 10 * us));
    }
    struct Case {
        const char* what;
        uint64_t first, last, since;
        bool known;
        uint64_t late;
    } cases[] = {
        {"one chunk, in time", 4, 4, 200 * us, true, 0},
        {"one chunk, after the time", 4, 4, 50 * us, true, 60 * us},
        {"packets 1 to 11: chunks 1 and 2, the second late", 1, 11, 210 * us, true, 890 * us},
        {"packets 9 to 11 begin no chunk", 9, 11, 0, true, 0},
        {"a chunk under way counts until now", 16, 16, 400 * us, true, 600 * us},
        {"a chunk never handed over is not known", 24, 24, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t late = 0;
        EXPECT_EQ(h.handed_after(c.first, c.last, c.since, 1000 * us, late), c.known);
        if (c.known) {
            EXPECT_EQ(late, c.late);
        }
    }
}

// A period off the tolerance is the library's fault beyond what hold-ups measured around it
// explain: how late the program handed the packets of its frame or the frame before over, and
// how late the adapter counted packets it sent from before the frame before was handed over
// to the arrival of the frame after. Each frame here is one chunk; the adapter counts a frame's
// lateness once it is handed over, before it arrives.
TEST_F(StreamCheckTest, PeriodsOffAreTheLibrarysBeyondWhatMeasuredHoldUpsExplain) {
    constexpr int64_t ms = 1'000'000;
    constexpr int64_t on_time = -50 * ms; // handed over 50 ms before its time
    constexpr int64_t under_way = INT64_MIN;
    constexpr int64_t not_known = INT64_MAX;
    struct Want {
        uint64_t judged, outside, excused, handed_late, engine_late;
        uint64_t unknown = 0, unmeasured = 0, retimed = 0;
    };
    struct Case {
        const char* what;
        std::vector<int64_t> start; // frame k's first packet leaves its time plus this
        std::vector<int64_t> late;  // the adapter counts a packet of frame k this late (0: none)
        std::vector<int64_t> hand;  // frame k is handed over its time plus this
        Want want;
        uint64_t missing = UINT64_MAX; // a frame whose first packet never comes
        bool sender_reads = true;      // the sender reads the count before each frame
        bool receiver_times = false;   // the receiver's readings tell when they were read
        // The machine keeps the adapter's engine from running this long before frame k's
        // arrival is read (none read when empty).
        std::vector<int64_t> held{};
        int64_t taken_at = 3 * ms; // the receiver takes each frame its time plus this
        bool library_clock = true; // the stamps are on the library clock
        bool retimed = false;      // every frame is re-timed from the clock
    };
    const std::vector<int64_t> none(6, 0);
    const std::vector<int64_t> ahead(6, on_time);
    const std::vector<int64_t> gap_3ms{0, 0, 0, 3 * ms, 3 * ms, 3 * ms};
    auto with = [](std::vector<int64_t> v, size_t k, int64_t x) {
        v[k] = x;
        return v;
    };
    // Periods 2 to 5 are judged (1 is the stream's first): 2 ms allowed, so a frame 3 ms late
    // is 1 ms beyond.
    const Case cases[] = {
        {"a vertical gap 3 ms longer with nothing counted late is the library's",
         gap_3ms,
         none,
         ahead,
         {4, 1, 0, 0, 0}},
        {"frames each re-timed from the clock start when their doorbells are seen: not judged",
         gap_3ms,
         none,
         ahead,
         {0, 0, 0, 0, 0, 0, 0, 4},
         UINT64_MAX,
         true,
         false,
         {},
         3 * ms,
         true,
         true},
        {"the same with the frame's first packet counted 3 ms late is the adapter's",
         gap_3ms,
         with(none, 3, 3 * ms),
         ahead,
         {4, 0, 1, 0, 1}},
        {"counted lateness explains as much as it measured, not more",
         gap_3ms,
         with(none, 3, ms / 2),
         ahead,
         {4, 1, 0, 0, 0}},
        {"lateness counted before the frame before was handed over explains nothing",
         gap_3ms,
         with(none, 1, 5 * ms),
         ahead,
         {4, 1, 0, 0, 0}},
        {"a packet of the frame before counted late explains a short period after it",
         {0, 0, 0, 3 * ms, 0, 0},
         with(none, 3, 3 * ms),
         ahead,
         {4, 0, 2, 0, 2}},
        {"a frame that starts 3 ms early, nothing late: the library's",
         {0, 0, 0, -3 * ms, -3 * ms, -3 * ms},
         none,
         ahead,
         {4, 1, 0, 0, 0}},
        {"handed over 3 ms late: as late as it left",
         gap_3ms,
         none,
         with(ahead, 3, 3 * ms),
         {4, 0, 1, 1, 0}},
        {"handed over half a millisecond late explains no 1 ms beyond",
         gap_3ms,
         none,
         with(ahead, 3, ms / 2),
         {4, 1, 0, 0, 0}},
        {"a hand-over still under way when the frame after came: as late as that",
         gap_3ms,
         none,
         with(ahead, 3, under_way),
         {4, 0, 1, 1, 0}},
        {"a stream 30 ms behind its time, handed over 25 ms after its time: in time for it",
         {30 * ms, 30 * ms, 30 * ms, 33 * ms, 33 * ms, 33 * ms},
         none,
         std::vector<int64_t>(6, 25 * ms),
         {4, 1, 0, 0, 0}},
        {"a period nothing known explains is not judged",
         gap_3ms,
         none,
         with(ahead, 3, not_known),
         {3, 0, 0, 0, 0, 1}},
        {"the first packet of frame 3 lost: periods 3 and 4 are not measured",
         gap_3ms,
         none,
         ahead,
         {2, 0, 0, 0, 0, 0, 2},
         3},
        {"counted before anything else was read: lateness from the stream's start explains it",
         gap_3ms,
         with(none, 1, 5 * ms),
         ahead,
         {4, 0, 1, 0, 1},
         UINT64_MAX,
         false},
        {"a count the receiver read before the frame before left explains nothing before it",
         gap_3ms,
         with(none, 1, 5 * ms),
         ahead,
         {4, 1, 0, 0, 0},
         UINT64_MAX,
         false,
         true},
        {"a count the receiver read after the frame before left leaves its lateness in",
         {0, 0, 3 * ms, 0, 0, 0},
         with(none, 2, 3 * ms),
         ahead,
         {4, 0, 2, 0, 2},
         UINT64_MAX,
         false,
         true},
        {"the machine kept the adapter's engine waiting 3 ms while the frame was due",
         gap_3ms,
         none,
         ahead,
         {4, 0, 1, 0, 1},
         UINT64_MAX,
         true,
         true,
         with(none, 3, 3 * ms)},
        {"the engine kept waiting before the frame before began explains nothing",
         gap_3ms,
         none,
         ahead,
         {4, 1, 0, 0, 0},
         UINT64_MAX,
         true,
         true,
         with(none, 2, 3 * ms)},
        {"a frame that left after the frame after it was taken: no engine hold-up explains it",
         gap_3ms,
         none,
         ahead,
         {4, 1, 0, 0, 0},
         UINT64_MAX,
         true,
         true,
         with(none, 3, 3 * ms),
         -50 * ms},
        {"stamps on another clock: a period off nothing counted explains is not judged",
         gap_3ms,
         none,
         ahead,
         {3, 0, 0, 0, 0, 1},
         UINT64_MAX,
         true,
         true,
         with(none, 3, 3 * ms),
         3 * ms,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(video(), 2 * ms);
        if (c.retimed)
            m_check->frames_retimed();
        const uint32_t ppf = m_format->packets_per_frame();
        Handovers handovers(ppf);
        m_check->set_handovers(&handovers);
        LateReading engine;
        m_check->set_engine_late([&engine] { return engine; });
        HeldTime held;
        if (!c.held.empty())
            m_check->set_adapter_holdups([&held] { return held; });
        m_check->set_stamps_on_library_clock(c.library_clock);
        for (uint64_t k = 0; k < c.start.size(); ++k) {
            const uint64_t due = stamp_of_frame(k, 0);
            const uint64_t taken = static_cast<uint64_t>(static_cast<int64_t>(due) + c.taken_at);
            if (c.hand[k] != not_known) {
                handovers.begin(k * ppf, due - 50 * ms, c.sender_reads ? &engine : nullptr);
                if (c.hand[k] != under_way)
                    handovers.end(k * ppf,
                                  static_cast<uint64_t>(static_cast<int64_t>(due) + c.hand[k]));
            }
            if (c.late[k] != 0) {
                engine.packets += 1;
                engine.sum_ns += static_cast<uint64_t>(c.late[k]);
                engine.max_ns = std::max<uint64_t>(engine.max_ns, c.late[k]);
            }
            // The receiver reads the counts 1 ms after it took the frame's first packet.
            if (c.receiver_times)
                engine.read_ns = taken + 1 * ms;
            if (!c.held.empty())
                held.adapter_ns += static_cast<uint64_t>(c.held[k]);
            for (uint64_t n = k * ppf; n < (k + 1) * ppf; ++n)
                if (n != c.missing * ppf)
                    deliver(n, c.start[k], nullptr, k_flow, taken);
        }
        const CheckCounts counts = m_check->finish(c.start.size() * ppf);
        const PeriodStats& p = counts.period;
        EXPECT_EQ(p.first, 1u);
        EXPECT_EQ(p.judged, c.want.judged);
        EXPECT_EQ(p.outside, c.want.outside);
        EXPECT_EQ(p.excused, c.want.excused);
        EXPECT_EQ(p.handed_late, c.want.handed_late);
        EXPECT_EQ(p.engine_late, c.want.engine_late);
        EXPECT_EQ(p.unknown, c.want.unknown);
        EXPECT_EQ(p.unmeasured, c.want.unmeasured);
        EXPECT_EQ(p.retimed, c.want.retimed);
    }
}

} // namespace
} // namespace kestavox::media
