// Media streams through the C API: set-up, hand-out, commit, cancel and skip, and what reaches
// the wire.
#include <cmath>

#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/session_collection.h"
#include "core/time/event_handler_manager.h"
#include "tests/c/hold_ups.h"
#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

using Frame = swa::test::FrameTap::Frame;
constexpr size_t k_net = 42; // Ethernet, IPv4, UDP on the loopback adapter

using TxMedia = TxStreamTest;

// The stride bytes of packet `k` of a chunk, as the tests write them.
void fill(uint8_t* data, int packets, uint16_t stride, uint8_t seed) {
    for (int k = 0; k < packets; ++k)
        for (int i = 0; i < stride; ++i)
            data[k * stride + i] = static_cast<uint8_t>(seed + k * 7 + i);
}

bool payload_is(const Frame& f, uint16_t size, uint8_t seed, int k) {
    if (f.bytes.size() != k_net + size)
        return false;
    for (int i = 0; i < size; ++i)
        if (f.bytes[k_net + i] != static_cast<uint8_t>(seed + k * 7 + i))
            return false;
    return true;
}

uint32_t ipv4_destination(const Frame& f) {
    uint32_t a;
    std::memcpy(&a, &f.bytes[14 + 16], 4);
    return ntohl(a);
}

TEST_F(TxMedia, RedundantStreamsSendEveryPacketToBothGroups) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(dup_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    sockaddr_in source{}, destination{};
    ASSERT_EQ(kvox_out_query_address(id, 1, &source, &destination), KVOX_OK);
    EXPECT_EQ(destination.sin_addr.s_addr, inet_addr("239.10.10.2"));
    EXPECT_EQ(ntohs(destination.sin_port), 5006);
    EXPECT_EQ(source.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_NE(source.sin_port, 0);
    ASSERT_EQ(kvox_out_query_address(id, 0, nullptr, &destination), KVOX_OK);
    EXPECT_EQ(destination.sin_addr.s_addr, inet_addr("239.10.10.1"));
    EXPECT_EQ(kvox_out_query_address(id, 2, &source, nullptr), KVOX_ERR_BAD_PARAM_1);

    // One epoll descriptor over both rings, the same on every call.
    int fd = -1, again = -2;
    ASSERT_EQ(kvox_get_event_channel(id, &fd), KVOX_OK);
    ASSERT_EQ(kvox_get_event_channel(id, &again), KVOX_OK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fd, again);

    for (int c = 0; c < 4; ++c) {
        fill(static_cast<uint8_t*>(next_chunk(id)), 216, 1280, static_cast<uint8_t>(c));
        ASSERT_EQ(commit(id), KVOX_OK);
    }
    auto out = frames(2 * 864);
    ASSERT_EQ(out.size(), 2u * 864);
    std::vector<const Frame*> primary, secondary;
    for (const Frame& f : out)
        (ipv4_destination(f) == 0xef0a0a01 ? primary : secondary).push_back(&f);
    ASSERT_EQ(primary.size(), 864u);
    ASSERT_EQ(secondary.size(), 864u);
    for (size_t i = 0; i < 864; ++i) {
        const int c = static_cast<int>(i / 216), k = static_cast<int>(i % 216);
        ASSERT_TRUE(payload_is(*primary[i], 1220, static_cast<uint8_t>(c), k)) << i;
        ASSERT_TRUE(payload_is(*secondary[i], 1220, static_cast<uint8_t>(c), k)) << i;
    }
}

struct SetUpCase {
    const char* name;
    std::string sdp;
    std::function<void(MediaBuffer&)> change;
    uint32_t packets_per_frame;
    kvox_status_t want;
};

// A stream's keys go with it: its header key, the pattern key joining header and payload
// memory, the payload's own. A key left behind would name memory that is freed.
TEST_F(TxMedia, ADestroyedStreamLeavesNoKeyBehind) {
    const std::shared_ptr<Device> device = g_p_device_collection->get_device("127.0.0.1");
    ASSERT_NE(device, nullptr);
    const size_t keys = device->mkey_count();
    for (const std::string& sdp : {video_sdp(), dup_sdp()}) {
        MediaBuffer buffer(216, 4, 1220);
        const int id = media(sdp, buffer, 4320);
        ASSERT_GE(id, 0);
        EXPECT_GT(device->mkey_count(), keys);
        destroy(id);
        EXPECT_EQ(device->mkey_count(), keys) << sdp;
    }
}

// `sdp` without its line that begins with `start`.
std::string without_line(std::string sdp, const std::string& start) {
    const size_t at = sdp.find("\n" + start);
    if (at != std::string::npos)
        sdp.erase(at + 1, sdp.find('\n', at + 1) - at);
    return sdp;
}

TEST_F(TxMedia, SetUpRefusesWhatItCannotSend) {
    auto none = [](MediaBuffer&) {};
    std::vector<uint8_t> headers(64);
    std::string ipv6 = video_sdp();
    ipv6.replace(ipv6.find("c=IN IP4 239.10.10.1/32"), 23, "c=IN IP6 ff0e::10");
    const SetUpCase cases[] = {
        {"a description the parser refuses", "v=0\nnonsense\n", none, 4320, KVOX_ERR_BAD_PARAM_MIX},
        // The media extraction cannot address such a stream: the description is unusable.
        {"no connection line", without_line(video_sdp(), "c="), none, 4320, KVOX_ERR_BAD_PARAM_MIX},
        {"a connection that is not IPv4", ipv6, none, 4320, KVOX_ERR_BAD_PARAM_MIX},
        {"no source filter", without_line(video_sdp(), "a=source-filter"), none, 4320,
         KVOX_ERR_BAD_PARAM_MIX},
        {"a stream port 0", video_sdp("60000/1001", "2110TPN", "", 0), none, 4320,
         KVOX_ERR_BAD_PARAM_1},
        {"a chunk whose first size is 0", video_sdp(), [](MediaBuffer& b) { b.sizes[216] = 0; },
         4320, KVOX_ERR_BAD_PARAM_2},
        {"no memory blocks", video_sdp(), [](MediaBuffer& b) { b.attr.mem_block_array = nullptr; },
         4320, KVOX_ERR_BAD_PARAM_2},
        {"header memory without header strides", video_sdp(),
         [&](MediaBuffer& b) { b.block.app_hdr_ptr = headers.data(); }, 4320, KVOX_ERR_BAD_PARAM_2},
        {"no payload stride", video_sdp(), [](MediaBuffer& b) { b.attr.data_stride_size = 0; },
         4320, KVOX_ERR_BAD_PARAM_2},
        {"video without payload sizes", video_sdp(),
         [](MediaBuffer& b) { b.block.data_size_arr = nullptr; }, 4320, KVOX_ERR_BAD_PARAM_2},
        {"a payload larger than its stride", video_sdp(), [](MediaBuffer& b) { b.sizes[5] = 1281; },
         4320, KVOX_ERR_BAD_PARAM_2},
        {"a header larger than its stride", video_sdp(),
         [](MediaBuffer& b) {
             static std::vector<uint16_t> hdr;
             hdr.assign(b.sizes.size(), 12);
             hdr[3] = 40;
             b.attr.app_hdr_stride_size = 32;
             b.block.app_hdr_size_arr = hdr.data();
         },
         4320, KVOX_ERR_BAD_PARAM_2},
        {"a frame larger than the adapter sends", video_sdp(),
         [](MediaBuffer& b) {
             b.attr.data_stride_size = 9200;
             std::fill(b.sizes.begin(), b.sizes.end(), 9200);
         },
         4320, KVOX_ERR_BAD_PARAM_2},
        {"blocks larger than memory can be", video_sdp(),
         [](MediaBuffer& b) { b.block.chunks_num = uint64_t{1} << 60; }, 4320,
         KVOX_ERR_BAD_PARAM_1},
        {"no chunks", video_sdp(), [](MediaBuffer& b) { b.block.chunks_num = 0; }, 4320,
         KVOX_ERR_BAD_PARAM_1},
        {"no packets per frame", video_sdp(), none, 0, KVOX_ERR_BAD_PARAM_4},
        {"interlaced with an odd packet count", video_sdp("30000/1001", "2110TPN", "; interlace"),
         none, 4321, KVOX_ERR_BAD_PARAM_4},
        {"a wide ST 2110-20 sender", video_sdp("50", "2110TPW"), none, 4320, KVOX_ERR_BAD_PARAM_1},
        {"audio of a packet time under 1 us", audio_sdp("0.0001"), none, 48, KVOX_ERR_BAD_PARAM_3},
        // Bursts of 2 packets must not hide a short packet inside a burst.
        {"a short packet inside a burst", video_sdp(), [](MediaBuffer& b) { b.sizes[7] = 500; },
         4320, KVOX_ERR_NOT_SUPPORTED},
        // With the vertical gap's 180 dummies and a reserve the chunk overflows 16384 WQEs.
        {"a chunk that cannot fit the ring with its gap", video_sdp(),
         [](MediaBuffer& b) {
             b.attr.chunk_size_in_strides = 16300;
             b.block.chunks_num = 1;
             b.attr.data_stride_size = 64;
             b.sizes.assign(16300, 64);
             b.block.data_size_arr = b.sizes.data();
         },
         16300, KVOX_ERR_BAD_PARAM_MIX},
    };
    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        MediaBuffer buffer(216, 4, 1220);
        c.change(buffer);
        kvox_qos_attr qos{};
        int id = -7;
        EXPECT_EQ(
            kvox_out_create_stream(c.sdp.c_str(), &buffer.attr, &qos, c.packets_per_frame, 0, &id),
            c.want);
        EXPECT_EQ(id, -7);
    }
    EXPECT_EQ(g_p_tx_session_collection.load()->count(), 0u);
}

