// Every C entry point runs in the one frame: a table of all of them, each called after
// shut-down, with an unknown id, with an id of the other direction, in the exit state and with
// the shut-down gate closed under a ready library. The header is read to make sure that every
// function it declares has its row, so that a new entry point is tested as soon as it exists.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kestavox.h>

#include "core/kestavox_envs.h"
#include "core/library_state.h"
#include "core/session_collection.h"
#include "tests/api/forked_child.h"

namespace kestavox::test {
namespace {

enum class direction { none, tx, rx, either };

struct Entry {
    const char* name;
    direction dir;
    bool tests_exit; // answers 70 in the exit state
    // What a ready library answers: to an unknown id (entry points that take one), or to the
    // table's arguments (the others).
    kvox_status_t answer;
    std::function<kvox_status_t(int id)> call;
};

// Entry points that are not in the frame's table: start-up and shut-down own the gate, and the
// version functions need no library.
const std::set<std::string> k_outside_the_frame = {"kvox_init_version", "kvox_cleanup",
                                                   "kvox_get_version"};

class ApiEntryFrame : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("kvox_frame_" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        setenv("KESTAVOX_LOG_FILE", (m_dir / "kv.log").c_str(), 1);
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
        setenv("KVOX_SWA_WIRE", "inproc", 1);
        kvox_init_config config{};
        ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);

        m_local.sin_family = AF_INET;
        m_local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_remote.sin_family = AF_INET;
        m_remote.sin_addr.s_addr = htonl(0xEF010209); // 239.1.2.9
        m_remote.sin_port = htons(5020);
        m_gen.local_addr = reinterpret_cast<sockaddr*>(&m_local);
        m_gen.remote_addr = reinterpret_cast<sockaddr*>(&m_remote);
        m_gen.max_chunk_size = 1;
        m_gen.flags = KVOX_OUT_STREAM_REM_ADDR;
        ASSERT_EQ(kvox_out_create_gen_stream(&m_gen, &m_tx), KVOX_OK);

