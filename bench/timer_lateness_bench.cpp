// How late the event threads fire a timer on the real clock. Transmit commits with a send time
// ring their doorbell from such a timer, so this lateness is the pacing error a frame start sees.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/time/clock.h"
#include "core/time/event_handler_threads.h"

using namespace kestavox;

namespace {

// Notes the clock when it fires; the benchmark thread waits for that.
class Probe : public TimerHandler {
public:
    void handle_timer_expired(void*) override {
        fired_at.store(clock_handler_now());
        fired_at.notify_one();
    }
    std::atomic<uint64_t> fired_at{0};
};

uint64_t percentile(std::vector<uint64_t>& values, double fraction) {
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + index, values.end());
    return values[index];
}

template <typename Manager> void BM_TimerLateness(benchmark::State& state) {
    const uint64_t lead_ns = static_cast<uint64_t>(state.range(0));
    std::shared_ptr<Clock> previous = g_clock.exchange(std::make_shared<SysClock>());
    {
        Manager manager(nullptr);
        Probe probe;
        std::vector<uint64_t> late_ns;
        late_ns.reserve(state.max_iterations);
        for (auto _ : state) {
            probe.fired_at.store(0);
            const uint64_t expiry = clock_handler_now() + lead_ns;
            if (!manager.register_timer_event(expiry, 0, &probe, false, nullptr)) {
                state.SkipWithError("the event thread refused the timer");
                break;
            }
            probe.fired_at.wait(0);
            late_ns.push_back(probe.fired_at.load() - expiry);
        }
        if (!late_ns.empty()) {
            state.counters["median_late_ns"] = static_cast<double>(percentile(late_ns, 0.5));
            state.counters["p99_late_ns"] = static_cast<double>(percentile(late_ns, 0.99));
            state.counters["max_late_ns"] = static_cast<double>(percentile(late_ns, 1.0));
        }
    }
    g_clock.store(previous);
}

} // namespace

// High thread: 0.5 ms ahead is inside the default 2 ms wake-up margin (it spins); 5 ms ahead
// it sleeps until the margin first.
BENCHMARK(BM_TimerLateness<EventHandlerManagerHigh>)
    ->Arg(500'000)
    ->Arg(5'000'000)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Low thread: sleeps right up to the expiry, for comparison.
BENCHMARK(BM_TimerLateness<EventHandlerManagerLow>)
    ->Arg(5'000'000)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