TEST_F(TxMedia, TimedCommitWaitsForItsTime) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    const uint64_t at = now() + 300'000'000;
    fill(static_cast<uint8_t*>(next_chunk(id)), 216, 1280, 1);
    ASSERT_EQ(commit(id, at), KVOX_OK);
    // The next chunk follows the first: its own doorbell does not overtake the queued one.
    fill(static_cast<uint8_t*>(next_chunk(id)), 216, 1280, 2);
    ASSERT_EQ(commit(id), KVOX_OK);
    uint64_t first_seen = 0;
    const std::vector<Frame> out = frames_seen(432, first_seen);
    ASSERT_EQ(out.size(), 432u);
    EXPECT_GE(first_seen, at) << "a frame left before its commit time";
    EXPECT_TRUE(payload_is(out.front(), 1220, 1, 0));
    EXPECT_TRUE(payload_is(out.back(), 1220, 2, 215));
    destroy(id);
}

// A commit late for its time sends nothing and leaves its chunk with the application; skipping
// no chunk gives it back as it was and makes the next commit time the stream afresh, so the
// stream waits for the time it is given again instead of following the chunks before at once.
TEST_F(TxMedia, ALateCommitKeepsItsChunkAndSkippingNoneRetimesTheStream) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    fill(static_cast<uint8_t*>(next_chunk(id)), 216, 1280, 1);
    ASSERT_EQ(commit(id), KVOX_OK);
    ASSERT_EQ(frames(216).size(), 216u);

    auto* late = static_cast<uint8_t*>(next_chunk(id));
    fill(late, 216, 1280, 2);
    EXPECT_EQ(kvox_out_commit(id, now() - 1'000'000, 0), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_out_skip_chunks(id, 0), KVOX_OK);
    ASSERT_EQ(next_chunk(id), late) << "the late chunk is handed out again";
    const uint64_t at = now() + 300'000'000;
    ASSERT_EQ(commit(id, at), KVOX_OK);
    uint64_t first_seen = 0;
    const std::vector<Frame> out = frames_seen(216, first_seen);
    ASSERT_EQ(out.size(), 216u);
    EXPECT_GE(first_seen, at) << "the chunk did not wait for the time it was committed for";
    for (int k = 0; k < 216; ++k)
        ASSERT_TRUE(payload_is(out[k], 1220, 2, k)) << "packet " << k << " is not as written";
}