        m_data.max_size = 1400;
        m_attr.num_of_elems = 64;
        m_attr.data = &m_data;
        ASSERT_EQ(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &m_local, &m_attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_NONE,
                                        &m_rx),
                  KVOX_OK);
        m_flow.local_addr = m_remote;
        m_flow.remote_addr.sin_family = AF_INET;
        m_chunk.packets = &m_packet;
        m_chunk.packets_num = 1;
        m_clock.clock_type = KESTAVOX_SYSTEM_CLOCK;
    }

    void TearDown() override {
        g_b_kestavox_exit = false;
        if (kvox_is_initialized()) {
            EXPECT_EQ(kvox_out_destroy_stream(m_tx), KVOX_OK);
            EXPECT_EQ(kvox_in_destroy_stream(m_rx), KVOX_OK);
            EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        }
        unsetenv("KESTAVOX_LOG_FILE");
        unsetenv("KESTAVOX_DISABLE_STDOUT_LOG");
        std::filesystem::remove_all(m_dir);
    }

    // Every entry point in the frame, with arguments that are good but for the id (or, for
    // those without one, arguments that a ready library refuses without changing anything).
    std::vector<Entry> entries() {
        const in_addr lo{htonl(INADDR_LOOPBACK)};
        const in_addr nowhere{htonl(0x0A090909)}; // 10.9.9.9: no device
        return {
            {"kvox_in_create_stream", direction::none, true, KVOX_ERR_BAD_PARAM_6,
             [=, this](int) {
                 return kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &m_local, &m_attr,
                                              KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_NONE,
                                              nullptr);
             }},
            {"kvox_in_query_buffer_size", direction::none, true, KVOX_ERR_BAD_PARAM_2,
             [=, this](int) {
                 return kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, nullptr, &m_attr,
                                                  &m_size, nullptr);
             }},
            {"kvox_in_attach_flow", direction::rx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_in_attach_flow(id, &m_flow); }},
            {"kvox_in_detach_flow", direction::rx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_in_detach_flow(id, &m_flow); }},
            {"kvox_in_attach_flow_ex", direction::rx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_in_attach_flow_ex(id, &m_flow_ex); }},
            {"kvox_in_detach_flow_ex", direction::rx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_in_detach_flow_ex(id, &m_flow_ex); }},
            {"kvox_in_get_next_chunk", direction::rx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_in_get_next_chunk(id, 0, 1, 0, 0, &m_completion); }},
            {"kvox_in_destroy_stream", direction::rx, false, KVOX_ERR_BAD_PARAM_1,
             [](int id) { return kvox_in_destroy_stream(id); }},
            {"kvox_out_create_stream", direction::none, true, KVOX_ERR_BAD_PARAM_3,
             [this](int) {
                 return kvox_out_create_stream("v=0", &m_buffer, nullptr, 0, 0, &m_new_id);
             }},
            {"kvox_out_create_stream_ex", direction::none, true, KVOX_ERR_BAD_PARAM_2,
             [this](int) { return kvox_out_create_stream_ex(&m_params, nullptr); }},
            {"kvox_out_create_gen_stream", direction::none, true, KVOX_ERR_BAD_PARAM_2,
             [this](int) { return kvox_out_create_gen_stream(&m_gen, nullptr); }},
            {"kvox_out_destroy_stream", direction::tx, false, KVOX_ERR_BAD_PARAM_1,
             [](int id) { return kvox_out_destroy_stream(id); }},
            {"kvox_out_get_next_chunk", direction::tx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_out_get_next_chunk(id, &m_ptr, &m_ptr); }},
            {"kvox_out_get_next_chunk_dynamic", direction::tx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) {
                 return kvox_out_get_next_chunk_dynamic(id, &m_ptr, &m_ptr, 1, &m_sizes, nullptr);
             }},
            {"kvox_out_commit", direction::tx, true, KVOX_ERR_UNAVAILABLE,
             [](int id) { return kvox_out_commit(id, 0, 0); }},
            {"kvox_out_commit_chunk", direction::tx, true, KVOX_ERR_UNAVAILABLE,
             [this](int id) { return kvox_out_commit_chunk(id, 0, &m_chunk, 0); }},
            {"kvox_out_commit_chunk_to", direction::tx, true, KVOX_ERR_UNAVAILABLE,
             [this](int id) {
                 return kvox_out_commit_chunk_to(id, 0, &m_chunk, 0,
                                                 reinterpret_cast<sockaddr*>(&m_remote));
             }},
            {"kvox_out_cancel_unsent_chunks", direction::tx, false, KVOX_ERR_BAD_PARAM_1,
             [](int id) { return kvox_out_cancel_unsent_chunks(id); }},
            {"kvox_out_skip_chunks", direction::tx, false, KVOX_ERR_BAD_PARAM_1,
             [](int id) { return kvox_out_skip_chunks(id, 1); }},
            {"kvox_out_query_address", direction::tx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_out_query_address(id, 0, &m_address, &m_address); }},
            {"kvox_out_query_chunk_num", direction::tx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_out_query_chunk_num(id, &m_size); }},
            {"kvox_out_modify_gen_stream_rate", direction::tx, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_out_modify_gen_stream_rate(id, &m_rate); }},
            {"kvox_get_event_channel", direction::either, true, KVOX_ERR_BAD_PARAM_1,
             [this](int id) { return kvox_get_event_channel(id, &m_fd); }},
            {"kvox_request_notification", direction::either, true, KVOX_ERR_BAD_PARAM_1,
             [](int id) { return kvox_request_notification(id); }},
            {"kvox_get_supported_devices_list", direction::none, false, KVOX_ERR_BAD_PARAM_1,
             [this](int) { return kvox_get_supported_devices_list(nullptr, &m_size); }},
            {"kvox_free_supported_devices_list", direction::none, false, KVOX_ERR_BAD_PARAM_1,
             [](int) { return kvox_free_supported_devices_list(nullptr); }},
            {"kvox_device_get_caps", direction::none, false, KVOX_ERR_BAD_PARAM_3,
             [=](int) { return kvox_device_get_caps(lo, KVOX_CAP_PTP_CLOCK, nullptr); }},
            {"kvox_set_device_config", direction::none, false, KVOX_ERR_BAD_PARAM_1,
             [](int) { return kvox_set_device_config(nullptr); }},
            {"kvox_unset_device_config", direction::none, false, KVOX_ERR_BAD_PARAM_1,
             [](int) { return kvox_unset_device_config(nullptr); }},
            {"kvox_register_memory_ex", direction::none, true, KVOX_ERR_BAD_PARAM_1,
             [=, this](int) { return kvox_register_memory_ex(&m_size, 0, lo, 0, &m_key); }},
            {"kvox_register_memory", direction::none, true, KVOX_ERR_BAD_PARAM_1,
             [=, this](int) { return kvox_register_memory(&m_size, 0, lo, &m_key); }},
            {"kvox_deregister_memory", direction::none, false, KVOX_ERR_BAD_PARAM_2,
             [=](int) { return kvox_deregister_memory(12345, nowhere); }},
            {"kvox_zuna_set_pd", direction::none, false, KVOX_ERR_BAD_PARAM_2,
             [=](int) { return kvox_zuna_set_pd(lo, nullptr); }},
            {"kvox_get_time", direction::none, false, KVOX_ERR_BAD_PARAM_2,
             [](int) { return kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, nullptr); }},
            // Holds the start-up mutex instead of a pass; refuses while streams are open.
            {"kvox_set_clock", direction::none, false, KVOX_ERR_BUSY,
             [this](int) { return kvox_set_clock(&m_clock); }},
        };
    }

    // An id of `dir`'s form that names no stream.
    int unknown_id(direction dir) const {
        for (int slot = 0;; ++slot) {
            const int id = dir == direction::rx ? (slot | k_rx_stream_id_bit) : slot;
            if (dir == direction::rx ? !find_rx_session(id) : !find_tx_session(id))
                return id;
        }
    }

    // Both streams are as they were made.
    void expect_streams_whole() {
        EXPECT_NE(find_tx_session(m_tx), nullptr);
        EXPECT_NE(find_rx_session(m_rx), nullptr);
        size_t chunks = 0;
        EXPECT_EQ(kvox_out_query_chunk_num(m_tx, &chunks), KVOX_OK);
        EXPECT_EQ(kvox_in_get_next_chunk(m_rx, 0, 1, 0, 0, &m_completion), KVOX_ERR_NOT_READY)
            << "no flow was attached";
    }

    std::filesystem::path m_dir;
    int m_tx = -1, m_rx = -1, m_new_id = -1, m_fd = -1;
    sockaddr_in m_local{}, m_remote{}, m_address{};
    kvox_out_gen_stream_params m_gen{};
    kvox_out_stream_params m_params{};
    kvox_buffer_attr m_buffer{};
    kvox_in_memblock m_data{};
    kvox_in_buffer_attr m_attr{};
    kvox_in_flow_attr m_flow{};
    kvox_in_flow_attr_ex m_flow_ex{};
    kvox_in_completion m_completion{};
    kvox_packet m_packet{};
    kvox_chunk m_chunk{};
    kvox_out_rate_attr m_rate{};
    kvox_clock_t m_clock{};
    void* m_ptr = nullptr;
    uint16_t* m_sizes = nullptr;
    size_t m_size = 0;
    uint32_t m_key = 0;
};

