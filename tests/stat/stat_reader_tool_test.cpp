// The statistics reader program against this process's publisher.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "stat/fake_stat_sessions.h"
#include "stat/reader_process.h"

using namespace kestavox;
using namespace kestavox::test;

namespace {

// An address as the streams keep it in their start records: the port in host order.
void put_address(sockaddr_storage& field, const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    inet_pton(AF_INET, ip, &a.sin_addr);
    std::memset(&field, 0, sizeof(field));
    std::memcpy(&field, &a, sizeof(a));
}

// Generous bound for a program to start and answer on a loaded machine; no timing is measured.
constexpr auto k_patience = std::chrono::seconds(60);

// Collects the reader's output until it has attached: false when it ended first, or the
// machine kept it past `give_up`.
bool wait_attached(ReaderProcess& reader, std::chrono::steady_clock::time_point give_up) {
    while (reader.out().find("attached") == std::string::npos)
        if (reader.pump(10) || std::chrono::steady_clock::now() >= give_up)
            return false;
    return true;
}

// Collects the reader's output until it has ended: false when it still runs at `give_up`.
bool wait_ended(ReaderProcess& reader, std::chrono::steady_clock::time_point give_up) {
    while (!reader.pump(10) && std::chrono::steady_clock::now() < give_up) {
    }
    return reader.pump(0);
}

} // namespace

TEST(StatReaderProgram, AttachesAndPrintsWhatTheDrainPublishes) {
    StatEnabled stat;
    FakeStatPublisher& pub = *stat.publisher;
    ASSERT_EQ(pub.kestavox_init(), KVOX_OK);
    FakeStatSession tx{3, 2, KVOX_STAT_RING_TX};
    FakeStatSession rx{0x801, 1, KVOX_STAT_RING_RX};
    pub.sessions = {&tx, &rx};
    // Each stream's start record as the streams fill it: a transmit stream's source and
    // destination; a receive stream's destination it listens on, then the sender it accepts.
    tx.start.body.start.streams = 2;
    put_address(tx.start.body.start.source[0], "10.1.1.1", 1000);
    put_address(tx.start.body.start.destination[0], "239.1.1.1", 5004);
    put_address(tx.start.body.start.source[1], "10.1.1.2", 1002);
    put_address(tx.start.body.start.destination[1], "239.1.1.2", 5006);
    rx.start.body.start.streams = 1;
    put_address(rx.start.body.start.source[0], "239.100.9.10", 5004);
    put_address(rx.start.body.start.destination[0], "127.0.0.1", 0);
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
        " stream 3 start streams=2 media=0 src0=10.1.1.1:1000 dst0=239.1.1.1:5004 "
        "src1=10.1.1.2:1002 dst1=239.1.1.2:5006\n",
        " stream 3 run dir=tx commits=7 packets=70 notifications=0 queues=0/0/0\n",
        " stream 2049 start streams=1 media=0 src0=127.0.0.1:0 dst0=239.100.9.10:5004\n",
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
        ASSERT_TRUE(wait_ended(reader, std::chrono::steady_clock::now() + k_patience)) << c.err;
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
    ASSERT_TRUE(wait_attached(reader, give_up)) << reader.err();

    const auto rw = shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE);
    shared_mem data(stat.publisher->data_name().c_str(), rw, k_stat_data_size);
    shared_mem control(stat.publisher->control_name().c_str(), rw, k_stat_control_size);
    const uint16_t header[2] = {9, 0}; // type, size
    std::memcpy(data.addr(), header, sizeof(header));
    auto* c = static_cast<stat_control_block*>(control.addr());
    std::atomic_ref<uint32_t>(c->producer_index).store(64, std::memory_order_release);

    ASSERT_TRUE(wait_ended(reader, give_up)) << "the reader is still running";
    EXPECT_EQ(reader.status(), 0) << reader.err();
    EXPECT_NE(reader.err().find("Incorrect stat Record type 9 size 0"), std::string::npos)
        << reader.err();
}

// The library's process (its user) can shrink the data segment under the reader: the reader
// says so and ends, where the next copy out of the ring would otherwise kill it with SIGBUS.
TEST(StatReaderProgram, ShrunkSegmentEndsTheReaderInOrder) {
    StatEnabled stat;
    ASSERT_EQ(stat.publisher->kestavox_init(), KVOX_OK);
    ReaderProcess reader({"-s", "60", std::to_string(getpid())});
    ASSERT_TRUE(reader.started());
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    ASSERT_TRUE(wait_attached(reader, give_up)) << reader.err();

    // From here on this process never touches the ring either: its own mapping is as short.
    const int fd = shm_open(("/" + stat.publisher->data_name()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    // A record is said to be there, so that the reader goes to read it.
    const shared_mem control(stat.publisher->control_name().c_str(),
                             shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE), k_stat_control_size);
    auto* c = static_cast<stat_control_block*>(control.addr());
    std::atomic_ref<uint32_t>(c->producer_index).store(64, std::memory_order_release);

    ASSERT_TRUE(wait_ended(reader, give_up)) << "the reader is still running";
    EXPECT_EQ(reader.signal(), 0) << "the reader was killed";
    EXPECT_EQ(reader.status(), 1);
    EXPECT_NE(reader.err().find("the statistics segments of process " + std::to_string(getpid()) +
                                " shrank under the reader: stopping"),
              std::string::npos)
        << reader.err();
}