TEST_F(TxMedia, CancelReturnsHandedOutChunksInOrder) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    EXPECT_EQ(kvox_out_commit(id, 0, 0), KVOX_ERR_NO_CHUNK_TO_SEND);
    void* a = next_chunk(id);
    void* b = next_chunk(id);
    EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_ERR_BUSY) << "chunks are handed out";
    EXPECT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
    EXPECT_EQ(kvox_out_commit(id, 0, 0), KVOX_ERR_NO_CHUNK_TO_SEND);
    EXPECT_EQ(next_chunk(id), a);
    EXPECT_EQ(next_chunk(id), b);
    EXPECT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
}

TEST_F(TxMedia, SkippedChunksRejoinAfterTheChunkBeforeThemAndNeverStrand) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    std::vector<void*> chunk;
    for (int c = 0; c < 4; ++c)
        chunk.push_back(next_chunk(id));
    ASSERT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
    EXPECT_EQ(kvox_out_skip_chunks(id, 4), KVOX_OK) << "a whole turn skips nothing";
    EXPECT_EQ(next_chunk(id), chunk[0]);
    // The handed-out chunk is cancelled first; chunks 0 and 1 wait for chunk 3, the one
    // before them, to be sent; then chunk 2 waits for chunk 1.
    EXPECT_EQ(kvox_out_skip_chunks(id, 2), KVOX_OK);
    EXPECT_EQ(kvox_out_skip_chunks(id, 1), KVOX_OK);
    // Nothing is in flight and the one free chunk is the last: skipping it would leave no
    // chunk that can ever complete, and every chunk would wait for ever.
    EXPECT_EQ(kvox_out_skip_chunks(id, 1), KVOX_ERR_NO_FREE_CHUNK);
    EXPECT_EQ(next_chunk(id), chunk[3]);
    ASSERT_EQ(commit(id), KVOX_OK);
    EXPECT_EQ(next_chunk(id), chunk[3]);
    EXPECT_EQ(next_chunk(id), chunk[0]);
    EXPECT_EQ(next_chunk(id), chunk[1]);
    ASSERT_EQ(kvox_out_cancel_unsent_chunks(id), KVOX_OK);
}

