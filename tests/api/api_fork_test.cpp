// A process forked from the one that started the library: the parent's streams, statistics
// segments, adapter view, log and signals are the parent's, whatever the child calls and
// however it ends.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kestavox.h>

#include "core/forked_child.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/swa_test_api.h"
#include "tests/api/forked_child.h"

namespace kestavox::test {
namespace {

constexpr size_t k_batch = 8;
constexpr uint16_t k_payload = 1000;
constexpr uint32_t k_group = 0xEF010213; // 239.1.2.19
constexpr uint16_t k_port = 5032;
constexpr int k_patience_us = 5'000'000;

sockaddr_in ipv4(uint32_t host_order, uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    a.sin_port = htons(port);
    return a;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The library started with statistics and signal handling, a generic transmit stream that sends
// to a group and a receive stream that takes it, on the in-process wire.
class ForkedChild : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("kvox_fork_" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        setenv("KESTAVOX_LOG_FILE", (m_dir / "kv.log").c_str(), 1);
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
        setenv("KESTAVOX_ENABLE_STATISTICS", "1", 1);
        setenv("KVOX_SWA_WIRE", "inproc", 1);
        kvox_init_config config{};
        config.flags = KVOX_INIT_FLAG_HANDLE_SIGNALS;
        ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);

        m_local = ipv4(INADDR_LOOPBACK);
        m_group = ipv4(k_group, k_port);
        kvox_out_gen_stream_params gen{};
        gen.local_addr = reinterpret_cast<sockaddr*>(&m_local);
        gen.remote_addr = reinterpret_cast<sockaddr*>(&m_group);
        gen.max_chunk_size = k_batch;
        gen.flags = KVOX_OUT_STREAM_REM_ADDR;
        ASSERT_EQ(kvox_out_create_gen_stream(&gen, &m_tx), KVOX_OK);
        ASSERT_EQ(kvox_register_memory(m_payloads, sizeof(m_payloads), m_local.sin_addr, &m_mkey),
                  KVOX_OK);
        for (size_t i = 0; i < k_batch; ++i) {
            m_iovs[i].addr = reinterpret_cast<uint64_t>(m_payloads[i]);
            m_iovs[i].length = k_payload;
            m_iovs[i].mkey = m_mkey;
            m_packets[i].iovec = &m_iovs[i];
            m_packets[i].iovec_num = 1;
        }

        m_data.max_size = k_payload;
        kvox_in_buffer_attr attr{};
        attr.num_of_elems = 1024;
        attr.data = &m_data;
        ASSERT_EQ(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &m_local, &attr,
                                        KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_NONE,
                                        &m_rx),
                  KVOX_OK);
        m_flow.local_addr = m_group;
        m_flow.remote_addr.sin_family = AF_INET;
        ASSERT_EQ(kvox_in_attach_flow(m_rx, &m_flow), KVOX_OK);
    }

    void TearDown() override {
        if (kvox_is_initialized())
            stop();
        for (const char* name : {"KESTAVOX_LOG_FILE", "KESTAVOX_DISABLE_STDOUT_LOG",
                                 "KESTAVOX_ENABLE_STATISTICS", "KVOX_SWA_WIRE"})
            unsetenv(name);
        std::filesystem::remove_all(m_dir);
    }

    void stop() {
        kvox_status_t rc;
        while ((rc = kvox_out_destroy_stream(m_tx)) == KVOX_ERR_BUSY)
            usleep(1000);
        EXPECT_EQ(rc, KVOX_OK);
        EXPECT_EQ(kvox_deregister_memory(m_mkey, m_local.sin_addr), KVOX_OK);
        EXPECT_EQ(kvox_in_destroy_stream(m_rx), KVOX_OK);
        EXPECT_EQ(kvox_cleanup(), KVOX_OK);
    }

    // Sends a batch to the group and takes it back from the receive stream: the packets taken.
    size_t exchange() {
        kvox_chunk chunk{};
        chunk.packets = m_packets;
        chunk.packets_num = k_batch;
        kvox_status_t rc;
        while ((rc = kvox_out_commit_chunk(m_tx, 0, &chunk, 0)) == KVOX_ERR_SEND_QUEUE_FULL)
            usleep(100);
        EXPECT_EQ(rc, KVOX_OK);
        size_t taken = 0;
        while (taken < k_batch) {
            kvox_in_completion c{};
            EXPECT_EQ(kvox_in_get_next_chunk(m_rx, 1, k_batch - taken, k_patience_us, 0, &c),
                      KVOX_OK);
            if (c.chunk_size == 0)
                break;
            taken += c.chunk_size;
        }
        return taken;
    }

    // The statistics segments of this process, and its adapter view.
    std::vector<std::string> parents_files() const {
        const std::string pid = std::to_string(getpid());
        const char* view = std::getenv("SYSFS_PATH");
        return {"/dev/shm/Kestavox_" + pid, "/dev/shm/Kvox_Control_" + pid, view ? view : ""};
    }

    std::filesystem::path m_dir;
    sockaddr_in m_local{}, m_group{};
    int m_tx = -1, m_rx = -1;
    uint32_t m_mkey = 0;
    uint8_t m_payloads[k_batch][k_payload] = {};
    kvox_iov m_iovs[k_batch] = {};
    kvox_packet m_packets[k_batch] = {};
    kvox_in_memblock m_data{};
    kvox_in_flow_attr m_flow{};
};

