// The library's transmit streams against ST 2110-21 and the packet times of ST 2110-30/-40:
// streams created through the C API on the software adapter (in-process wire, `fast` pacing),
// their frames committed, the streams destroyed, and the timing log of each send queue read by
// the conformance checker.
//
// Commit times decide where a frame's read schedule starts. Frames committed at time 0 have no
// epoch, so the reads start at each frame's first packet and the frame period is checked apart.
// Frames committed at N x TFRAME + TRO on the library clock (TAI, the time scale of ST 2059-1)
// are read from their epochs, as a receiver locked to PTP reads them.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/session/tx_stream_fixture.h"
#include "tools/conformance/paced_check.h"
#include "tools/conformance/rtp_packet.h"
#include "tools/conformance/video_check.h"
#include "tools/media/format.h"
#include "tools/media/media_streams.h"

namespace kestavox::test {
namespace {

namespace cf = kestavox::conformance;

constexpr uint32_t k_ssrc = 0x4b564f58;
constexpr uint16_t k_stride = 1280;

// The library clock the streams are timed by: the system clock, or the adapter's PTP clock
// (which also turns on the stream pacing meant for it).
enum class ClockKind { system, adapter };

// The RTP header (RFC 3550) of a packet of this test's streams.
void write_rtp(uint8_t* p, uint8_t payload_type, uint32_t sequence, uint32_t timestamp,
               bool marker) {
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(payload_type | (marker ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(sequence >> 8);
    p[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(k_ssrc >> (24 - 8 * i));
    }
}

// Frame `number` on the epoch grid of `period` (ST 2059-1: multiples of the period since the
// TAI origin), and the time `offset` after its epoch in whole ns, rounded down.
struct EpochFrame {
    uint64_t number;
    uint64_t tai_ns;
};
EpochFrame epoch_frame(cf::Rational period, uint64_t number, cf::Rational offset = {0, 1}) {
    const cf::int128 num =
        cf::int128{number} * period.num * offset.den + cf::int128{offset.num} * period.den;
    const cf::int128 den = cf::int128{period.den} * offset.den;
    return {number, static_cast<uint64_t>(num / den)};
}
// The first frame whose epoch is at least `lead_ns` after `tai_ns`.
EpochFrame first_epoch_frame(cf::Rational period, uint64_t tai_ns, uint64_t lead_ns,
                             cf::Rational offset = {0, 1}) {
    const cf::int128 after = cf::int128{tai_ns + lead_ns} * period.den;
    return epoch_frame(period, static_cast<uint64_t>((after + period.num - 1) / period.num),
                       offset);
}
// The RTP time stamp of frame `n`: the 90 kHz media clock at its epoch (ST 2110-10).
uint32_t media_clock_90k(const cf::VideoFormat& f, uint64_t n) {
    return static_cast<uint32_t>(cf::int128{n} * 90000 * f.rate_den / f.rate_num);
}

// A video format as the stream sends it and the checker models it.
struct VideoCase {
    const char* name;
    std::string sdp;
    cf::VideoFormat format; // NPACKETS of a whole frame in packets_per_frame
    cf::SenderType type;
    uint16_t payload; // bytes of every packet: RTP, payload header, video data
    uint32_t chunk;   // packets per chunk; a field's packets are a whole number of chunks
    uint32_t frames;  // frames committed

    uint32_t fields() const { return format.interlaced ? 2 : 1; }
    uint32_t per_field() const { return format.packets_per_frame / fields(); }
    uint64_t chunks() const { return uint64_t{format.packets_per_frame} * frames / chunk; }
    // RFC 4175: every packet of a field carries the field's 90 kHz time stamp and the last one
    // the marker; ST 2110-20 puts the high half of the sequence number after the RTP header.
    void write(uint8_t* p, uint64_t n, uint32_t first_timestamp) const {
        const uint64_t field = n / per_field();
        const auto ts =
            static_cast<uint32_t>(first_timestamp + cf::int128{field} * 90000 * format.rate_den /
                                                        (format.rate_num * fields()));
        std::memset(p, 0, payload);
        write_rtp(p, 96, static_cast<uint32_t>(n), ts, n % per_field() == per_field() - 1);
        p[12] = static_cast<uint8_t>(n >> 24);
        p[13] = static_cast<uint8_t>(n >> 16);
    }
};

void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(ClockKind k, std::ostream* os) {
    *os << (k == ClockKind::system ? "system clock" : "adapter clock");
}

// ST 2110-20 4:2:2 10-bit video of a narrow gapped sender.
VideoCase st2110_20(const char* name, uint32_t width, uint32_t height, cf::Rational rate,
                    bool interlaced, const char* packing, uint32_t packets, uint16_t payload,
                    uint32_t chunk, uint32_t frames) {
    const std::string exact =
        std::to_string(rate.num) + (rate.den == 1 ? "" : "/" + std::to_string(rate.den));
    const std::string sdp = sdp_block(
        "m=video 5004 RTP/AVP 96", "239.10.30.1", 32,
        "a=rtpmap:96 raw/90000\na=fmtp:96 sampling=YCbCr-4:2:2; width=" + std::to_string(width) +
            "; height=" + std::to_string(height) + "; exactframerate=" + exact +
            "; depth=10; TCS=SDR; colorimetry=BT709; PM=" + packing +
            "; SSN=ST2110-20:2017; TP=2110TPN" + (interlaced ? "; interlace" : "") +
            "\na=mediaclk:direct=0\n");
    const cf::VideoFormat format{rate.num, rate.den, height, interlaced, packets};
    return {name, sdp, format, cf::SenderType::narrow, payload, chunk, frames};
}

// ST 2110-22 of a narrow linear sender: it spreads a frame over the whole frame period.
VideoCase st2110_22_linear(const char* name, uint32_t packets, uint16_t payload, uint32_t chunk,
                           uint32_t frames) {
    const std::string sdp =
        sdp_block("m=video 5010 RTP/AVP 112", "239.10.30.2", 32,
                  "a=rtpmap:112 jxsv/90000\na=fmtp:112 packetmode=0; sampling=YCbCr-4:2:2; "
                  "depth=10; width=1920; height=1080; exactframerate=60000/1001; "
                  "colorimetry=BT709; TCS=SDR; SSN=ST2110-22:2019; TP=2110TPNL\n"
                  "a=mediaclk:direct=0\n");
    const cf::VideoFormat format{60000, 1001, 1080, false, packets};
    return {name, sdp, format, cf::SenderType::narrow_linear, payload, chunk, frames};
}

// 4:2:2 10-bit video packs 2 pixels in 5 bytes. General packing: 1200 bytes of video in a
// 1220-byte RTP payload (12 RTP, 2 extended sequence number, 6 sample row header). Block
// packing: 7 blocks of 180 bytes in a 1280-byte payload, 4115 packets for a 1080-line frame.
// The exactframerate of interlaced video is its frame rate; a field takes half a frame.
const cf::Rational k_5994{60000, 1001};
std::vector<VideoCase> video_cases() {
    return {
        st2110_20("Gpm1080p5994", 1920, 1080, k_5994, false, "2110GPM", 4320, 1220, 216, 3),
        st2110_20("Bpm1080p5994", 1920, 1080, k_5994, false, "2110BPM", 4115, 1280, 823, 3),
        st2110_20("Gpm1080i5994", 1920, 1080, {30000, 1001}, true, "2110GPM", 4320, 1220, 216, 3),
        st2110_20("Gpm2160p5994", 3840, 2160, k_5994, false, "2110GPM", 17280, 1220, 864, 2),
        st2110_20("Gpm720p50", 1280, 720, {50, 1}, false, "2110GPM", 1920, 1220, 240, 3),
        st2110_22_linear("Jxs1080p5994Linear", 2000, 1220, 250, 3),
    };
}

// The test's streams on a fresh adapter whose send queues leave their timing logs in a folder
// of the test's own.
class StreamConformance : public TxStreamTest {
protected:
    void SetUp() override {
        TxStreamTest::SetUp();
        // The frames are read back from the timing logs; a tap copying each one would only
        // slow the engine down.
        swa::InprocSegment::get().leave(&m_tap);
        if (clock_kind() == ClockKind::adapter) {
            kvox_clock_t clock{};
            clock.clock_type = KESTAVOX_PTP_CLOCK;
            clock.clock_u.ptp_clock.device_ip.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(kvox_set_clock(&clock), KVOX_OK);
        }
    }
    void TearDown() override {
        // The engine gets its thread back, a held clock runs past every due time and
        // handed-out chunks go back, so that whatever a failed test left behind can still be
        // sent and destroyed.
        engine().set_manual(false);
        if (m_held)
            m_clock.store(m_clock.load() + 3'600'000'000'000);
        for (int id : m_streams)
            kvox_out_cancel_unsent_chunks(id);
        TxStreamTest::TearDown();
    }
    void extra_settings(swa::test::EnvGuard& env) override {
        std::filesystem::create_directories(logs());
        env.set("KVOX_SWA_TIMING_LOG", logs().string());
        if (clock_kind() == ClockKind::adapter)
            env.set("KESTAVOX_ENABLE_PTP_HW_RT_CLOCK", "1");
    }
    virtual ClockKind clock_kind() const { return ClockKind::system; }
    std::filesystem::path logs() const { return m_dir / "timing"; }
    static swa::Engine& engine() { return swa::adapters().front()->model().engine(); }

    // kvox_get_time: the library clock in TAI, as the adapter stamps departures.
    static uint64_t tai_now() {
        uint64_t t = 0;
        EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &t), KVOX_OK);
        return t;
    }
    // Gives the library a clock the test holds, starting at the TAI time now, and steps the
    // engine by hand (hold_library_clock).
    void hold_the_clock() {
        ASSERT_NO_FATAL_FAILURE(hold_library_clock(m_clock));
        m_held = true;
        engine().set_manual(true);
    }
    // Moves the held clock to the next due time, waits for the doorbell due then and runs what
    // it rang. Whatever was rung before runs first, at the time it was rung.
    void release_next() {
        while (m_released > 0 && engine().step(m_ready_tai) != 0) {
        }
        const uint64_t t = m_due[m_released++];
        m_clock.store(t);
        m_ready_tai = t;
        EXPECT_TRUE(eventually([&] { return engine().step(t) != 0; }))
            << "the doorbell due at " << t << " was never rung";
        while (engine().step(t) != 0) {
        }
    }
    // Retries `call` while it answers `busy`: the next due time comes when `committed` due
    // times were asked for and the ones before have come already.
    template <typename Call>
    kvox_status_t releasing(kvox_status_t busy, size_t committed, Call call) {
        kvox_status_t rc = KVOX_OK;
        EXPECT_TRUE(eventually([&] {
            if ((rc = call()) != busy)
                return true;
            if (m_released < committed)
                release_next();
            else
                step();
            return false;
        }));
        return rc;
    }
    // Every due time comes, then the stream goes.
    void release_all_and_destroy(int id) {
        while (m_released < m_due.size())
            release_next();
        ASSERT_EQ(stepping(KVOX_ERR_BUSY, [&] { return kvox_out_destroy_stream(id); }), KVOX_OK);
        std::erase(m_streams, id);
    }

    // Retries `call` while it answers `busy`, stepping the engine between tries; what it last
    // answered.
    template <typename Call> kvox_status_t stepping(kvox_status_t busy, Call call) {
        kvox_status_t rc = KVOX_OK;
        EXPECT_TRUE(eventually([&] {
            if ((rc = call()) != busy)
                return true;
            step();
            return false;
        })) << "still answering "
            << busy;
        return rc;
    }
    void step() {
        if (engine().step(m_ready_tai) != 0 && m_rung_at == 0)
            m_rung_at = now();
    }

    // When a video stream starts: its first chunk's commit time (0: at once), the time at
    // which the engine takes every doorbell it finds rung, and the first frame's RTP time stamp.
    struct Start {
        uint64_t time = 0;
        uint64_t ready_tai = 0;
        uint32_t timestamp = 0;
    };

    // Sends every frame of a video case, then destroys the stream. `start` is asked just before
    // the first commit; the chunks after the first are committed at 0.
    //
    // The engine is stepped by the test and takes every doorbell it finds rung as rung at the
    // start's ready time, so the departures are the stream's own pacing. On its own thread it
    // notices a doorbell only at its next poll (an idle engine polls every few tens of
    // microseconds), and it builds frames more slowly than a 2160p stream sends them once the
    // send queue is full: doorbells rung in time would be taken late, and leave gaps an adapter
    // would not.
    void send_video(const VideoCase& c, const std::function<Start()>& start) {
        engine().set_manual(true);
        const uint64_t per_frame = c.format.packets_per_frame / c.chunk;
        MediaBuffer buffer(c.chunk, per_frame, c.payload, k_stride);
        const int id = media(c.sdp, buffer, c.format.packets_per_frame);
        ASSERT_GE(id, 0);
        Start s;
        for (uint64_t k = 0; k < c.chunks(); ++k) {
            void* data = nullptr;
            ASSERT_EQ(stepping(KVOX_ERR_NO_FREE_CHUNK,
                               [&] { return kvox_out_get_next_chunk(id, &data, nullptr); }),
                      KVOX_OK);
            if (k == 0)
                m_ready_tai = (s = start()).ready_tai;
            for (uint32_t i = 0; i < c.chunk; ++i)
                c.write(static_cast<uint8_t*>(data) + size_t{i} * k_stride, k * c.chunk + i,
                        s.timestamp);
            ASSERT_EQ(stepping(KVOX_ERR_SEND_QUEUE_FULL,
                               [&] { return kvox_out_commit(id, k == 0 ? s.time : 0, 0); }),
                      KVOX_OK)
                << "chunk " << k;
        }
        ASSERT_EQ(stepping(KVOX_ERR_BUSY, [&] { return kvox_out_destroy_stream(id); }), KVOX_OK);
        std::erase(m_streams, id);
    }

    // The one timing log in the folder (one stream, one send queue), read as one RTP flow.
    void read_log(cf::Capture& capture) {
        std::vector<cf::Capture> all;
        ASSERT_NO_FATAL_FAILURE(read_logs(all));
        ASSERT_EQ(all.size(), 1u) << "timing logs in " << logs();
        capture = std::move(all[0]);
    }
    // Every timing log in the folder (one per send queue), each read as one RTP flow.
    void read_logs(std::vector<cf::Capture>& all) {
        for (const auto& e : std::filesystem::directory_iterator(logs())) {
            if (e.path().extension() != ".pcap")
                continue;
            cf::Capture& capture = all.emplace_back();
            ASSERT_EQ(cf::read_capture(e.path().string(), std::nullopt, capture), "");
            EXPECT_EQ(capture.not_rtp, 0u);
            EXPECT_EQ(capture.sequence_gaps, 0u);
        }
    }

    // The checker's verdict on the stream, every frame (field) judged on its own.
    void check_video(const VideoCase& c, cf::Alignment alignment) {
        cf::Capture capture;
        ASSERT_NO_FATAL_FAILURE(read_log(capture));
        check_capture(c, alignment, capture);
    }
    void check_capture(const VideoCase& c, cf::Alignment alignment, const cf::Capture& capture) {
        ASSERT_EQ(capture.packets.size(), c.chunks() * c.chunk);
        cf::VideoCheckSettings settings;
        settings.format = c.format;
        settings.type = c.type;
        settings.alignment = alignment;
        settings.time_resolution_ns = capture.time_resolution_ns;
        cf::VideoReport report;
        ASSERT_EQ(
            cf::check_video(capture.packets, cf::assign_frames(capture.packets), settings, report),
            "");
        ASSERT_EQ(report.frames.size(), c.frames * c.fields());
        const cf::Limits& limits = report.model.narrow;
        for (size_t f = 0; f < report.frames.size(); ++f) {
            const cf::FrameFigures& ff = report.frames[f];
            EXPECT_TRUE(cf::meets(ff.verdict, c.type))
                << (c.fields() == 2 ? "field " : "frame ") << f << ": "
                << cf::verdict_name(ff.verdict) << "; Cinst " << ff.cinst_max << " (CMAX "
                << limits.cmax << "), VRX " << ff.vrx_min << ".." << ff.vrx_max << " (VRX_FULL "
                << limits.vrx_full << "), " << ff.late_packets << " late packets, first packet "
                << ff.first_after_epoch_ns << " ns after the epoch (TRO "
                << cf::to_double(report.model.tro) << "), " << ff.interval_ns
                << " ns after the one before";
        }
        EXPECT_TRUE(cf::meets(report.verdict, c.type))
            << cf::verdict_name(report.verdict) << ": latest packet " << report.latest_ns
            << " ns late (frame " << report.late_at.frame << ", packet " << report.late_at.packet
            << ")";
    }

    uint64_t m_ready_tai = 0;
    uint64_t m_rung_at = 0; // the library clock when the engine first found a doorbell rung
    std::atomic<uint64_t> m_clock{0};
    bool m_held = false;
    std::vector<uint64_t> m_due; // the doorbells' times, in the order the stream asked for them
    size_t m_released = 0;       // due times that have come
};

using VideoParam = std::tuple<VideoCase, ClockKind>;

std::string video_name(const ::testing::TestParamInfo<VideoParam>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == ClockKind::adapter ? "OnTheAdapterClock" : "");
}

class VideoConformance : public StreamConformance,
                         public ::testing::WithParamInterface<VideoParam> {
protected:
    ClockKind clock_kind() const override { return std::get<1>(GetParam()); }
};

// Committed at time 0: each frame read from its first packet.
TEST_P(VideoConformance, FramesCommittedAtOnceMeetTheirSenderTypeFromTheirFirstPacket) {
    const VideoCase& c = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(send_video(c, [&] { return Start{0, tai_now(), 0}; }));
    check_video(c, cf::Alignment::first_packet);
}

// The first frame committed at N x TFRAME + TRO, the rest at 0: the first frame starts where
// an ST 2110-21 receiver starts reading it (TPR0), and the frames after it, paced by the send
// queue and its gaps, keep to their own epochs.
TEST_P(VideoConformance, FramesCommittedOnTheEpochMeetTheirSenderTypeFromTheEpoch) {
    const VideoCase& c = std::get<0>(GetParam());
    cf::ModelParams model;
    ASSERT_EQ(cf::model_params(c.format, cf::is_linear(c.type), model), "");
    Start s;
    ASSERT_NO_FATAL_FAILURE(send_video(c, [&] {
        // Far enough ahead for the chunks the send queue holds to be committed before it is due.
        const EpochFrame first = first_epoch_frame(model.tframe, tai_now(), 200'000'000, model.tro);
        // The adapter's clock counts whole ns, so a packet leaves at the first whole ns of its
        // slot, up to 1 ns after it: the stream starts on the ns before TPR0, so that no packet
        // leaves after its read.
        const uint64_t tai = first.tai_ns - 1;
        s = {tai, tai, media_clock_90k(c.format, first.number)};
        return s;
    }));
    EXPECT_GE(m_rung_at, s.time) << "the first frame's doorbell rang " << s.time - m_rung_at
                                 << " ns before its time";
    check_video(c, cf::Alignment::epoch);
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoConformance,
                         ::testing::Combine(::testing::ValuesIn(video_cases()),
                                            ::testing::Values(ClockKind::system,
                                                              ClockKind::adapter)),
                         video_name);

// Frames (fields) that follow each other in the send queue, each after the vertical gap of the
// one before, keep to the exact period: never later than it, and never as much as a TRS
// earlier. The rate limit counts whole kbit/s, rounded up, so its slots are a little shorter
// than TRS and the gaps make up the difference, carrying their fractions from gap to gap.
// Streams of a few small packets (8 of 100 bytes a frame, 284 kbit/s interlaced) make the
// rounding large: gaps counted in TRS left each field 16.7 us short, a whole TRS after 240.
class FollowingFrames : public StreamConformance,
                        public ::testing::WithParamInterface<VideoCase> {};

TEST_P(FollowingFrames, KeepTheExactPeriod) {
    const VideoCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(send_video(c, [&] { return Start{0, tai_now(), 0}; }));
    cf::Capture capture;
    ASSERT_NO_FATAL_FAILURE(read_log(capture));
    const std::vector<cf::FrameSpan> fields = cf::assign_frames(capture.packets);
    ASSERT_EQ(fields.size(), c.frames * c.fields());
    cf::ModelParams model;
    ASSERT_EQ(cf::model_params(c.format, false, model), "");
    const uint64_t first = capture.packets.front().time_ns;
    for (size_t k = 1; k < fields.size(); ++k) {
        // The field's start less its exact time, in units of 1 / model.period.den ns.
        const cf::int128 off =
            cf::int128{capture.packets[fields[k].first].time_ns - first} * model.period.den -
            cf::int128{k} * model.period.num;
        ASSERT_LE(off, cf::int128{model.period.den}) << "field " << k << " starts late";
        ASSERT_GT(off * model.trs.den, -cf::int128{model.trs.num} * model.period.den)
            << "field " << k << " starts a TRS or more early";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FollowingFrames,
                         ::testing::Values(st2110_20("Sparse1080i5994", 1920, 1080, {30000, 1001},
                                                     true, "2110GPM", 8, 100, 4, 300),
                                           st2110_20("Sparse1080p5994", 1920, 1080, k_5994, false,
                                                     "2110GPM", 8, 100, 4, 300)),
                         [](const auto& info) { return std::string(info.param.name); });

// Every frame due for re-timing: a pace interval of 35 ms re-times every frame at 50 and 30
// frames per second and every other frame at 59.94. Streams committed at time 0 have no time to
// re-time their frames by; each one still follows the gap of the frame before it.
class RetimedVideoConformance : public VideoConformance {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        VideoConformance::extra_settings(env);
        env.set("KESTAVOX_VIDEO_PACE_INTERVAL", "35000");
    }
};

TEST_P(RetimedVideoConformance, FramesCommittedAtOnceMeetTheirSenderTypeFromTheirFirstPacket) {
    const VideoCase& c = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(send_video(c, [&] { return Start{0, tai_now(), 0}; }));
    check_video(c, cf::Alignment::first_packet);
}

// The adapter's clock turns re-timing off: the system clock only.
INSTANTIATE_TEST_SUITE_P(Formats, RetimedVideoConformance,
                         ::testing::Combine(::testing::ValuesIn(video_cases()),
                                            ::testing::Values(ClockKind::system)),
                         video_name);

// Every field committed on its own epoch, N x TFRAME + TRO, and re-timed by that time (the
// pace interval is one frame), on a clock the test holds.
class TimedVideoConformance : public StreamConformance,
                              public ::testing::WithParamInterface<VideoCase> {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        StreamConformance::extra_settings(env);
        const cf::VideoFormat& f = GetParam().format;
        const int64_t frame_us = (1'000'000 * f.rate_den + f.rate_num - 1) / f.rate_num;
        env.set("KESTAVOX_VIDEO_PACE_INTERVAL", std::to_string(frame_us));
    }
};