TEST_F(TxMedia, AncillaryChunksTakeTheirSizesAtHandOut) {
    MediaBuffer buffer(4, 2, 0, 256);
    buffer.block.data_size_arr = nullptr;
    const int id = media(anc_sdp(), buffer, 0);
    ASSERT_GE(id, 0);
    void* data = nullptr;
    uint16_t* sizes = nullptr;
    EXPECT_EQ(kvox_out_get_next_chunk(id, &data, nullptr), KVOX_ERR_WRONG_STREAM_TYPE);
    EXPECT_EQ(kvox_out_get_next_chunk_dynamic(id, &data, nullptr, 5, &sizes, nullptr),
              KVOX_ERR_BAD_PARAM_4)
        << "more packets than a chunk has";
    ASSERT_EQ(kvox_out_get_next_chunk_dynamic(id, &data, nullptr, 2, &sizes, nullptr), KVOX_OK);
    ASSERT_NE(sizes, nullptr);
    fill(static_cast<uint8_t*>(data), 2, 256, 9);
    sizes[0] = 0;
    sizes[1] = 200;
    EXPECT_EQ(kvox_out_commit(id, 0, 0), KVOX_ERR_BAD_PARAM_MIX) << "nothing to send";
    sizes[0] = 300;
    EXPECT_EQ(kvox_out_commit(id, 0, 0), KVOX_ERR_NO_MEMORY) << "a size above the stride";
    sizes[0] = 100;
    ASSERT_EQ(kvox_out_commit(id, 0, 0), KVOX_OK) << "the same chunk, now right";
    auto out = frames(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(payload_is(out[0], 100, 9, 0));
    EXPECT_TRUE(payload_is(out[1], 200, 9, 1));
}

// A stream with application headers and no header sizes of its own: the chunk lends its size
// array, which the application must take.
TEST_F(TxMedia, AncillaryHeaderSizesAreHandedOutWithTheChunk) {
    MediaBuffer buffer(4, 2, 0, 256, 32);
    buffer.block.data_size_arr = nullptr;
    const int id = media(anc_sdp(), buffer, 1);
    ASSERT_GE(id, 0);
    void* data = nullptr;
    void* hdr = nullptr;
    uint16_t* sizes = nullptr;
    uint16_t* hdr_sizes = nullptr;
    EXPECT_EQ(kvox_out_get_next_chunk_dynamic(id, &data, nullptr, 1, &sizes, nullptr),
              KVOX_ERR_BAD_PARAM_MIX);
    EXPECT_EQ(kvox_out_get_next_chunk_dynamic(id, &data, &hdr, 1, &sizes, nullptr),
              KVOX_ERR_BAD_PARAM_3);
    ASSERT_EQ(kvox_out_get_next_chunk_dynamic(id, &data, &hdr, 1, &sizes, &hdr_sizes), KVOX_OK)
        << "the refusals took no chunk";
    ASSERT_NE(hdr_sizes, nullptr);
    ASSERT_NE(hdr, nullptr);
    std::memset(hdr, 0xAB, 12);
    hdr_sizes[0] = 12;
    fill(static_cast<uint8_t*>(data), 1, 256, 3);
    sizes[0] = 64;
    ASSERT_EQ(kvox_out_commit(id, 0, 0), KVOX_OK);
    auto out = frames(1);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].bytes.size(), k_net + 12 + 64);
    EXPECT_EQ(out[0].bytes[k_net], 0xAB);
    EXPECT_EQ(out[0].bytes[k_net + 11], 0xAB);
    EXPECT_EQ(out[0].bytes[k_net + 12], 3);
}

