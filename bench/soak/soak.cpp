// The soak run: 8 transmit and 8 receive streams of mixed kinds on the software adapter's
// in-process wire for a given time, every packet checked as the demo checks it, one pair of
// streams destroyed and made again every so often; at the end nothing may be lost beyond what the
// adapter counted for the streams' destinations (the machine's loss) nor bad, no call into the
// library may have stalled beyond what the machine took of its thread, and the process's heap
// in use, descriptors, mappings and threads must be where they were after the first minute.
// Resident memory the allocator merely keeps in hand (free heap it has not given back) is shown
// apart: it is what malloc_trim returns. Not part of the tests: run it by hand (see the README).
#include <malloc.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kestavox.h>

#include "bench/soak/soak_verdict.h"
#include "tools/media/format.h"
#include "tools/media/media_streams.h"
#include "tools/media/port_counters.h"
#include "tools/media/sdp_text.h"

using namespace kestavox::media;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

// The mix: every kind the library sends, about 600,000 packets a second in all.
struct Mix {
    const char* name;
    const char* media; // m= line, with the port
    const char* rtpmap;
    const char* more;           // fmtp, ptime
    const char* bandwidth = ""; // b= line
};
const Mix k_kinds[] = {
    {"1080p59.94 video", "m=video 5004 RTP/AVP 96", "a=rtpmap:96 raw/90000",
     "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
     "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n"},
    {"1080i59.94 video", "m=video 5004 RTP/AVP 96", "a=rtpmap:96 raw/90000",
     "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=30000/1001; "
     "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN; "
     "interlace\n"},
    {"720p50 video", "m=video 5004 RTP/AVP 96", "a=rtpmap:96 raw/90000",
     "a=fmtp:96 sampling=YCbCr-4:2:2; width=1280; height=720; exactframerate=50; depth=10; "
     "TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n"},
    {"JPEG XS video", "m=video 5010 RTP/AVP 112", "a=rtpmap:112 jxsv/90000",
     "a=fmtp:112 packetmode=0; width=1920; height=1080; exactframerate=60000/1001; "
     "SSN=ST2110-22:2019; TP=2110TPN\n",
     "b=AS:100000\n"},
    {"L24 8 ch 1 ms audio", "m=audio 5006 RTP/AVP 97", "a=rtpmap:97 L24/48000/8", "a=ptime:1\n"},
    {"L16 2 ch 125 us audio", "m=audio 5006 RTP/AVP 97", "a=rtpmap:97 L16/48000/2",
     "a=ptime:0.125\n"},
    {"AM824 2 ch 1 ms audio", "m=audio 5006 RTP/AVP 98", "a=rtpmap:98 AM824/48000/2",
     "a=ptime:1\n"},
    {"ancillary data", "m=video 5008 RTP/AVP 100", "a=rtpmap:100 smpte291/90000",
     "a=fmtp:100 DID_SDID={0x61,0x01}; SSN=ST2110-40:2018; exactframerate=60000/1001\n"},
};
constexpr size_t k_pairs = sizeof(k_kinds) / sizeof(k_kinds[0]);

std::string sdp_of(const Mix& k, size_t index) {
    const std::string group = "239.100.8." + std::to_string(10 + index);
    return std::string("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=kvox_soak ") + k.name + "\nt=0 0\n" +
           k.media + "\nc=IN IP4 " + group + "/64\n" + k.bandwidth +
           "a=source-filter: incl IN IP4 " + group + " 127.0.0.1\n" + k.rtpmap + "\n" + k.more +
           "a=mediaclk:direct=0\n";
}

// What the process holds, from /proc and the allocator.
struct Usage {
    uint64_t rss_kib = 0;
    uint64_t heap_in_use_kib = 0; // allocated and not freed, in every arena and mapping
    uint64_t heap_kept_kib = 0;   // freed, but kept by the allocator's arenas
    uint64_t trimmed_rss_kib = 0; // resident once the allocator gave back what it kept
    uint64_t fds = 0;
    uint64_t maps = 0;
    uint64_t threads = 0;
};

