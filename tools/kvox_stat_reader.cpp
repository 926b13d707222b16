// Reads the statistics a process running libkestavox publishes (KESTAVOX_ENABLE_STATISTICS=1):
// one line per record as it comes, and each stream's totals on exit.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "utils/stat/statistics.h"

using namespace kestavox;

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// The library's process (its user) can shrink a segment under our mappings; the next access
// past the new end raises SIGBUS. Measuring the size with fstat first would not do: it can
// shrink between the check and the copy. So every call that touches the segments runs inside
// `guarded`, and a bus error raised there leaves the call and ends the reader, in order. The
// fault can only come from a load or store on a segment, never from inside an allocation or a
// lock, and nothing the call left half done is used again, so leaving it is safe. Outside a
// guarded call a bus error keeps its default action.
sigjmp_buf g_fault_jump;
volatile std::sig_atomic_t g_guarded = 0;

void on_bus_error(int sig, siginfo_t*, void*) {
    if (g_guarded) {
        g_guarded = 0;
        siglongjmp(g_fault_jump, 1);
    }
    std::signal(sig, SIG_DFL);
    raise(sig);
}

// Runs `access` on the segments: false when a segment shrank under it.
template <typename Access> bool guarded(Access&& access) {
    if (sigsetjmp(g_fault_jump, 1) != 0)
        return false;
    g_guarded = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst); // no access moves out of the guard
    access();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_guarded = 0;
    return true;
}

void usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [-t TYPES] [-n COUNT] [-s SECONDS] PID\n"
                 "  -t TYPES    comma-separated: start,stop,run,ring_tx,ring_rx or all (default),\n"
                 "              or the configuration word as a number (0x1f = all)\n"
                 "  -n COUNT    exit after COUNT records\n"
                 "  -s SECONDS  exit after SECONDS\n"
                 "Exits by itself when the process ends, or on SIGINT or SIGTERM.\n",
                 self);
}

const char* const k_type_names[] = {"", "start", "stop", "run", "ring_tx", "ring_rx"};

// The configuration word for TYPES, or 0 when it names nothing known.
uint64_t parse_types(const char* text) {
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 0);
    if (end != text && *end == '\0')
        return number & k_stat_all_types;
    uint64_t word = 0;
    std::string list(text);
    size_t from = 0;
    while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string name = list.substr(from, comma - from);
        uint64_t bit = name == "all" ? k_stat_all_types : 0;
        for (uint16_t t = 1; t <= k_stat_type_count; ++t)
            if (name == k_type_names[t])
                bit = stat_type_bit(t);
        if (bit == 0)
            return 0;
        word |= bit;
        from = comma + 1;
    }
    return word;
}

std::string address(const sockaddr_storage& a) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    if (in.sin_family != AF_INET)
        return "-";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    // The library keeps the port in host order in these records.
    return std::string(text) + ":" + std::to_string(in.sin_port);
}

void print(const stat_message& m) {
    std::printf("pid %u tid %u stream %u %s", m.process_id, m.thread_id, m.session_id,
                k_type_names[m.type]);
    switch (m.type) {
    case KVOX_STAT_SESSION_START: {
        const stat_session_start& s = m.body.start;
        std::printf(" streams=%u media=%u", s.streams, s.media_type);
        // A receive stream keeps what it listens on first and the sender it accepts second.
        const bool rx = m.session_id & k_stat_rx_stream_bit;
        for (unsigned i = 0; i < 2 && i < s.streams; ++i)
            std::printf(" src%u=%s dst%u=%s", i,
                        address(rx ? s.destination[i] : s.source[i]).c_str(), i,
                        address(rx ? s.source[i] : s.destination[i]).c_str());
        if (s.clock_rate)
            std::printf(" %ux%u rate=%.3f clock=%u", s.width, s.height, s.frame_rate, s.clock_rate);
        break;
    }
    case KVOX_STAT_SESSION_STOP: {
        const stat_session_stop& s = m.body.stop;
        std::printf(" packets=%" PRIu64 " bytes=%" PRIu64 " memory=%" PRIu64 " status=%d",
                    s.packets, s.bytes, s.memory, s.exit_status);
        break;
    }
    case KVOX_STAT_SESSION_RUN: {
        const stat_session_run& s = m.body.run;
        std::printf(" dir=%s commits=%" PRIu64 " packets=%" PRIu64 " notifications=%" PRIu64,
                    s.direction == 2 ? "rx" : "tx", s.commits, s.packets, s.notifications);
        if (s.direction != 2)
            std::printf(" queues=%u/%u/%u", s.user_queue, s.free_queue, s.poll_queue);
        break;
    }
    case KVOX_STAT_RING_TX: {
        const stat_ring_tx& s = m.body.ring_tx;
        std::printf(" packets=%" PRIu64 " bytes=%" PRIu64 " wqes=%" PRIu64 " dummies=%" PRIu64
                    " free=%u",
                    s.packets, s.bytes, s.wqes, s.dummy_wqes, s.free_wqes);
        break;
    }
    case KVOX_STAT_RING_RX: {
        const stat_ring_rx& s = m.body.ring_rx;
        std::printf(" packets=%" PRIu64 " bytes=%" PRIu64, s.packets, s.bytes);
        break;
    }
    }
    std::printf("\n");
}

