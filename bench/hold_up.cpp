// The control a timing measurement on a shared machine runs beside itself: how long the machine
// held a thread up in the same seconds. For the seconds given, one thread reads the clock
// without pause and keeps the longest gap between two reads (the machine ran something else
// on its CPU), as the software adapter's engine spins through the last stretch before a
// departure, and another sleeps to absolute times 50 us apart, as the engine sleeps towards its
// departures, and keeps how late it woke (the machine let it wait for a CPU once its sleep
// was over). Prints one line:
//
//   hold-up: reader_worst_us=<us> reader_held_pct=<%> sleeper_worst_us=<us>
//            sleeper_late_200us=<wakes> wakes=<wakes>
//
// reader_held_pct: the share of moments at which the reading thread, had it been meant to act
// then, would have acted more than TOLERANCE late (a second argument, ns, default 20000), over
// moments of any phase: what the machine's own interruptions leave a thread that spins.
// sleeper_late_200us: the wakes more than 200 us late.
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr int64_t sleep_step_ns = 50'000;
constexpr int64_t lead_ns = 200'000;

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Sleeper {
    int64_t worst_ns = 0;
    uint64_t late = 0;
    uint64_t wakes = 0;
};

void sleep_in_steps(int64_t until, Sleeper& out) {
    int64_t at = monotonic_ns();
    while (at < until) {
        at += sleep_step_ns;
        const timespec ts{static_cast<time_t>(at / 1'000'000'000),
                          static_cast<long>(at % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        const int64_t woke = monotonic_ns();
        out.worst_ns = std::max(out.worst_ns, woke - at);
        out.late += woke - at > lead_ns;
        ++out.wakes;
        // A late wake starts the steps again from there, as the engine's next sleep does.
        at = std::max(at, woke);
    }
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.0;
    const int64_t tolerance = argc > 2 ? std::atoll(argv[2]) : 20'000;
    if (seconds <= 0 || tolerance < 0) {
        std::fprintf(stderr, "usage: %s SECONDS [TOLERANCE_NS]\n", argv[0]);
        return 2;
    }
    const int64_t start = monotonic_ns();
    const int64_t until = start + static_cast<int64_t>(seconds * 1e9);
    Sleeper sleeper;
    std::thread sleeping([&] { sleep_in_steps(until, sleeper); });
    int64_t last = monotonic_ns();
    int64_t worst = 0;
    int64_t held = 0; // of the gaps, what lies more than the tolerance before their end
    for (int64_t now = last; now < until; now = monotonic_ns()) {
        worst = std::max(worst, now - last);
        held += std::max<int64_t>(0, now - last - tolerance);
        last = now;
    }
    sleeping.join();
    std::printf("hold-up: reader_worst_us=%.1f reader_held_pct=%.3f sleeper_worst_us=%.1f "
                "sleeper_late_200us=%" PRIu64 " wakes=%" PRIu64 "\n",
                static_cast<double>(worst) / 1e3,
                100.0 * static_cast<double>(held) / static_cast<double>(last - start),
                static_cast<double>(sleeper.worst_ns) / 1e3, sleeper.late, sleeper.wakes);
    return 0;
}
