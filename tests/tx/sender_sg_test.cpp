// The WQEs, dummies and doorbells the writer puts into memory laid out like a send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/kestavox_exceptions.h"
#include "core/tx/sender_sg.h"
#include "tests/tx/send_queue_memory.h"

namespace kestavox::test {
namespace {

using Bytes = std::vector<uint8_t>;

class SenderTest : public ::testing::Test {
protected:
    void make(double dummy_interval = 0, double seed = 0, uint32_t wqe_cnt = 64) {
        mem_ = std::make_unique<SendQueueMemory>(wqe_cnt);
        sender_ = std::make_unique<SenderSG>(mem_->wq(), dummy_interval, seed, &stats_);
        free_ = static_cast<uint16_t>(wqe_cnt);
    }
    size_t send(size_t packets, uint64_t time = 0, bool completion = true,
                bool no_trailing_dummies = false, size_t leading = 0) {
        sges_ = packet_entries(packets);
        return sender_->send(sges_.data(), packets, free_, time, completion, no_trailing_dummies,
                             leading);
    }
    size_t count_opcode(uint32_t first, size_t n, uint8_t opcode) {
        size_t count = 0;
        for (size_t i = 0; i < n; ++i)
            count += mem_->opcode(first + static_cast<uint32_t>(i)) == opcode;
        return count;
    }

    std::unique_ptr<SendQueueMemory> mem_;
    std::unique_ptr<SenderSG> sender_;
    stat_ring_tx stats_{};
    uint16_t free_ = 0;
    std::vector<kesta_sge> sges_;
};

// Header entry: 42 bytes of key 0x11 at 0x1000; payload entry: 1200 bytes of key 0x22 at
// 0x100000; queue number 0x123456.
const Bytes k_header_segment = {0, 0, 0, 0x2A, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0x10, 0};
const Bytes k_payload_segment = {0, 0, 0x04, 0xB0, 0, 0, 0, 0x22, 0, 0, 0, 0, 0, 0x10, 0, 0};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(SenderTest, PacketWqeAndImmediateDoorbellAreGolden) {
    make();
    ASSERT_EQ(send(1), 1u);
    const Bytes expected = concat({
        {0x00, 0x00, 0x00, 0x0A, 0x12, 0x34, 0x56, 0x04},    // index 0, opcode; queue, 4 segments
        {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00},    // completion requested
        {0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // IPv4 and UDP checksum offload
        k_header_segment,
        k_payload_segment,
    });
    EXPECT_EQ(mem_->wqe_bytes(0), expected);
    // Doorbell record: the big-endian producer index; register: the WQE's first 8 bytes.
    const Bytes record = {0, 0, 0, 1};
    uint32_t raw = mem_->sq_dbrec_raw();
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&raw), reinterpret_cast<uint8_t*>(&raw) + 4),
              record);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(0));

    ASSERT_EQ(send(1, 0, false), 1u);
    EXPECT_EQ(mem_->wqe_bytes(1, 12),
              Bytes({0x00, 0x00, 0x01, 0x0A, 0x12, 0x34, 0x56, 0x04, 0, 0, 0, 0}));
    EXPECT_EQ(mem_->doorbell_record(), 2u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(1));
}

TEST_F(SenderTest, DummyWqeTakesThePacketsEntriesAndFortyEightBytes) {
    make(1.0);
    ASSERT_EQ(send(1), 2u);
    const Bytes expected = concat({
        {0x00, 0x00, 0x01, 0x23, 0x12, 0x34, 0x56, 0x03}, // index 1, dummy; 3 segments
        {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}, // the request's last WQE
        k_header_segment,
        k_payload_segment,
        Bytes(16, SendQueueMemory::k_poison), // not written
    });
    EXPECT_EQ(mem_->wqe_bytes(1), expected);
    EXPECT_FALSE(mem_->asks_completion(0));
    EXPECT_EQ(mem_->doorbell_record(), 2u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(1));
}

