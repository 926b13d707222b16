#include "platform/adapter/engine.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/swa_debug.h"

namespace kestavox::swa {

namespace {

// Pacing of the engine thread while its queues are idle: it spins for a while after the last
// work, so that a doorbell is seen within a few microseconds, and then sleeps in growing steps
// (up to max_sleep_ns, see engine_wait.h).
constexpr int64_t idle_spin_ns = 100'000;
constexpr int64_t min_sleep_ns = 2'000;
// An engine whose queues have been idle this long, and which a received frame wakes (or
// which receives nothing), sleeps longer: each wake of a sleeping thread costs the host
// microseconds of CPU, which add up to a good part of a core at the short steps.
constexpr int64_t long_idle_ns = 100'000'000;
constexpr int64_t long_sleep_ns = 1'000'000;
// An adapter sees its doorbell register written at once; the engine can only look. While a
// doorbell is coming (a commit's WQEs stand written, waiting for their send time) and nobody
// can foretell when, it looks without pause, for up to this long after its last work.
constexpr int64_t doorbell_wait_ns = 200'000'000;
// An engine without send queues has nothing to notice but received frames and its callers:
// it sleeps until the wire or a caller wakes it, and looks again at least this often.
constexpr int64_t receive_wait_ns = 100'000'000;
// Received frames handled per round of a pass: well over the frames a round sends, so that an
// adapter that hears its own stream (the packet wire on lo) takes it as fast as it sends it,
// and a burst that piled up while the engine was away is gone within a few rounds.
constexpr size_t receive_budget = 1024;

// Every engine of the process, for the exit handler. Never destroyed: the handler may run
// after other static objects are gone.
std::mutex& registry_mutex() {
    static auto* s_mutex = new std::mutex(); // guards registry() and s_exiting
    return *s_mutex;
}
std::vector<Engine*>& registry() {
    static auto* s_engines = new std::vector<Engine*>();
    return *s_engines;
}
bool s_exiting = false;
std::once_flag s_exit_handler;
// The process whose exit stops the engines: a forked child has none of their threads, and its
// copies of their locks may be held by threads it does not have.
std::atomic<pid_t> s_exit_handler_pid{0};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

timespec span(int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The engine thread stands in for hardware: it must not inherit the real-time priority or
// the narrow CPU set of an application thread that happened to make the first queue.
void prepare_thread(uint32_t index, const char* role) {
    char name[16];
    std::snprintf(name, sizeof(name), "kswa%u-%s", index, role);
    pthread_setname_np(pthread_self(), name);
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    cpu_set_t process_cpus;
    CPU_ZERO(&process_cpus);
    if (sched_getaffinity(getpid(), sizeof(process_cpus), &process_cpus) == 0)
        sched_setaffinity(0, sizeof(process_cpus), &process_cpus);
}

} // namespace

Engine::Engine(AdapterModel& adapter)
    : m_adapter(adapter), m_link_mbps(adapter.settings().link_mbps),
      m_pacing(adapter.settings().pacing), m_rx(std::make_unique<RxEngine>(adapter)) {
    for (Sleeper* s : {&m_sleeper, &m_rx_sleeper})
        s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_rx->report_to(&m_port);
    m_hook.on_arrival([](void* e) { static_cast<Engine*>(e)->frames_arrived(); }, this);
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().push_back(this);
}

Engine::~Engine() {
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto& all = registry();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    stop();
    m_hook.subscribe(nullptr);
    std::lock_guard<std::mutex> lock(m_queues_mutex);
    if (!m_runners.empty())
        SWA_DEBUG("%s: engine freed with %zu send queue(s) attached",
                  m_adapter.identity().name.c_str(), m_runners.size());
    m_runners.clear();
    m_wire.reset();
    for (Sleeper* s : {&m_sleeper, &m_rx_sleeper})
        if (s->wake >= 0)
            close(s->wake);
}

EngineHold Engine::lock_queues() const {
    m_waiting.fetch_add(1, std::memory_order_seq_cst);
    if (m_sleeper.asleep.load(std::memory_order_seq_cst) ||
        m_rx_sleeper.asleep.load(std::memory_order_seq_cst))
        wake();
    EngineHold hold{std::unique_lock<std::mutex>(m_queues_mutex),
                    std::unique_lock<std::mutex>(m_rx_mutex)};
    m_waiting.fetch_sub(1, std::memory_order_acq_rel);
    return hold;
}

bool Engine::receives_apart() const {
    auto lock = lock_queues();
    return m_rx_apart;
}

uint64_t Engine::now_ns() const {
    return m_adapter.clock().engine_time_ns();
}

void Engine::open_wire_locked() {
    if (m_wire)
        return;
    std::unique_ptr<WirePort> wire =
        open_wire_port(m_adapter.identity(), m_adapter.settings(), m_hook);
    auto lock = lock_queues();
    m_wire = std::move(wire);
}

void Engine::attach(SendQueue& sq) {
    std::lock_guard<std::mutex> control(m_control_mutex);
    open_wire_locked();
    auto runner = std::make_unique<SqRunner>(sq);
    const std::string& dir = m_adapter.settings().timing_log_dir;
    if (!dir.empty()) {
        char file[64];
        std::snprintf(file, sizeof(file), "/%s_sq%06x.pcap", m_adapter.identity().name.c_str(),
                      sq.sqn());
        runner->set_timing_log(TimingLog::create(dir + file));
    }
    {
        auto lock = lock_queues();
        m_runners.push_back(std::move(runner));
    }
    update_thread_locked();
}

void Engine::detach(SendQueue& sq) {
    std::lock_guard<std::mutex> control(m_control_mutex);
    std::unique_ptr<SqRunner> gone;
    {
        auto lock = lock_queues();
        auto it = std::find_if(m_runners.begin(), m_runners.end(),
                               [&](const auto& r) { return &r->queue() == &sq; });
        if (it == m_runners.end())
            return;
        gone = std::move(*it);
        m_runners.erase(it);
    }
    update_thread_locked();
}

void Engine::set_manual(bool manual) {
    std::lock_guard<std::mutex> control(m_control_mutex);
    m_manual = manual;
    update_thread_locked();
}

bool Engine::subscribe(FrameReceiver* receiver) {
    std::lock_guard<std::mutex> control(m_control_mutex);
    if (receiver) {
        open_wire_locked();
        auto lock = lock_queues();
        if (!m_wire->enable_receive())
            return false;
    }
    m_hook.subscribe(receiver);
    update_thread_locked();
    return true;
}

void Engine::receive_queue_created() {
    if (!m_hook.subscribed())
        subscribe(m_rx.get());
}

void Engine::sync() {
    auto lock = lock_queues();
    m_rx->prune();
}

void Engine::update_thread_locked() {
    bool wanted = false;
    bool apart = false;
    {
        auto lock = lock_queues();
        wanted = !m_runners.empty() || m_hook.subscribed();
        apart = m_hook.subscribed() && m_wire && m_wire->receive_fd() >= 0;
    }
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (s_exiting)
            wanted = false;
    }
    if (m_manual || !wanted) {
        stop_locked();
        return;
    }
    if (m_thread.joinable() && m_rx_thread.joinable() == apart)
        return;
    // The threads start (again) together, so that a pass never finds the receive side half
    // handed over.
    stop_locked();
    std::call_once(s_exit_handler, [] {
        s_exit_handler_pid.store(getpid());
        std::atexit(Engine::stop_all);
    });
    m_stop.store(false);
    {
        auto lock = lock_queues();
        m_rx_apart = apart;
    }
    m_thread = std::thread([this] { thread_main(); });
    if (apart)
        m_rx_thread = std::thread([this] { receive_thread_main(); });
}

void Engine::stop() {
    std::lock_guard<std::mutex> control(m_control_mutex);
    stop_locked();
}

void Engine::stop_locked() {
    if (!m_thread.joinable() && !m_rx_thread.joinable())
        return;
    m_stop.store(true, std::memory_order_release);
    wake();
    for (std::thread* t : {&m_thread, &m_rx_thread})
        if (t->joinable())
            t->join();
    m_stop.store(false);
    auto lock = lock_queues();
    m_rx_apart = false;
}

void Engine::stop_all() {
    if (getpid() != s_exit_handler_pid.load())
        return;
    std::vector<Engine*> all;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        s_exiting = true;
        all = registry();
    }
    for (Engine* e : all)
        e->stop();
}

