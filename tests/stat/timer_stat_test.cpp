/*
 * Checks how the timer statistics publisher drains per-session records to a reader process.
 * Records reach the reader only for types whose bit is set in the reader's configuration word, and
 * start records wait until such a word arrives. Exit produces stop records that carry summed ring
 * totals. The fixture inits the publisher, registers the fake sessions, queues each session's
 * start record and then attaches a reader, so every test begins with two start records pending and
 * no configuration. subscribe() sets a word and runs one drain pass, read_all() empties the
 * reader, and TearDown clears the global exit flag.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/library_state.h"
#include "memory/log_capture.h"
#include "stat/fake_stat_sessions.h"

using namespace kestavox;
using namespace kestavox::test;

namespace {

// A started publisher with one transmit stream of two network streams and one receive stream,
// each of which has sent its start record, and a monitoring process attached to it.
class StatDrainTest : public testing::Test {
protected:
    // Start records are queued before the reader attaches and before any word is set, so every
    // test begins with them pending at the publisher.
    void SetUp() override {
        ASSERT_EQ(pub().kestavox_init(), KVOX_OK);
        pub().sessions = {&tx, &rx};
        tx.ring.send_stat(tx.start);
        rx.ring.send_stat(rx.start);
        init_stat_info info;
        // The reader attaches to the segments the publisher made in kestavox_init, so this must
        // follow the publisher's init.
        ASSERT_EQ(reader.kvox_stat_init(info), 0);
    }
    // ExitFlagStopsTheDrain sets the global exit flag, and clearing it here keeps later tests
    // draining.
    void TearDown() override { g_b_kestavox_exit = false; }

    FakeStatPublisher& pub() { return *stat.publisher; }
    // Sets the word through the reader and runs one drain pass, so queued records that the new
    // word admits reach the reader before this returns.
    void subscribe(uint64_t word) {
        reader.set_stat_config(word);
        pub().process_sessions_stats();
    }
    // (type, session) of every record the reader has now.
    std::vector<std::pair<int, int>> read_all() {
        std::vector<std::pair<int, int>> got;
        stat_message m;
        // pop_message returns nonzero while a record is available, so the loop empties the reader
        // and the next call sees only newer records.
        while (reader.pop_message(m))
            got.emplace_back(m.type, m.session_id);
        return got;
    }

    StatEnabled stat;
    // Session 3 with two ring records, one per network stream; the 0x1f case shows one type-4
    // record for each, two in all.
    FakeStatSession tx{3, 2, KVOX_STAT_RING_TX};
    // Session 0x801 with one ring record, which yields the single type-5 record in the 0x1f case.
    FakeStatSession rx{0x801, 1, KVOX_STAT_RING_RX};
    statistics reader{k_stat_data_size, static_cast<uint32_t>(getpid())};
};

using records = std::vector<std::pair<int, int>>;

} // namespace

TEST_F(StatDrainTest, ConfigurationSelectsThePublishedTypes) {
    struct Case {
        uint64_t config;
        records expected;
    };
    // Each bit admits one record type: 0x4 lets through only type 3, 0x18 types 4 and 5, and 0x1f
    // types 1, 3, 4 and 5, with tx's records before rx's.
    const Case cases[] = {
        {0, {}},
        {0x1f, {{1, 3}, {3, 3}, {4, 3}, {4, 3}, {1, 0x801}, {3, 0x801}, {5, 0x801}}},
        {0x4, {{3, 3}, {3, 0x801}}},
        {0x18, {{4, 3}, {4, 3}, {5, 0x801}}},
    };
    for (const Case& c : cases) {
        // Fresh sessions for each case, since each start record is published only once, so reused
        // sessions would have none left for later cases.
        FakeStatSession tx2{3, 2, KVOX_STAT_RING_TX};
        FakeStatSession rx2{0x801, 1, KVOX_STAT_RING_RX};
        pub().sessions = {&tx2, &rx2};
        tx2.ring.send_stat(tx2.start);
        rx2.ring.send_stat(rx2.start);
        subscribe(c.config);
        EXPECT_EQ(read_all(), c.expected) << c.config;
        subscribe(0);
    }
    // tx2 and rx2 die with each loop iteration, so the publisher is pointed back at the fixture's
    // sessions rather than left holding pointers to them.
    pub().sessions = {&tx, &rx};
}

TEST_F(StatDrainTest, StartRecordsWaitForTheReader) {
    // Three passes with no word set leave both start records queued at the publisher.
    for (int i = 0; i < 3; ++i)
        pub().process_sessions_stats();
    EXPECT_EQ(read_all(), records{});
    subscribe(stat_type_bit(KVOX_STAT_SESSION_START));
    EXPECT_EQ(read_all(), (records{{1, 3}, {1, 0x801}}));
    pub().process_sessions_stats();
    EXPECT_EQ(read_all(), records{}); // each is published once
}

TEST_F(StatDrainTest, ChangeOfConfigurationIsLogged) {
    LogCapture log;
    // Subscribing the same word twice logs it once, so only a change is logged, and the last word
    // becomes the static session_stat configuration.
    subscribe(0x1f);
    subscribe(0x1f);
    subscribe(0x4);
    EXPECT_EQ(log.count("New statistics configuration 0x1f"), 1u);
    EXPECT_EQ(log.count("New statistics configuration 0x4"), 1u);
    EXPECT_EQ(session_stat::m_stat_config, 0x4u);
}

TEST_F(StatDrainTest, ExitFlagStopsTheDrain) {
    subscribe(0x1f);
    read_all();
    // With the exit flag set a drain pass publishes nothing, even though the word still admits
    // every type.
    g_b_kestavox_exit = true;
    pub().process_sessions_stats();
    EXPECT_EQ(read_all(), records{});
    // The stop records that follow a signal still get through, and then publishing ends.
    pub().on_exit(KVOX_ERR_SIGNAL_EXIT);
    stat_message m;
    ASSERT_EQ(reader.pop_message(m), 1);
    EXPECT_EQ(m.type, KVOX_STAT_SESSION_STOP);
    EXPECT_EQ(pub().push_msg(tx.run), 0);
}

TEST_F(StatDrainTest, ExitRecordsCarryTheStatusAndTheRingTotals) {
    // Ring totals traced: tx gives 10 + 20 = 30 packets and 1000 + 2000 = 3000 bytes, rx gives 5
    // and 500, and the stop record's memory passes through as set.
    tx.ring_records[0].body.ring_tx.packets = 10;
    tx.ring_records[0].body.ring_tx.bytes = 1000;
    tx.ring_records[1].body.ring_tx.packets = 20;
    tx.ring_records[1].body.ring_tx.bytes = 2000;
    rx.ring_records[0].body.ring_rx.packets = 5;
    rx.ring_records[0].body.ring_rx.bytes = 500;
    tx.stop.body.stop.memory = 4096;
    subscribe(0x1f);
    read_all();

    pub().on_exit(KVOX_ERR_SIGNAL_EXIT);
    stat_message m;
    ASSERT_EQ(reader.pop_message(m), 1);
    EXPECT_EQ(m.type, KVOX_STAT_SESSION_STOP);
    EXPECT_EQ(m.session_id, 3);
    EXPECT_EQ(m.body.stop.packets, 30u);
    EXPECT_EQ(m.body.stop.bytes, 3000u);
    EXPECT_EQ(m.body.stop.memory, 4096u);
    // Both stop records carry the one status that on_exit was given, which appears here as 70.
    EXPECT_EQ(m.body.stop.exit_status, 70);
    ASSERT_EQ(reader.pop_message(m), 1);
    EXPECT_EQ(m.session_id, 0x801);
    EXPECT_EQ(m.body.stop.packets, 5u);
    EXPECT_EQ(m.body.stop.bytes, 500u);
    EXPECT_EQ(m.body.stop.exit_status, 70);
    EXPECT_EQ(reader.pop_message(m), 0);
    EXPECT_EQ(pub().push_msg(tx.run), 0); // stopped
}

TEST_F(StatDrainTest, ExitRecordsNeedTheirBit) {
    // 0x1d is 0x1f with bit 0x2 cleared, and with that bit clear on_exit publishes no stop record.
    subscribe(0x1d);
    read_all();
    pub().on_exit(KVOX_ERR_SIGNAL_EXIT);
    EXPECT_EQ(read_all(), records{});
}

TEST(StatPublisher, DataSizeOutOfRangeStartsNothing) {
    // Zero, 1000 and 2^32 are each rejected; after the rejection, push_msg answers 0 and a drain
    // pass does nothing.
    for (uint64_t size : {uint64_t{0}, uint64_t{1000}, uint64_t{0x100000000}}) {
        timer_statistics pub(size, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(pub.kestavox_init(), KVOX_ERR_BAD_PARAM_1) << size;
        EXPECT_EQ(pub.push_msg(test::stat_record(KVOX_STAT_SESSION_RUN, 1)), 0);
        pub.process_sessions_stats(); // not started: nothing to do
    }
}

TEST(StatStartUp, PublisherOnlyWhileEnabled) {
    LogCapture log;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    // stat_init_globals makes a timer_statistics publisher only while enable_stat is true, and
    // stat_start then makes the segments the reader attaches to.
    g_kestavox_lib.enable_stat = true;
    stat_init_globals(pid);
    auto* first = dynamic_cast<timer_statistics*>(g_kestavox_lib.p_stat.get());
    ASSERT_NE(first, nullptr);
    stat_start();
    statistics reader{k_stat_data_size, pid};
    init_stat_info info;
    EXPECT_EQ(reader.kvox_stat_init(info), 0);

    stat_init_globals(pid); // the next start-up replaces it
    EXPECT_NE(g_kestavox_lib.p_stat, nullptr);
    stat_start();
    EXPECT_EQ(reader.kvox_stat_init(info), 0); // the new publisher's segments

    g_kestavox_lib.enable_stat = false;
    stat_init_globals(pid);
    EXPECT_EQ(g_kestavox_lib.p_stat, nullptr);
    stat_start();
    EXPECT_EQ(log.count("Statistics disabled"), 1u);
    // The failed attach writes to stderr, and capturing it keeps that out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.kvox_stat_init(info), -1); // the segments went with the publisher
    testing::internal::GetCapturedStderr();
}