// A child that tries to release everything and then exits normally leaves the parent's streams
// sending and receiving, its statistics segments and adapter view in place, and its log with
// each line once.
TEST_F(ForkedChild, TheParentGoesOnAfterItsChildCleansUpAndExits) {
    ASSERT_EQ(exchange(), k_batch);
    for (const std::string& file : parents_files())
        ASSERT_TRUE(exists(file)) << file;
    // A line of the parent's log written just before the fork, still in its buffer.
    size_t chunks = 0;
    EXPECT_EQ(kvox_out_query_chunk_num(1999, &chunks), KVOX_ERR_BAD_PARAM_1);

    const ChildEnd end = run_in_forked_child(
        [&](ChildReport& report) {
            report.expect(kvox_out_destroy_stream(m_tx) == KVOX_ERR_NOT_INITIALIZED, "tx destroy");
            report.expect(kvox_deregister_memory(m_mkey, m_local.sin_addr) ==
                              KVOX_ERR_NOT_INITIALIZED,
                          "deregister");
            report.expect(kvox_in_destroy_stream(m_rx) == KVOX_ERR_NOT_INITIALIZED, "rx destroy");
            report.expect(kvox_cleanup() == KVOX_ERR_NOT_INITIALIZED, "cleanup");
        },
        (m_dir / "child.err").string());
    EXPECT_TRUE(end.exited_normally()) << end.how();
    EXPECT_EQ(end.failures, "");

    for (const std::string& file : parents_files())
        EXPECT_TRUE(exists(file)) << file << " went with the child";
    EXPECT_EQ(exchange(), k_batch);
    EXPECT_TRUE(kvox_is_initialized());

    stop(); // the log is whole once the library is down
    std::ifstream in(m_dir / "kv.log");
    ASSERT_TRUE(in);
    size_t seen = 0;
    for (std::string line; std::getline(in, line);)
        seen += line.find("id 1999 wasn't found in map") != std::string::npos;
    EXPECT_EQ(seen, 1u) << "the child's exit wrote the parent's buffered log lines again";
}

// The child exits while a pass of the adapter's engine holds the engine, as the engine's thread
// may hold it at any moment: nothing of the parent's adapter is released in the child, so nothing
// there waits for the locks of a thread it does not have.
TEST_F(ForkedChild, TheChildExitsWhileTheAdapterIsInAPass) {
    swa::Engine& engine = swa::adapters().front()->model().engine();
    std::mutex mutex; // guards `held` and `release`
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread pass([&] {
        const swa::EngineHold hold = engine.pause();
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    const ChildEnd end = run_in_forked_child([](ChildReport&) {}, (m_dir / "child.err").string());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    pass.join();
    EXPECT_TRUE(end.exited_normally()) << end.how();
    EXPECT_EQ(exchange(), k_batch);
}

// The library's signal handling stays with the parent: in the child SIGTERM has its earlier,
// default action and ends it, while the parent's handler goes on unaffected.
TEST_F(ForkedChild, SignalsInTheChildHaveTheirEarlierDispositions) {
    const ChildEnd end =
        run_in_forked_child([](ChildReport&) { raise(SIGTERM); }, (m_dir / "child.err").string());
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM) << end.how();
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_DFL) << "the parent's handler was taken away";
    uint64_t now = 0;
    EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_OK) << "the parent is exiting";
    EXPECT_EQ(exchange(), k_batch);
}

// A process that has never started the library forks a child like any other program: the child
// may start it, use it and shut it down.
TEST(ForkBeforeStart, AChildOfAProcessThatNeverStartedTheLibraryMayStartIt) {
    if (library_ever_started())
        GTEST_SKIP() << "this process has started the library in an earlier test";
    const std::string err =
        (std::filesystem::temp_directory_path() / ("kvox_fork_err_" + std::to_string(getpid())))
            .string();
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
    setenv("KESTAVOX_LOG_LEVEL", "6", 1);
    setenv("KVOX_SWA_WIRE", "inproc", 1);
    const ChildEnd end = run_in_forked_child(
        [](ChildReport& report) {
            kvox_init_config config{};
            report.expect(kvox_init_version(14, 1, &config) == KVOX_OK, "start-up");
            report.expect(kvox_is_initialized(), "not initialised");
            sockaddr_in local = ipv4(INADDR_LOOPBACK), group = ipv4(k_group, k_port);
            kvox_out_gen_stream_params gen{};
            gen.local_addr = reinterpret_cast<sockaddr*>(&local);
            gen.remote_addr = reinterpret_cast<sockaddr*>(&group);
            gen.max_chunk_size = 1;
            gen.flags = KVOX_OUT_STREAM_REM_ADDR;
            int id = -1;
            report.expect(kvox_out_create_gen_stream(&gen, &id) == KVOX_OK, "stream");
            report.expect(kvox_out_destroy_stream(id) == KVOX_OK, "destroy");
            report.expect(kvox_cleanup() == KVOX_OK, "shut-down");
        },
        err);
    unsetenv("KESTAVOX_DISABLE_STDOUT_LOG");
    unsetenv("KESTAVOX_LOG_LEVEL");
    unsetenv("KVOX_SWA_WIRE");
    std::filesystem::remove(err);
    EXPECT_TRUE(end.exited_normally()) << end.how();
    EXPECT_EQ(end.failures, "");
    EXPECT_EQ(end.stderr_text, "");
}

} // namespace
} // namespace kestavox::test