bool Engine::thread_running() const {
    std::lock_guard<std::mutex> control(m_control_mutex);
    return m_thread.joinable();
}

size_t Engine::step(uint64_t now) {
    uint64_t due = 0;
    auto lock = lock_queues();
    return pass_locked(now, nullptr, due);
}

size_t Engine::step() {
    uint64_t due = 0;
    auto lock = lock_queues();
    return pass_locked(now_ns(), &m_adapter.clock(), due);
}

size_t Engine::pass_locked(uint64_t now, const AdapterClock* clock, uint64_t& due) {
    due = ~uint64_t{0};
    if (!m_wire)
        return 0;
    EnginePass pass(now, m_pacing.load(std::memory_order_relaxed) == Pacing::fast, m_link_mbps,
                    *m_wire, m_late, m_port);
    pass.clock = clock;
    pass.send_ahead = pass.fast ? 0 : m_wire->send_ahead_ns();
    pass.wire_sums = m_wire->finishes_checksums();
    uint32_t corrupt = m_corrupt.load(std::memory_order_relaxed);
    pass.corrupt = corrupt;
    size_t work = 0;
    bool full = false;
    m_wire->set_hand_off(&pass);
    do {
        pass.frames_left = EnginePass::round_frames;
        pass.bytes_left = EnginePass::round_bytes;
        // Each round starts at the next queue, so a busy one cannot keep the others waiting.
        const size_t count = m_runners.size();
        for (size_t i = 0; i < count && !pass.round_full(); ++i)
            work += m_runners[(m_next_runner + i) % count]->run(pass);
        if (count != 0)
            m_next_runner = (m_next_runner + 1) % count;
        full = pass.round_full();
        m_wire->flush();
        pass.round_sent();
        for (const auto& r : m_runners)
            r->announce_completions();
        if (!m_rx_apart)
            work += receive_locked();
    } while (full);
    m_wire->set_hand_off(nullptr);
    if (pass.corrupt != corrupt)
        m_corrupt.fetch_sub(corrupt - pass.corrupt);
    due = pass.due;
    if (!m_rx_apart)
        count_discards_locked();
    return work;
}