TEST_F(ApiEntryFrame, EveryFunctionOfTheHeaderHasItsRow) {
    std::ifstream in(std::string(KVOX_SOURCE_DIR) + "/include/kestavox.h");
    ASSERT_TRUE(in) << "cannot read the public header";
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::set<std::string> in_table(k_outside_the_frame);
    for (const Entry& e : entries())
        EXPECT_TRUE(in_table.insert(e.name).second) << e.name << " has two rows";
    const std::regex declaration(R"(KVOX_API\s+kvox_status_t\s+(kvox_\w+)\s*\()");
    size_t declared = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration);
         it != std::sregex_iterator(); ++it, ++declared)
        EXPECT_TRUE(in_table.count((*it)[1].str()))
            << (*it)[1].str() << " is declared in the header but has no row in this test";
    EXPECT_EQ(declared, in_table.size()) << "a row names no function of the header";
}

TEST_F(ApiEntryFrame, EachAnswersItsRefusalWhileReady) {
    for (const Entry& e : entries()) {
        SCOPED_TRACE(e.name);
        if (e.dir == direction::none) {
            EXPECT_EQ(e.call(-1), e.answer);
        }
    }
    expect_streams_whole();
}

TEST_F(ApiEntryFrame, UnknownIdsAreRefused) {
    for (const Entry& e : entries()) {
        if (e.dir == direction::none)
            continue;
        SCOPED_TRACE(e.name);
        const direction dir = e.dir == direction::either ? direction::tx : e.dir;
        EXPECT_EQ(e.call(unknown_id(dir)), e.answer);
        EXPECT_EQ(e.call(-1), e.answer);
        EXPECT_EQ(e.call(-1 & ~k_rx_stream_id_bit), e.answer);
        EXPECT_EQ(e.call(0x7fffffff), e.answer);
        if (e.dir == direction::either) {
            EXPECT_EQ(e.call(unknown_id(direction::rx)), e.answer);
        }
    }
    expect_streams_whole();
}

