// The receive entry points around the streams: ids, argument checks, library state and the exit
// flag.
#include "core/library_state.h"
#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

using RxApi = RxStreamTest;

// The first receive stream gets id 0x800.
TEST_F(RxApi, StreamIdsAndArguments) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const int id = m_id;
    EXPECT_EQ(id, 0x800);
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    kvox_in_completion c{};

    // With no flow attached, the stream reports that it is not ready.
    EXPECT_EQ(kvox_in_get_next_chunk(id, 0, 1, 0, 0, &c), KVOX_ERR_NOT_READY) << "no flow";
    // 10 followed by 5, where 0 followed by 1 is accepted, is refused as argument 2.
    EXPECT_EQ(kvox_in_get_next_chunk(id, 10, 5, 0, 0, &c), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_in_get_next_chunk(id, 0, 1, 0, 0, nullptr), KVOX_ERR_BAD_PARAM_6);
    // 0x801 names an unused slot, and id & ~0x800 is the transmit form of the same slot; none of
    // these names a receive stream.
    for (int wrong : {0, -1, 0x801, id & ~0x800, 0x7fffffff}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(kvox_in_get_next_chunk(wrong, 0, 1, 0, 0, &c), KVOX_ERR_BAD_PARAM_1);
        EXPECT_EQ(kvox_in_attach_flow(wrong, &f), KVOX_ERR_BAD_PARAM_1);
        EXPECT_EQ(kvox_in_detach_flow(wrong, &f), KVOX_ERR_BAD_PARAM_1);
        EXPECT_EQ(kvox_in_attach_flow_ex(wrong, nullptr), KVOX_ERR_BAD_PARAM_1);
        EXPECT_EQ(kvox_in_detach_flow_ex(wrong, nullptr), KVOX_ERR_BAD_PARAM_1);
    }
    // A null flow is refused as argument 2, once the stream id has been accepted.
    EXPECT_EQ(kvox_in_attach_flow(id, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_in_detach_flow(id, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_in_attach_flow_ex(id, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_in_detach_flow_ex(id, nullptr), KVOX_ERR_BAD_PARAM_2);
    kvox_in_flow_attr no_port = f;
    // A local port of 0 makes the flow invalid.
    no_port.local_addr.sin_port = 0;
    EXPECT_EQ(kvox_in_attach_flow(id, &no_port), KVOX_ERR_BAD_PARAM_2);

    ASSERT_EQ(kvox_in_attach_flow(id, &f), KVOX_OK);
    EXPECT_EQ(kvox_in_get_next_chunk(id, 0, 1, 0, 0, &c), KVOX_OK);
    ASSERT_EQ(kvox_in_detach_flow(id, &f), KVOX_OK);
    // Once the only flow is detached, the stream is back to not ready.
    EXPECT_EQ(kvox_in_get_next_chunk(id, 0, 1, 0, 0, &c), KVOX_ERR_NOT_READY)
        << "every flow detached";

    // Destruction takes a receive stream's id, once: without bit 0x800 it is a transmit
    // stream's id, which names no receive stream.
    EXPECT_EQ(kvox_in_destroy_stream(0x7ff), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_in_destroy_stream(id & ~0x800), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_in_get_next_chunk(id, 0, 1, 0, 0, &c), KVOX_ERR_NOT_READY) << "untouched";
    EXPECT_EQ(kvox_in_destroy_stream(id), KVOX_OK);
    // A second destroy finds nothing under the id.
    EXPECT_EQ(kvox_in_destroy_stream(id), KVOX_ERR_BAD_PARAM_1);
    // The stream is gone, so it is dropped from the fixture's m_streams list.
    m_streams.clear();
}

TEST_F(RxApi, ExitFlagAndLibraryState) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    kvox_in_flow_attr_ex ex{};
    kvox_in_completion c{};
    int id = -1;
    // With the exit flag set, every entry point answers KVOX_ERR_SIGNAL_EXIT, even for null
    // arguments, so the flag is checked before the arguments are.
    g_b_kestavox_exit = true;
    EXPECT_EQ(kvox_in_create_stream(KVOX_RAW_PACKET, nullptr, nullptr, KVOX_IN_TIMESTAMP_FORMAT_RAW,
                                    KVOX_IN_FLAG_NONE, &id),
              KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_in_detach_flow(m_id, &f), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &ex), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_in_detach_flow_ex(m_id, &ex), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_in_get_next_chunk(m_id, 0, 1, 0, 0, &c), KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(kvox_in_query_buffer_size(KVOX_RAW_PACKET, nullptr, nullptr, nullptr, nullptr),
              KVOX_ERR_SIGNAL_EXIT);
    g_b_kestavox_exit = false;

    ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
    m_streams.clear();
    // Cleanup succeeds only after the last stream is destroyed.
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    // Down: every entry point answers "not ready"; after a signal the extended detach still
    // looks at the library state first.
    g_b_kestavox_exit = true;
    EXPECT_EQ(kvox_in_detach_flow_ex(m_id, &ex), KVOX_ERR_NOT_INITIALIZED);
    g_b_kestavox_exit = false;
    // Even with a valid local address, creation is refused while the library is down.
    EXPECT_EQ(kvox_in_create_stream(KVOX_RAW_PACKET, &m_local, nullptr,
                                    KVOX_IN_TIMESTAMP_FORMAT_RAW, KVOX_IN_FLAG_NONE, &id),
              KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &ex), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_in_get_next_chunk(m_id, 0, 1, 0, 0, &c), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_in_destroy_stream(m_id), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_in_query_buffer_size(KVOX_RAW_PACKET, nullptr, nullptr, nullptr, nullptr),
              KVOX_ERR_NOT_INITIALIZED);
    kvox_init_config config{};
    ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK); // for the fixture's shut-down
    engine().set_manual(true);
}

TEST_F(RxApi, CleanupWaitsForEveryStream) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    // With a receive stream still open, both cleanup and setting the clock are refused as busy.
    EXPECT_EQ(kvox_cleanup(), KVOX_ERR_BUSY);
    kvox_clock_t clock{};
    clock.clock_type = KESTAVOX_SYSTEM_CLOCK;
    EXPECT_EQ(kvox_set_clock(&clock), KVOX_ERR_BUSY);
}

} // namespace
} // namespace kestavox::test