size_t Engine::receive_locked() {
    // Frames delivered from here on wake the engine should it sleep before it takes them.
    m_arrived.store(false, std::memory_order_seq_cst);
    return m_wire->poll_receive(receive_budget) + m_rx->process();
}

void Engine::frames_arrived() {
    m_arrived.store(true, std::memory_order_seq_cst);
    if (m_sleeper.asleep.load(std::memory_order_seq_cst))
        wake(m_sleeper);
}

void Engine::count_discards_locked() {
    const uint64_t discards = m_wire->host_drops() + m_rx->discards();
    if (discards != m_discards) {
        m_discards = discards;
        m_port.set(PortCounter::rx_discards, discards);
    }
}

bool Engine::doorbell_coming() const {
    auto lock = lock_queues();
    return std::any_of(m_runners.begin(), m_runners.end(),
                       [](const auto& r) { return r->doorbell_coming(); });
}

void Engine::watch_doorbells_locked(int64_t until) {
    // A whole pass between two looks would add its own time to the doorbell's: the records
    // alone are read, and the pass runs once one changed. The queues learn when they were last
    // seen unchanged, so that a doorbell rung meanwhile counts late only by what it waited.
    const int64_t start = monotonic_ns();
    const uint64_t engine_start = now_ns();
    int64_t unchanged = 0; // when every record was last read unchanged
    for (;;) {
        const int64_t t = monotonic_ns();
        if (m_waiting.load(std::memory_order_relaxed) != 0 ||
            m_stop.load(std::memory_order_relaxed) ||
            std::any_of(m_runners.begin(), m_runners.end(),
                        [](const auto& r) { return r->doorbell_rung(); }))
            break;
        unchanged = t;
        if (t >= until)
            break;
        cpu_relax();
    }
    if (unchanged == 0)
        return;
    for (const auto& r : m_runners)
        r->looked(engine_start + static_cast<uint64_t>(unchanged - start));
}

WaitInputs Engine::wait_inputs_locked(uint64_t now, uint64_t due, bool may_watch) const {
    WaitInputs in;
    in.now = now;
    in.due = due;
    in.ahead = m_wire ? m_wire->send_ahead_ns() : 0;
    for (const auto& r : m_runners) {
        if (r->stopped() || r->waiting())
            continue; // a waiting queue's next departure is `due`
        if (r->doorbell_rung()) {
            in.rung = true;
            continue;
        }
        if (r->doorbell_coming()) {
            // A doorbell foretold is looked for from an allowance before it; one overdue, or
            // one nobody foretold, without pause while that is worth it.
            const uint64_t next = r->next_doorbell();
            if (next > now)
                in.doorbell = std::min(in.doorbell, next);
            else if (may_watch)
                in.watch = true;
            else
                in.idle_queue = true;
            continue;
        }
        in.idle_queue = true;
    }
    return in;
}

