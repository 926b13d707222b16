// Whose segments the publisher takes: it creates its own, removes what a process of its user
// left behind, and leaves everything else as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/log_capture.h"
#include "stat/fake_stat_sessions.h"
#include "stat/planted_segment.h"

using namespace kestavox;
using namespace kestavox::test;

namespace {

bool segment_exists(const std::string& name) {
    struct stat st {};
    return lstat(("/dev/shm/" + name).c_str(), &st) == 0;
}

uint32_t my_pid() {
    return static_cast<uint32_t>(getpid());
}

} // namespace

// A name that someone else holds keeps statistics off for the start, with one warning, and
// the segment there is neither written, resized, taken away nor read from.
TEST(StatSegmentOwner, PublisherRefusesASegmentItDidNotLeave) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a segment to another user";
    LiveProcess running;
    struct Case {
        const char* what;
        bool control; // planted under the control name, else the data name
        uid_t owner;
        mode_t mode;
        uint32_t pid;
    };
    const Case cases[] = {
        {"another user's data segment, open to all", false, k_nobody, 0666, my_pid()},
        {"another user's control segment, open to all", true, k_nobody, 0666, my_pid()},
        {"another user's data segment, private", false, k_nobody, 0600, my_pid()},
        {"this user's segment of a running process", false, geteuid(), 0600, running.pid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const statistics names{k_stat_data_size, c.pid};
        const std::string name = c.control ? names.control_name() : names.data_name();
        const std::string other = c.control ? names.data_name() : names.control_name();
        PlantedSegment planted(name, c.owner, c.mode,
                               c.control ? getpagesize() : static_cast<off_t>(k_stat_data_size));
        ASSERT_TRUE(planted.ok());
        {
            LogCapture log;
            StatEnabled stat(c.pid);
            FakeStatSession tx{3, 1, KVOX_STAT_RING_TX};
            stat.publisher->sessions = {&tx};
            tx.ring.send_stat(tx.start);
            stat_start();
            EXPECT_EQ(log.count("warning "), 1u) << log.text();
            EXPECT_NE(log.text().find("/dev/shm/" + name), std::string::npos) << log.text();
            EXPECT_FALSE(segment_exists(other)) << "nothing of this start is published";
            // The planted control word asks for every record: a drain still writes none.
            stat.publisher->process_sessions_stats();
            EXPECT_TRUE(planted.untouched());
        }
        EXPECT_TRUE(planted.untouched()) << "the publisher's end leaves it as well";
    }
}

// A process killed before it could remove its segments leaves them to the next start of its
// user; a running process's and another user's stay.
TEST(StatSegmentOwner, LeftoversOfThisUserAreRemoved) {
    LiveProcess running;
    const uint32_t gone = gone_pid();
    const uint32_t gone_other = gone_pid();
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        uint32_t pid;
        uid_t owner;
        bool removed;
    };
    std::vector<Case> cases = {
        {"this user's, of a process that is gone", gone, geteuid(), true},
        // A process that had this pid before is gone: no other one can hold it now.
        {"this user's, under this process's pid", my_pid(), geteuid(), true},
        {"this user's, of a running process", running.pid(), geteuid(), false},
    };
    if (root)
        cases.push_back({"another user's, of a process that is gone", gone_other, k_nobody, false});
    std::vector<std::unique_ptr<PlantedSegment>> planted;
    for (const Case& c : cases) {
        const statistics names{k_stat_data_size, c.pid};
        planted.push_back(std::make_unique<PlantedSegment>(names.data_name(), c.owner, 0600,
                                                           static_cast<off_t>(k_stat_data_size)));
        planted.push_back(
            std::make_unique<PlantedSegment>(names.control_name(), c.owner, 0600, getpagesize()));
        ASSERT_TRUE(planted[planted.size() - 2]->ok() && planted.back()->ok()) << c.what;
    }

    LogCapture log;
    FakeStatPublisher publisher;
    ASSERT_EQ(publisher.kestavox_init(), KVOX_OK);
    EXPECT_EQ(log.count("warning "), 0u) << log.text();
    if (!process_gone(gone) || !process_gone(gone_other))
        GTEST_SKIP() << "the system gave a finished child's pid to another process meanwhile";
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(!planted[2 * i]->named(), cases[i].removed) << cases[i].what << ", data";
        EXPECT_EQ(!planted[2 * i + 1]->named(), cases[i].removed) << cases[i].what << ", control";
    }
    // This process's names now lead to the publisher's own segments.
    statistics reader{k_stat_data_size, my_pid()};
    init_stat_info info;
    EXPECT_EQ(reader.kvox_stat_init(info), 0);
}
