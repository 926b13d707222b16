// The engine thread: it starts with the first send queue, runs doorbells by itself, paces in
// real time, lets queues leave at any moment and stops with the last one.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/c/hold_ups.h"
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

int64_t thread_cpu_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The CPU time a thread of this process has had so far, found by its name; -1 when there is
// none (or the kernel keeps no such account).
int64_t named_thread_cpu_ns(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        int64_t on_cpu = -1;
        std::ifstream(task.path() / "schedstat") >> on_cpu;
        return on_cpu;
    }
    return -1;
}

// What the machine did to plain threads while a test measured the engine's: a thread that never
// sleeps (the share of a CPU it got, its longest hold-up) and one that sleeps to absolute times
// `step` apart, as an engine between its departures would (how late it woke at worst).
class MachineControl {
public:
    explicit MachineControl(int64_t step) : m_step(step) {
        m_started = hold_up_watch_start(&m_watch) == 0;
        if (m_started)
            m_sleeper = std::thread([this] { sleep_in_steps(); });
    }
    ~MachineControl() { stop(); }
    bool started() const { return m_started; }
    // The span measured starts now.
    void mark() {
        clockid_t clock{};
        if (pthread_getcpuclockid(m_watch.thread, &clock) == 0)
            m_cpu_start = thread_cpu_ns(clock);
        m_mono_start = static_cast<int64_t>(hold_ups_now());
        hold_up_watch_mark(&m_watch);
        m_worst_wake.store(0);
    }
    // Ends the span: the spinning thread's share of a CPU.
    double spinner_share() {
        clockid_t clock{};
        if (pthread_getcpuclockid(m_watch.thread, &clock) != 0)
            return 0;
        const int64_t cpu = thread_cpu_ns(clock) - m_cpu_start;
        const int64_t span = static_cast<int64_t>(hold_ups_now()) - m_mono_start;
        return span > 0 ? static_cast<double>(cpu) / static_cast<double>(span) : 0;
    }
    int64_t worst_gap() { return static_cast<int64_t>(hold_up_watch_worst(&m_watch)); }
    int64_t worst_wake() const { return m_worst_wake.load(); }
    void stop() {
        if (!m_started)
            return;
        m_stop.store(true);
        m_sleeper.join();
        hold_up_watch_stop(&m_watch);
        m_started = false;
    }

private:
    void sleep_in_steps() {
        auto at = static_cast<int64_t>(hold_ups_now());
        while (!m_stop.load()) {
            at += m_step;
            const timespec ts{static_cast<time_t>(at / 1'000'000'000),
                              static_cast<long>(at % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            const auto woke = static_cast<int64_t>(hold_ups_now());
            if (woke - at > m_worst_wake.load())
                m_worst_wake.store(woke - at);
            at = std::max(at, woke);
        }
    }

    const int64_t m_step;
    hold_up_watch m_watch{};
    bool m_started = false;
    std::thread m_sleeper;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_worst_wake{0};
    int64_t m_cpu_start = 0;
    int64_t m_mono_start = 0;
};

class EngineThread : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (!HasFatalFailure())
            engine().set_manual(false);
    }
    std::string engine_thread_name() {
        return "kswa" + std::to_string(model().identity().index) + "-engine";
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

TEST_F(EngineThread, AnEngineWaitingForDeparturesAMillisecondApartSleepsMostOfTheTime) {
    engine().set_pacing(swa::Pacing::realtime);
    SendQueue& sq = make_queue(256);
    // 9.6 Mb/s for 1200-byte packets: one packet a millisecond, as a stream of 1 ms audio.
    set_rate_limit(sq, 9'600, 1200, 1200);
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(1158));
    for (uint16_t i = 0; i < 256; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), i == 255);
    MachineControl control(1'000'000);
    ASSERT_TRUE(control.started());
    ring_doorbell(sq, 256);
    // The middle of the stream's quarter of a second, once the engine has learnt how late its
    // sleeps end.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    control.mark();
    const int64_t engine_start = named_thread_cpu_ns(engine_thread_name());
    const int64_t mono_start = static_cast<int64_t>(hold_ups_now());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int64_t engine_cpu = named_thread_cpu_ns(engine_thread_name()) - engine_start;
    const int64_t span = static_cast<int64_t>(hold_ups_now()) - mono_start;
    const double spinner = control.spinner_share();
    const int64_t worst_wake = control.worst_wake();
    control.stop();
    ASSERT_TRUE(eventually([&] { return poller.poll().has_value(); }));
    if (engine_start < 0)
        GTEST_SKIP() << "the kernel keeps no account of a thread's time on a CPU (schedstat)";
    const double share = static_cast<double>(engine_cpu) / static_cast<double>(span);
    if (spinner < 0.5)
        GTEST_SKIP() << "a thread that never sleeps got " << spinner
                     << " of a CPU meanwhile: an engine that spins would look as idle";
    if (worst_wake > 200'000)
        GTEST_SKIP() << "a thread sleeping 1 ms at a time woke up to " << worst_wake / 1000
                     << " us late meanwhile: an engine that keeps its departures spins that long";
    EXPECT_LT(share, 0.5 * spinner)
        << "the engine thread took " << share << " of a CPU, a thread that never sleeps " << spinner
        << " (a sleeping one woke up to " << worst_wake / 1000 << " us late)";
}

TEST_F(EngineThread, ADoorbellComingLongIntoAStreamIsStillLookedForWithoutPause) {
    // Doorbells of requests written ahead, rung at no steady pace (alternately 0.4 and 1.6 ms
    // apart), for more than the first 200 ms: each is seen when it is rung, and its packet
    // leaves then (its completion says when), however long the stream has been going.
    SendQueue& sq = make_queue(512);
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(1158));
    constexpr uint16_t doorbells = 400;
    for (uint16_t i = 0; i < doorbells; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), true);
    MachineControl control(1'000'000);
    ASSERT_TRUE(control.started());
    std::vector<uint64_t> rung(doorbells);
    auto at = static_cast<int64_t>(hold_ups_now());
    const int64_t judged_from = at + 250'000'000;
    uint16_t first_judged = doorbells;
    double spinner = 0;
    for (uint16_t k = 0; k < doorbells; ++k) {
        at += k % 2 ? 1'600'000 : 400'000;
        const timespec ts{static_cast<time_t>(at / 1'000'000'000),
                          static_cast<long>(at % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (first_judged == doorbells && at >= judged_from) {
            first_judged = k;
            control.mark();
        }
        rung[k] = model().clock().engine_time_ns();
        ring_doorbell(sq, static_cast<uint16_t>(k + 1));
    }
    std::vector<uint64_t> seen;
    ASSERT_TRUE(eventually([&] {
        while (auto c = poller.poll())
            seen.push_back(c->timestamp);
        return seen.size() == doorbells;
    }));
    spinner = control.spinner_share();
    const int64_t worst_gap = control.worst_gap();
    control.stop();
    ASSERT_LT(first_judged, doorbells);
    size_t prompt = 0;
    uint64_t latest = 0;
    for (uint16_t k = first_judged; k < doorbells; ++k) {
        const uint64_t delay = seen[k] - std::min(seen[k], rung[k]);
        prompt += delay <= 20'000;
        latest = std::max(latest, delay);
    }
    const size_t judged = doorbells - first_judged;
    if (spinner < 0.9)
        GTEST_SKIP() << "a thread that never sleeps got only " << spinner
                     << " of a CPU meanwhile: a spinning engine would miss doorbells as often";
    EXPECT_GE(prompt * 4, judged * 3)
        << prompt << " of " << judged << " doorbells seen within 20 us, the latest after "
        << latest / 1000 << " us (a thread that never sleeps was held up " << worst_gap / 1000
        << " us at most, and got " << spinner << " of a CPU)";
}

} // namespace
} // namespace kestavox::swa::test