void Engine::thread_main() {
    prepare_thread(m_adapter.identity().index, "engine");
    int64_t last_work = monotonic_ns();
    int64_t backoff = 0;
    int64_t watch_until = 0; // after a sleep, the doorbell records are watched until then
    WakeAllowance allowance;
    while (!m_stop.load(std::memory_order_acquire)) {
        // A caller waiting for the queues gets them before the next pass: one yield is not
        // enough on a loaded machine, where the thread would take the lock straight back and
        // a stream's set-up or teardown could wait for seconds. The count drops once the
        // caller holds the lock.
        while (m_waiting.load(std::memory_order_acquire) != 0)
            sched_yield();
        int64_t pass_mono = 0;
        size_t work = 0;
        bool sending = false;
        bool apart = false;
        int receive_fd = -1;
        WaitPlan plan;
        {
            std::lock_guard<std::mutex> lock(m_queues_mutex);
            if (const int64_t until = std::exchange(watch_until, 0); until != 0)
                watch_doorbells_locked(until);
            pass_mono = monotonic_ns();
            const uint64_t now = now_ns();
            uint64_t due = 0;
            work = pass_locked(now, &m_adapter.clock(), due);
            sending = !m_runners.empty();
            receive_fd = m_wire && !m_rx_apart ? m_wire->receive_fd() : -1;
            apart = m_rx_apart;
            // A pass that sent all it could goes again at once; one that left packets waiting
            // for their departures, or found a doorbell coming, waits for them.
            if (work == 0 || due != ~uint64_t{0}) {
                WaitInputs in =
                    wait_inputs_locked(now, due, pass_mono - last_work < doorbell_wait_ns);
                in.allowance = allowance.ns(pass_mono);
                plan = plan_wait(in);
                if (plan.waits && plan.sleep_ns == 0)
                    watch_doorbells_locked(pass_mono + plan.pass_ns);
                else if (plan.waits && plan.pass_ns > plan.sleep_ns)
                    watch_until = pass_mono + plan.pass_ns;
            }
        }
        int64_t mono = monotonic_ns();
        if (work != 0) {
            last_work = mono;
            backoff = 0;
        }
        if (plan.waits) {
            const int64_t meant = pass_mono + plan.sleep_ns;
            if (plan.sleep_ns != 0 && meant > mono) {
                if (wait_for_frames(m_sleeper, receive_fd, meant - mono))
                    woke(allowance, meant, monotonic_ns());
                else
                    watch_until = 0; // woken for frames or a caller: a pass at once
            }
            continue;
        }
        if (work != 0)
            continue;
        if (mono - last_work < idle_spin_ns) {
            cpu_relax();
            continue;
        }
        // Frames are the receive thread's, when it runs.
        const bool woken_by_frames = receive_fd >= 0 || apart || !m_hook.subscribed();
        const int64_t longest =
            woken_by_frames && mono - last_work >= long_idle_ns ? long_sleep_ns : max_sleep_ns;
        backoff = backoff == 0 ? min_sleep_ns : std::min(backoff * 2, longest);
        wait_for_frames(m_sleeper, receive_fd,
                        receive_fd < 0 || sending ? backoff : receive_wait_ns);
    }
    if (const Wakes w = wakes(); w.sleeps != 0)
        SWA_DEBUG("%s: the engine slept %llu times towards departures or doorbells, and woke up "
                  "to %lld us late (%.1f us on average)",
                  m_adapter.identity().name.c_str(), static_cast<unsigned long long>(w.sleeps),
                  static_cast<long long>(w.latest_ns / 1000),
                  static_cast<double>(w.late_sum_ns) / 1e3 / static_cast<double>(w.sleeps));
}

void Engine::woke(WakeAllowance& allowance, int64_t meant, int64_t at) {
    allowance.woke(meant, at);
    const int64_t late = std::max<int64_t>(0, at - meant);
    m_sleeps.fetch_add(1, std::memory_order_relaxed);
    m_late_sum.fetch_add(late, std::memory_order_relaxed);
    if (late > m_latest_wake.load(std::memory_order_relaxed))
        m_latest_wake.store(late, std::memory_order_relaxed);
}