// A transmit stream's id in a receive function, and the other way round, names no stream: the
// other stream is not touched, not even by the destroy functions.
TEST_F(ApiEntryFrame, AnIdOfTheOtherDirectionIsUnknownAndTouchesNothing) {
    for (const Entry& e : entries()) {
        if (e.dir != direction::tx && e.dir != direction::rx)
            continue;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(e.dir == direction::rx ? m_tx : m_rx), e.answer);
        expect_streams_whole();
    }
}

// After a caught signal the functions that test the exit state answer 70 whatever their
// arguments; the others (those that release what the application holds, and the device
// functions) go on as before.
TEST_F(ApiEntryFrame, ExitState) {
    g_b_kestavox_exit = true;
    for (const Entry& e : entries()) {
        SCOPED_TRACE(e.name);
        const int id = e.dir == direction::none
                           ? -1
                           : unknown_id(e.dir == direction::rx ? direction::rx : direction::tx);
        EXPECT_EQ(e.call(id), e.tests_exit ? KVOX_ERR_SIGNAL_EXIT : e.answer);
    }
    g_b_kestavox_exit = false;
    expect_streams_whole();
}

// Shut-down shuts the gate before it releases anything: with the gate shut, every function
// that uses the library answers "not initialised", the data paths included. The clock's choice
// holds the start-up mutex instead, as shut-down does.
TEST_F(ApiEntryFrame, EveryFunctionPassesTheShutDownGate) {
    g_api_gate.close();
    for (const Entry& e : entries()) {
        SCOPED_TRACE(e.name);
        if (std::string(e.name) == "kvox_set_clock")
            continue;
        const int id = e.dir == direction::rx ? m_rx : m_tx;
        EXPECT_EQ(e.call(id), KVOX_ERR_NOT_INITIALIZED);
    }
    g_api_gate.open();
    expect_streams_whole();
}