TEST_F(SenderTest, MultiPacketWqeIsGolden) {
    make();
    std::vector<kesta_sge> unused = packet_entries(10);
    kesta_sge pattern{0x7f0000001000, 10 * 1242, 0xABCD}; // host order
    uint64_t now = 0;
    ASSERT_EQ(sender_->mp_send(unused.data(), pattern, 10, free_, now, 1242, true, false, 0), 10u);
    const Bytes expected = concat({
        {0x01, 0x00, 0x00, 0x0E, 0x12, 0x34, 0x56, 0x03}, // modifier 1, index 0; 3 segments
        {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00},
        {0, 0, 0, 0, 0xC0, 0, 0x04, 0xDA, 0, 0, 0, 0, 0, 0, 0, 0}, // 1242 bytes per packet
        {0x00, 0x00, 0x30, 0x84, 0x00, 0x00, 0xAB, 0xCD},          // 12420 bytes, key
        {0x00, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x10, 0x00},          // address
        Bytes(16, SendQueueMemory::k_poison),
    });
    EXPECT_EQ(mem_->wqe_bytes(0), expected);
    EXPECT_EQ(free_, 63);
    EXPECT_EQ(stats_.packets, 10u);
    EXPECT_EQ(stats_.bytes, 12420u);
    EXPECT_EQ(stats_.wqes, 1u);
    EXPECT_EQ(mem_->doorbell_record(), 1u);
}

TEST_F(SenderTest, MultiPacketFallsBackToSingleWqesWhenADummyIsDue) {
    make(2.0, 1.0);
    std::vector<kesta_sge> sges = packet_entries(4);
    kesta_sge pattern{0x1000, 4 * 1242, 0xABCD};
    uint64_t now = 0;
    // One step takes the accumulator from 1 to 2: a dummy is due, so every packet gets its WQE.
    EXPECT_EQ(sender_->mp_send(sges.data(), pattern, 4, free_, now, 1242, true, false, 0), 6u);
    EXPECT_EQ(count_opcode(0, 6, 0x0A), 4u);
    EXPECT_EQ(count_opcode(0, 6, 0x23), 2u);
}

TEST_F(SenderTest, IndicesAndDoorbellRecordWrapAt16Bits) {
    make();
    std::vector<kesta_sge> one = packet_entries(1);
    uint64_t now = 0;
    for (uint32_t i = 0; i < 65533; ++i) {
        free_ = 64;
        ASSERT_EQ(sender_->send(one.data(), 1, free_, now, false, false, 0), 1u);
    }
    free_ = 64;
    ASSERT_EQ(send(5), 5u); // indices 65533, 65534, 65535, 0, 1
    const uint16_t indices[] = {65533, 65534, 65535, 0, 1};
    for (uint32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(indices[k]);
        // Slot = index mod 64: 61, 62, 63, 0, 1.
        EXPECT_EQ(mem_->wqe_index_field(65533 + k), indices[k]);
        EXPECT_EQ(mem_->opcode(65533 + k), 0x0A);
    }
    EXPECT_EQ(mem_->doorbell_record(), 2u); // upper half 0
    EXPECT_EQ(mem_->wqe_bytes(1, 8), Bytes({0x00, 0x00, 0x01, 0x0A, 0x12, 0x34, 0x56, 0x04}));
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(1));
    EXPECT_TRUE(mem_->asks_completion(1));
    EXPECT_FALSE(mem_->asks_completion(0));
    EXPECT_EQ(sender_->get_producer_index(), 2);
    EXPECT_EQ(sender_->get_last_wqe_index(), 1);
}

TEST_F(SenderTest, ExactFitIsWrittenAndOneMoreIsRefused) {
    make();
    free_ = 10;
    EXPECT_EQ(send(10), 10u);
    EXPECT_EQ(free_, 0);
    EXPECT_EQ(stats_.free_wqes, 0u);

    free_ = 10;
    const stat_ring_tx before = stats_;
    EXPECT_EQ(send(11), 0u);
    EXPECT_EQ(free_, 10);
    EXPECT_EQ(mem_->doorbell_record(), 10u);
    EXPECT_EQ(mem_->wqe_bytes(10), Bytes(64, SendQueueMemory::k_poison));
    EXPECT_EQ(sender_->get_producer_index(), 10);
    EXPECT_EQ(stats_.packets, before.packets);
}