// The machine's hold-ups while a test runs (tests/c/hold_ups.h).
class HoldUpWatch {
public:
    HoldUpWatch() { m_running = hold_up_watch_start(&m_watch) == 0; }
    ~HoldUpWatch() {
        if (m_running)
            hold_up_watch_stop(&m_watch);
    }
    bool running() const { return m_running; }
    void mark() { hold_up_watch_mark(&m_watch); }
    // The longest hold-up since the mark, in ns.
    uint64_t worst() { return hold_up_watch_worst(&m_watch); }

private:
    hold_up_watch m_watch{};
    bool m_running = false;
};

// ST 2110-30 audio at 1 ms: 48 samples of 2 x 24 bits and the RTP header, a packet per ms.
// The first chunk is timed 50 ms ahead and the others ride on its doorbell, so all four are in
// the queue when the first packet leaves. Should the commits run past that time by no more than
// the machine held a thread meanwhile, the stream is made again; commits slower than the lead
// on their own are the library's.
TEST_F(TxMedia, AudioPacketsLeaveOnePacketTimeApart) {
    constexpr uint64_t k_lead_ns = 50'000'000;
    MediaBuffer buffer(8, 4, 300, 320);
    HoldUpWatch watch;
    ASSERT_TRUE(watch.running());
    bool in_time = false;
    for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
        const int id = media(audio_sdp("1"), buffer, 0);
        ASSERT_GE(id, 0);
        watch.mark();
        const uint64_t began = hold_ups_now();
        const uint64_t start = now() + k_lead_ns;
        for (int c = 0; c < 4; ++c) {
            fill(static_cast<uint8_t*>(next_chunk(id)), 8, 320, static_cast<uint8_t>(c));
            ASSERT_EQ(commit(id, c == 0 ? start : 0), KVOX_OK);
        }
        in_time = now() < start;
        const uint64_t took = hold_ups_now() - began, held = watch.worst();
        if (!in_time) {
            ASSERT_LT(took, k_lead_ns + 2 * held)
                << "ns the commits took, more than the lead beyond the machine's hold-ups (" << held
                << " ns at most): the library's commits are slow";
            destroy(id);
            m_tap.take();
        }
    }
    ASSERT_TRUE(in_time) << "the machine held the committing thread past the lead five times";
    auto out = frames(32);
    ASSERT_EQ(out.size(), 32u);
    for (size_t i = 1; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(payload_is(out[i], 300, static_cast<uint8_t>(i / 8), static_cast<int>(i % 8)));
        const double gap = static_cast<double>(out[i].time - out[i - 1].time);
        EXPECT_NEAR(gap, 1e6, 1e3);
    }
}

