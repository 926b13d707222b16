// The statuses of every transmit entry point: library state, exit flag, arguments, stream-id
// lookup and stream kind, in the order the entry points check them.
#include <limits>

#include "core/library_state.h"
#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

class TxApi : public TxStreamTest {
protected:
    // The base SetUp may already have failed fatally; returning here keeps the asserts below from
    // creating streams in a library that was never brought up.
    void SetUp() override {
        TxStreamTest::SetUp();
        if (HasFatalFailure())
            return;
        // The media stream used by the cases: its buffer holds 4 chunks (checked after the cases),
        // and 4320 is the same count the create cases pass.
        m_media = media(video_sdp(), m_buffer, 4320);
        // m_unconnected has no destination, so its chunk commits need one and fail with
        // BAD_PARAM_4 when none is given.
        m_generic = generic(m_unconnected);
        ASSERT_GE(m_media, 0);
        ASSERT_GE(m_generic, 0);
    }

public:
    // The second value is the chunk count: kvox_out_query_chunk_num reports 4 for m_media at the
    // end of ArgumentLookupAndKindStatuses.
    MediaBuffer m_buffer{216, 4, 1220};
    // The null second value leaves the generic stream unconnected; with 8 the stream reports 32768
    // / 8 = 4096 chunks.
    GenericParams m_unconnected{8, nullptr};
    // Stays -1 if creation fails, and the ASSERT_GE checks in SetUp then stop the test.
    int m_media = -1;
    int m_generic = -1;
};

struct ApiCase {
    const char* name;
    // Takes the fixture so that each case can reach m_media, m_generic and m_buffer, which exist
    // only after SetUp.
    std::function<kvox_status_t(TxApi&)> call;
    kvox_status_t want;
};

