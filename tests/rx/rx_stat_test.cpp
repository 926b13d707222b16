// A receive stream's statistics as the reader program shows them, with statistics enabled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "tests/rx/rx_stream_fixture.h"

extern char** environ;

namespace kestavox::test {
namespace {

// Runs the reader program and collects its standard output until it exits.
std::string run_reader(std::vector<std::string> args, int& status) {
    args.insert(args.begin(), KVOX_STAT_READER);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    // A generous bound for a program to start and read on a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && std::chrono::steady_clock::now() < give_up) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(out[0], buf, sizeof(buf));
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGKILL); // no-op once it has exited
        int raw = 0;
        waitpid(pid, &raw, 0);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    close(out[0]);
    return text;
}

class RxStatistics : public RxStreamTest {
protected:
    void extra_settings() override { setenv("KESTAVOX_ENABLE_STATISTICS", "1", 1); }
    void TearDown() override {
        RxStreamTest::TearDown();
        unsetenv("KESTAVOX_ENABLE_STATISTICS");
    }
};

TEST_F(RxStatistics, ReaderShowsAReceiveStream) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    kvox_in_flow_attr f = flow(k_group, 5006, 1, 0xC0000207);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 5; ++i)
        frames.push_back(frame(datagram(f, pattern_payload(100, i))));
    inject(frames);
    kvox_in_completion c{};
    ASSERT_EQ(kvox_in_get_next_chunk(m_id, 5, 5, 10'000'000, 0, &c), KVOX_OK);
    ASSERT_EQ(c.chunk_size, 5u);

    // The start record (sent at the attach) and one drain's run and ring records.
    int status = -1;
    const std::string out =
        run_reader({"-t", "start,run,ring_rx", "-n", "3", std::to_string(getpid())}, status);
    EXPECT_EQ(status, 0) << out;
    const std::string stream = " stream " + std::to_string(m_id) + " ";
    for (const std::string& expected :
         {stream + "start streams=1 media=0 src0=192.0.2.7:0 dst0=239.1.2.3:5006",
          stream + "run dir=rx commits=0 packets=5 notifications=0",
          stream + "ring_rx packets=5 bytes=" + std::to_string(5 * (42 + 100))}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
}

} // namespace
} // namespace kestavox::test
