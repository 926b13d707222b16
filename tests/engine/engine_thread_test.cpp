// The engine thread: it starts with the first send queue, runs doorbells by itself, paces in
// real time, lets queues leave at any moment and stops with the last one.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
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

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A thread's time so far on a CPU and waiting runnable for one, found by its name among this
// process's threads; `known` false when there is no such thread (or the kernel keeps no such
// account).
struct ThreadTimes {
    bool known = false;
    int64_t on_cpu = 0;
    int64_t waiting = 0;
};

ThreadTimes named_thread_times(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        ThreadTimes t;
        t.known =
            static_cast<bool>(std::ifstream(task.path() / "schedstat") >> t.on_cpu >> t.waiting);
        return t;
    }
    return {};
}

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
    ring_doorbell(sq, 256);
    // The middle of the stream's quarter of a second, once the engine has learnt how late its
    // sleeps end. A thread that spins is on a CPU or waiting for one all the time, however busy
    // the machine; one that sleeps between departures only for a part.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const ThreadTimes before = named_thread_times(engine_thread_name());
    const int64_t start = mono_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const ThreadTimes after = named_thread_times(engine_thread_name());
    const int64_t span = mono_ns() - start;
    ASSERT_TRUE(eventually([&] { return poller.poll().has_value(); }));
    if (!before.known || !after.known)
        GTEST_SKIP() << "the kernel keeps no account of a thread's time on a CPU (schedstat)";
    // The control is the engine's own sleeps: after one that ended late it rightly spins that
    // much longer before each departure, and a machine that wakes it a good part of a
    // millisecond late leaves it nothing to sleep through. An engine that never sleeps has
    // nothing to excuse it.
    const Engine::Wakes wakes = engine().wakes();
    if (wakes.latest_ns > 150'000)
        GTEST_SKIP() << "the engine's sleeps ended up to " << wakes.latest_ns / 1000
                     << " us late meanwhile: an engine that keeps its departures spins that long";
    const double runnable =
        static_cast<double>(after.on_cpu - before.on_cpu + after.waiting - before.waiting) /
        static_cast<double>(span);
    EXPECT_LT(runnable, 0.5) << "the engine thread was on a CPU or waiting for one " << runnable
                             << " of the time (on a CPU "
                             << static_cast<double>(after.on_cpu - before.on_cpu) /
                                    static_cast<double>(span)
                             << "); it slept " << wakes.sleeps << " times, ending up to "
                             << wakes.latest_ns / 1000 << " us late";
}