// Each case gets its arguments past the earlier checks of its entry point so that exactly one
// check fails, and the expected status names that check.
TEST_F(TxApi, ArgumentLookupAndKindStatuses) {
    void* data = nullptr;
    void* hdr = nullptr;
    uint16_t* sizes = nullptr;
    kvox_qos_attr qos{};
    int id = -1;
    size_t count = 0;
    sockaddr_in source{}, destination{};
    kvox_chunk empty{};
    kvox_out_rate_attr rate{};
    // 17 is an id SetUp never handed out, so the lookup finds no stream.
    const int unknown = 17;
    // A receive-style id is refused by lookup like an unknown id, but the status depends on the
    // entry point: BAD_PARAM_1 for chunk, destroy and similar calls, UNAVAILABLE for the commits.
    const int rx_style = 0x800;
    // A relative commit time this large overflows when it is added to the current time, so commit
    // refuses it as parameter 2.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const ApiCase cases[] = {
        {"create without QoS",
         [&](TxApi& t) {
             // SDP, buffer and id are valid here, so the missing QoS (parameter 3) is the only
             // fault.
             return kvox_out_create_stream(video_sdp().c_str(), &t.m_buffer.attr, nullptr, 4320, 0,
                                           &id);
         },
         KVOX_ERR_BAD_PARAM_3},
        {"create without id",
         [&](TxApi& t) {
             return kvox_out_create_stream(video_sdp().c_str(), &t.m_buffer.attr, &qos, 4320, 0,
                                           nullptr);
         },
         KVOX_ERR_BAD_PARAM_6},
        {"create without SDP",
         [&](TxApi& t) {
             // Missing SDP is reported as parameter 1 even though QoS and id are valid.
             return kvox_out_create_stream(nullptr, &t.m_buffer.attr, &qos, 4320, 0, &id);
         },
         KVOX_ERR_BAD_PARAM_1},
        {"create_ex without parameters",
         [&](TxApi&) { return kvox_out_create_stream_ex(nullptr, &id); }, KVOX_ERR_BAD_PARAM_1},
        {"create_ex without id",
         [&](TxApi&) {
             // A zeroed parameter block with a null id: the id check alone fails, giving parameter
             // 2.
             kvox_out_stream_params p{};
             return kvox_out_create_stream_ex(&p, nullptr);
         },
         KVOX_ERR_BAD_PARAM_2},
        {"create_ex with three source ports",
         [&](TxApi& t) {
             // The port array is present but holds three entries. The whole parameter block is
             // refused as parameter 1, unlike SourcePortCountWithoutPortsIsIgnored, where a null
             // array with the same count is accepted.
             const uint16_t ports[3] = {0, 0, 0};
             kvox_out_stream_params p{
                 0, video_sdp().c_str(), &t.m_buffer.attr, &qos, 4320, 0, ports, 3};
             return kvox_out_create_stream_ex(&p, &id);
         },
         KVOX_ERR_BAD_PARAM_1},
        {"create_gen without parameters",
         [&](TxApi&) { return kvox_out_create_gen_stream(nullptr, &id); }, KVOX_ERR_BAD_PARAM_1},
        {"create_gen without id",
         [&](TxApi& t) { return kvox_out_create_gen_stream(&t.m_unconnected.params, nullptr); },
         KVOX_ERR_BAD_PARAM_2},
        {"chunk of an unknown id",
         [&](TxApi&) { return kvox_out_get_next_chunk(unknown, &data, &hdr); },
         KVOX_ERR_BAD_PARAM_1},
        {"chunk of a receive-style id",
         [&](TxApi&) { return kvox_out_get_next_chunk(rx_style, &data, &hdr); },
         KVOX_ERR_BAD_PARAM_1},
        {"chunk of a negative id", [&](TxApi&) { return kvox_out_get_next_chunk(-1, &data, &hdr); },
         KVOX_ERR_BAD_PARAM_1},
        {"chunk without payload pointer",
         [&](TxApi& t) { return kvox_out_get_next_chunk(t.m_media, nullptr, &hdr); },
         KVOX_ERR_BAD_PARAM_2},
        {"chunk of a generic stream",
         [&](TxApi& t) { return kvox_out_get_next_chunk(t.m_generic, &data, &hdr); },
         KVOX_ERR_WRONG_STREAM_TYPE},
        {"dynamic chunk of no packets",
         [&](TxApi& t) {
             // A packet count of 0 is checked before the size pointer is.
             return kvox_out_get_next_chunk_dynamic(t.m_media, &data, &hdr, 0, &sizes, nullptr);
         },
         KVOX_ERR_BAD_PARAM_4},
        {"dynamic chunk without size pointer",
         [&](TxApi& t) {
             return kvox_out_get_next_chunk_dynamic(t.m_media, &data, &hdr, 1, nullptr, nullptr);
         },
         KVOX_ERR_BAD_PARAM_5},
        {"dynamic chunk of a static stream",
         [&](TxApi& t) {
             // All arguments are valid, so the only thing left to refuse is the stream kind:
             // m_media takes fixed-size chunks, not dynamic ones.
             return kvox_out_get_next_chunk_dynamic(t.m_media, &data, &hdr, 1, &sizes, nullptr);
         },
         KVOX_ERR_WRONG_STREAM_TYPE},
        {"commit of an unknown id", [&](TxApi&) { return kvox_out_commit(unknown, 0, 0); },
         KVOX_ERR_UNAVAILABLE},
        {"commit of a receive-style id", [&](TxApi&) { return kvox_out_commit(rx_style, 0, 0); },
         KVOX_ERR_UNAVAILABLE},
        {"commit in the past",
         [&](TxApi& t) { return kvox_out_commit(t.m_media, TxStreamTest::now() - 1000, 0); },
         KVOX_ERR_BAD_PARAM_2},
        // A relative time of 1 ns passes the time test; no chunk is handed out.
        {"commit 1 ns from now",
         [&](TxApi& t) { return kvox_out_commit(t.m_media, 1, KVOX_COMMIT_RELATIVE_TIME); },
         KVOX_ERR_NO_CHUNK_TO_SEND},
        {"relative commit time that wraps",
         [&](TxApi& t) { return kvox_out_commit(t.m_media, max, KVOX_COMMIT_RELATIVE_TIME); },
         KVOX_ERR_BAD_PARAM_2},
        {"commit of a generic stream", [&](TxApi& t) { return kvox_out_commit(t.m_generic, 0, 0); },
         KVOX_ERR_WRONG_STREAM_TYPE},
        {"chunk commit of an unknown id",
         [&](TxApi&) { return kvox_out_commit_chunk(unknown, 0, &empty, 0); },
         KVOX_ERR_UNAVAILABLE},
        {"chunk commit without chunk",
         [&](TxApi& t) { return kvox_out_commit_chunk(t.m_generic, 0, nullptr, 0); },
         KVOX_ERR_BAD_PARAM_3},
        {"chunk commit of an unconnected stream without destination",
         [&](TxApi& t) { return kvox_out_commit_chunk(t.m_generic, 0, &empty, 0); },
         KVOX_ERR_BAD_PARAM_4},
        {"chunk commit of a media stream",
         [&](TxApi& t) { return kvox_out_commit_chunk(t.m_media, 0, &empty, 0); },
         KVOX_ERR_WRONG_STREAM_TYPE},
        {"cancel of an unknown id", [&](TxApi&) { return kvox_out_cancel_unsent_chunks(unknown); },
         KVOX_ERR_BAD_PARAM_1},
        {"skip of an unknown id", [&](TxApi&) { return kvox_out_skip_chunks(unknown, 1); },
         KVOX_ERR_BAD_PARAM_1},
        // Nothing of it waits for a send time: nothing to take back.
        {"cancel of a generic stream",
         [&](TxApi& t) { return kvox_out_cancel_unsent_chunks(t.m_generic); }, KVOX_OK},
        {"address of an unknown id",
         [&](TxApi&) { return kvox_out_query_address(unknown, 0, &source, &destination); },
         KVOX_ERR_BAD_PARAM_1},
        {"address into nothing",
         [&](TxApi& t) { return kvox_out_query_address(t.m_media, 0, nullptr, nullptr); },
         KVOX_ERR_BAD_PARAM_MIX},
        {"address of a block no stream sends",
         [&](TxApi& t) { return kvox_out_query_address(t.m_media, 1, &source, nullptr); },
         KVOX_ERR_BAD_PARAM_1},
        {"address of a generic stream's second ring",
         [&](TxApi& t) { return kvox_out_query_address(t.m_generic, 1, nullptr, &destination); },
         KVOX_ERR_BAD_PARAM_1},
        {"chunk count into nothing, unknown id",
         [&](TxApi&) { return kvox_out_query_chunk_num(unknown, nullptr); }, KVOX_ERR_BAD_PARAM_2},
        {"chunk count of an unknown id",
         [&](TxApi&) { return kvox_out_query_chunk_num(unknown, &count); }, KVOX_ERR_BAD_PARAM_1},
        {"rate of a generic stream",
         [&](TxApi& t) { return kvox_out_modify_gen_stream_rate(t.m_generic, &rate); },
         KVOX_ERR_NOT_IMPLEMENTED},
        {"no rate for a generic stream",
         [&](TxApi& t) { return kvox_out_modify_gen_stream_rate(t.m_generic, nullptr); },
         KVOX_ERR_NOT_IMPLEMENTED},
        {"rate of a media stream",
         [&](TxApi& t) { return kvox_out_modify_gen_stream_rate(t.m_media, &rate); },
         KVOX_ERR_WRONG_STREAM_TYPE},
        {"rate of an unknown id",
         [&](TxApi&) { return kvox_out_modify_gen_stream_rate(unknown, &rate); },
         KVOX_ERR_BAD_PARAM_1},
        {"destroy of an unknown id", [&](TxApi&) { return kvox_out_destroy_stream(unknown); },
         KVOX_ERR_BAD_PARAM_1},
        {"destroy of a receive-style id", [&](TxApi&) { return kvox_out_destroy_stream(rx_style); },
         KVOX_ERR_BAD_PARAM_1},
        {"event channel into nothing",
         [&](TxApi& t) { return kvox_get_event_channel(t.m_media, nullptr); },
         KVOX_ERR_BAD_PARAM_2},
    };
    // The cases run in order on the same two streams. None of them hands out or commits a chunk,
    // so the checks after the loop still see the streams' full chunk counts.
    for (const ApiCase& c : cases) {
        // Names the failing case in any EXPECT message, because every case reports from the same
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(*this), c.want);
    }
    // m_media still reports its 4 chunks after every refused call, so no case changed the stream.
    EXPECT_EQ(kvox_out_query_chunk_num(m_media, &count), KVOX_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(kvox_out_query_chunk_num(m_generic, &count), KVOX_OK);
    // 32768 / 8 = 4096 chunks for a generic stream made with 8.
    EXPECT_EQ(count, 32768u / 8);
}

