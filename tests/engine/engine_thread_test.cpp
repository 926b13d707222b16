// The engine thread: it starts with the first send queue, runs doorbells by itself, paces in
// real time, lets queues leave at any moment and stops with the last one.
#include <chrono>
#include <functional>
#include <thread>

#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {
namespace {

// Waits for `done` with a deadline far beyond any expected delay: no timing is asserted.
bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class EngineThread : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (!HasFatalFailure())
            engine().set_manual(false);
    }
};

TEST_F(EngineThread, StartsWithTheFirstQueueRunsItsDoorbellsAndStopsWithTheLast) {
    EXPECT_FALSE(engine().thread_running());
    SendQueue& sq = make_queue();
    EXPECT_TRUE(engine().thread_running());
    SendQueue& other = make_queue();
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(100));
    write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 100), true);
    ring_doorbell(sq, 1);
    std::optional<Completion> c;
    ASSERT_TRUE(eventually([&] { return (c = poller.poll()).has_value(); }));
    EXPECT_EQ(c->opcode, 0);
    drop_queue(sq);
    EXPECT_TRUE(engine().thread_running());
    drop_queue(other);
    EXPECT_FALSE(engine().thread_running());
    make_queue();
    EXPECT_TRUE(engine().thread_running()) << "a new queue starts it again";
    engine().set_manual(true);
    EXPECT_FALSE(engine().thread_running());
}

TEST_F(EngineThread, QueuesLeaveSafelyWhileTheThreadRunsThem) {
    Buffer& b = buffer(udp_frame(1158));
    for (int round = 0; round < 20; ++round) {
        SendQueue& sq = make_queue(256);
        // Every other queue is slow, so that it leaves while packets wait for their slots.
        if (round % 2)
            set_rate_limit(sq, 10'000, 1200, 1200);
        for (uint16_t i = 0; i < 256; ++i)
            write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), i % 16 == 15);
        ring_doorbell(sq, 256);
        drop_queue(sq);
    }
    EXPECT_FALSE(engine().thread_running());
}

TEST_F(EngineThread, RealtimePacingSendsEveryPacketInItsSlot) {
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue();
    // 100 Mb/s for 1200-byte packets: a slot of 96 us, one at a time.
    set_rate_limit(sq, 100'000, 1200, 1200);
    constexpr uint64_t slot = 96'000;
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(1158));
    for (uint16_t i = 0; i < 10; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), true);
    ring_doorbell(sq, 10);
    std::vector<uint64_t> times;
    ASSERT_TRUE(eventually([&] {
        while (auto c = poller.poll())
            times.push_back(c->timestamp);
        return times.size() == 10;
    }));
    for (size_t k = 1; k < times.size(); ++k)
        EXPECT_EQ(times[k] - times[0], k * slot);
    // No packet was handed to the wire before its departure time on the adapter's clock.
    uint64_t now = 0;
    ASSERT_TRUE(model().clock().real_time_ns(now));
    EXPECT_GE(now, times.back());
    auto frames = m_tap.take();
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames.back().time, times.back());
}

} // namespace
} // namespace kestavox::swa::test