Engine::Wakes Engine::wakes() const {
    Wakes w;
    w.sleeps = m_sleeps.load(std::memory_order_relaxed);
    w.latest_ns = m_latest_wake.load(std::memory_order_relaxed);
    w.late_sum_ns = m_late_sum.load(std::memory_order_relaxed);
    return w;
}

void Engine::receive_thread_main() {
    prepare_thread(m_adapter.identity().index, "rx");
    // An adapter takes what reaches its port whatever else the host runs; the host drops what
    // its ring has no room for and cannot say how many datagrams that was. This thread sleeps
    // on the ring between blocks, so where the process may, it runs ahead of the host's
    // ordinary threads (the lowest real-time priority) and a busy host does not fill the ring.
    sched_param rt{};
    rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const bool real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    if (!real_time)
        SWA_DEBUG("%s: the receiving thread keeps an ordinary priority",
                  m_adapter.identity().name.c_str());
    while (!m_stop.load(std::memory_order_acquire)) {
        // A real-time thread that yields lets no ordinary thread run: it sleeps instead.
        while (m_waiting.load(std::memory_order_acquire) != 0) {
            if (real_time)
                usleep(20);
            else
                sched_yield();
        }
        size_t work = 0;
        int receive_fd = -1;
        {
            std::lock_guard<std::mutex> lock(m_rx_mutex);
            work = receive_locked();
            count_discards_locked();
            receive_fd = m_wire->receive_fd();
        }
        // The wire's descriptor is readable once a block of frames closed (the kernel closes
        // one a millisecond after its first frame at the latest).
        if (work == 0)
            wait_for_frames(m_rx_sleeper, receive_fd, receive_wait_ns);
    }
}

bool Engine::wait_for_frames(Sleeper& s, int fd, int64_t ns) {
    // A caller that comes for the queues after this sees the flag and wakes the wait; one
    // that came before is seen here.
    s.asleep.store(true, std::memory_order_seq_cst);
    pollfd p[2] = {{s.wake, POLLIN, 0}, {fd, POLLIN, 0}};
    bool slept = false;
    if (m_waiting.load(std::memory_order_seq_cst) == 0 && !m_stop.load(std::memory_order_seq_cst) &&
        !(&s == &m_sleeper && m_arrived.load(std::memory_order_seq_cst))) {
        const timespec ts = span(ns);
        slept = ppoll(p, fd >= 0 ? 2 : 1, &ts, nullptr) == 0;
    }
    s.asleep.store(false, std::memory_order_seq_cst);
    uint64_t count = 0;
    if ((p[0].revents & POLLIN) && read(s.wake, &count, sizeof(count)) < 0)
        count = 0; // taken already
    return slept;
}

void Engine::wake() const {
    for (const Sleeper* s : {&m_sleeper, &m_rx_sleeper})
        wake(*s);
}

void Engine::wake(const Sleeper& s) {
    const uint64_t one = 1;
    if (s.wake >= 0 && write(s.wake, &one, sizeof(one)) < 0)
        return; // the counter is full: a wake is pending anyway
}

SqRunner* Engine::find_locked(uint32_t sqn) const {
    for (const auto& r : m_runners)
        if (r->queue().sqn() == sqn)
            return r.get();
    return nullptr;
}

bool Engine::queue_state(uint32_t sqn, SqState& out) const {
    auto lock = lock_queues();
    SqRunner* r = find_locked(sqn);
    if (!r)
        return false;
    out.counters = r->counters();
    out.consumer = r->consumer();
    out.stopped = r->stopped();
    out.next_doorbell = r->next_doorbell();
    return true;
}

bool Engine::set_timing_log(uint32_t sqn, const std::string& path) {
    std::unique_ptr<TimingLog> log;
    if (!path.empty() && !(log = TimingLog::create(path)))
        return false;
    auto lock = lock_queues();
    SqRunner* r = find_locked(sqn);
    if (!r)
        return false;
    r->set_timing_log(std::move(log));
    return true;
}

bool Engine::inject_error(uint32_t sqn, cqe::Error error) {
    auto lock = lock_queues();
    SqRunner* r = find_locked(sqn);
    if (!r)
        return false;
    r->inject_error(error);
    return true;
}

std::string Engine::wire_kind() const {
    std::lock_guard<std::mutex> control(m_control_mutex);
    return m_wire ? m_wire->kind() : "";
}

WireStats Engine::wire_stats() const {
    std::lock_guard<std::mutex> control(m_control_mutex);
    return m_wire ? m_wire->stats() : WireStats{};
}

} // namespace kestavox::swa
