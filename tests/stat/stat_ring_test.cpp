/*
 * Tests a byte ring that carries typed, variable-size statistics records. Each test drives one
 * StatRing over a local 2048-byte buffer and three separate index words, writing records with
 * write() and reading them back with read(). Because the test owns the indices, it can read or set
 * them directly to place records, plant damaged headers or check where a lap leaves the reader.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "utils/stat/stat_ring.h"

using namespace kestavox;

namespace {

// Holds 32 run records of 64 bytes, which the lap tests count on.
constexpr uint32_t k_ring = 2048;

stat_message record(uint16_t type, uint64_t seq) {
    stat_message m{};
    m.type = type;
    m.size = stat_record_size(type);
    m.body.run.commits = seq; // the first body word, present in every type
    return m;
}

class StatRingTest : public testing::Test {
protected:
    // Puts the indices where a test needs them, as if earlier records had passed.
    void place(uint32_t pos) {
        // Empties the ring at `pos` and clears any pending restart, so earlier cases leave nothing
        // behind.
        consumer = producer = pos;
        restart = 0;
    }
    // Returns true only when the write laps the reader. The overflow details are dropped here.
    bool write(uint16_t type, uint64_t seq) {
        StatRing::overflow lap;
        return ring.write(record(type, seq), lap);
    }

    // Filled with 0xee so that bytes never written are not zeros a record could be mistaken for.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(k_ring, 0xee);
    alignas(4) uint32_t consumer = 0;
    alignas(4) uint32_t restart = 0;
    alignas(4) uint32_t producer = 0;
    StatRing ring{bytes.data(), k_ring, &consumer, &restart, &producer};
    stat_message out{};
};

} // namespace

TEST_F(StatRingTest, RecordsCrossTheEndWhole) {
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t producer_after;
    };
    // Run records are 64 bytes and wrap modulo the ring. For example, 2038 + 64 = 2102 and 2102 −
    // 2048 = 54, while 1984 + 64 lands exactly on 0.
    const Case cases[] = {
        {"body split", k_ring - 10, 54},
        {"header split", k_ring - 2, 62},
        {"ends exactly at the end", k_ring - 64, 0},
        {"fits before the end", k_ring - 65, k_ring - 1},
    };
    for (const Case& c : cases) {
        place(c.start);
        ASSERT_FALSE(write(KVOX_STAT_SESSION_RUN, 7)) << c.what;
        EXPECT_EQ(producer, c.producer_after) << c.what;
        ASSERT_EQ(ring.read(out), StatRing::pop_result::record) << c.what;
        EXPECT_EQ(out.type, KVOX_STAT_SESSION_RUN);
        EXPECT_EQ(out.size, 64);
        EXPECT_EQ(out.body.run.commits, 7u) << c.what;
        EXPECT_EQ(consumer, c.producer_after) << c.what;
        EXPECT_EQ(ring.read(out), StatRing::pop_result::empty) << c.what;
    }
}

TEST_F(StatRingTest, RecordsComeOutInOrder) {
    const uint16_t types[] = {1, 2, 3, 4, 5, 3, 1};
    for (uint64_t i = 0; i < 7; ++i)
        write(types[i], i);
    for (uint64_t i = 0; i < 7; ++i) {
        ASSERT_EQ(ring.read(out), StatRing::pop_result::record);
        EXPECT_EQ(out.type, types[i]);
        EXPECT_EQ(out.body.run.commits, i);
    }
    EXPECT_EQ(ring.read(out), StatRing::pop_result::empty);
}

TEST_F(StatRingTest, BadRecordsLeaveTheReaderInPlace) {
    struct Case {
        const char* what;
        uint16_t type, size;
        uint32_t published; // bytes the producer index shows
    };
    // Each header is bad for one reason only. The 600-byte case publishes all 600 bytes, so the
    // refusal comes from the size and not from an incomplete write.
    const Case cases[] = {
        {"type 0", 0, 64, 64},
        {"unknown type", 6, 64, 64},
        {"unknown type of size 0", 9, 0, 64},
        {"size not of its type", 3, 60, 64},
        {"size above the largest record", 1, 600, 600},
        {"not yet published whole", 3, 64, 40},
    };
    for (const Case& c : cases) {
        place(100);
        std::memcpy(bytes.data() + 100, &c.type, 2);
        std::memcpy(bytes.data() + 102, &c.size, 2);
        // Shows how many bytes the producer has published past the header at 100.
        producer = 100 + c.published;
        EXPECT_EQ(ring.read(out), StatRing::pop_result::bad) << c.what;
        EXPECT_EQ(out.type, c.type) << c.what;
        EXPECT_EQ(consumer, 100u) << c.what;
    }
}

TEST_F(StatRingTest, LappedReaderResumesAtTheNewestRecord) {
    // 64-byte records: 32 fill the ring. The reader has read nothing.
    bool lapped = false;
    uint64_t seq = 0;
    // The increment runs after the lapping write, so `seq - 1` is that record.
    for (; seq < 40 && !lapped; ++seq)
        lapped = write(KVOX_STAT_SESSION_RUN, seq);
    ASSERT_TRUE(lapped);
    ASSERT_EQ(ring.read(out), StatRing::pop_result::record);
    EXPECT_EQ(out.body.run.commits, seq - 1); // the record that overflowed
    EXPECT_EQ(restart, 0u);
    EXPECT_EQ(ring.read(out), StatRing::pop_result::empty);
}

TEST_F(StatRingTest, OverflowAtPositionZeroIsSignalled) {
    for (uint64_t seq = 0; seq < 31; ++seq)
        ASSERT_FALSE(write(KVOX_STAT_SESSION_RUN, seq));
    ASSERT_EQ(ring.read(out), StatRing::pop_result::record); // reader at 64
    ASSERT_FALSE(write(KVOX_STAT_SESSION_RUN, 31));          // fills up to the end
    ASSERT_EQ(producer, 0u);

    // Writing at 0 up to 64 reaches the reader at 64. `prev` is where the record starts, `next`
    // where it ends.
    StatRing::overflow lap{};
    ASSERT_TRUE(ring.write(record(KVOX_STAT_SESSION_RUN, 32), lap)); // over the reader at 64
    EXPECT_EQ(lap.prev, 0u);
    EXPECT_EQ(lap.next, 64u);
    EXPECT_EQ(lap.consumer, 64u);
    ASSERT_EQ(ring.read(out), StatRing::pop_result::record);
    EXPECT_EQ(out.body.run.commits, 32u);
    EXPECT_EQ(ring.read(out), StatRing::pop_result::empty);
}

TEST_F(StatRingTest, NewerRestartReplacesAnOlderOne) {
    for (uint64_t seq = 0; seq < 70; ++seq)
        write(KVOX_STAT_SESSION_RUN, seq); // laps the idle reader twice
    ASSERT_EQ(ring.read(out), StatRing::pop_result::record);
    // Each lap is 32 records, so seq 31 and seq 63 both start at 1984. Records 64 to 69 follow,
    // which is the six counted below.
    EXPECT_EQ(out.body.run.commits, 63u); // the second lap's overflow, not the first one's
    size_t rest = 0;
    while (ring.read(out) == StatRing::pop_result::record)
        ++rest;
    EXPECT_EQ(rest, 6u);
}

// A 1024-byte ring is refused, while the fixture's 2048 bytes are accepted.
TEST(StatRing, TooSmallARingIsRefused) {
    uint8_t b[1024];
    uint32_t c = 0, r = 0, p = 0;
    EXPECT_THROW(StatRing(b, sizeof(b), &c, &r, &p), std::invalid_argument);
}