// What one stream sent while the reader watched. Counters in the records run from the stream's
// start, so the newest record of each kind holds its total.
struct stream_total {
    uint64_t records[k_stat_type_count + 1] = {};
    uint64_t run_packets = 0;
    // The newest ring record of each network stream: the drain sends them in order after the
    // stream's run record.
    uint64_t ring_packets[2] = {};
    uint64_t ring_bytes[2] = {};
    unsigned next_ring = 0;
    bool stopped = false;
    stat_session_stop stop{};

    void add(const stat_message& m) {
        ++records[m.type];
        switch (m.type) {
        case KVOX_STAT_SESSION_RUN:
            run_packets = m.body.run.packets;
            next_ring = 0;
            break;
        case KVOX_STAT_RING_TX:
        case KVOX_STAT_RING_RX:
            ring_packets[next_ring] = m.body.ring_tx.packets;
            ring_bytes[next_ring] = m.body.ring_tx.bytes;
            next_ring = m.type == KVOX_STAT_RING_TX ? (next_ring + 1) % 2 : 0;
            break;
        case KVOX_STAT_SESSION_STOP:
            stopped = true;
            stop = m.body.stop;
            break;
        }
    }
};

void print_totals(const std::map<uint16_t, stream_total>& totals) {
    for (const auto& [id, t] : totals) {
        uint64_t all = 0;
        for (uint64_t n : t.records)
            all += n;
        const uint64_t packets = t.stopped ? t.stop.packets : t.ring_packets[0] + t.ring_packets[1];
        const uint64_t bytes = t.stopped ? t.stop.bytes : t.ring_bytes[0] + t.ring_bytes[1];
        std::printf("total stream %u: records=%" PRIu64, id, all);
        for (uint16_t type = 1; type <= k_stat_type_count; ++type)
            if (t.records[type])
                std::printf(" %s=%" PRIu64, k_type_names[type], t.records[type]);
        std::printf(" run_packets=%" PRIu64 " packets=%" PRIu64 " bytes=%" PRIu64, t.run_packets,
                    packets, bytes);
        if (t.stopped)
            std::printf(" status=%d", t.stop.exit_status);
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    uint64_t types = k_stat_all_types;
    unsigned long long max_records = 0;
    double seconds = 0;
    int opt;
    while ((opt = getopt(argc, argv, "t:n:s:h")) != -1) {
        switch (opt) {
        case 't':
            types = parse_types(optarg);
            if (types == 0) {
                std::fprintf(stderr, "unknown record types: %s\n", optarg);
                return 2;
            }
            break;
        case 'n':
            max_records = std::strtoull(optarg, nullptr, 10);
            break;
        case 's':
            seconds = std::strtod(optarg, nullptr);
            break;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    char* end = nullptr;
    const long pid = optind + 1 == argc ? std::strtol(argv[optind], &end, 10) : 0;
    if (pid <= 0 || !end || *end != '\0') {
        usage(argv[0]);
        return 2;
    }

    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    bus.sa_flags = SA_SIGINFO;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
    const auto shrank = [pid] {
        std::fprintf(stderr,
                     "the statistics segments of process %ld shrank under the reader: stopping\n",
                     pid);
    };

    statistics reader(k_stat_data_size, static_cast<uint32_t>(pid));
    init_stat_info info;
    int attached = -1;
    if (!guarded([&] { attached = reader.kvox_stat_init(info); })) {
        shrank();
        return 1;
    }
    if (attached != 0) {
        std::fprintf(stderr,
                     "cannot attach to process %ld: is it running with "
                     "KESTAVOX_ENABLE_STATISTICS=1, and is no other reader attached?\n",
                     pid);
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (!guarded([&] { reader.set_stat_config(types); })) {
        shrank();
        return 1;
    }
    std::printf(
        "attached to process %ld: library %u.%u, %s, %" PRIu64 "-byte ring, types 0x%" PRIx64 "\n",
        pid, info.version_major, info.version_minor, info.control_name, info.data_size, types);
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::map<uint16_t, stream_total> totals;
    unsigned long long seen = 0;
    stat_message m;
    bool intact = true;
    // The deadline and the target's life are checked on every pass: a busy (or damaged) ring
    // must not keep the reader past either.
    while (!g_stop && (max_records == 0 || seen < max_records)) {
        if (seconds > 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            break;
        int popped = 0;
        if (!guarded([&] { popped = reader.pop_message(m); })) {
            intact = false;
            break;
        }
        if (!popped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m.type == 0 || m.type > k_stat_type_count)
            continue; // the ring passes only known types; this reader trusts no one
        print(m);
        std::fflush(stdout);
        totals[m.session_id].add(m);
        ++seen;
    }
    // Stop publishing: the library resets its ring for the next reader.
    if (intact && !guarded([&] { reader.set_stat_config(0); }))
        intact = false;
    print_totals(totals);
    if (!intact) {
        shrank();
        return 1;
    }
    return 0;
}