TEST_P(TimedVideoConformance, FramesCommittedOnTheirEpochsMeetTheirSenderTypeFromTheEpoch) {
    const VideoCase& c = GetParam();
    cf::ModelParams model;
    ASSERT_EQ(cf::model_params(c.format, cf::is_linear(c.type), model), "");
    ASSERT_NO_FATAL_FAILURE(hold_the_clock());
    // Each field starts on the ns before its TPR0 (see above).
    const EpochFrame first = first_epoch_frame(model.tframe, m_clock.load(), 1'000'000);
    for (uint64_t j = 0; j < c.frames * c.fields(); ++j)
        m_due.push_back(epoch_frame(model.period, first.number * c.fields() + j, model.tro).tai_ns -
                        1);
    const uint32_t timestamp = media_clock_90k(c.format, first.number);

    MediaBuffer buffer(c.chunk, c.format.packets_per_frame / c.chunk, c.payload, k_stride);
    const int id = media(c.sdp, buffer, c.format.packets_per_frame);
    ASSERT_GE(id, 0);
    size_t committed = 0; // fields whose first chunk went with its time
    for (uint64_t k = 0; k < c.chunks(); ++k) {
        void* data = nullptr;
        ASSERT_EQ(releasing(KVOX_ERR_NO_FREE_CHUNK, committed,
                            [&] { return kvox_out_get_next_chunk(id, &data, nullptr); }),
                  KVOX_OK);
        for (uint32_t i = 0; i < c.chunk; ++i)
            c.write(static_cast<uint8_t*>(data) + size_t{i} * k_stride, k * c.chunk + i, timestamp);
        const bool starts = k * c.chunk % c.per_field() == 0;
        const uint64_t time = starts ? m_due[k * c.chunk / c.per_field()] : 0;
        ASSERT_EQ(releasing(KVOX_ERR_SEND_QUEUE_FULL, committed,
                            [&] { return kvox_out_commit(id, time, 0); }),
                  KVOX_OK)
            << "chunk " << k;
        committed += starts ? 1 : 0;
    }
    ASSERT_NO_FATAL_FAILURE(release_all_and_destroy(id));
    check_video(c, cf::Alignment::epoch);
}

