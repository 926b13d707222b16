// How soon the software adapter's engine thread sees a doorbell after a pause, and what the
// engine costs while nothing is sent: an adapter sees its doorbell register written at once,
// the engine has to look.
//
// One adapter on the in-process wire with realtime pacing and its engine thread running, one
// send queue without a rate limit. Each round waits a pause (`pause_us`, 2 ms by default), then
// rings the doorbell of one packet work request and reads, from the completion the engine
// writes, when the engine saw it: with an idle wire a packet departs when its doorbell is seen,
// so its departure stamp less the adapter clock's time just before the ring is ring-to-seen.
// Two ways of ringing, as the library rings:
//   ahead   the request was written when the pause began and waited for its send time, as a
//           commit with a send time does (its doorbell rung by a timer);
//   at_ring the request is written just before its doorbell, as an immediate commit does.
// The baseline in the same run: how soon a thread blocked on an eventfd runs after another
// thread writes it (the kernel waking a sleeper on purpose). Printed as median, 99th percentile
// and worst, in ns. `idle_engine_cpu` is the engine thread's CPU (user + system, /proc) over a
// second with the queue attached and nothing to send (from half a second after the last
// round), in CPU-seconds a second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/swa_test_api.h"
#include "tests/engine/frames.h"
#include "tests/engine/wqe_writer.h"

namespace {

using namespace kestavox::swa;

int64_t monotonic() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void pause_for(int64_t ns) {
    const timespec t{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    nanosleep(&t, nullptr);
}

struct Spread {
    double median = 0, p99 = 0, worst = 0;
};

Spread spread(std::vector<int64_t> v) {
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {static_cast<double>(v[v.size() / 2]), static_cast<double>(v[v.size() * 99 / 100]),
            static_cast<double>(v.back())};
}

void report(benchmark::State& state, const char* name, const Spread& s) {
    state.counters[std::string(name) + "_median_ns"] = s.median;
    state.counters[std::string(name) + "_p99_ns"] = s.p99;
    state.counters[std::string(name) + "_worst_ns"] = s.worst;
}

// The engine thread's CPU so far, in seconds (its /proc entry, found by name).
double engine_thread_cpu() {
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    double cpu = 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!(comm >> name) || name.find("-engine") == std::string::npos)
            continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        cpu += static_cast<double>(utime + stime) / tick;
    }
    closedir(d);
    return cpu;
}

// One adapter whose engine thread runs, with one send queue of packet requests and its
// completions read the way the library reads them.
class Rig {
public:
    bool open(std::string& why) {
        setenv("KVOX_SWA_WIRE", "inproc", 1);
        setenv("KVOX_SWA_PACING", "realtime", 1);
        if (!reset_platform() || adapters().empty()) {
            why = "no software adapter";
            return false;
        }
        m_adapter = adapters().front();
        AdapterModel& model = m_adapter->model();
        m_frame = test::udp_frame(1200 - 42);
        qfab::mkey* key = nullptr;
        if (m_adapter->create_direct_mkey(m_frame.data(), m_frame.size(), qfab::MKEY_FLAGS_NONE,
                                          key) != 0) {
            why = "no memory key";
            return false;
        }
        m_key.reset(key);
        key->get_id(m_lkey);
        m_sq = std::make_unique<SendQueue>(model, 1024, 64);
        return true;
    }
    ~Rig() {
        m_sq.reset();
        m_key.reset();
        reset_platform();
    }
    void write_next() {
        const auto addr = reinterpret_cast<uint64_t>(m_frame.data());
        test::write_packet_wqe(*m_sq, m_pi, {42, m_lkey, addr}, {1200 - 42, m_lkey, addr + 42},
                               true);
    }
    // Rings the written request; the engine's departure stamp less the time of the ring.
    int64_t ring_and_wait() {
        const uint64_t rung = m_adapter->model().clock().engine_time_ns();
        test::ring_doorbell(*m_sq, ++m_pi);
        CompletionQueue& cq = m_sq->cq();
        const int64_t give_up = monotonic() + 1'000'000'000;
        while (cq.produced() == m_seen && monotonic() < give_up) {
        }
        if (cq.produced() == m_seen)
            return -1;
        const uint8_t* e =
            cq.buf() + static_cast<size_t>(m_seen & (cq.cqe_cnt() - 1)) * cq.cqe_size();
        ++m_seen;
        const uint64_t departed = load_be64(e + cq.cqe_size() - 64 + 48);
        // The library reports consumption through the record; the engine never waits on it.
        return static_cast<int64_t>(departed) - static_cast<int64_t>(rung);
    }

private:
    qfab::adapter* m_adapter = nullptr;
    std::vector<uint8_t> m_frame;
    std::unique_ptr<qfab::mkey> m_key;
    uint32_t m_lkey = 0;
    std::unique_ptr<SendQueue> m_sq;
    uint16_t m_pi = 0;
    uint32_t m_seen = 0;
};

// A thread blocked on an eventfd, woken by another after the same pause.
Spread eventfd_wake(int rounds, int64_t pause) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    std::atomic<int64_t> written{0};
    std::vector<int64_t> seen;
    std::thread sleeper([&] {
        for (int i = 0; i < rounds; ++i) {
            uint64_t v = 0;
            if (read(fd, &v, sizeof(v)) == sizeof(v))
                seen.push_back(monotonic() - written.load());
        }
    });
    for (int i = 0; i < rounds; ++i) {
        pause_for(pause);
        written.store(monotonic());
        const uint64_t one = 1;
        if (write(fd, &one, sizeof(one)) != sizeof(one))
            break;
    }
    sleeper.join();
    close(fd);
    return spread(seen);
}

void BM_DoorbellAfterAPause(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    const int64_t pause = state.range(1) * 1000;
    Rig rig;
    std::string why;
    if (!rig.open(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<int64_t> ahead, at_ring;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            rig.write_next();
            pause_for(pause);
            ahead.push_back(rig.ring_and_wait());
            pause_for(pause);
            rig.write_next();
            at_ring.push_back(rig.ring_and_wait());
        }
    }
    // The engine backs off to its longest sleeps once it has been idle for a while.
    pause_for(500'000'000);
    const double cpu0 = engine_thread_cpu();
    const int64_t t0 = monotonic();
    pause_for(1'000'000'000);
    state.counters["idle_engine_cpu"] =
        (engine_thread_cpu() - cpu0) / (static_cast<double>(monotonic() - t0) / 1e9);
    report(state, "ahead", spread(ahead));
    report(state, "at_ring", spread(at_ring));
    report(state, "eventfd", eventfd_wake(rounds, pause));
    const auto missed =
        std::count(ahead.begin(), ahead.end(), -1) + std::count(at_ring.begin(), at_ring.end(), -1);
    if (missed != 0)
        state.SkipWithError("a doorbell was never seen");
}
BENCHMARK(BM_DoorbellAfterAPause)
    ->ArgNames({"rounds", "pause_us"})
    ->Args({200, 2000})
    ->Args({50, 50000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
