// How the engine's thread waits while streams wait for their departures or for doorbells their
// work requests were written ahead of: it sleeps towards the moment it has to look again and
// spins only for the stretch before it that a sleep of its own may overrun. A thread that spins
// through every wait keeps a core busy for each adapter; one that sleeps to the very moment
// wakes late, and on a loaded (or virtual) machine milliseconds late.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

// How late the engine's own sleeps have ended lately, on the monotonic clock: a sleep towards a
// departure ends this much before it and the rest is spun. It is the latest wake of the last
// two seconds and a quarter of it again, so that a wake a little later than any before seldom
// makes a packet late, and one slow wake makes the engine spin longer for a while, not for good.
// A wake later than the most it may spin is a machine too busy to sleep on: the engine spins the
// most for a while, and twice as long each time that its next try soon ends as late again.
class KSWA_API WakeAllowance {
public:
    // Never less than this: a pass and a look at the clock take some microseconds too.
    static constexpr int64_t least_ns = 20'000;
    // Never more: beyond it a sleep no longer pays, and the engine spins as much as it did
    // without one.
    static constexpr int64_t most_ns = 2'000'000;
    static constexpr int64_t window_ns = 250'000'000;
    static constexpr size_t windows = 8;
    // Added to the latest wake and its quarter: the sleeps to come may end a little later still.
    static constexpr int64_t spare_ns = 10'000;
    // How long the engine spins the most after a wake later than that, at first and at most.
    static constexpr int64_t first_hold_ns = windows * window_ns;
    static constexpr int64_t longest_hold_ns = 16'000'000'000;

    // A sleep meant to end at `meant` ended at `woke`.
    void woke(int64_t meant, int64_t woke);
    // The allowance for a sleep that starts at `now`.
    int64_t ns(int64_t now) const;

private:
    int64_t m_window_start = 0;              // of the current window
    std::array<int64_t, windows> m_latest{}; // the latest wake of each window, the current first
    int64_t m_hold = 0;       // how long the last wake later than the most held the most
    int64_t m_hold_until = 0; // when that hold ends
};

// When a queue's next doorbell is likely, from when the doorbells that found it with nothing to
// do were seen: a stream whose commits wait for their send times (audio re-timed from the clock
// window by window, video frame by frame) has them rung by the library's timer at a steady pace.
// Only a steady pace is foretold, and early rather than late: a doorbell rung before the engine
// looks again is seen late.
class KSWA_API DoorbellRhythm {
public:
    static constexpr size_t kept = 4;

    // A doorbell that found the queue with nothing to do was seen at `t` (engine ns).
    void seen(uint64_t t);
    // The earliest the next one is likely (engine ns), or 0 when the doorbells keep no pace.
    uint64_t next() const;

private:
    std::array<uint64_t, kept> m_times{}; // oldest first
    size_t m_count = 0;
};

// What the queues wait for after a pass, on the engine's time line.
struct WaitInputs {
    static constexpr uint64_t none = ~uint64_t{0};

    uint64_t now = 0;         // when the pass began
    uint64_t due = none;      // the earliest departure a queue waits for
    uint64_t ahead = 0;       // how long before its departure the wire takes a frame
    uint64_t doorbell = none; // the earliest doorbell foretold of a queue whose doorbell is coming
    bool watch = false;       // a doorbell is coming at a time nobody foretold: look without pause
    bool idle_queue = false;  // a queue waits for nothing, so a doorbell may come at any time
    bool rung = false;        // a doorbell was rung since the pass looked: a pass at once
    int64_t allowance = WakeAllowance::least_ns;
};

// Sleep first (0: not at all), then watch the doorbell records until `pass_ns` from the pass's
// start, when the next pass runs (or sooner, once a doorbell is rung). `waits` is false when
// nothing is waited for, and the engine is idle.
struct WaitPlan {
    bool waits = false;
    int64_t sleep_ns = 0;
    int64_t pass_ns = 0;
};

// Where frames are handed over ahead of their departures (the packet wire's lead), the engine
// waits until this much of the stream can go at once: the next batch's first packet then
// leaves this long before its departure, within the lead, and one system call takes the batch.
constexpr uint64_t send_batch_ns = 100'000;
// Between two passes the engine watches the doorbell records of a coming doorbell for up to
// this long: received frames wait no longer than that for the pass that takes them.
constexpr int64_t watch_ns = 20'000;
// The longest sleep while a queue waits for nothing: a doorbell rung meanwhile is seen within
// it, as an idle engine sees one.
constexpr int64_t max_sleep_ns = 50'000;
// A sleep shorter than this costs about as much CPU as the spin it saves, in the wake.
constexpr int64_t least_sleep_ns = 20'000;

KSWA_API WaitPlan plan_wait(const WaitInputs& in);

} // namespace kestavox::swa