// Three entries of a null source-port array are no ports at all.
TEST_F(TxApi, SourcePortCountWithoutPortsIsIgnored) {
    kvox_qos_attr qos{};
    // A separate port and multicast address keep this stream apart from the fixture's m_media.
    const std::string sdp = video_sdp("50", "2110TPN", "", 5010, "239.10.10.2");
    MediaBuffer buffer(216, 2, 1220);
    // The null source-port array with a count of 3 must succeed.
    kvox_out_stream_params p{0, sdp.c_str(), &buffer.attr, &qos, 4320, 0, nullptr, 3};
    int id = -1;
    ASSERT_EQ(kvox_out_create_stream_ex(&p, &id), KVOX_OK);
    // Recorded so that the fixture's tear-down destroys the stream.
    m_streams.push_back(id);
}

// Every call below is made on valid, live streams, so the only status each can return in place of
// a normal answer comes from the exit flag.
TEST_F(TxApi, ExitFlagStopsAllButCancelSkipAndDestroy) {
    void* data = nullptr;
    int id = -1;
    kvox_chunk empty{};
    sockaddr_in source{};
    size_t count = 0;
    // The flag is a process-wide atomic. It is cleared at the end, and the EXPECTs do not stop the
    // test early, so it is always reset before the fixture's tear-down needs the library.
    g_b_kestavox_exit.store(true);
    EXPECT_EQ(kvox_out_get_next_chunk(m_media, &data, nullptr), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_out_commit(m_media, 0, 0), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_out_commit_chunk(m_generic, 0, &empty, 0), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_out_create_gen_stream(&m_unconnected.params, &id), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_out_query_address(m_media, 0, &source, nullptr), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_out_query_chunk_num(m_media, &count), KVOX_ERR_SIGNAL_EXIT);
    // These still act.
    EXPECT_EQ(kvox_out_cancel_unsent_chunks(m_media), KVOX_OK);
    // A skip of 0 chunks still returns KVOX_OK while the exit flag is set.
    EXPECT_EQ(kvox_out_skip_chunks(m_media, 0), KVOX_OK);
    // Left set, the flag would make the tear-down's own calls answer SIGNAL_EXIT.
    g_b_kestavox_exit.store(false);
}