// One multi-packet WQE reads every packet at the ring's packet size: a chunk of other sizes
// goes packet by packet, and both reach the wire as they were written.
TEST_F(TxMedia, MultiPacketWqesOnlyForChunksOfTheRingsPacketSize) {
    m_env.set("KESTAVOX_ENABLE_MP_WQE", "1");
    struct Case {
        const char* name;
        std::vector<uint16_t> sizes; // two chunks of four packets
        uint64_t packet_wqes;        // WQEs that carried packets
    };
    const Case cases[] = {
        // The ring's packet size is the smallest packet's: the first chunk in one WQE.
        {"chunks of 800 and of 1000 bytes", {800, 800, 800, 800, 1000, 1000, 1000, 1000}, 1 + 4},
        {"a chunk with a short last packet", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 600}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaBuffer buffer(4, 2, 0);
        buffer.sizes = c.sizes;
        buffer.block.data_size_arr = buffer.sizes.data();
        const int id = media(video_sdp(), buffer, 8);
        ASSERT_GE(id, 0);
        for (int k = 0; k < 2; ++k) {
            fill(static_cast<uint8_t*>(next_chunk(id)), 4, 1280, static_cast<uint8_t>(k));
            ASSERT_EQ(commit(id), KVOX_OK);
        }
        auto out = frames(8);
        ASSERT_EQ(out.size(), 8u);
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(payload_is(out[i], c.sizes[i], static_cast<uint8_t>(i / 4), i % 4)) << i;
        auto& model = swa::adapters().front()->model();
        auto queues = model.send_queues.all();
        ASSERT_EQ(queues.size(), 1u);
        swa::SqState state;
        ASSERT_TRUE(model.engine().queue_state(queues.front()->sqn(), state));
        EXPECT_EQ(state.counters.wqes - state.counters.dummies, c.packet_wqes);
        destroy(id);
    }
}

// An adapter key that names nothing any more (the application deregistered it under the
// stream): the send queue stops at the packet with an error completion. The stream reports it,
// sends nothing more, and can still be destroyed. The commit that posted the chunk polls once
// more before it returns, so an adapter that was quick enough has it report the error already.
TEST_F(TxMedia, ErrorCompletionFailsTheStreamAndItStillGoes) {
    std::vector<uint8_t> payload(216 * 4 * 1280);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    uint32_t key = 0;
    ASSERT_EQ(kvox_register_memory(payload.data(), payload.size(), lo, &key), KVOX_OK);
    MediaBuffer buffer(216, 4, 1220);
    buffer.block.data_ptr = payload.data();
    buffer.block.data_mkey[0] = key;
    buffer.attr.attr_flags = KVOX_BUFFER_ATTR_USER_MKEYS;
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    ASSERT_EQ(kvox_deregister_memory(key, lo), KVOX_OK);
    next_chunk(id);
    const kvox_status_t first = commit(id);
    ASSERT_TRUE(first == KVOX_OK || first == KVOX_ERR_HW_ISSUE) << first;
    void* data = nullptr;
    kvox_status_t rc = KVOX_OK;
    ASSERT_TRUE(eventually([&] {
        rc = kvox_out_get_next_chunk(id, &data, nullptr);
        if (rc == KVOX_OK)
            rc = kvox_out_commit(id, 0, 0);
        return rc == KVOX_ERR_HW_ISSUE;
    })) << rc;
    EXPECT_EQ(kvox_out_get_next_chunk(id, &data, nullptr), KVOX_ERR_HW_ISSUE);
    EXPECT_EQ(kvox_out_commit(id, 0, 0), KVOX_ERR_HW_ISSUE);
    destroy(id);
}

// KESTAVOX_BURSTS asks for a CMAX; a value below 1 asks for nothing and the stream keeps its
// own pacing (it must not lose its rate limit and go at link rate).
TEST_F(TxMedia, BurstSettingsBelowOneKeepTheStreamsPacing) {
    for (const char* bursts : {"0", "-3", "2"}) {
        SCOPED_TRACE(bursts);
        m_env.set("KESTAVOX_BURSTS", bursts);
        MediaBuffer buffer(216, 2, 1220);
        const int id = media(video_sdp(), buffer, 4320);
        ASSERT_GE(id, 0);
        next_chunk(id);
        ASSERT_EQ(commit(id), KVOX_OK);
        auto out = frames(216);
        ASSERT_EQ(out.size(), 216u);
        // TRS of 1080p59.94: 16.68 ms x 1080/1125 / 4320 packets, about 3707 ns.
        const double spread = static_cast<double>(out.back().time - out[1].time) / 214;
        EXPECT_NEAR(spread, 3707.4, 5.0);
        destroy(id);
    }
}

