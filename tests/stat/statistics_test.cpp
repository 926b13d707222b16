#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "stat/fake_stat_sessions.h"
#include "stat/planted_segment.h"

using namespace kestavox;
using namespace kestavox::test;

namespace {

uint32_t my_pid() {
    return static_cast<uint32_t>(getpid());
}

// Size of a segment as the system has it, or -1 when it does not exist.
off_t segment_size(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    return st.st_size;
}

// A started publisher for this process, and a monitoring process's view of it.
class StatSegmentsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(publisher.kestavox_init(), KVOX_OK);
        peek = std::make_unique<shared_mem>(publisher.data_name().c_str(),
                                            shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE),
                                            k_stat_data_size);
    }
    uint8_t* data() const { return static_cast<uint8_t*>(peek->addr()); }
    void put_u64(size_t at, uint64_t v) { std::memcpy(data() + at, &v, sizeof(v)); }
    uint64_t get_u64(size_t at) const {
        uint64_t v;
        std::memcpy(&v, data() + at, sizeof(v));
        return v;
    }
    // The reader asks for `word` and the publisher takes it in with its next drain.
    void subscribe(uint64_t word) {
        reader.set_stat_config(word);
        publisher.process_sessions_stats();
    }

    FakeStatPublisher publisher;
    std::unique_ptr<shared_mem> peek;
    statistics reader{k_stat_data_size, my_pid()};
    init_stat_info info{};
};

} // namespace

TEST_F(StatSegmentsTest, FreshDataSegmentShowsTheInitialisationBlock) {
    EXPECT_EQ(get_u64(0), 160u);
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    EXPECT_EQ(info.version_major, 14u);
    EXPECT_EQ(info.version_minor, 1u);
    EXPECT_EQ(info.data_size, 0x800000u);
    EXPECT_EQ(info.control_size, 128u);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(std::string(info.control_name), "Kvox_Control_" + std::to_string(my_pid()));
    EXPECT_EQ(publisher.data_name(), "Kestavox_" + std::to_string(my_pid()));
    EXPECT_EQ(segment_size(publisher.data_name()), 0x800000);
    EXPECT_EQ(segment_size(publisher.control_name()), getpagesize());
}

TEST_F(StatSegmentsTest, SegmentsGoWithThePublisher) {
    {
        FakeStatPublisher again; // the next start-up's publisher takes the same names over
        ASSERT_EQ(again.kestavox_init(), KVOX_OK);
    }
    EXPECT_EQ(segment_size(publisher.data_name()), -1);
    EXPECT_EQ(segment_size(publisher.control_name()), -1);
}

// A process forked from the creator has a copy of the segment's mapping: releasing the copy
// leaves the name, which only the creator removes.
TEST(SharedMem, AForkedChildsCopyLeavesTheName) {
    const std::string name = "kvox_fork_segment_" + std::to_string(getpid());
    auto segment = std::make_unique<shared_mem>(
        name.c_str(), shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE | KVOX_SHMEM_CREATE), 4096);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        segment.reset();
        _exit(segment_size(name) == getpagesize() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child removed the name";
    EXPECT_EQ(segment_size(name), getpagesize());
    segment.reset();
    EXPECT_EQ(segment_size(name), -1);
}

