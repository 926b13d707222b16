// The statistics reader program against this process's publisher.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "stat/fake_stat_sessions.h"

extern char** environ;

using namespace kestavox;
using namespace kestavox::test;

namespace {

// The reader program running with its standard output and error in pipes.
class ReaderProcess {
public:
    explicit ReaderProcess(std::vector<std::string> args) {
        args.insert(args.begin(), KVOX_STAT_READER);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~ReaderProcess() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    bool started() const { return m_pid > 0; }
    // Collects output for up to `ms`; true once the program has exited.
    bool pump(int ms) {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(fds, 2, ms) > 0) {
            read_from(m_out, fds[0].revents, m_stdout);
            read_from(m_err, fds[1].revents, m_stderr);
        }
        int status = 0;
        if (!m_exited && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            while (read_from(m_out, POLLIN, m_stdout) || read_from(m_err, POLLIN, m_stderr)) {
            }
        }
        return m_exited;
    }
    int status() const { return m_status; }
    const std::string& out() const { return m_stdout; }
    const std::string& err() const { return m_stderr; }

private:
    static bool read_from(int fd, short revents, std::string& to) {
        if (!(revents & (POLLIN | POLLHUP)))
            return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0)
            to.append(buf, static_cast<size_t>(n));
        return n > 0;
    }

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_stdout, m_stderr;
};

// Generous bound for a program to start and answer on a loaded machine; no timing is measured.
constexpr auto k_patience = std::chrono::seconds(60);

} // namespace

TEST(StatReaderProgram, AttachesAndPrintsWhatTheDrainPublishes) {
    StatEnabled stat;
    FakeStatPublisher& pub = *stat.publisher;
    ASSERT_EQ(pub.kestavox_init(), KVOX_OK);
    FakeStatSession tx{3, 2, KVOX_STAT_RING_TX};
    FakeStatSession rx{0x801, 1, KVOX_STAT_RING_RX};
    pub.sessions = {&tx, &rx};
    tx.start.body.start.streams = 2;
    tx.ring.send_stat(tx.start);
    rx.ring.send_stat(rx.start);
    tx.run.body.run.direction = 1;
    tx.run.body.run.commits = 7;
    tx.run.body.run.packets = 70;
    rx.run.body.run.direction = 2;
    rx.ring_records[0].body.ring_rx.packets = 5;
    rx.ring_records[0].body.ring_rx.bytes = 500;

    // Start, run and receive-ring records: 5 in the first drain after the reader subscribes.
    ReaderProcess reader({"-t", "start,run,ring_rx", "-n", "5", std::to_string(getpid())});
    ASSERT_TRUE(reader.started());
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (!reader.pump(10) && std::chrono::steady_clock::now() < give_up)
        pub.process_sessions_stats(); // the 100 ms timer's work, as often as the test likes
    ASSERT_EQ(reader.status(), 0) << reader.err();

    const std::string& out = reader.out();
    const std::string pid = std::to_string(getpid());
    const std::vector<std::string> expected = {
        "attached to process " + pid + ": library 14.1, Kvox_Control_" + pid +
            ", 8388608-byte ring, types 0x15\n",
        " stream 3 start streams=2",
        " stream 3 run dir=tx commits=7 packets=70 notifications=0 queues=0/0/0\n",
        " stream 2049 start streams=0",
        " stream 2049 run dir=rx commits=0 packets=0 notifications=0\n",
        " stream 2049 ring_rx packets=5 bytes=500\n",
        "total stream 3: records=2 start=1 run=1 run_packets=70 packets=0 bytes=0\n",
        "total stream 2049: records=3 start=1 run=1 ring_rx=1 run_packets=0 packets=5 bytes=500\n",
    };
    size_t at = 0;
    for (const std::string& e : expected) {
        const size_t found = out.find(e, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << e << "\n" << out;
        at = found + e.size();
    }
    EXPECT_EQ(out.find("ring_tx"), std::string::npos);
    EXPECT_NE(out.find("pid " + pid + " tid "), std::string::npos);

    // On exit the reader gave the ring back: the next drain shows the block to the next reader.
    pub.process_sessions_stats();
    statistics next{k_stat_data_size, static_cast<uint32_t>(getpid())};
    init_stat_info info;
    EXPECT_EQ(next.kvox_stat_init(info), 0);
}

TEST(StatReaderProgram, RefusesWhatItCannotRead) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{"1"}, 1, "cannot attach to process 1"}, // no library with statistics there
        {{"-t", "frames", "1"}, 2, "unknown record types: frames"},
        {{}, 2, "usage: "},
        {{"12ab"}, 2, "usage: "},
    };
    for (const Case& c : cases) {
        ReaderProcess reader(c.args);
        ASSERT_TRUE(reader.started());
        const auto give_up = std::chrono::steady_clock::now() + k_patience;
        while (!reader.pump(10) && std::chrono::steady_clock::now() < give_up) {
        }
        EXPECT_EQ(reader.status(), c.status) << c.err;
        EXPECT_NE(reader.err().find(c.err), std::string::npos) << reader.err();
    }
}

// A damaged ring (a record of no known type and size 0, which "reads" without moving) neither
// holds the reader past its deadline nor makes it read or write out of bounds.
TEST(StatReaderProgram, DamagedRingDoesNotHoldTheReader) {
    StatEnabled stat;
    ASSERT_EQ(stat.publisher->kestavox_init(), KVOX_OK);
    ReaderProcess reader({"-s", "0.5", std::to_string(getpid())});
    ASSERT_TRUE(reader.started());
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (reader.out().find("attached") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        ASSERT_FALSE(reader.pump(10)) << reader.err();

    const auto rw = shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE);
    shared_mem data(stat.publisher->data_name().c_str(), rw, k_stat_data_size);
    shared_mem control(stat.publisher->control_name().c_str(), rw, k_stat_control_size);
    const uint16_t header[2] = {9, 0}; // type, size
    std::memcpy(data.addr(), header, sizeof(header));
    auto* c = static_cast<stat_control_block*>(control.addr());
    std::atomic_ref<uint32_t>(c->producer_index).store(64, std::memory_order_release);

    while (!reader.pump(10) && std::chrono::steady_clock::now() < give_up) {
    }
    ASSERT_TRUE(reader.pump(0)) << "the reader is still running";
    EXPECT_EQ(reader.status(), 0) << reader.err();
    EXPECT_NE(reader.err().find("Incorrect stat Record type 9 size 0"), std::string::npos)
        << reader.err();
}