TEST_F(TxApi, EntryPointsAnswerNotReadyWhileDown) {
    // Iterates over a copy, so the loop is unaffected if destroy edits m_streams.
    for (int id : std::vector<int>(m_streams))
        destroy(id);
    // The streams are destroyed first so that cleanup takes the library down and does not refuse.
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    void* data = nullptr;
    uint16_t* sizes = nullptr;
    int id = -1;
    size_t count = 0;
    kvox_chunk empty{};
    sockaddr_in source{};
    kvox_qos_attr qos{};
    EXPECT_EQ(kvox_out_create_stream(video_sdp().c_str(), &m_buffer.attr, &qos, 4320, 0, &id),
              KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_create_gen_stream(&m_unconnected.params, &id), KVOX_ERR_NOT_INITIALIZED);
    // Id 0 and the null pointers are never looked at: the library-state check comes before any
    // argument or lookup check.
    EXPECT_EQ(kvox_out_get_next_chunk(0, &data, nullptr), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_get_next_chunk_dynamic(0, &data, nullptr, 1, &sizes, nullptr),
              KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_commit(0, 0, 0), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_commit_chunk(0, 0, &empty, 0), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_cancel_unsent_chunks(0), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_skip_chunks(0, 1), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_query_address(0, 0, &source, nullptr), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_query_chunk_num(0, &count), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_modify_gen_stream_rate(0, nullptr), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_out_destroy_stream(0), KVOX_ERR_NOT_INITIALIZED);
    kvox_init_config config{};
    // Brings the library back up with the same version numbers the other tests use, so the
    // fixture's shut-down finds it running.
    ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK); // for the fixture's shut-down
}

} // namespace
} // namespace kestavox::test
