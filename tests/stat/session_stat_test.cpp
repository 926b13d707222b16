/*
 * Tests for the session_stat ring: how send_stat stamps headers, which record types the global
 * configuration lets in, the two global switches, overflow, and one sender racing one drain. The
 * fixture's StatEnabled installs a fake publisher and sets m_stat_config to 0 before each test,
 * and ring is a 64 KiB ring stamped with process id 4242.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "memory/log_capture.h"
#include "stat/fake_stat_sessions.h"
#include "utils/os_helpers.h"

using namespace kestavox;
using namespace kestavox::test;

namespace {

class SessionStatTest : public testing::Test {
protected:
    // Pops until pop_msg returns 0 and returns the count; last keeps the final record popped, and
    // is left unchanged if none was.
    int drain_all(stat_message& last) {
        int n = 0;
        while (ring.pop_msg(last))
            ++n;
        return n;
    }

    StatEnabled stat;
    session_stat ring{64 * 1024, 4242};
    stat_message out{};
};

} // namespace

TEST_F(SessionStatTest, SendStampsTheHeader) {
    ring.set_session_id(0x803);
    stat_message m{};
    m.type = KVOX_STAT_RING_TX;
    m.size = 3;
    ring.send_stat(m); // not wanted yet: stamped, not queued
    // The size the caller set is replaced by the full record size of the type.
    EXPECT_EQ(m.size, 88);
    EXPECT_EQ(m.session_id, 0x803);
    EXPECT_EQ(m.process_id, 4242u);
    EXPECT_EQ(m.thread_id, static_cast<uint32_t>(get_thread_id()));
    EXPECT_EQ(ring.pop_msg(out), 0);

    m.thread_id = 77; // a sender's own thread id is kept
    session_stat::m_stat_config = stat_type_bit(KVOX_STAT_RING_TX);
    ring.send_stat(m);
    ASSERT_EQ(ring.pop_msg(out), 1);
    EXPECT_EQ(out.thread_id, 77u);
    EXPECT_EQ(out.size, 88);
}

TEST_F(SessionStatTest, ConfigurationDecidesWhatIsQueued) {
    struct Case {
        uint64_t config;
        uint16_t type;
        bool queued;
    };
    // 0x4 lets run records in, while 0x1b, which is 0x1f without 0x4, keeps them out; types 0 and
    // 6 are refused even with every bit set.
    const Case cases[] = {
        {0, KVOX_STAT_SESSION_START, true}, // start records always
        {0, KVOX_STAT_SESSION_RUN, false},
        {0x4, KVOX_STAT_SESSION_RUN, true},
        {0x1b, KVOX_STAT_SESSION_RUN, false},
        {0x1f, KVOX_STAT_SESSION_STOP, true},
        {0x1f, 0, false}, // no such types
        {0x1f, 6, false},
    };
    for (const Case& c : cases) {
        session_stat::m_stat_config = c.config;
        stat_message m{};
        m.type = c.type;
        ring.send_stat(m);
        EXPECT_EQ(ring.pop_msg(out), c.queued ? 1 : 0) << c.config << " " << c.type;
    }
}

TEST_F(SessionStatTest, NothingIsQueuedWhileStatisticsAreOff) {
    stat_message start = stat_record(KVOX_STAT_SESSION_START, 1);
    // Both the enable_stat flag and a present p_stat are needed before anything is queued.
    g_kestavox_lib.enable_stat = false;
    ring.send_stat(start);
    EXPECT_EQ(ring.pop_msg(out), 0);
    g_kestavox_lib.enable_stat = true;
    auto keep = std::move(g_kestavox_lib.p_stat);
    ring.send_stat(start);
    EXPECT_EQ(ring.pop_msg(out), 0);
    g_kestavox_lib.p_stat = std::move(keep);
    ring.send_stat(start);
    EXPECT_EQ(ring.pop_msg(out), 1);
}

TEST_F(SessionStatTest, OverflowWarnsAndTheDrainResumesAtTheNewest) {
    LogCapture log;
    session_stat::m_stat_config = k_stat_all_types;
    stat_message run = stat_record(KVOX_STAT_SESSION_RUN, 1);
    // Sends five more records than ring.size()/64, so the sender laps the drain; with a size() of
    // 65536 that is 1029 records.
    const uint64_t sent = ring.size() / 64 + 5;
    for (uint64_t i = 0; i < sent; ++i) {
        run.body.run.commits = i;
        ring.send_stat(run);
    }
    EXPECT_GE(log.count("Stat buffer overflow detected prev_idx "), 1u);
    ASSERT_EQ(ring.pop_msg(out), 1);
    const uint64_t first = out.body.run.commits;
    EXPECT_GT(first, sent - 10); // the overflow's record, close to the end
    stat_message last;
    // After the first record popped, every later one through sent - 1 is still in the ring.
    EXPECT_EQ(drain_all(last), static_cast<int>(sent - 1 - first));
    EXPECT_EQ(last.body.run.commits, sent - 1);
}

// The sender laps the drain now and then: the drain must then skip ahead, never hand out a
// record the sender was overwriting while it copied.
TEST_F(SessionStatTest, ConcurrentSenderAndDrainKeepRecordsWhole) {
    session_stat::m_stat_config = k_stat_all_types;
    constexpr uint64_t k_records = 50000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        stat_message m = stat_record(KVOX_STAT_RING_TX, 1);
        for (uint64_t i = 1; i <= k_records; ++i) {
            m.body.ring_tx.packets = i;
            m.body.ring_tx.bytes = i * 3;
            ring.send_stat(m);
        }
        done = true;
    });
    uint64_t previous = 0, received = 0;
    bool whole = true;
    for (;;) {
        // done is read before draining, so the pass that ends the loop drains only after the
        // sender has finished, and no final record is missed.
        const bool finished = done.load();
        while (ring.pop_msg(out)) {
            ++received;
            // A torn copy would break bytes == packets * 3, and a repeated or out-of-order record
            // would fail the strictly rising packet count.
            whole = whole && out.type == KVOX_STAT_RING_TX &&
                    out.body.ring_tx.bytes == out.body.ring_tx.packets * 3 &&
                    out.body.ring_tx.packets > previous;
            previous = out.body.ring_tx.packets;
        }
        if (finished)
            break;
    }
    sender.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(previous, k_records); // the last record always arrives
    EXPECT_GT(received, 0u);
}