// A request of 32768 packets fills a 32768-WQE queue: its count must not be cut to 15 bits.
TEST_F(SenderTest, LargestRequestIsCountedWhole) {
    make(0, 0, 32768);
    EXPECT_EQ(sender_->get_wqes_amount(32768, false, 0, false), 32768u);
    EXPECT_EQ(send(32768), 32768u);
    EXPECT_EQ(free_, 0);
    EXPECT_EQ(mem_->doorbell_record(), 0x8000u);
    EXPECT_TRUE(mem_->asks_completion(32767));
}

struct AmountCase {
    double dummy_interval;
    double seed;
    size_t packets;
    bool no_trailing_dummies;
    size_t leading;
    bool multi_packet;
    size_t expected;
};
// Test names come from the values, never from the record's bytes (its padding is not set).
void PrintTo(const AmountCase& c, std::ostream* os) {
    *os << "di " << c.dummy_interval << " seed " << c.seed << " packets " << c.packets
        << (c.no_trailing_dummies ? " no-trailing" : "") << " leading " << c.leading
        << (c.multi_packet ? " mp" : "");
}

class WqesAmountTest : public SenderTest, public ::testing::WithParamInterface<AmountCase> {};

TEST_P(WqesAmountTest, CountsPacketsAndDueDummiesWithoutMovingTheAccumulator) {
    const AmountCase& c = GetParam();
    make(c.dummy_interval, c.seed);
    EXPECT_EQ(sender_->get_wqes_amount(c.packets, c.no_trailing_dummies, c.leading, c.multi_packet),
              c.expected);
    EXPECT_EQ(sender_->get_accumulator(), c.seed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WqesAmountTest,
    ::testing::Values(
        AmountCase{0, 0, 10, false, 0, false, 10}, AmountCase{0, 0, 10, false, 3, false, 13},
        AmountCase{-1, 0, 10, false, 0, false, 10}, AmountCase{2, 0, 10, false, 0, false, 15},
        AmountCase{2, 0, 10, true, 0, false, 14}, // due after the last: dropped
        AmountCase{2, 0, 9, true, 0, false, 13}, AmountCase{0.5, 1.0, 1, false, 0, false, 5},
        AmountCase{0.5, 1.0, 3, false, 0, false, 11},
        AmountCase{0.25, 0.25, 2, false, 0, false, 11}, AmountCase{0, 0, 100, false, 0, true, 1},
        AmountCase{0, 0, 100, false, 2, true, 3}, AmountCase{2, 1, 100, false, 0, true, 2},
        AmountCase{2, 1, 100, true, 0, true, 1},
        // An interval too small to ever fit answers "never fits" at once.
        AmountCase{1e-300, 0, 1, false, 0, false, SenderSG::k_never_fits},
        AmountCase{0, 0, 70000, false, 0, false, SenderSG::k_never_fits}));

struct RatioCase {
    const char* name;
    double dummy_interval;
    double seed;
    size_t packets;
    size_t dummies_after_first; // of the first packet
    size_t dummies;
};
void PrintTo(const RatioCase& c, std::ostream* os) {
    *os << c.name;
}

class DummyRatioTest : public SenderTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(DummyRatioTest, WritesOneDummyPerIntervalOfPackets) {
    const RatioCase& c = GetParam();
    make(c.dummy_interval, c.seed, 8192);
    const size_t expected_wqes = c.packets + c.dummies;
    ASSERT_EQ(sender_->get_wqes_amount(c.packets, false, 0, false), expected_wqes);
    ASSERT_EQ(send(c.packets), expected_wqes);
    EXPECT_EQ(count_opcode(0, expected_wqes, 0x23), c.dummies);
    EXPECT_EQ(count_opcode(1, c.dummies_after_first, 0x23), c.dummies_after_first);
    EXPECT_EQ(free_, 8192 - expected_wqes);
    EXPECT_EQ(stats_.dummy_wqes, c.dummies);
    EXPECT_EQ(stats_.packets, c.packets);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DummyRatioTest,
    ::testing::Values(
        // Audio at three times its rate with one packet of lead: 4 dummies, then 2 per packet.
        RatioCase{"AudioFactor3", 0.5, 1.0, 10, 4, 22},
        RatioCase{"AudioFactor3NoBuffering", 0.5, 0.0, 10, 2, 20},
        // Five times its rate with a quarter slot of lead: 5 dummies, then 4 per packet.
        RatioCase{"AudioFactor5", 0.25, 0.25, 10, 5, 41},
        // 1080p59.94 on a model with 64 ns gaps: 4320 packets, one dummy per 134.27.
        RatioCase{"Video1080p5994Rounded", 134.27, 0.0, 4320, 0, 32},
        RatioCase{"NoDummies", 0, 0, 100, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderTest, NoTrailingDummiesDropsTheDummyDueAfterTheLastPacket) {
    make(2.0, 1.0);
    // Accumulator 1 -> 2 (dummy) -> 1 -> 2 on the last packet: subtracted, not written.
    EXPECT_EQ(sender_->get_wqes_amount(3, true, 0, false), 4u);
    EXPECT_EQ(send(3, 0, true, true), 4u);
    EXPECT_EQ(mem_->opcode(0), 0x0A);
    EXPECT_EQ(mem_->opcode(1), 0x23);
    EXPECT_EQ(mem_->opcode(2), 0x0A);
    EXPECT_EQ(mem_->opcode(3), 0x0A);
    EXPECT_TRUE(mem_->asks_completion(3));
    EXPECT_EQ(mem_->wqe_bytes(4), Bytes(64, SendQueueMemory::k_poison));
    EXPECT_LT(sender_->get_accumulator(), 2.0);
    EXPECT_EQ(free_, 60);
}

TEST_F(SenderTest, LeadingDummiesTakeTheFirstPacketsEntries) {
    make();
    EXPECT_EQ(send(2, 0, true, false, 2), 4u);
    EXPECT_EQ(mem_->opcode(0), 0x23);
    EXPECT_EQ(mem_->opcode(1), 0x23);
    EXPECT_EQ(mem_->opcode(2), 0x0A);
    EXPECT_EQ(Bytes(mem_->wqe(1) + 16, mem_->wqe(1) + 48),
              concat({k_header_segment, k_payload_segment}));
}

TEST_F(SenderTest, ImmediateCommitJoinsAQueuedDoorbell) {
    make();
    EXPECT_EQ(send(3, 1000), 3u);
    EXPECT_EQ(mem_->doorbell_record(), 0u);
    EXPECT_EQ(mem_->doorbell_register(), 0u);
    EXPECT_EQ(sender_->queued_doorbells(), 1u);

    // Ringing now would overtake the queued doorbell: this one waits and is covered by it.
    EXPECT_EQ(send(2), 2u);
    EXPECT_EQ(mem_->doorbell_record(), 0u);
    EXPECT_EQ(sender_->queued_doorbells(), 1u);

    sender_->locked_db();
    EXPECT_EQ(mem_->doorbell_record(), 5u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(4));
    EXPECT_EQ(sender_->queued_doorbells(), 0u);

    // With nothing queued an immediate commit rings at once.
    EXPECT_EQ(send(1), 1u);
    EXPECT_EQ(mem_->doorbell_record(), 6u);
}

TEST_F(SenderTest, EachQueuedDoorbellNeedsItsOwnFiring) {
    make();
    EXPECT_EQ(send(2, 1000), 2u);
    EXPECT_EQ(send(3, 2000), 3u);
    EXPECT_EQ(sender_->queued_doorbells(), 2u);

    sender_->locked_db();
    EXPECT_EQ(mem_->doorbell_record(), 2u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(1));
    sender_->locked_db();
    EXPECT_EQ(mem_->doorbell_record(), 5u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(4));
    sender_->locked_db(); // nothing queued: nothing rung
    EXPECT_EQ(mem_->doorbell_record(), 5u);
}

// A group timer rings every doorbell due by its time at once, in order, and leaves later ones.
TEST_F(SenderTest, DueDoorbellsAreRungTogetherAndLaterOnesWait) {
    make();
    EXPECT_EQ(send(2, 1000), 2u);
    EXPECT_EQ(send(3, 2000), 3u);
    EXPECT_EQ(send(1, 5000), 1u);
    sender_->locked_db_until(999);
    EXPECT_EQ(mem_->doorbell_record(), 0u);
    EXPECT_EQ(sender_->queued_doorbells(), 3u);
    sender_->locked_db_until(2000);
    EXPECT_EQ(mem_->doorbell_record(), 5u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(4));
    EXPECT_EQ(sender_->queued_doorbells(), 1u);
    sender_->locked_db_until(10'000);
    EXPECT_EQ(mem_->doorbell_record(), 6u);
    EXPECT_EQ(sender_->queued_doorbells(), 0u);
}

// WQEs behind queued doorbells never reached the adapter: taken back, their slots are
// written again by the next request, and the doorbell record never named them.
TEST_F(SenderTest, UnrungWqesAreTakenBackToTheLastDoorbellRung) {
    make();
    EXPECT_EQ(send(2, 1000), 2u);
    sender_->locked_db();
    EXPECT_EQ(send(3, 2000), 3u);
    EXPECT_EQ(send(1), 1u); // waits behind the queued doorbell
    EXPECT_EQ(sender_->take_back_unrung(), 4u);
    EXPECT_EQ(sender_->queued_doorbells(), 0u);
    EXPECT_EQ(sender_->get_producer_index(), 2u);
    EXPECT_EQ(mem_->doorbell_record(), 2u);
    EXPECT_EQ(sender_->take_back_unrung(), 0u) << "nothing more waits";

    // The next request takes the slots back and rings at once.
    EXPECT_EQ(send(1), 1u);
    EXPECT_EQ(mem_->doorbell_record(), 3u);
    EXPECT_EQ(mem_->doorbell_register(), mem_->first8(2));
    // With everything rung there is nothing to take back.
    EXPECT_EQ(sender_->take_back_unrung(), 0u);
    EXPECT_EQ(sender_->get_producer_index(), 3u);
}

TEST_F(SenderTest, DummyPacketsAreCountedRungAndRefusedWhenTheyDoNotFit) {
    make(2.0);
    std::vector<kesta_sge> entry = packet_entries(1);
    ASSERT_EQ(send(1, 0, false), 1u);

    // None asked: nothing written, and the completion flag does not land on the packet.
    EXPECT_EQ(sender_->send_dummy_packets(entry[0], free_, 0, true, false), 0u);
    EXPECT_FALSE(mem_->asks_completion(0));
    EXPECT_EQ(sender_->get_producer_index(), 1);

    EXPECT_EQ(sender_->send_dummy_packets(entry[0], free_, 3, true, false), 3u);
    EXPECT_EQ(count_opcode(1, 3, 0x23), 3u);
    EXPECT_TRUE(mem_->asks_completion(3));
    EXPECT_EQ(mem_->doorbell_record(), 4u);
    EXPECT_EQ(free_, 60);

    // Advancing the accumulator from 1 (left by the packet above): it reaches 2 on the first
    // and the third dummy, which get one more dummy each.
    const size_t expected = sender_->get_wqes_amount(3, false, 0, false);
    ASSERT_EQ(expected, 5u);
    EXPECT_EQ(sender_->send_dummy_packets(entry[0], free_, 3, false, true), expected);
    EXPECT_EQ(free_, 60 - expected);
    EXPECT_EQ(mem_->doorbell_record(), 4u + expected);
    EXPECT_EQ(stats_.dummy_wqes, 3 + expected);

    free_ = 2;
    EXPECT_EQ(sender_->send_dummy_packets(entry[0], free_, 3, true, false), 0u);
    EXPECT_EQ(free_, 2);
}

TEST_F(SenderTest, StatisticsCountPacketsBytesAndDummies) {
    make(1.0);
    ASSERT_EQ(send(2), 4u);
    EXPECT_EQ(stats_.packets, 2u);
    EXPECT_EQ(stats_.wqes, 2u);
    EXPECT_EQ(stats_.dummy_wqes, 2u);
    EXPECT_EQ(stats_.bytes, 2u * (42 + 1200));
    EXPECT_EQ(stats_.free_wqes, 60u);
}

TEST_F(SenderTest, BadRequestsThrow) {
    make();
    uint64_t now = 0;
    std::vector<kesta_sge> sges = packet_entries(1);
    kesta_sge pattern{0x1000, 1242, 1};
    auto status_of = [](auto&& call) {
        try {
            call();
        } catch (const HwException& e) {
            return e.status();
        }
        return KVOX_OK;
    };
    EXPECT_EQ(status_of([&] { sender_->send(nullptr, 1, free_, now, true, false, 0); }),
              KVOX_ERR_INTERNAL);
    EXPECT_EQ(status_of([&] { sender_->send(sges.data(), 0, free_, now, true, false, 0); }),
              KVOX_ERR_INTERNAL);
    EXPECT_EQ(status_of([&] {
                  sender_->mp_send(sges.data(), pattern, 0, free_, now, 1242, true, false, 0);
              }),
              KVOX_ERR_INTERNAL);
    EXPECT_EQ(sender_->get_producer_index(), 0);
}

// Timed and immediate commits while the timer thread rings queued doorbells: the adapter never
// sees the producer index go back, and the last doorbell covers every WQE.
TEST(SenderConcurrencyTest, DoorbellRecordNeverMovesBack) {
    constexpr uint32_t k_requests = 30000;
    SendQueueMemory mem(32768);
    SenderSG sender(mem.wq(), 0, 0, nullptr);
    std::atomic<bool> done{false};
    std::atomic<bool> backwards{false};
    std::thread timer([&] {
        while (!done.load())
            sender.locked_db();
    });
    std::thread adapter([&] {
        uint16_t seen = 0;
        while (!done.load()) {
            const uint16_t now = mem.doorbell_record_now();
            if (static_cast<uint16_t>(now - seen) >= 0x8000)
                backwards = true;
            seen = now;
        }
    });
    std::vector<kesta_sge> one = packet_entries(1);
    uint16_t free = 32768;
    for (uint32_t i = 0; i < k_requests; ++i) {
        uint64_t time = i % 2;
        ASSERT_EQ(sender.send(one.data(), 1, free, time, false, false, 0), 1u);
    }
    done = true;
    timer.join();
    adapter.join();
    while (sender.queued_doorbells() != 0)
        sender.locked_db();
    EXPECT_FALSE(backwards.load());
    EXPECT_EQ(mem.doorbell_record(), k_requests);
}

TEST(SenderQueueTest, UnusableQueueDescriptionsAreRefused) {
    SendQueueMemory mem;
    const spoiled<kestavox_hw_wq> faults[] = {
        {"free count beyond 16 bits", [](kestavox_hw_wq& wq) { wq.wqe_cnt = 65536; }},
        {"slots jump at the index wrap", [](kestavox_hw_wq& wq) { wq.wqe_cnt = 48; }},
        {"no WQEs", [](kestavox_hw_wq& wq) { wq.wqe_cnt = 0; }},
        {"stride below a WQE", [](kestavox_hw_wq& wq) { wq.stride = 32; }},
        {"no doorbell record", [](kestavox_hw_wq& wq) { wq.dbrec = nullptr; }},
        {"unaligned doorbell register",
         [](kestavox_hw_wq& wq) { wq.db_reg = static_cast<uint8_t*>(wq.db_reg) + 4; }},
    };
    expect_refusals(
        mem.wq(), [](const kestavox_hw_wq& wq) { SenderSG sender(wq, 0, 0, nullptr); }, faults);
}

} // namespace
} // namespace kestavox::test