// A reader that expects another size refuses the segment and leaves it as it is: a smaller ring
// would not hold the records, a larger one does not exist.
TEST_F(StatSegmentsTest, ReaderNeverResizesTheLiveSegment) {
    testing::internal::CaptureStderr();
    statistics small_idea{4096, my_pid()};
    EXPECT_EQ(small_idea.kvox_stat_init(info), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: initialization block not found\n");
    EXPECT_EQ(segment_size(publisher.data_name()), 0x800000);

    testing::internal::CaptureStderr();
    statistics big_idea{2 * k_stat_data_size, my_pid()};
    EXPECT_EQ(big_idea.kvox_stat_init(info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: shared memory intialization with size 16777216 bytes failed\n");
    EXPECT_EQ(segment_size(publisher.data_name()), 0x800000);

    // The publisher still writes to the very end of its ring.
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    subscribe(k_stat_all_types);
    const stat_message start = stat_record(KVOX_STAT_SESSION_START, 1);
    for (int i = 0; i < 0x800000 / 568 + 10; ++i)
        ASSERT_EQ(publisher.push_msg(start), 1);
    stat_message out;
    EXPECT_EQ(reader.pop_message(out), 1);
    EXPECT_EQ(out.type, KVOX_STAT_SESSION_START);
}

// A segment file far larger than the layout (sparse, so it costs nothing until touched) is
// mapped, and pre-faulted, only as far as the layout goes: the data ring and the control block.
TEST(StatReader, MapsOnlyTheLayoutOfALargeSegment) {
    // A running process of this user, so that the segments are neither another user's nor
    // anyone's leftovers.
    LiveProcess process;
    const uint32_t pid = process.pid();
    statistics names{k_stat_data_size, pid};
    const uint64_t huge = 64ull << 20;
    for (const std::string& name : {names.data_name(), names.control_name()}) {
        const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge)), 0);
        close(fd);
    }
    struct Unlink {
        std::string data, control;
        ~Unlink() {
            shm_unlink(("/" + data).c_str());
            shm_unlink(("/" + control).c_str());
        }
    } unlink_later{names.data_name(), names.control_name()};

    const auto rw = shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE);
    EXPECT_EQ(shared_mem(names.data_name().c_str(), rw, k_stat_data_size).length(),
              k_stat_data_size);
    EXPECT_EQ(shared_mem(names.control_name().c_str(), rw, k_stat_control_size).length(),
              static_cast<uint64_t>(getpagesize()));

    // An initialisation block that claims a huge control block changes nothing.
    {
        shared_mem data(names.data_name().c_str(), rw, k_stat_data_size);
        init_stat_info block{};
        block.version_major = 14;
        block.version_minor = 1;
        block.data_size = k_stat_data_size;
        block.control_size = huge;
        names.control_name().copy(block.control_name, sizeof(block.control_name) - 1);
        const uint64_t length = sizeof(block);
        std::memcpy(data.addr(), &length, sizeof(length));
        std::memcpy(static_cast<uint8_t*>(data.addr()) + 8, &block, sizeof(block));
    }
    statistics reader{k_stat_data_size, pid};
    init_stat_info info;
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    EXPECT_EQ(info.control_size, huge);
}

TEST_F(StatSegmentsTest, InitialisationBlockMustHaveItsExactLength) {
    const uint64_t lengths[] = {0, 100, 159, 161, 1000, 1 | (568u << 16)};
    for (uint64_t length : lengths) {
        put_u64(0, length);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.kvox_stat_init(info), -2) << length;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: initialization block not found\n");
    }
    put_u64(0, 160);
    EXPECT_EQ(reader.kvox_stat_init(info), 0);
}

TEST_F(StatSegmentsTest, ControlSegmentNamedByTheBlock) {
    auto* block = reinterpret_cast<init_stat_info*>(data() + 8);
    const init_stat_info good = *block;
    // An object of this user that a block may name: the reader must never write to it.
    const std::string victim = "Kvox_Control_victim" + std::to_string(my_pid());
    PlantedSegment other(victim, geteuid(), 0600, getpagesize());
    ASSERT_TRUE(other.ok());
    const std::string mine = publisher.control_name();
    struct Case {
        const char* what;
        std::string name;
        bool terminated;
        int result;
        std::string err;
    };
    const Case cases[] = {
        {"no such segment", "Kvox_Control_none", true, -2,
         "Error: initialization block names control segment Kvox_Control_none, not " + mine + "\n"},
        {"another object", victim, true, -2,
         "Error: initialization block names control segment " + victim + ", not " + mine + "\n"},
        {"empty name", "", true, -2, "Error: initialization block not found\n"},
        {"unterminated name", "", false, -2, "Error: initialization block not found\n"},
    };
    for (const Case& c : cases) {
        std::memset(block->control_name, 'A', sizeof(block->control_name));
        if (c.terminated)
            std::strcpy(block->control_name, c.name.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.kvox_stat_init(info), c.result) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        reader.set_stat_config(k_stat_all_types);
        stat_message out;
        EXPECT_EQ(reader.pop_message(out), 0) << c.what; // nothing half-open is read
        EXPECT_TRUE(other.untouched()) << c.what;
    }
    *block = good;
    EXPECT_EQ(reader.kvox_stat_init(info), 0);
}

// The reader maps the ring it only reads read-only, and only the control block writable.
TEST_F(StatSegmentsTest, ReaderMapsTheDataSegmentReadOnly) {
    // Mappings of this process with permissions `perms` of the segment `name`.
    const auto mappings = [](const std::string& perms, const std::string& name) {
        std::ifstream maps("/proc/self/maps");
        int n = 0;
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, p;
            fields >> range >> p;
            const std::string path = std::string("/dev/shm/") + name;
            n += p == perms && line.size() >= path.size() &&
                 line.compare(line.size() - path.size(), path.size(), path) == 0;
        }
        return n;
    };
    const std::string data_name = publisher.data_name(), control_name = publisher.control_name();
    const int read_only = mappings("r--s", data_name), writable = mappings("rw-s", data_name);
    const int control = mappings("rw-s", control_name);
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    EXPECT_EQ(mappings("r--s", data_name), read_only + 1);
    EXPECT_EQ(mappings("rw-s", data_name), writable);
    EXPECT_EQ(mappings("rw-s", control_name), control + 1);
}