// In a process forked from the one that started the library, every function answers "not
// initialised" at once (the child has the streams' copies but not the threads and queues that
// serve them), start-up and shut-down included, without touching a stream; it says once whose the
// library is; the version functions still answer; and the child exits without a hang.
TEST_F(ApiEntryFrame, InAForkedChildEveryFunctionAnswersNotInitialised) {
    const std::string parent = std::to_string(getpid());
    const ChildEnd end = run_in_forked_child(
        [&](ChildReport& report) {
            for (const Entry& e : entries()) {
                const kvox_status_t rc = e.call(e.dir == direction::rx ? m_rx : m_tx);
                report.expect(rc == KVOX_ERR_NOT_INITIALIZED,
                              std::string(e.name) + " answered " + std::to_string(rc));
            }
            m_new_id = -7;
            report.expect(kvox_out_create_gen_stream(&m_gen, &m_new_id) ==
                                  KVOX_ERR_NOT_INITIALIZED &&
                              m_new_id == -7,
                          "kvox_out_create_gen_stream made a stream");
            report.expect(!kvox_is_initialized(), "kvox_is_initialized answered true");
            report.expect(kvox_cleanup() == KVOX_ERR_NOT_INITIALIZED, "kvox_cleanup");
            kvox_init_config config{};
            report.expect(kvox_init_version(14, 1, &config) == KVOX_ERR_NOT_INITIALIZED,
                          "kvox_init_version");
            report.expect(!kvox_is_initialized(), "kvox_init_version started a library");
            unsigned v[4] = {};
            report.expect(kvox_get_version(&v[0], &v[1], &v[2], &v[3]) == KVOX_OK && v[0] == 14 &&
                              v[1] == 1 && v[2] == 13 && v[3] == 9,
                          "kvox_get_version");
            report.expect(std::string(kvox_get_version_string()) == "14.1.13.9",
                          "kvox_get_version_string");
        },
        (m_dir / "child.err").string());
    EXPECT_TRUE(end.exited_normally()) << end.how();
    EXPECT_EQ(end.failures, "");
    // One line, whatever the number of calls, naming the library's process (a sanitizer's
    // leak check may add lines of its own).
    size_t lines = 0;
    for (size_t at = 0; (at = end.stderr_text.find("kestavox: ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << end.stderr_text;
    EXPECT_NE(end.stderr_text.find("belongs to process " + parent + ","), std::string::npos)
        << end.stderr_text;
    expect_streams_whole();
}

TEST_F(ApiEntryFrame, AfterShutDown) {
    ASSERT_EQ(kvox_out_destroy_stream(m_tx), KVOX_OK);
    ASSERT_EQ(kvox_in_destroy_stream(m_rx), KVOX_OK);
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    for (const Entry& e : entries()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(e.dir == direction::rx ? m_rx : m_tx), KVOX_ERR_NOT_INITIALIZED);
    }
    // In the exit state, the one function that tests the library first says it is down.
    g_b_kestavox_exit = true;
    EXPECT_EQ(kvox_in_detach_flow_ex(m_rx, &m_flow_ex), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_in_detach_flow(m_rx, &m_flow), KVOX_ERR_SIGNAL_EXIT);
    g_b_kestavox_exit = false;
}

// A flow id a packet would bring back cut is refused in the entry point, whether or not
// arguments are verified.
TEST_F(ApiEntryFrame, FlowIdsWiderThanAPacketCarriesAreRefused) {
    for (const bool verified : {false, true}) {
        SCOPED_TRACE(verified ? "verified" : "not verified");
        g_is_api_verification_enabled = verified;
        for (const uint32_t id : {0x1000000u, 0x1000001u, 0xFFFFFFFFu}) {
            m_flow.flow_id = id;
            EXPECT_NE(kvox_in_attach_flow(m_rx, &m_flow), KVOX_OK) << std::hex << id;
        }
    }
    g_is_api_verification_enabled = false;
    EXPECT_EQ(kvox_in_get_next_chunk(m_rx, 0, 1, 0, 0, &m_completion), KVOX_ERR_NOT_READY)
        << "nothing was attached";
    m_flow.flow_id = 0xFFFFFF;
    EXPECT_EQ(kvox_in_attach_flow(m_rx, &m_flow), KVOX_OK);
    EXPECT_EQ(kvox_in_detach_flow(m_rx, &m_flow), KVOX_OK);
}

// The lines of the log at warning level or above that contain `text`.
bool logged_at_warning(const std::filesystem::path& log, const std::string& text) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const bool loud = line.find(" warning [") != std::string::npos ||
                          line.find(" error [") != std::string::npos ||
                          line.find(" critical [") != std::string::npos;
        if (loud && line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Every refusal says why at warning level or above, naming the argument and its value.
TEST_F(ApiEntryFrame, RefusalsNameTheirCause) {
    const std::string no_filter = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=test\nt=0 0\n"
                                  "m=audio 5006 RTP/AVP 97\nc=IN IP4 239.10.10.3/32\n"
                                  "a=rtpmap:97 L24/48000/2\na=ptime:1\n";
    kvox_mem_block block{};
    block.chunks_num = 4;
    m_buffer.mem_block_array = &block;
    m_buffer.mem_block_array_len = 1;
    m_buffer.chunk_size_in_strides = 48;
    m_buffer.data_stride_size = 1280;
    kvox_qos_attr qos{};
    kvox_in_buffer_attr payload_attr = m_attr;
    payload_attr.attr_flags = 0;
    struct Case {
        const char* what;
        std::function<kvox_status_t()> call;
        kvox_status_t want;
        const char* says;
    };
    const Case cases[] = {
        {"null qos",
         [&] {
             return kvox_out_create_stream(no_filter.c_str(), &m_buffer, nullptr, 0, 0, &m_new_id);
         },
         KVOX_ERR_BAD_PARAM_3, "] qos is null"},
        {"description without a=source-filter",
         [&] {
             return kvox_out_create_stream(no_filter.c_str(), &m_buffer, &qos, 0, 0, &m_new_id);
         },
         KVOX_ERR_BAD_PARAM_MIX, "missing a=source-filter"},
        {"payload protocol without the eCPRI flag",
         [&] {
             return kvox_in_create_stream(KVOX_APP_PROTOCOL_PAYLOAD, &m_local, &payload_attr,
                                          KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_NONE,
                                          &m_new_id);
         },
         KVOX_ERR_BAD_PARAM_1, "buffer_attr->attr_flags, which are 0x0"},
        {"unknown id", [&] { return kvox_out_commit(unknown_id(direction::tx), 0, 0); },
         KVOX_ERR_UNAVAILABLE, "wasn't found in map"},
        {"other direction", [&] { return kvox_in_destroy_stream(m_tx); }, KVOX_ERR_BAD_PARAM_1,
         "is a transmit stream's id; this call takes a receive stream"},
        {"wide flow id",
         [&] {
             m_flow.flow_id = 0x1000001;
             return kvox_in_attach_flow(m_rx, &m_flow);
         },
         KVOX_ERR_BAD_PARAM_2, "flow_attr->flow_id 0x1000001 is wider than"},
        {"null completion", [&] { return kvox_in_get_next_chunk(m_rx, 0, 1, 0, 0, nullptr); },
         KVOX_ERR_BAD_PARAM_6, "] rx_completion is null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.want);
    }
    // The log is whole once the library is down.
    ASSERT_EQ(kvox_out_destroy_stream(m_tx), KVOX_OK);
    ASSERT_EQ(kvox_in_destroy_stream(m_rx), KVOX_OK);
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    for (const Case& c : cases)
        EXPECT_TRUE(logged_at_warning(m_dir / "kv.log", c.says)) << c.what << ": " << c.says;
    // The payload protocol's refusal names no flag the caller did not pass.
    std::ifstream in(m_dir / "kv.log");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("1048576"), std::string::npos);
}

// A clock handler that holds the calls of one thread inside it until released.
struct HeldClock {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id holding;
    bool inside = false;
    bool released = false;

    static uint64_t now(void* ctx) {
        auto* self = static_cast<HeldClock*>(ctx);
        std::unique_lock lock(self->mutex);
        if (std::this_thread::get_id() == self->holding) {
            self->inside = true;
            self->changed.notify_all();
            self->changed.wait(lock, [&] { return self->released; });
        }
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    }
};

// Shut-down waits for a call that is inside the library, here a time read that the
// application's clock holds, and releases nothing before it has returned.
TEST(ApiFrameConcurrency, ShutDownWaitsForTheCallInside) {
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
    setenv("KESTAVOX_LOG_LEVEL", "6", 1);
    kvox_init_config config{};
    ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);
    HeldClock held;
    kvox_clock_t clock{};
    clock.clock_type = KESTAVOX_USER_CLOCK_HANDLER;
    clock.clock_u.kvox_user_clock_handler.clock_handler = &HeldClock::now;
    clock.clock_u.kvox_user_clock_handler.handler_ctx = &held;
    ASSERT_EQ(kvox_set_clock(&clock), KVOX_OK);

    std::atomic<kvox_status_t> read{KVOX_ERR_INTERNAL};
    std::thread reader([&] {
        {
            std::lock_guard lock(held.mutex);
            held.holding = std::this_thread::get_id();
        }
        uint64_t now = 0;
        read = kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now);
    });
    {
        std::unique_lock lock(held.mutex);
        held.changed.wait(lock, [&] { return held.inside; });
    }
    std::atomic<bool> shut{false};
    std::thread stopper([&] {
        EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        shut = true;
    });
    // Shut-down has begun once the library no longer says it is ready; it then waits at the
    // gate for the reader, however long the reader takes.
    while (kvox_is_initialized())
        std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(shut.load()) << "shut down with a call inside";
    {
        std::lock_guard lock(held.mutex);
        held.released = true;
    }
    held.changed.notify_all();
    reader.join();
    stopper.join();
    EXPECT_TRUE(shut.load());
    EXPECT_EQ(read.load(), KVOX_OK);
    unsetenv("KESTAVOX_DISABLE_STDOUT_LOG");
    unsetenv("KESTAVOX_LOG_LEVEL");
}

} // namespace
} // namespace kestavox::test