// The number of a line of /proc/self/status that starts with `key` ("VmRSS:"); 0 without one.
uint64_t status_figure(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

// With `trim`, also the resident memory after malloc_trim: an allocator that only keeps its
// arenas gives the pages back then, a leak keeps them.
Usage usage_now(bool trim = false) {
    Usage u;
    u.rss_kib = status_figure("VmRSS:");
    const struct mallinfo2 heap = mallinfo2();
    u.heap_in_use_kib = (heap.uordblks + heap.hblkhd) / 1024;
    u.heap_kept_kib = heap.fordblks / 1024;
    if (trim) {
        malloc_trim(0);
        u.trimmed_rss_kib = status_figure("VmRSS:");
    }
    u.threads = status_figure("Threads:");
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            u.fds += e->d_name[0] != '.';
        closedir(d);
        --u.fds; // the one just opened to read the folder
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++u.maps;
    return u;
}

struct Totals {
    uint64_t sent = 0, received = 0, lost = 0, out_of_order = 0, bad = 0;
    uint64_t counted = 0; // of the lost, counted by the adapter for the stream's destination
    PeriodStats periods;
    CallTimes calls;
    uint64_t incarnations = 0;
    void add(const CheckCounts& c, uint64_t s, uint64_t lost_counted, const CallTimes& t) {
        sent += s;
        received += c.packets;
        lost += c.lost;
        out_of_order += c.out_of_order;
        bad += c.bad;
        counted += lost_counted;
        periods.merge(c.period);
        calls.merge(t);
        ++incarnations;
    }
    void merge(const Totals& t) {
        sent += t.sent;
        received += t.received;
        lost += t.lost;
        out_of_order += t.out_of_order;
        bad += t.bad;
        counted += t.counted;
        periods.merge(t.periods);
        calls.merge(t.calls);
        incarnations += t.incarnations;
    }
};

// One transmit stream and the receive stream that takes it, each on a thread of its own.
class Pair {
public:
    // `port`: the loopback adapter's counters, its engine's lateness read for the check.
    Pair(size_t index, uint32_t generation, const PortCounters& port)
        : m_index(index), m_generation(generation), m_port(port) {}
    ~Pair() {
        Totals ignored;
        stop(ignored);
    }

    bool start(std::string& error) {
        const std::string sdp = sdp_of(k_kinds[m_index], m_index);
        SdpText text;
        if (!read_sdp(sdp, text, error))
            return false;
        StreamIdentity id;
        id.first_sequence = 0xFFFFF000u - m_generation * 7919;
        id.ssrc = 0x4b560000u + static_cast<uint32_t>(m_index << 8) + m_generation;
        m_format = make_format(text.blocks[0], id, error);
        if (!m_format)
            return false;
        m_sender = std::make_unique<MediaSender>(*m_format, sdp);
        if (!m_sender->create(error))
            return false;
        // Exact stamps on the in-process wire (see the demo); ancillary frames each wait for
        // their doorbell's timer.
        const double tolerance = m_format->kind() == Kind::st2110_40 ? m_format->period_ns()
                                 : m_format->kind() == Kind::st2110_22
                                     ? m_format->period_ns() / m_format->packets_per_frame()
                                     : 100;
        m_receiver = std::make_unique<MediaReceiver>(*m_format, static_cast<uint32_t>(m_index + 1),
                                                     tolerance);
        const Leg& leg = m_sender->legs().front();
        const double pps = m_format->packets_per_frame() * 1e9 / m_format->period_ns();
        const auto packets = static_cast<uint32_t>(std::clamp(pps / 4, 4096.0, 65536.0));
        m_receiver->judge_departures_of(*m_sender);
        const PortCounters* port = &m_port;
        m_sender->set_engine_late([port] { return port->read_late(); });
        m_receiver->check().set_engine_late([port] { return port->read_late(); });
        m_holdups = std::make_unique<AdapterHoldups>();
        const AdapterHoldups* held = m_holdups.get();
        m_receiver->check().set_adapter_holdups([held] { return held->read(); });
        if (!m_receiver->create(leg.source, leg, packets, KVOX_IN_TIMESTAMP_FORMAT_RTC, error))
            return false;
        m_flow = std::make_unique<FlowCounters>(interface_of(leg.source.sin_addr), leg.destination);
        m_flow_start = m_flow->read();
        m_sender->set_window([this] { return m_receiver->check().next_expected(); },
                             m_receiver->buffer_packets() / 2);
        // The stream starts on the first frame epoch 20 ms after its streams exist.
        uint64_t now = 0;
        kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now);
        m_format->set_first_frame(
            mul_div(now + 20'000'000, m_format->period_den(), m_format->period_num()) + 1);
        m_receive_thread =
            std::thread([this] { m_receiver->run(m_stop_receive, m_receive_error); });
        m_send_thread = std::thread([this] {
            if (!m_sender->run(m_stop_send, UINT64_MAX, m_send_error))
                g_stop.store(true);
        });
        return true;
    }

    // Stops sending, takes what is on its way, and destroys both streams; their counts, into
    // `totals`.
    void stop(Totals& totals) {
        CheckCounts c;
        if (!m_sender)
            return;
        m_stop_send.store(true);
        if (m_send_thread.joinable())
            m_send_thread.join();
        const kvox_status_t rc = m_sender->destroy();
        if (rc != KVOX_OK && m_send_error.empty())
            m_send_error = "kvox_out_destroy_stream answered " + std::to_string(rc);
        const uint64_t total = m_sender->packets_sent();
        const uint64_t give_up = monotonic_ns() + 10'000'000'000ull;
        while (m_receiver && m_receiver->check().next_expected() < total &&
               monotonic_ns() < give_up && m_receive_error.empty())
            usleep(1000);
        m_stop_receive.store(true);
        if (m_receive_thread.joinable())
            m_receive_thread.join();
        CallTimes calls = m_sender->call_times();
        uint64_t counted = 0;
        if (m_receiver) {
            c = m_receiver->check().finish(total);
            if (!m_receiver->check().first_fault().empty() && m_fault.empty())
                m_fault = m_receiver->check().first_fault();
            calls.merge(m_receiver->call_times());
            if (m_flow)
                counted = split_loss(c.lost, m_flow_start, m_flow->read()).counted;
            m_receiver->destroy();
        }
        totals.add(c, total, counted, calls);
        m_receiver.reset();
        m_sender.reset();
    }

    CheckCounts counts() { return m_receiver ? m_receiver->check().counts() : CheckCounts{}; }
    uint64_t sent() const { return m_sender ? m_sender->packets_sent() : 0; }
    std::string problems() const {
        std::string p = m_send_error;
        if (!m_receive_error.empty())
            p += (p.empty() ? "" : "; ") + m_receive_error;
        if (!m_fault.empty())
            p += (p.empty() ? "" : "; ") + m_fault;
        return p;
    }

private:
    size_t m_index;
    uint32_t m_generation;
    const PortCounters& m_port;
    std::unique_ptr<FlowCounters> m_flow;
    std::unique_ptr<AdapterHoldups> m_holdups; // read by the receiver's check
    FlowCounts m_flow_start;
    std::unique_ptr<Format> m_format;
    std::unique_ptr<MediaSender> m_sender;
    std::unique_ptr<MediaReceiver> m_receiver;
    std::thread m_send_thread, m_receive_thread;
    std::atomic<bool> m_stop_send{false}, m_stop_receive{false};
    std::string m_send_error, m_receive_error, m_fault;
};

void usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--recreate S] [--report S]\n"
                 "  --seconds N    run this long (default 600)\n"
                 "  --recreate S   destroy and make one pair of streams again every S seconds\n"
                 "                 (default 30; 0: never)\n"
                 "  --report S     one line of figures every S seconds (default 10)\n",
                 self);
}

} // namespace

int main(int argc, char** argv) {
    uint64_t seconds = 600, recreate = 30, report = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        uint64_t* target = a == "--seconds"    ? &seconds
                           : a == "--recreate" ? &recreate
                           : a == "--report"   ? &report
                                               : nullptr;
        char* end = nullptr;
        if (!target || i + 1 >= argc ||
            (*target = std::strtoull(argv[++i], &end, 10), *end != '\0') ||
            (target != &recreate && *target == 0)) {
            usage(argv[0]);
            return 2;
        }
    }
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 0);
    setenv("KVOX_SWA_WIRE", "inproc", 0);
    setenv("KVOX_SWA_PACING", "fast", 0);
    const std::string interval_us = std::to_string((seconds + 3600) * 1'000'000);
    setenv("KESTAVOX_VIDEO_PACE_INTERVAL", interval_us.c_str(), 0);
    setenv("KESTAVOX_AUDIO_PACE_INTERVAL", interval_us.c_str(), 0);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    kvox_init_config config{};
    if (kvox_init_version(14, 1, &config) != KVOX_OK) {
        std::fprintf(stderr, "kvox_init_version failed\n");
        return 1;
    }
    // The loopback adapter's counters over the run: a loss its port counted is the machine's.
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const PortCounters port(interface_of(loopback));
    const PortCounts port_start = port.read_all();
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<uint32_t> generation(k_pairs, 0);
    std::vector<Totals> totals(k_pairs);
    bool ok = true;
    for (size_t i = 0; i < k_pairs && ok; ++i) {
        std::string error;
        pairs.push_back(std::make_unique<Pair>(i, 0, port));
        if (!pairs.back()->start(error)) {
            std::fprintf(stderr, "%s: %s\n", k_kinds[i].name, error.c_str());
            ok = false;
        }
    }
    const Usage start = usage_now(true);
    std::printf("8 streams sent and received on the %s wire with %s pacing; %" PRIu64
                " s, a pair made again every %" PRIu64 " s\n",
                std::getenv("KVOX_SWA_WIRE"), std::getenv("KVOX_SWA_PACING"), seconds, recreate);
    std::printf("%6s  %10s  %12s  %6s  %6s  %5s  %9s  %9s  %5s  %5s  %7s\n", "time", "packets/s",
                "received", "lost", "order", "bad", "RSS KiB", "heap KiB", "fds", "maps",
                "threads");
    const uint64_t t0 = monotonic_ns();
    Usage minute{};
    bool have_minute = false;
    uint64_t last_received = 0, next_recreate = recreate, next_pair = 0;
    uint64_t recreated = 0, longest_recreate = 0;
    for (uint64_t s = 1; s <= seconds && ok && !g_stop.load(); ++s) {
        while (!g_stop.load() && monotonic_ns() < t0 + s * 1'000'000'000ull)
            usleep(5000);
        if (g_stop.load())
            break;
        // Before a pair is made again: its new threads open their files as they start.
        if (s == 60) {
            minute = usage_now(true);
            have_minute = true;
        }
        if (recreate != 0 && s == next_recreate) {
            const uint64_t began = monotonic_ns();
            const size_t i = next_pair++ % k_pairs;
            pairs[i]->stop(totals[i]);
            const std::string problems = pairs[i]->problems();
            if (!problems.empty())
                std::printf("%s: %s\n", k_kinds[i].name, problems.c_str());
            pairs[i] = std::make_unique<Pair>(i, ++generation[i], port);
            std::string error;
            if (!pairs[i]->start(error)) {
                std::fprintf(stderr, "%s: %s\n", k_kinds[i].name, error.c_str());
                ok = false;
            }
            next_recreate += recreate;
            const uint64_t took = monotonic_ns() - began;
            if (took > 1'000'000'000ull)
                std::printf("%s made again in %.1f ms\n", k_kinds[i].name,
                            static_cast<double>(took) / 1e6);
            longest_recreate = std::max(longest_recreate, took);
            ++recreated;
        }
        if (s % report == 0 || s == seconds) {
            uint64_t received = 0, lost = 0, order = 0, bad = 0;
            for (size_t i = 0; i < k_pairs; ++i) {
                const CheckCounts c = pairs[i]->counts();
                received += c.packets + totals[i].received;
                lost += c.lost + totals[i].lost;
                order += c.out_of_order + totals[i].out_of_order;
                bad += c.bad + totals[i].bad;
            }
            const Usage u = usage_now();
            std::printf("%5" PRIu64 "s  %10.0f  %12" PRIu64 "  %6" PRIu64 "  %6" PRIu64
                        "  %5" PRIu64 "  %9" PRIu64 "  %9" PRIu64 "  %5" PRIu64 "  %5" PRIu64
                        "  %7" PRIu64 "\n",
                        s, static_cast<double>(received - last_received) / report, received, lost,
                        order, bad, u.rss_kib, u.heap_in_use_kib, u.fds, u.maps, u.threads);
            std::fflush(stdout);
            last_received = received;
        }
    }
    const Usage end = usage_now(true);
    std::printf("\nper stream, over %s:\n", recreate ? "every incarnation" : "the run");
    Totals all;
    for (size_t i = 0; i < k_pairs; ++i) {
        pairs[i]->stop(totals[i]);
        const Totals& t = totals[i];
        std::printf("  %-22s %3" PRIu64 " run(s)  sent %11" PRIu64 "  received %11" PRIu64
                    "  lost %" PRIu64 "  out of order %" PRIu64 "  bad %" PRIu64
                    "  periods off %" PRIu64 " beyond measured hold-ups, %" PRIu64 " within them\n",
                    k_kinds[i].name, t.incarnations, t.sent, t.received, t.lost, t.out_of_order,
                    t.bad, t.periods.outside, t.periods.excused);
        if (!pairs[i]->problems().empty())
            std::printf("    %s\n", pairs[i]->problems().c_str());
        if (!t.calls.worst_stall().empty())
            std::printf("    %s\n", t.calls.worst_stall().c_str());
        all.merge(t);
    }
    pairs.clear();
    const PortCounts port_end = port.read_all();
    const kvox_status_t cleanup = kvox_cleanup();
    std::printf("all: sent %" PRIu64 ", received %" PRIu64 ", lost %" PRIu64 ", bad %" PRIu64
                ", frame periods off %" PRIu64 " beyond the hold-ups measured around them, %" PRIu64
                " within them, %" PRIu64 " not judged\n",
                all.sent, all.received, all.lost, all.bad, all.periods.outside, all.periods.excused,
                all.periods.not_judged());
    std::printf("of the %" PRIu64 " lost, %" PRIu64 " counted by the adapter for their streams' "
                "destinations (the machine's), %" PRIu64 " beyond; the adapter's port, all "
                "flows and the host: %s\n",
                all.lost, all.counted, all.lost - all.counted,
                receive_growth_text(port_start, port_end).c_str());
    std::printf("calls into the library: %" PRIu64 ", %" PRIu64 " longer than %.0f ms while the "
                "machine held the thread, %" PRIu64 " stalled beyond what it took\n",
                all.calls.calls(), all.calls.machine_calls(),
                static_cast<double>(CallTimes::default_stall_ns) / 1e6, all.calls.stalls());
    if (const std::string late = late_text(port_start, port_end); !late.empty())
        std::printf("the software adapter's engine sent late on this wire: %s\n", late.c_str());
    std::printf("pairs made again: %" PRIu64 ", the longest in %.1f ms\n", recreated,
                static_cast<double>(longest_recreate) / 1e6);
    std::printf("%-17s %10s %10s %10s\n", "process", "start", "1 minute", "end");
    const Usage* cols[] = {&start, have_minute ? &minute : &start, &end};
    const auto row = [&](const char* name, uint64_t Usage::*field) {
        std::printf("%-17s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "\n", name, cols[0]->*field,
                    cols[1]->*field, cols[2]->*field);
    };
    row("RSS KiB", &Usage::rss_kib);
    row("heap in use KiB", &Usage::heap_in_use_kib);
    row("heap kept KiB", &Usage::heap_kept_kib);
    row("RSS trimmed KiB", &Usage::trimmed_rss_kib);
    row("fds", &Usage::fds);
    row("maps", &Usage::maps);
    row("threads", &Usage::threads);
    // A leak grows the heap in use with every stream made (the run makes one every `recreate`
    // seconds), and keeps its pages when the allocator is trimmed. Resident memory alone may
    // grow by what the allocator keeps in hand: a stream made again takes some 10 MiB, freed
    // into arenas that need not give it back, which trimming returns.
    const Usage& base = *cols[1];
    const bool steady = end.fds == base.fds && end.threads == base.threads &&
                        end.maps <= base.maps + 8 &&
                        end.heap_in_use_kib <= base.heap_in_use_kib + 1024 &&
                        end.trimmed_rss_kib <= base.trimmed_rss_kib + 8192;
    const bool kept = end.rss_kib > base.rss_kib + 8192;
    // Frame periods are reported, not held: the soak holds every stream to 100 ns, finer than
    // the rate limit's slot that a video frame's vertical gap carries now and then.
    // A loss the adapter counted for the stream's destination is the machine's (a receive ring
    // with no room while its thread waited for a core): shown, not a fault; one beyond it
    // nothing explains but the library, as nothing but the library explains a stalled call.
    kestavox::soak::SoakChecks checks;
    checks.sent = all.sent;
    checks.lost = all.lost;
    checks.counted = all.counted;
    checks.bad = all.bad;
    checks.stalls = all.calls.stalls();
    checks.steady = steady;
    checks.kept = kept;
    checks.cleaned_up = cleanup == KVOX_OK;
    const bool whole = kestavox::soak::whole(checks);
    std::printf("%s\n", kestavox::soak::soak_result(checks).c_str());
    return ok && whole && steady && cleanup == KVOX_OK && !g_stop.load() ? 0 : 1;
}