// Source ports are read only as far as the array's length says.
TEST_F(TxMedia, SourcePortsBeyondTheArraysLengthAreNotRead) {
    const uint16_t ports[2] = {40100, 40101};
    kvox_qos_attr qos{};
    MediaBuffer buffer(216, 2, 1220);
    const std::string sdp = dup_sdp();
    kvox_out_stream_params p{0, sdp.c_str(), &buffer.attr, &qos, 4320, 0, ports, 1};
    int id = -1;
    ASSERT_EQ(kvox_out_create_stream_ex(&p, &id), KVOX_OK);
    m_streams.push_back(id);
    sockaddr_in first{}, second{};
    ASSERT_EQ(kvox_out_query_address(id, 0, &first, nullptr), KVOX_OK);
    ASSERT_EQ(kvox_out_query_address(id, 1, &second, nullptr), KVOX_OK);
    EXPECT_EQ(ntohs(first.sin_port), 40100);
    EXPECT_NE(ntohs(second.sin_port), 40101);
    EXPECT_NE(second.sin_port, 0);
}

// Without an event thread to take its timer, a timed doorbell is rung at once: the chunk
// leaves early rather than never.
TEST_F(TxMedia, ATimedCommitWithoutAnEventThreadIsSentAtOnce) {
    MediaBuffer buffer(216, 2, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    g_p_event_handler_manager_high.load()->stop_thread();
    next_chunk(id);
    ASSERT_EQ(commit(id, now() + 3'600'000'000'000ull), KVOX_OK);
    EXPECT_EQ(frames(216).size(), 216u);
}

// Under one frame per second the re-timing interval would be 0 frames: it is every frame.
TEST_F(TxMedia, AStreamSlowerThanOneFramePerSecondIsRetimedEveryFrame) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(video_sdp("500/1001"), buffer, 432);
    ASSERT_GE(id, 0);
    for (int c = 0; c < 4; ++c) {
        next_chunk(id);
        ASSERT_EQ(commit(id), KVOX_OK);
    }
    EXPECT_EQ(frames(864).size(), 864u);
}

// Every frame start due for re-timing by its commit time: 35 ms is every frame at 29.97 frames
// per second and every other frame at 59.94.
class TxMediaRetimed : public TxStreamTest {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        env.set("KESTAVOX_VIDEO_PACE_INTERVAL", "35000");
    }
};

// A field due for re-timing that comes at time 0 has no time to wait for: it follows the field
// before it after that field's vertical gap, as every other field does, and the stream keeps
// its period.
TEST_F(TxMediaRetimed, FieldsCommittedAtOnceKeepTheirGapWhereTheyWouldBeRetimed) {
    struct Case {
        const char* name;
        std::string sdp;
        uint32_t per_field;
        uint32_t chunk;
    };
    const std::vector<Case> cases = {
        {"1080p59.94", video_sdp(), 4320, 216},
        {"1080p59.94 in chunks of a frame", video_sdp(), 4320, 4320},
        {"1080i59.94", video_sdp("30000/1001", "2110TPN", "; interlace"), 2160, 216},
    };
    constexpr double k_field_ns = 1001.0 * 1e9 / 60000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t k_chunks = 3 * 4320 / c.chunk;
        MediaBuffer buffer(c.chunk, k_chunks, 1220);
        const int id = media(c.sdp, buffer, 4320);
        ASSERT_GE(id, 0);
        // The engine, stepped at one time, takes every doorbell as rung before the stream's
        // packets are due: the departures are the stream's own pacing, however slowly its
        // thread would have noticed the doorbells.
        swa::Engine& engine = swa::adapters().front()->model().engine();
        engine.set_manual(true);
        for (uint64_t k = 0; k < k_chunks; ++k) {
            ASSERT_NE(next_chunk(id), nullptr);
            ASSERT_EQ(kvox_out_commit(id, 0, 0), KVOX_OK);
        }
        const uint64_t ready = now();
        while (engine.step(ready) != 0) {
        }
        engine.set_manual(false);
        const auto out = frames(3 * 4320);
        ASSERT_EQ(out.size(), 3u * 4320);
        // The last packets of consecutive fields, one field period apart.
        for (size_t end = 2 * c.per_field - 1; end < out.size(); end += c.per_field) {
            const double period = static_cast<double>(out[end].time - out[end - c.per_field].time);
            EXPECT_NEAR(period, k_field_ns, 1000) << "field ending with packet " << end;
        }
        destroy(id);
    }
}

} // namespace
} // namespace kestavox::test
