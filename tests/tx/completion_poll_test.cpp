// Completion polling over a CQE ring filled by hand, and the data path that joins writer and
// poller.
#include <gtest/gtest.h>

#include <memory>

#include "core/kestavox_exceptions.h"
#include "core/tx/dp_logic.h"
#include "core/tx/krx5_poll.h"
#include "tests/memory/log_capture.h"
#include "tests/tx/send_queue_memory.h"

namespace kestavox::test {
namespace {

// Runs every test once per CQE size given at instantiation (64 or 128 bytes); each test must call
// make() before poll() or the poller does not exist.
class PollTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void make(uint32_t cqe_cnt) {
        // The poller reads the CQ descriptors of this memory, so mem_ has to be built first and
        // must outlive poll_.
        mem_ = std::make_unique<SendQueueMemory>(64, cqe_cnt, GetParam());
        poll_ = std::make_unique<Krx5Poll>(mem_->cq());
    }
    // Each consumed completion adds 3 to free_; the result is 0 when an entry was consumed and 1
    // when the next entry is not valid yet.
    int poll() { return poll_->poll(free_, 3, timestamp_); }

    std::unique_ptr<SendQueueMemory> mem_;
    std::unique_ptr<Krx5Poll> poll_;
    uint16_t free_ = 0;
    uint64_t timestamp_ = 0;
};

TEST_P(PollTest, ConsumesCompletionsByOwnerBitAcrossPasses) {
    make(4);
    // With no entry written yet, the first poll finds nothing to consume.
    EXPECT_EQ(poll(), 1); // fresh ring: invalid entries
    // Three passes over a ring of four: the owner bit flips with each pass.
    for (uint32_t counter = 0; counter < 12; ++counter) {
        SCOPED_TRACE(counter);
        mem_->complete(counter, 1000 + counter);
        EXPECT_EQ(poll(), 0);
        EXPECT_EQ(timestamp_, 1000u + counter);
        // The doorbell record follows the consumer counter after every consumed entry, so it reads
        // 1 after the first completion and 12 after the last.
        EXPECT_EQ(mem_->cq_dbrec(), counter + 1);
        // The entry of the next slot still holds the previous pass's owner bit.
        if (counter >= 3) {
            EXPECT_EQ(poll(), 1);
        }
    }
    // Twelve consumed completions, each returning 3 WQEs: 12 × 3 = 36.
    EXPECT_EQ(free_, 36);
    EXPECT_EQ(poll_->get_consumer_counter(), 12u);
}

TEST_P(PollTest, DoorbellRecordKeepsTheCounterLow16Bits) {
    make(4);
    for (uint32_t counter = 0; counter < 65538; ++counter) {
        mem_->complete(counter, counter);
        ASSERT_EQ(poll(), 0) << counter;
    }
    // The record keeps only the low 16 bits of the counter: 65538 − 65536 = 2.
    EXPECT_EQ(mem_->cq_dbrec(), 2u);
    // update_cq_ci publishes the whole consumer counter through cons_index_ptr, unlike the 16-bit
    // doorbell record.
    poll_->update_cq_ci();
    EXPECT_EQ(mem_->cons_index(), 65538u); // the whole counter, host order
}

TEST_P(PollTest, ErrorCompletionIsConsumedAndThrown) {
    LogCapture log;
    make(8);
    mem_->complete(0, 0);
    ASSERT_EQ(poll(), 0);
    uint8_t* cqe = mem_->cqe(1);
    cqe[33] = 0x01, cqe[34] = 0x02, cqe[35] = 0x03; // user index
    // The expected log below reads byte 52 as HW syndrome, 53 as HW syndrome type, 54 as vendor
    // syndrome and 55 as syndrome.
    cqe[52] = 0x11, cqe[53] = 0x01, cqe[54] = 0x10, cqe[55] = 0x04;
    // Reported in the log as send_code.
    cqe[59] = 0x0A;
    cqe[60] = 0x00, cqe[61] = 0x07; // WQE counter 7
    cqe[63] = 0xD0;                 // error, owner 0
    try {
        poll();
        FAIL() << "no exception";
    } catch (const HwException& e) {
        EXPECT_EQ(e.status(), KVOX_ERR_HW_ISSUE);
        EXPECT_STREQ(e.what(), "poll failed");
    }
    // The error entry is consumed before the throw, so the counter, the doorbell record and free_
    // (2 × 3 = 6) all count it.
    EXPECT_EQ(poll_->get_consumer_counter(), 2u);
    EXPECT_EQ(mem_->cq_dbrec(), 2u);
    EXPECT_EQ(free_, 6);
    EXPECT_EQ(log.count("vendor syndrome=0x10, HW syndrome=0x11, HW syndrome type=0x1 "
                        "syndrome=0x4"),
              1u);
    EXPECT_EQ(log.count("send_code 0xa wqe_cnt 7 user_idx 0x10203"), 1u);
    EXPECT_EQ(poll(), 1); // the next entry is not there yet
}

TEST_P(PollTest, UnpublishedConsumerIndexIsNotWritten) {
    make(4);
    kestavox_hw_cq cq = mem_->cq();
    // Without a consumer index pointer the poller has nowhere to publish its counter.
    cq.cons_index_ptr = nullptr;
    Krx5Poll poll(cq);
    poll.update_cq_ci(); // nowhere to publish: nothing happens
    EXPECT_EQ(mem_->cons_index(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CqeSize, PollTest, ::testing::Values(64u, 128u),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// With 128-byte entries, cqe() points at the second half of a slot, and only that half decides
// whether the entry is valid.
TEST(PollQueueTest, SecondHalfOf128ByteEntriesIsRead) {
    SendQueueMemory mem(64, 4, 128);
    Krx5Poll poll(mem.cq());
    uint8_t* entry = mem.cqe(0) - 64;
    entry[63] = 0x00; // a first half that looks like a valid completion of this pass
    uint16_t free = 0;
    uint64_t ts = 0;
    // The first half looks valid, yet the poll still finds nothing, so it was not read.
    EXPECT_EQ(poll.poll(free, 1, ts), 1);
    mem.complete(0, 77);
    EXPECT_EQ(poll.poll(free, 1, ts), 0);
    EXPECT_EQ(ts, 77u);
}

TEST(PollQueueTest, UnusableQueueDescriptionsAreRefused) {
    SendQueueMemory mem;
    // Each fault spoils one field of a valid description: a count of 12 is not a power of two, 96
    // is neither 64 nor 128, and a null buffer holds no entries.
    const spoiled<kestavox_hw_cq> faults[] = {
        {"count not a power of two", [](kestavox_hw_cq& cq) { cq.cqe_cnt = 12; }},
        {"entry size", [](kestavox_hw_cq& cq) { cq.cqe_size = 96; }},
        {"no entries", [](kestavox_hw_cq& cq) { cq.buf = nullptr; }},
    };
    // Every spoiled description has to be refused by the Krx5Poll constructor.
    expect_refusals(
        mem.cq(), [](const kestavox_hw_cq& cq) { Krx5Poll poll(cq); }, faults);
}

struct IdentityCase {
    uint32_t vendor_id;
    uint32_t device_id;
    // Otherwise names which of the two ids the log blames, "vendor" or "device".
    const char* refusal; // null: supported
};
void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << std::hex << c.vendor_id << ':' << c.device_id;
}

class AdapterIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(AdapterIdentityTest, OnlySupportedAdaptersGetADataPath) {
    const IdentityCase& c = GetParam();
    LogCapture log;
    SendQueueMemory mem;
    try {
        // DpLogic checks the adapter's ids while it is being built, so an unsupported pair throws
        // before any queue is used.
        DpLogic dp(SendQueueMemory::dev(c.device_id, c.vendor_id), mem.wq(), mem.cq(), 0, 0,
                   nullptr);
        EXPECT_EQ(c.refusal, nullptr);
    } catch (const KestaDevNotSupp& e) {
        ASSERT_NE(c.refusal, nullptr);
        EXPECT_EQ(e.status(), KVOX_ERR_NO_SUITABLE_DEVICE);
        EXPECT_STREQ(e.what(), "device is not supported by Kestavox");
        EXPECT_EQ(e.vendor_id(), c.vendor_id);
        EXPECT_EQ(e.device_id(), c.device_id);
        EXPECT_EQ(log.count(std::string(c.refusal) +
                            " is not supported by Kestavox, please contact support"),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterIdentityTest,
    ::testing::Values(IdentityCase{KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEVICE_LATEST, nullptr},
                      IdentityCase{KVOX_SWA_PCI_VENDOR_ID_ALT, KVOX_SWA_DEVICE_FIRST_SUPPORTED,
                                   nullptr},
                      IdentityCase{0x1234, KVOX_SWA_DEVICE_LATEST, "vendor"},
                      IdentityCase{KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEVICE_LEGACY, "device"}));

// The free count travels from the writer's reservation back through a completion.
TEST(DpLogicTest, CompletionsReturnWhatTheWriterTook) {
    SendQueueMemory mem(64, 16, 64);
    stat_ring_tx stats{};
    DpLogic dp(SendQueueMemory::dev(), mem.wq(), mem.cq(), 2.0, 0, &stats);
    EXPECT_EQ(dp.get_free_wqes(), 64);
    EXPECT_EQ(stats.free_wqes, 64u);

    std::vector<kesta_sge> sges = packet_entries(4);
    uint64_t now = 0;
    // Four packets take six WQEs, all reserved from the free count: 64 − 6 = 58.
    const size_t written =
        dp.get_sender().send(sges.data(), 4, dp.get_free_wqes(), now, true, false, 0);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(dp.get_free_wqes(), 58);

    uint64_t ts = 0;
    // Until a completion is written, polling gives nothing back and the free count stays at 58.
    EXPECT_EQ(dp.get_poller().poll(dp.get_free_wqes(), static_cast<uint16_t>(written), ts), 1);
    mem.complete(0, 42);
    // The single completion returns every WQE of the request (the `written` count), so the count
    // climbs back to 64.
    EXPECT_EQ(dp.get_poller().poll(dp.get_free_wqes(), static_cast<uint16_t>(written), ts), 0);
    EXPECT_EQ(dp.get_free_wqes(), 64);
    EXPECT_EQ(ts, 42u);

    // A frame start puts the accumulator back: the next dummy is two packets away again.
    dp.set_accumulator(0);
    EXPECT_EQ(dp.get_sender().get_wqes_amount(1, false, 0, false), 1u);
}

} // namespace
} // namespace kestavox::test