// A segment under the process's names that is not its user's is another user's doing: the
// reader neither reads nor writes it.
TEST_F(StatSegmentsTest, ReaderRefusesSegmentsOfAnotherOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a segment to another user";
    struct Case {
        std::string name;
    };
    const Case cases[] = {{publisher.data_name()}, {publisher.control_name()}};
    for (const Case& c : cases) {
        const int fd = shm_open(("/" + c.name).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, k_nobody, k_nobody), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.kvox_stat_init(info), -1) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: shared memory /" + c.name + " belongs to uid 65534, not to uid " +
                      std::to_string(geteuid()) + " of process " + std::to_string(my_pid()) + "\n");
        reader.set_stat_config(k_stat_all_types);
        const shared_mem control(publisher.control_name().c_str(), KVOX_SHMEM_READ,
                                 k_stat_control_size);
        EXPECT_EQ(static_cast<const stat_control_block*>(control.addr())->config, 0u) << c.name;
        ASSERT_EQ(fchown(fd, geteuid(), getegid()), 0);
        close(fd);
    }
    EXPECT_EQ(reader.kvox_stat_init(info), 0);
}

TEST(StatReader, NoSegmentsToAttachTo) {
    statistics reader{k_stat_data_size, 0x7ffffff0};
    reader.set_stat_config(k_stat_all_types); // not attached: nothing to write to
    init_stat_info info;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.kvox_stat_init(info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: shared memory intialization with size 8388608 bytes failed\n");
    stat_message out;
    EXPECT_EQ(reader.pop_message(out), 0);
}

TEST_F(StatSegmentsTest, ReaderGetsTheWantedRecords) {
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    stat_message out;
    EXPECT_EQ(publisher.push_msg(stat_record(KVOX_STAT_SESSION_START, 1)), 0); // nothing wanted
    EXPECT_EQ(reader.pop_message(out), 0);
    EXPECT_EQ(get_u64(0), 160u);

    subscribe(stat_type_bit(KVOX_STAT_SESSION_RUN));
    EXPECT_EQ(publisher.push_msg(stat_record(KVOX_STAT_SESSION_START, 1)), 0);
    stat_message run = stat_record(KVOX_STAT_SESSION_RUN, 9);
    run.size = 568; // a stream's stray size cannot break the ring's framing
    run.body.run.packets = 1234;
    EXPECT_EQ(publisher.push_msg(run), 1);
    ASSERT_EQ(reader.pop_message(out), 1);
    EXPECT_EQ(out.type, KVOX_STAT_SESSION_RUN);
    EXPECT_EQ(out.size, 64);
    EXPECT_EQ(out.session_id, 9);
    EXPECT_EQ(out.body.run.packets, 1234u);
    EXPECT_EQ(reader.pop_message(out), 0);
}

TEST_F(StatSegmentsTest, BadRecordIsReportedAndNotPassed) {
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    subscribe(k_stat_all_types);
    ASSERT_EQ(publisher.push_msg(stat_record(KVOX_STAT_SESSION_RUN, 1)), 1);
    data()[0] = data()[1] = 0; // type 0
    stat_message out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.pop_message(out), 0);
    EXPECT_EQ(reader.pop_message(out), 0); // still there
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Incorrect stat Record type 0 size 64\nIncorrect stat Record type 0 size 64\n");
}

TEST_F(StatSegmentsTest, ZeroConfigurationResetsTheRing) {
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    subscribe(k_stat_all_types);
    ASSERT_EQ(publisher.push_msg(stat_record(KVOX_STAT_SESSION_START, 1)), 1);
    EXPECT_NE(get_u64(0), 160u); // written over

    subscribe(0);
    EXPECT_EQ(get_u64(0), 160u);
    statistics next_reader{k_stat_data_size, my_pid()};
    ASSERT_EQ(next_reader.kvox_stat_init(info), 0);
    stat_message out;
    EXPECT_EQ(next_reader.pop_message(out), 0);
    const shared_mem control(info.control_name, KVOX_SHMEM_READ, k_stat_control_size);
    const auto* c = static_cast<const stat_control_block*>(control.addr());
    EXPECT_EQ(c->consumer_index, 0u);
    EXPECT_EQ(c->restart_index, 0u);
    EXPECT_EQ(c->producer_index, 0u);
}
