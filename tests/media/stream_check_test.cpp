// The receiving side's check: what it counts as lost, out of order and bad, and the frame
// periods it measures, for packets handed to it as a receive stream with header-data split
// hands them out.
#include <gtest/gtest.h>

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

    void use(std::unique_ptr<Format> f, double tolerance = 100, LateFrames* late = nullptr) {
        m_format = std::move(f);
        m_check = std::make_unique<StreamCheck>(*m_format, k_flow, tolerance, late);
    }
    // Packet n as the receive stream hands it out, stamped at its frame's time plus `late`.
    void deliver(uint64_t n, int64_t late = 0, std::vector<uint8_t>* spoiled = nullptr,
                 uint32_t flow = k_flow) {
        std::vector<uint8_t> p(m_format->max_packet_size());
        p.resize(m_format->build(n, p.data()));
        if (spoiled)
            p = *spoiled;
        const uint32_t h = m_format->header_size();
        const auto stamp = static_cast<uint64_t>(
            1'000'000'000 +
            static_cast<int64_t>(n / m_format->packets_per_frame() * m_format->period_ns()) + late);
        m_check->packet(p.data(), h, p.data() + h, static_cast<uint32_t>(p.size() - h), flow,
                        stamp);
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
        {"the tail that never came is lost",
         [](StreamCheckTest& t) {
             for (uint64_t n = 0; n < 4; ++n)
                 t.deliver(n);
         },
         2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(video());
        c.run(*this);
        const CheckCounts got = m_check->finish(6);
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
    EXPECT_EQ(c.period.excused, 1u) << "the first";
    EXPECT_DOUBLE_EQ(c.period.min_ns, 20e6 - 5000);
    EXPECT_DOUBLE_EQ(c.period.max_ns, 20e6 + 200);
    EXPECT_EQ(interval.count, 5u);
    EXPECT_EQ(m_check->counts(&interval).period.count, 5u);
    EXPECT_EQ(interval.count, 0u) << "the interval starts again";
}

TEST_F(StreamCheckTest, FramesTheSenderCommittedLateAreShownNotHeld) {
    LateFrames late;
    late.add(3);
    use(video(), 100, &late);
    const uint32_t ppf = m_format->packets_per_frame();
    // Frame 3 left 2 ms late because it was committed late; the one after it follows it.
    const int64_t off[] = {0, 0, 0, 2'000'000, 2'000'000, 2'000'000};
    for (uint64_t n = 0; n < 6 * ppf; ++n)
        deliver(n, off[n / ppf]);
    const CheckCounts c = m_check->counts();
    EXPECT_EQ(c.period.count, 5u);
    EXPECT_EQ(c.period.outside, 0u);
    EXPECT_EQ(c.period.excused, 2u) << "the first period and frame 3's";
    EXPECT_DOUBLE_EQ(c.period.max_ns, 22e6);
}

} // namespace
} // namespace kestavox::media
