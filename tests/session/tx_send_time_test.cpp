// Chunks committed for a later time: they are the library's until they leave, so destroying
// or cancelling never waits for their time, and what was taken back never reaches the wire.
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

using Frame = swa::test::FrameTap::Frame;
constexpr size_t k_net = 42; // Ethernet, IPv4, UDP on the loopback adapter
constexpr uint64_t k_hour_ns = 3'600'000'000'000ull;

class TxSendTime : public TxStreamTest {
public:
    // One kind of stream, fed chunk by chunk; every byte of a chunk's payloads is its seed.
    struct Kind {
        const char* name;
        size_t frames_per_chunk; // packets x rings
        // Whether a time given to a later commit keeps it (a video stream times its first).
        bool later_commits_timed;
    };
    static constexpr Kind k_generic{"generic", 1, true};
    static constexpr Kind k_video{"video", 216, false};
    static constexpr Kind k_pair{"ST 2022-7 pair", 2 * 216, false};

protected:

    int make(const Kind& kind) {
        if (&kind == &k_generic)
            return generic(m_generic);
        return media(&kind == &k_pair ? dup_sdp() : video_sdp(), m_buffer, 4320);
    }
    // Commits one chunk whose payload bytes are all `seed`; its memory (null for generic).
    void* send(const Kind& kind, int id, uint64_t time, uint8_t seed,
               kvox_commit_flags_t flags = 0) {
        if (&kind == &k_generic) {
            std::memset(m_payload[seed].data(), seed, m_payload[seed].size());
            kvox_iov iov{reinterpret_cast<uint64_t>(m_payload[seed].data()),
                         static_cast<uint32_t>(m_payload[seed].size()), m_key};
            kvox_packet packet{&iov, 1};
            EXPECT_EQ(commit_chunk(id, kvox_chunk{&packet, 1}, nullptr, time, flags), KVOX_OK);
            return nullptr;
        }
        void* data = next_chunk(id);
        if (!data)
            return nullptr;
        for (int k = 0; k < 216; ++k)
            std::memset(static_cast<uint8_t*>(data) + k * 1280, seed, 1220);
        EXPECT_EQ(commit(id, time, flags), KVOX_OK);
        return data;
    }
    static uint8_t seed_of(const Frame& f) { return f.bytes.size() > k_net ? f.bytes[k_net] : 0; }

    // Every frame the stream put on the wire, once `count` have come and the engine has
    // finished the pass it may be in.
    std::vector<Frame> wire(size_t count) {
        std::vector<Frame> out = frames(count);
        swa::adapters().front()->model().engine().sync();
        for (Frame& f : m_tap.take())
            out.push_back(std::move(f));
        return out;
    }

    void SetUp() override {
        TxStreamTest::SetUp();
        m_generic.params.flags |= KVOX_OUT_STREAM_CHUNKS_NUM;
        m_generic.params.chunks_num = 8;
        in_addr lo{htonl(INADDR_LOOPBACK)};
        ASSERT_EQ(kvox_register_memory(m_payload, sizeof(m_payload), lo, &m_key), KVOX_OK);
    }
    void TearDown() override {
        for (int id : std::vector<int>(m_streams))
            destroy(id);
        in_addr lo{htonl(INADDR_LOOPBACK)};
        EXPECT_EQ(kvox_deregister_memory(m_key, lo), KVOX_OK);
        TxStreamTest::TearDown();
    }

    GenericParams m_generic{1};
    MediaBuffer m_buffer{216, 4, 1220};
    std::array<uint8_t, 600> m_payload[8] = {};
    uint32_t m_key = 0;
};

struct WaitingCase {
    const TxSendTime::Kind* kind;
    bool cancel; // else destroy
};

TEST_F(TxSendTime, ChunksWaitingForTheirTimeAreTakenBackNotWaitedFor) {
    const WaitingCase cases[] = {
        {&k_generic, false}, {&k_generic, true}, {&k_video, false},
        {&k_video, true},    {&k_pair, false},   {&k_pair, true},
    };
    for (const WaitingCase& c : cases) {
        const Kind& kind = *c.kind;
        SCOPED_TRACE(std::string(kind.name) + (c.cancel ? ", cancelled" : ", destroyed"));
        const int id = make(kind);
        ASSERT_GE(id, 0);
        size_t sent = 0;
        if (kind.later_commits_timed) {
            // A chunk already rung stays in flight and leaves; only what waits is taken back.
            send(kind, id, 0, 1);
            sent += kind.frames_per_chunk;
        }
        void* waiting = send(kind, id, now() + k_hour_ns, 2);
        send(kind, id, 0, 3); // behind the waiting one, so waiting too
        if (c.cancel) {
            ASSERT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
            // The stream goes on: a media stream hands out the chunk taken back first.
            void* next = send(kind, id, 0, 4);
            EXPECT_EQ(next, waiting);
            sent += kind.frames_per_chunk;
        }
        destroy(id);
        const std::vector<Frame> out = wire(sent);
        EXPECT_EQ(out.size(), sent);
        for (const Frame& f : out)
            ASSERT_TRUE(seed_of(f) == 1 || seed_of(f) == 4)
                << "a chunk taken back left with seed " << int{seed_of(f)};
    }
}

// A chunk handed out to the application is the application's: the stream stays busy until it
// comes back, and nothing that waits is taken back meanwhile.
TEST_F(TxSendTime, AChunkWithTheApplicationKeepsTheStreamBusy) {
    const int id = make(k_video);
    ASSERT_GE(id, 0);
    send(k_video, id, now() + k_hour_ns, 2);
    ASSERT_NE(next_chunk(id), nullptr);
    EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_ERR_BUSY);
    // The waiting chunk was not taken back: none other is free.
    void* data = nullptr;
    EXPECT_EQ(kvox_out_get_next_chunk(id, &data, nullptr), KVOX_OK);
    EXPECT_EQ(kvox_out_get_next_chunk(id, &data, nullptr), KVOX_OK);
    EXPECT_EQ(kvox_out_get_next_chunk(id, &data, nullptr), KVOX_ERR_NO_FREE_CHUNK);
    ASSERT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
    EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_OK);
    std::erase(m_streams, id);
}

using TxSendTimeConcurrency = TxSendTime;

// A cancel racing the timer of a chunk due now: the timer rings the chunk on both rings of an
// ST 2022-7 pair, or the cancel takes it back from both; never half of it, and the stream goes
// on either way.
TEST_F(TxSendTimeConcurrency, ACancelRacingTheTimerTakesAChunkWholeOrNotAtAll) {
    const int id = make(k_pair);
    ASSERT_GE(id, 0);
    constexpr int k_rounds = 40;
    for (int r = 1; r <= k_rounds; ++r) {
        // Due now, or within half a millisecond.
        send(k_pair, id, 100'000ull * (r % 5), static_cast<uint8_t>(r),
             KVOX_COMMIT_RELATIVE_TIME);
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (r % 7)));
        ASSERT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
    }
    send(k_pair, id, 0, k_rounds + 1);
    destroy(id);
    std::map<int, size_t> per_seed;
    for (const Frame& f : wire(k_pair.frames_per_chunk))
        ++per_seed[seed_of(f)];
    EXPECT_EQ(per_seed[k_rounds + 1], k_pair.frames_per_chunk) << "the last chunk";
    for (const auto& [seed, count] : per_seed)
        EXPECT_EQ(count, k_pair.frames_per_chunk) << "chunk " << seed << " left in part";
}

} // namespace
} // namespace kestavox::test