TEST_F(EngineThread, AFrameArrivingWhileTheEngineSleepsTowardsADepartureIsTakenAtOnce) {
    // The in-process wire hands frames over from the sender's thread: the receiving engine, asleep
    // towards its next departure almost a second off, must wake for them, not take them then.
    engine().set_pacing(swa::Pacing::realtime);
    engine().receive_queue_created();
    SendQueue& sq = make_queue(64);
    // 10 kb/s for 1200-byte packets: the second leaves 0.96 s after the first.
    set_rate_limit(sq, 10, 1200, 1200);
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(1158));
    for (uint16_t i = 0; i < 2; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), true);
    ring_doorbell(sq, 2);
    ASSERT_TRUE(eventually([&] { return poller.poll().has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The control: a thread woken through an eventfd at the moment the frame is handed over, as
    // the engine is woken, says how late the machine lets a woken thread run.
    const int woken = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(woken, 0);
    std::atomic<int64_t> control_woke{0};
    std::thread control([&] {
        pollfd p{woken, POLLIN, 0};
        poll(&p, 1, 5'000);
        control_woke = mono_ns();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t received = engine().rx().counters().received;
    const std::vector<uint8_t> bytes = udp_frame(100);
    const FrameView frame{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
    const int64_t handed = mono_ns();
    const uint64_t one = 1;
    ASSERT_EQ(write(woken, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    InprocSegment::get().deliver(&frame, 1);
    ASSERT_TRUE(eventually([&] { return engine().rx().counters().received > received; }));
    const int64_t taken = mono_ns() - handed;
    control.join();
    close(woken);
    const int64_t control_late = control_woke.load() - handed;
    if (control_late > 200'000'000)
        GTEST_SKIP() << "a thread woken at the same moment ran only " << control_late / 1'000'000
                     << " ms later: the machine holds woken threads as long as the departure";
    EXPECT_LT(taken, 400'000'000) << "the frame was taken " << taken / 1'000'000
                                  << " ms after it was handed over (a thread woken at the same "
                                     "moment ran after "
                                  << control_late / 1000 << " us)";
}

// Doorbells of requests written ahead, rung one by one for more than the first 200 ms of a
// stream, as the library's timer rings timed commits: each is seen when it is rung, and its packet
// leaves then (its completion says when), however long the stream has been going. Doorbells at a
// steady pace are foretold and slept towards; others are looked for without pause.
struct DoorbellPaceCase {
    const char* name;
    int64_t even_gap, odd_gap; // between one doorbell and the next, alternately
    bool sleeps;               // the engine sleeps for most of the time between them
    friend void PrintTo(const DoorbellPaceCase& c, std::ostream* os) { *os << c.name; }
};

class DoorbellsComing : public EngineThread,
                        public ::testing::WithParamInterface<DoorbellPaceCase> {};

TEST_P(DoorbellsComing, AreSeenWhenRungLongIntoAStream) {
    const DoorbellPaceCase& c = GetParam();
    SendQueue& sq = make_queue(512);
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(1158));
    constexpr uint16_t doorbells = 400;
    for (uint16_t i = 0; i < doorbells; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 1158), true);
    std::vector<uint64_t> rung(doorbells);
    int64_t at = mono_ns();
    const int64_t judged_from = at + 250'000'000;
    uint16_t first_judged = doorbells;
    ThreadTimes before;
    int64_t start = 0;
    int64_t ringer_late = 0; // how long after their time this thread rang the judged doorbells
    for (uint16_t k = 0; k < doorbells; ++k) {
        at += k % 2 ? c.odd_gap : c.even_gap;
        // As the library's timer thread does: it sleeps to shortly before the time and spins
        // the rest, so that the doorbells keep their pace.
        const int64_t wake = at - 200'000;
        const timespec ts{static_cast<time_t>(wake / 1'000'000'000),
                          static_cast<long>(wake % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        while (mono_ns() < at) {
        }
        if (first_judged == doorbells && at >= judged_from) {
            first_judged = k;
            before = named_thread_times(engine_thread_name());
            start = mono_ns();
        }
        if (first_judged != doorbells)
            ringer_late += mono_ns() - at;
        rung[k] = model().clock().engine_time_ns();
        ring_doorbell(sq, static_cast<uint16_t>(k + 1));
    }
    const ThreadTimes after = named_thread_times(engine_thread_name());
    const int64_t span = mono_ns() - start;
    std::vector<uint64_t> seen;
    ASSERT_TRUE(eventually([&] {
        while (auto c = poller.poll())
            seen.push_back(c->timestamp);
        return seen.size() == doorbells;
    }));
    ASSERT_LT(first_judged, doorbells);
    // How long after it was rung each judged doorbell was seen. An engine that looks without
    // pause sees one within the microsecond, or after the pass it was rung during; one that
    // sleeps in steps, as an idle engine does, tens of microseconds later: the middle one tells
    // them apart, and a few held up by the machine do not move it.
    std::vector<uint64_t> delays;
    for (uint16_t k = first_judged; k < doorbells; ++k)
        delays.push_back(seen[k] - std::min(seen[k], rung[k]));
    std::sort(delays.begin(), delays.end());
    const uint64_t middle = delays[delays.size() / 2];
    if (!before.known || !after.known)
        GTEST_SKIP() << "the kernel keeps no account of a thread's time on a CPU (schedstat)";
    const double waited =
        static_cast<double>(after.waiting - before.waiting) / static_cast<double>(span);
    if (waited > 0.05)
        GTEST_SKIP() << "the engine thread waited for a CPU " << waited
                     << " of the time meanwhile: the doorbells it missed then are the machine's";
    const Engine::Wakes wakes = engine().wakes();
    if (c.sleeps && wakes.latest_ns > 150'000)
        GTEST_SKIP() << "the engine's sleeps ended up to " << wakes.latest_ns / 1000
                     << " us late meanwhile: an engine that sees its doorbells in time spins that "
                        "long before each";
    EXPECT_LE(middle, 20'000) << "half of " << delays.size() << " doorbells were seen "
                              << middle / 1000 << " us or more after they were rung, the latest "
                              << delays.back() / 1000 << " us; the engine thread waited for a CPU "
                              << waited << " of the time";
    if (!c.sleeps)
        return;
    // An engine that foretold a doorbell looks for it without pause once its time is past.
    const double rung_late = static_cast<double>(ringer_late) / static_cast<double>(span);
    if (rung_late > 0.1)
        GTEST_SKIP() << "the doorbells were rung " << rung_late
                     << " of the time after their time: an engine that foretold them looked "
                        "for them that long";
    const double runnable =
        static_cast<double>(after.on_cpu - before.on_cpu + after.waiting - before.waiting) /
        static_cast<double>(span);
    EXPECT_LT(runnable, 0.5) << "the engine thread was on a CPU or waiting for one " << runnable
                             << " of the time; it slept " << wakes.sleeps << " times, ending up to "
                             << wakes.latest_ns / 1000 << " us late";
}

INSTANTIATE_TEST_SUITE_P(
    EngineThread, DoorbellsComing,
    ::testing::Values(DoorbellPaceCase{"AtNoSteadyPace", 400'000, 1'600'000, false},
                      DoorbellPaceCase{"AMillisecondApartAsATimerRingsThem", 1'000'000, 1'000'000,
                                       true}),
    [](const ::testing::TestParamInfo<DoorbellPaceCase>& info) { return info.param.name; });

} // namespace
} // namespace kestavox::swa::test