INSTANTIATE_TEST_SUITE_P(Formats, TimedVideoConformance, ::testing::ValuesIn(video_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The media library's sender, as the main job, the soak run and the interoperation test run it:
// its first frame committed for the time its format gives (for ST 2110-21 video the epoch +
// TRO), the frames after it following in the send queue. On a clock the test holds, with the
// engine stepped by the test, the timing log shows the sender's commit times and the library's
// pacing alone, not how long this machine took to notice a doorbell.

std::string demo_sdp(const char* file) {
    std::ifstream in(std::string(KVOX_DEMO_SDP_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SenderCase {
    const char* name;
    std::string sdp;
    cf::VideoFormat format; // as the checker models it
    uint32_t frames;
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs a sender on a thread of its own, and stops and joins it however the test ends.
class SendingThread {
public:
    SendingThread(media::MediaSender& sender, uint64_t packets)
        : m_thread([this, &sender, packets] { m_ok = sender.run(m_stop, packets, m_error); }) {}
    ~SendingThread() { finish(); }
    SendingThread(const SendingThread&) = delete;
    SendingThread& operator=(const SendingThread&) = delete;
    // Whether the sender sent all it was asked to; error() says why not.
    bool finish() {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_ok;
    }
    const std::string& error() const { return m_error; }

private:
    std::atomic<bool> m_stop{false};
    bool m_ok = false;
    std::string m_error;
    std::thread m_thread; // last: it starts once the rest exists
};

class MediaSenderConformance : public StreamConformance,
                               public ::testing::WithParamInterface<SenderCase> {};

TEST_P(MediaSenderConformance, SendsTheSenderTypeItsSdpDeclaresFromTheEpoch) {
    const SenderCase& c = GetParam();
    media::SdpText text;
    std::string error;
    ASSERT_TRUE(media::read_sdp(c.sdp, text, error)) << error;
    std::unique_ptr<media::Format> format = media::make_format(text.blocks[0], {}, error);
    ASSERT_NE(format, nullptr) << error;
    ASSERT_EQ(format->packets_per_frame(), c.format.packets_per_frame);
    ASSERT_NO_FATAL_FAILURE(hold_the_clock());
    media::MediaSender sender(*format, c.sdp);
    ASSERT_TRUE(sender.create(error)) << error;
    // As the main job starts: on the first frame epoch a little after the streams exist.
    format->set_first_frame(
        media::mul_div(m_clock.load() + 2'000'000, format->period_den(), format->period_num()) + 1);
    m_due.push_back(format->start_time(0));

    const uint64_t packets = uint64_t{c.frames} * format->packets_per_frame();
    SendingThread sending(sender, packets);
    // The first frame's time comes once the sender has committed it.
    ASSERT_TRUE(eventually([&] { return sender.packets_sent() > 0; }));
    release_next();
    EXPECT_TRUE(eventually([&] {
        step();
        return sender.packets_sent() == packets;
    }));
    ASSERT_TRUE(sending.finish()) << sending.error();
    while (engine().step(m_ready_tai) != 0) {
    }
    // The sender lets the last frame's time pass before it destroys its stream, and that time
    // is the test's to give: every packet has left already.
    m_clock.store(format->start_time(c.frames - 1) + static_cast<uint64_t>(format->period_ns()) +
                  1);
    ASSERT_EQ(sender.destroy(), KVOX_OK);

    // One timing log for each SDP stream (two for an ST 2022-7 pair), each what the SDP
    // declares.
    std::vector<cf::Capture> captures;
    ASSERT_NO_FATAL_FAILURE(read_logs(captures));
    ASSERT_EQ(captures.size(), sender.legs().size());
    cf::SenderType declared = cf::SenderType::wide;
    ASSERT_TRUE(cf::parse_sender_type(text.blocks[0].param("TP"), declared));
    const VideoCase checked{c.name,  c.sdp, c.format, declared, 0, c.format.packets_per_frame,
                            c.frames};
    for (const cf::Capture& capture : captures)
        check_capture(checked, cf::Alignment::epoch, capture);
}

// The main job's default stream (1080p59.94 4:2:2 10 bit) and its example descriptions of video
// of an ST 2110-21 sender type. The library paces ST 2110-22 over the whole frame period: a
// narrow linear sender (2110TPNL), as its example declares. A JPEG XS frame of 200 Mbit/s at
// 59.94 frames/s is 348 packets of 1200 bytes.
INSTANTIATE_TEST_SUITE_P(
    MainJob, MediaSenderConformance,
    ::testing::Values(
        SenderCase{"Default1080p5994", video_sdp(), {60000, 1001, 1080, false, 4320}, 4},
        SenderCase{"Example1080i5994",
                   demo_sdp("video-1080i59.94.sdp"),
                   {30000, 1001, 1080, true, 4320},
                   3},
        SenderCase{
            "Example720p50Rgb", demo_sdp("video-720p50-rgb.sdp"), {50, 1, 720, false, 2880}, 4},
        SenderCase{"Example2160p5994",
                   demo_sdp("video-2160p59.94.sdp"),
                   {60000, 1001, 2160, false, 17280},
                   2},
        SenderCase{"Example1080p5994Pair",
                   demo_sdp("video-1080p59.94-2022-7.sdp"),
                   {60000, 1001, 1080, false, 4320},
                   3},
        SenderCase{"ExampleJpegXs1080p5994",
                   demo_sdp("jxsv-1080p59.94.sdp"),
                   {60000, 1001, 1080, false, 348},
                   3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Audio and ancillary data: a packet (a frame's packets) every period, no burst above the
// stream's burst setting.

struct AudioCase {
    const char* name;
    const char* ptime; // the SDP's, in ms
    cf::Rational period;
    uint16_t payload; // RTP header and samples: 2 channels of 24 bits at 48 kHz
    uint32_t samples; // per packet
    uint32_t chunk;   // packets per chunk
    uint32_t chunks;
};

void PrintTo(const AudioCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioConformance : public StreamConformance,
                         public ::testing::WithParamInterface<AudioCase> {};

// The first commit gives the stream its time base; the chunks after it follow at the packet
// time.
TEST_P(AudioConformance, EveryPacketKeepsItsPacketTime) {
    const AudioCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(hold_the_clock());
    MediaBuffer buffer(c.chunk, c.chunks, c.payload, 320);
    const int id = media(audio_sdp(c.ptime), buffer, 0);
    ASSERT_GE(id, 0);
    for (uint32_t k = 0; k < c.chunks; ++k) {
        auto* data = static_cast<uint8_t*>(next_chunk(id));
        ASSERT_NE(data, nullptr);
        for (uint32_t i = 0; i < c.chunk; ++i) {
            const uint32_t n = k * c.chunk + i;
            uint8_t* p = data + size_t{i} * 320;
            std::memset(p, 0, c.payload);
            write_rtp(p, 97, n, n * c.samples, false);
        }
    }
    m_due.push_back(m_clock.load() + 1'000'000);
    for (uint32_t k = 0; k < c.chunks; ++k)
        ASSERT_EQ(releasing(KVOX_ERR_SEND_QUEUE_FULL, 1,
                            [&] { return kvox_out_commit(id, k == 0 ? m_due[0] : 0, 0); }),
                  KVOX_OK)
            << "chunk " << k;
    ASSERT_NO_FATAL_FAILURE(release_all_and_destroy(id));

    cf::Capture capture;
    ASSERT_NO_FATAL_FAILURE(read_log(capture));
    ASSERT_EQ(capture.packets.size(), uint64_t{c.chunk} * c.chunks);
    cf::PacedSettings settings;
    settings.period = c.period;
    cf::PacedReport report;
    ASSERT_EQ(cf::check_paced(capture.packets, settings, report), "");
    EXPECT_TRUE(report.compliant) << "largest burst " << report.largest_burst << ", "
                                  << report.envelope_ns << " ns off the packet grid, intervals "
                                  << report.interval_min_ns << ".." << report.interval_max_ns
                                  << " ns";
}

INSTANTIATE_TEST_SUITE_P(
    PacketTimes, AudioConformance,
    ::testing::Values(AudioCase{"Ptime1ms", "1", {1'000'000, 1}, 300, 48, 10, 20},
                      AudioCase{"Ptime125us", "0.125", {125'000, 1}, 48, 6, 16, 25}),
    [](const auto& info) { return std::string(info.param.name); });

// ST 2110-40 has no rate of its own: the application times every frame, here on its epoch.
TEST_F(StreamConformance, AncillaryFramesLeaveOneFramePeriodApart) {
    constexpr uint32_t k_frames = 8;
    constexpr uint32_t k_packets = 2;  // per frame
    constexpr uint16_t k_payload = 60; // RTP, RFC 8331 header, one ANC data packet
    const cf::VideoFormat format{60000, 1001, 1080, false, k_packets};
    const cf::Rational tframe{50'050'000, 3};
    ASSERT_NO_FATAL_FAILURE(hold_the_clock());
    MediaBuffer buffer(k_packets, k_frames, k_payload, 320);
    const int id = media(anc_sdp(), buffer, k_packets);
    ASSERT_GE(id, 0);
    const EpochFrame first = first_epoch_frame(tframe, m_clock.load(), 1'000'000);
    for (uint32_t f = 0; f < k_frames; ++f) {
        auto* data = static_cast<uint8_t*>(next_chunk(id));
        ASSERT_NE(data, nullptr);
        for (uint32_t i = 0; i < k_packets; ++i) {
            uint8_t* p = data + size_t{i} * 320;
            std::memset(p, 0, k_payload);
            write_rtp(p, 100, f * k_packets + i, media_clock_90k(format, first.number + f),
                      i == k_packets - 1);
        }
        m_due.push_back(epoch_frame(tframe, first.number + f).tai_ns);
        ASSERT_EQ(kvox_out_commit(id, m_due.back(), 0), KVOX_OK) << "frame " << f;
    }
    ASSERT_NO_FATAL_FAILURE(release_all_and_destroy(id));

    cf::Capture capture;
    ASSERT_NO_FATAL_FAILURE(read_log(capture));
    ASSERT_EQ(capture.packets.size(), k_frames * k_packets);
    for (uint32_t f = 0; f < k_frames; ++f)
        EXPECT_EQ(capture.packets[f * k_packets].time_ns, m_due[f]) << "frame " << f;
    cf::PacedSettings settings;
    settings.period = tframe;
    settings.per_frame = true;
    settings.burst = k_packets;
    cf::PacedReport report;
    ASSERT_EQ(cf::check_paced(capture.packets, settings, report), "");
    EXPECT_EQ(report.periods, k_frames);
    EXPECT_TRUE(report.compliant) << "largest burst " << report.largest_burst << ", "
                                  << report.envelope_ns << " ns off the frame grid, intervals "
                                  << report.interval_min_ns << ".." << report.interval_max_ns
                                  << " ns";
}

} // namespace
} // namespace kestavox::test
