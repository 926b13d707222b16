// The library's main job, run from the README: send a 1080p59.94 4:2:2 10-bit ST 2110-20
// stream made from the SDP it prints (or any stream an SDP file describes), receive it back
// on the same adapter with header-data split, check every packet against what was sent, and
// report once a second. Uses the public C API only.
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kestavox.h>

#include "tools/conformance/st2110_21_model.h"
#include "tools/demo/demo_options.h"
#include "tools/media/datagram_probe.h"
#include "tools/media/format.h"
#include "tools/media/media_streams.h"
#include "tools/media/port_counters.h"
#include "tools/media/sap.h"
#include "tools/media/sdp_text.h"
#include "tools/media/status_text.h"
#include "tools/media/video_format.h"

using namespace kestavox::demo;
using namespace kestavox::media;
namespace conformance = kestavox::conformance;

namespace {

// The receive buffer holds this long of the stream (at least 4096 packets): what the checking
// thread may fall behind on a busy machine before packets are lost.
constexpr uint64_t receive_buffer_ns = 250'000'000;
// ... in no more memory than this: strides for another sender's packets are as large as the
// port takes, and its packets as many as ours, or fewer.
constexpr uint64_t receive_buffer_max_bytes = uint64_t{256} << 20;
// The largest frame a receive stream takes (its strides hold 8192 bytes at most), and what its
// Ethernet, IPv4 and UDP headers leave of it for a datagram: the most another sender's packet
// can be, unless its description bounds it (MAXUDP, ST 2110-10). The port takes frames up to
// 9216 bytes; a stream's stride holds no more than this of one.
constexpr uint32_t receive_max_frame = 8192;
constexpr uint32_t receive_max_datagram = receive_max_frame - 14 - 20 - 8;
// ST 2110-10's extended UDP size limit: the longest datagram a sender of the standard sends.
constexpr uint32_t st2110_extended_udp = 8960;
// After the last commit, how long to wait for the packets still on their way.
constexpr uint64_t drain_patience_ns = 10'000'000'000ull;
// The first frame leaves on the first epoch this far from the start or later.
constexpr uint64_t start_delay_ns = 20'000'000;
// Frames are committed this long before their time (at least).
constexpr uint64_t commit_lead_ns = 50'000'000;

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

std::string default_sdp() {
    return "v=0\n"
           "o=- 1 1 IN IP4 127.0.0.1\n"
           "s=kvox_demo 1080p59.94\n"
           "t=0 0\n"
           "m=video 5004 RTP/AVP 96\n"
           "c=IN IP4 239.100.9.10/64\n"
           "a=source-filter: incl IN IP4 239.100.9.10 127.0.0.1\n"
           "a=rtpmap:96 raw/90000\n"
           "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=60000/1001; "
           "depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n"
           "a=mediaclk:direct=0\n";
}

// Where the library wrote down why it refused, for a line that says it refused: said only
// while the library is started (its log is then open).
std::string log_hint() {
    const std::string log = library_log_path();
    return log.empty() ? "" : "; the library's log says why: " + log;
}

void show_devices() {
    kvox_device* devices = nullptr;
    size_t count = 0;
    if (kvox_get_supported_devices_list(&devices, &count) != KVOX_OK)
        return;
    for (size_t i = 0; i < count; ++i) {
        const kvox_device& d = devices[i];
        std::printf("device %s, PCI device 0x%04x, serial \"%s\", mac "
                    "%02x:%02x:%02x:%02x:%02x:%02x",
                    d.if_name, static_cast<unsigned>(d.device_id), d.serial_number, d.mac_addr[0],
                    d.mac_addr[1], d.mac_addr[2], d.mac_addr[3], d.mac_addr[4], d.mac_addr[5]);
        for (size_t a = 0; a < d.ip_count; ++a) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &d.ip_list[a].ipv4, text, sizeof(text));
            std::printf(", %s", text);
        }
        std::printf("\n");
    }
    kvox_free_supported_devices_list(devices);
}

// The first frame (packet time) whose epoch on the library clock lies `ahead` from now or
// later: when the stream starts, and where its RTP timestamps start (ST 2110-10).
uint64_t first_frame_after(const Format& f, uint64_t ahead) {
    uint64_t now = 0;
    if (kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now) != KVOX_OK)
        return 0;
    return mul_div(now + ahead, f.period_den(), f.period_num()) + 1;
}

// Whether the adapter of `ip` has a real-time (PTP) clock to stamp received packets with.
bool has_real_time_clock(const in_addr& ip) {
    kvox_device_caps caps{};
    return kvox_device_get_caps(ip, KVOX_CAP_PTP_CLOCK, &caps) == KVOX_OK &&
           (caps.supported_caps & KVOX_CAP_PTP_CLOCK) != 0;
}

// Whether the software adapter serves its interfaces on its in-process wire, which only this
// process reaches: set so, or chosen because this process may not open packet sockets (the
// packet wire needs root).
bool in_process_wire() {
    const char* wire = std::getenv("KVOX_SWA_WIRE");
    if (wire && *wire && std::strcmp(wire, "auto") != 0)
        return std::strcmp(wire, "inproc") == 0;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    close(fd);
    return false;
}

// The description's MAXUDP (ST 2110-10): the longest datagram its sender promises; 0 for none.
uint64_t maxudp_of(const SdpBlock& b) {
    for (const auto& [key, value] : b.fmtp) {
        uint64_t bound = 0;
        if (strcasecmp(key.c_str(), "MAXUDP") == 0 && parse_u64(value, bound) && bound != 0)
            return bound;
    }
    return 0;
}

// The largest datagram to take from another sender of the description: its MAXUDP when it
// gives one, else the largest a receive stream takes.
uint32_t largest_datagram(const SdpBlock& b) {
    const uint64_t bound = maxudp_of(b);
    return bound != 0 ? static_cast<uint32_t>(std::min<uint64_t>(bound, receive_max_datagram))
                      : receive_max_datagram;
}

// Another sender's packets that the library reported bad, said to be the sender's: its
// datagrams were longer than the stream takes (`taken` bytes).
std::string too_long_text(uint64_t bad, uint32_t longest, uint32_t taken, uint64_t maxudp) {
    std::string text = std::to_string(bad) + " packet" + (bad == 1 ? "" : "s") +
                       " the library reported bad (17) were the sender's: its datagrams, up to " +
                       std::to_string(longest) + " bytes, are longer than ";
    if (maxudp != 0 && longest > maxudp)
        return text + "the description's MAXUDP of " + std::to_string(maxudp) +
               " bytes promises (the stream takes " + std::to_string(taken) + ")";
    text +=
        "the stream takes (" + std::to_string(taken) + " bytes, the most a receive stride holds)";
    if (longest > st2110_extended_udp)
        return text + " and than ST 2110-10's extended limit of 8,960 bytes";
    return text + ", though within ST 2110-10's extended limit of 8,960 bytes";
}

// One slot of the library's video pacing at most: the read schedule's packet spacing TRS of
// ST 2110-21 (the rate limit fills the same time with packets and, where it must, pacing
// dummies, one slot each), rounded up; a packet's share of the period for a raster outside
// the standard's table.
double pacing_slot_ns(const Format& f, const SdpBlock& b) {
    const auto* video = dynamic_cast<const VideoFormat*>(&f);
    uint64_t num = 0, den = 1;
    if (video && parse_rate(b.param("exactframerate"), num, den)) {
        conformance::SenderType type = conformance::SenderType::narrow;
        conformance::parse_sender_type(b.param("TP"), type);
        conformance::VideoFormat vf;
        vf.rate_num = static_cast<int64_t>(num);
        vf.rate_den = static_cast<int64_t>(den);
        vf.height = video->height();
        vf.interlaced = video->interlaced();
        vf.packets_per_frame = f.packets_per_frame();
        conformance::ModelParams model;
        if (conformance::model_params(vf, conformance::is_linear(type), model).empty())
            return std::ceil(static_cast<double>(model.trs.num) / model.trs.den);
    }
    return f.period_ns() / f.packets_per_frame();
}

std::string period_text(const PeriodStats& p) {
    if (p.count == 0)
        return "-";
    char text[96];
    std::snprintf(text, sizeof(text), "%.3f us (%.3f..%.3f)", p.mean_ns() / 1e3, p.min_ns / 1e3,
                  p.max_ns / 1e3);
    return text;
}

// How the frame periods were judged, for people: what was judged and how it came out, and
// what could not be judged and why.
std::string judged_text(const PeriodStats& p, double tolerance_ns, double nominal_ns) {
    char text[512];
    int n =
        p.judged == 0
            ? std::snprintf(text, sizeof(text), "none judged")
            : std::snprintf(text, sizeof(text),
                            "%" PRIu64 " judged, %" PRIu64 " within %.0f ns of %.3f us", p.judged,
                            p.judged - p.outside - p.excused, tolerance_ns, nominal_ns / 1e3);
    auto more = [&](const char* format, auto... args) {
        if (n >= 0 && static_cast<size_t>(n) < sizeof(text))
            n += std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), format, args...);
    };
    if (p.excused != 0)
        more(", %" PRIu64 " off by up to %.1f us more, as far as hold-ups measured around them "
             "explain (%" PRIu64 " mostly as this program handed packets over late, %" PRIu64
             " as the adapter sent late or the machine kept its engine waiting)",
             p.excused, p.worst_excused_ns / 1e3, p.handed_late, p.engine_late);
    if (p.outside != 0)
        more(", %" PRIu64 " off by up to %.1f us more than measured hold-ups explain", p.outside,
             p.worst_outside_ns / 1e3);
    more("; %" PRIu64 " not judged", p.not_judged());
    const char* sep = ": ";
    auto reason = [&](uint64_t count, const char* why) {
        if (count != 0) {
            more("%s%" PRIu64 " %s", sep, count, why);
            sep = ", ";
        }
    };
    reason(p.first, "the stream's first (an idle rate limiter lets the first packets burst)");
    reason(p.not_held, "another sender's (its timing is its own)");
    reason(p.unmeasured, "without a frame's first packet (lost, bad or out of order)");
    reason(p.retimed, "re-timed from the clock (KESTAVOX_AUDIO_PACE_INTERVAL no longer than a "
                      "packet time): each starts when the adapter sees the doorbell the "
                      "library's timer rang for it");
    reason(p.unknown, "off where the hand-over of its packets is not known, or the stamps are "
                      "not on the library clock to set it against");
    return text;
}

struct LegRun {
    std::unique_ptr<MediaReceiver> receiver;
    std::thread thread;
    std::string error;
    // Another sender's datagrams as the host sees them: whose a packet reported bad was.
    std::unique_ptr<DatagramProbe> probe;
    std::thread probe_thread;
    // What the adapter dropped of its destination, from the flow's attachment on.
    std::unique_ptr<FlowCounters> flow;
    FlowCounts flow_start;
};

// An adapter that receives legs of the stream: its counters over the run, shown beside the
// losses (they count every flow's drops, and the host's).
struct ReceivePort {
    std::string if_name;
    std::unique_ptr<PortCounters> counters;
    PortCounts start;
};

// The flow a receiver alone takes: the description's destination, from the sender its
// source-filter names (any sender when it names none); `local` is the address of the adapter
// that receives it: the sender's when this host has it (loopback), else the first device's.
bool leg_from_sdp(const SdpBlock& b, Leg& leg, sockaddr_in& local, std::string& error) {
    leg = Leg{};
    leg.destination.sin_family = AF_INET;
    leg.destination.sin_port = htons(b.port);
    leg.source.sin_family = AF_INET;
    if (inet_pton(AF_INET, b.address.c_str(), &leg.destination.sin_addr) != 1 ||
        (!b.source.empty() && inet_pton(AF_INET, b.source.c_str(), &leg.source.sin_addr) != 1)) {
        error = "the SDP's addresses are no IPv4 addresses";
        return false;
    }
    kvox_device* devices = nullptr;
    size_t count = 0;
    if (kvox_get_supported_devices_list(&devices, &count) != KVOX_OK || count == 0) {
        error = "no device to receive on";
        return false;
    }
    local = sockaddr_in{};
    local.sin_family = AF_INET;
    bool matched = false;
    for (size_t i = 0; i < count && !matched; ++i) {
        for (size_t a = 0; a < devices[i].ip_count && !matched; ++a) {
            const in_addr ip = devices[i].ip_list[a].ipv4;
            matched = ip.s_addr == leg.source.sin_addr.s_addr;
            if (matched || (i == 0 && a == 0))
                local.sin_addr = ip;
        }
    }
    kvox_free_supported_devices_list(devices);
    return true;
}

int run(const Options& o) {
    std::string sdp = default_sdp();
    std::string error;
    if (!o.sdp_file.empty() && !read_file(o.sdp_file, sdp, error)) {
        std::fprintf(stderr, "cannot read --sdp %s: %s\n", o.sdp_file.c_str(), error.c_str());
        return exit_usage;
    }
    SdpText description;
    if (!read_sdp(sdp, description, error)) {
        std::fprintf(stderr, "%s: %s\n", o.sdp_file.empty() ? "SDP" : o.sdp_file.c_str(),
                     error.c_str());
        return exit_usage;
    }
    if (!o.sdp_out.empty() && !write_file(o.sdp_out, sdp, error)) {
        std::fprintf(stderr, "cannot write --write-sdp %s: %s\n", o.sdp_out.c_str(), error.c_str());
        return exit_usage;
    }
    const bool sending = o.mode != Mode::receive_only;
    const bool receiving = o.mode != Mode::send_only;

    std::printf("libkestavox %s\n", kvox_get_version_string());
    kvox_init_config config{};
    kvox_status_t rc = kvox_init_version(14, 1, &config);
    if (rc == KVOX_ERR_NO_SUITABLE_DEVICE) {
        // The software adapter says on standard error why it serves nothing (a wire that
        // cannot open, an interface it refuses); a hardware platform, in the library's log.
        std::fprintf(stderr, "%s: no adapter to run on\n",
                     status_text("kvox_init_version", rc).c_str());
        std::printf("result: cannot run here: no adapter to run on\n");
        return exit_cannot_run;
    }
    if (rc != KVOX_OK) {
        std::fprintf(stderr, "%s\n", status_text("kvox_init_version", rc).c_str());
        return exit_fault;
    }
    show_devices();
    const char* wire = std::getenv("KVOX_SWA_WIRE");
    const char* pacing = std::getenv("KVOX_SWA_PACING");
    // Software adapter on the in-process wire: a packet's receive timestamp is its departure
    // time from the send queue's schedule, exact to the ns; on a packet wire it is the time
    // the kernel received the frame.
    const bool exact_stamps = wire && std::strcmp(wire, "inproc") == 0;
    if (wire || pacing)
        std::printf("software adapter: %s wire, %s pacing\n", wire ? wire : "default",
                    pacing ? pacing : "default");

    StreamIdentity identity;
    // A sequence that wraps both its 16-bit and its 32-bit extended form within the first
    // second, so that every run checks the wrap.
    identity.first_sequence = 0xFFFFF000u;
    std::unique_ptr<Format> format = make_format(description.blocks[0], identity, error);
    int status = exit_ok;
    // What the library did wrong; and what kept the stream from running here that is not the
    // library's doing.
    std::vector<std::string> faults;
    std::vector<std::string> cannot_run;
    if (!format) {
        std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
        kvox_cleanup();
        return exit_usage;
    }
    // Frames of uncompressed video and packets of audio follow each other in the send queue
    // one period apart, to a pacing slot: the vertical gap is counted in the rate limit's
    // slots, the remainder carried, so now and then a period is one slot longer. Where a
    // frame's packets do not fill its active time evenly (ST 2022-6, ST 2110-22) its vertical
    // gap takes whole slots, so a frame may start up to a packet's time off. Ancillary data
    // has no pacing of its own: each frame waits for a timer to ring its doorbell and starts
    // when the adapter sees it. Another sender's periods are its own: shown, not held.
    double tolerance = o.tolerance_ns;
    if (o.mode == Mode::receive_only)
        tolerance = INFINITY;
    else if (tolerance < 0) {
        if (!exact_stamps)
            tolerance = 2e6;
        else if (format->kind() == Kind::st2110_40)
            tolerance = format->period_ns();
        else if (format->kind() == Kind::st2110_20)
            tolerance = pacing_slot_ns(*format, description.blocks[0]);
        else if (format->packets_per_frame() > 1)
            tolerance = format->period_ns() / format->packets_per_frame();
        else
            tolerance = 100;
    }
    // Audio re-timed from the clock packet by packet (the user's KESTAVOX_AUDIO_PACE_INTERVAL,
    // which the demo leaves as it is): every packet waits for a timer to ring its doorbell.
    const char* audio_interval = getenv("KESTAVOX_AUDIO_PACE_INTERVAL");
    const bool retimed = (format->kind() == Kind::st2110_30 || format->kind() == Kind::st2110_31) &&
                         audio_interval &&
                         std::strtod(audio_interval, nullptr) * 1e3 <= format->period_ns();
    std::printf("\nSDP:\n%s", sdp.c_str());
    if (!sdp.empty() && sdp.back() != '\n')
        std::printf("\n");
    std::printf("\n");

    MediaSender sender(*format, sdp);
    // The sender sleeps to each commit's time, and its timer interrupts the CPU it last ran on,
    // as likely as not the adapter engine's: on a virtual machine for tens of microseconds. With
    // one packet a frame those moments would be the departures themselves, so its commits fall
    // half a packet time between them.
    const auto period = static_cast<uint64_t>(format->period_ns());
    sender.set_lead(std::max<uint64_t>(commit_lead_ns, 3 * period) +
                    (format->packets_per_frame() == 1 ? period / 2 : 0));
    std::vector<Leg> leg_list;
    sockaddr_in receive_on{};
    if (sending) {
        if (!sender.create(error)) {
            std::fprintf(stderr, "cannot create the transmit stream: %s%s\n", error.c_str(),
                         log_hint().c_str());
            kvox_cleanup();
            return exit_fault;
        }
        leg_list = sender.legs();
        if (o.announce) {
            char source[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &leg_list[0].source.sin_addr, source, sizeof(source));
            if (!announce_sdp(sdp, source, error)) {
                cannot_run.push_back("the description cannot be announced: " + error);
                status = exit_cannot_run;
            }
        }
    } else {
        leg_list.resize(1);
        if (!leg_from_sdp(description.blocks[0], leg_list[0], receive_on, error)) {
            std::fprintf(stderr, "cannot receive the stream: %s\n", error.c_str());
            kvox_cleanup();
            return exit_usage;
        }
    }
    // The sending adapter's count of packets its engine sent late: read before each frame is
    // handed over and as each arrives, it bounds how far the adapter can have moved a period.
    std::unique_ptr<PortCounters> send_port;
    PortCounts send_start;
    if (sending) {
        send_port = std::make_unique<PortCounters>(interface_of(leg_list[0].source.sin_addr));
        send_start = send_port->read_all();
        PortCounters* late = send_port.get();
        sender.set_engine_late([late] { return late->read_late(); });
    }
    std::vector<ReceivePort> ports;
    // How long the machine kept the software adapter's engine from running (its thread starts
    // with the first queue): a frame it looked at late starts late.
    const AdapterHoldups adapter_holdups;
    // Another sender's packets are its choice: up to the largest datagram the description allows.
    const uint32_t max_packet = sending ? 0 : largest_datagram(description.blocks[0]);
    const uint32_t stride = std::max(max_packet, format->max_packet_size());
    const double packets_per_second = format->packets_per_frame() * 1e9 / format->period_ns();
    uint32_t buffer_packets = static_cast<uint32_t>(
        std::clamp(packets_per_second * receive_buffer_ns / 1e9, 4096.0, 262144.0));
    // The library gives a buffer a power of two of strides at least: the largest that fits.
    while (buffer_packets > 4096 && uint64_t{buffer_packets} * stride > receive_buffer_max_bytes)
        buffer_packets = std::bit_floor(buffer_packets - 1);
    const bool alone_in_process = !sending && in_process_wire();
    std::vector<LegRun> legs(receiving ? leg_list.size() : 0);
    for (size_t i = 0; i < leg_list.size(); ++i) {
        const Leg& leg = leg_list[i];
        const char* which = leg_list.size() > 1
                                ? (i == 0 ? " (a, first of a pair)" : " (b, second of a pair)")
                                : "";
        std::printf("stream%s: %s, %u packet%s a frame\n", which, format->name().c_str(),
                    format->packets_per_frame(), format->packets_per_frame() == 1 ? "" : "s");
        if (sending)
            std::printf("  sent to %s from %s%s\n", address_text(leg.destination).c_str(),
                        address_text(leg.source).c_str(),
                        o.announce && i == 0 ? ", announced with SAP to 239.255.255.255:9875" : "");
        if (!receiving)
            continue;
        const sockaddr_in local = sending ? leg.source : receive_on;
        legs[i].receiver =
            std::make_unique<MediaReceiver>(*format, static_cast<uint32_t>(i + 1), tolerance);
        const kvox_in_timestamp_format_t stamps = has_real_time_clock(local.sin_addr)
                                                      ? KVOX_IN_TIMESTAMP_FORMAT_RTC
                                                      : KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO;
        legs[i].receiver->set_spin(o.spin);
        if (!sending) {
            legs[i].receiver->check().any_sender();
        } else {
            // A period off is the library's but as far as this program's hand-overs and the
            // adapter's counted lateness explain it.
            legs[i].receiver->judge_departures_of(sender);
            if (retimed)
                legs[i].receiver->check().frames_retimed();
            legs[i].receiver->check().set_stamps_on_library_clock(stamps ==
                                                                  KVOX_IN_TIMESTAMP_FORMAT_RTC);
            PortCounters* late = send_port.get();
            legs[i].receiver->check().set_engine_late([late] { return late->read_late(); });
            const AdapterHoldups* held = &adapter_holdups;
            legs[i].receiver->check().set_adapter_holdups([held] { return held->read(); });
        }
        const std::string if_name = interface_of(local.sin_addr);
        if (std::none_of(ports.begin(), ports.end(),
                         [&](const ReceivePort& p) { return p.if_name == if_name; })) {
            ports.push_back(ReceivePort{if_name, std::make_unique<PortCounters>(if_name), {}});
            ports.back().start = ports.back().counters->read_all();
        }
        if (!legs[i].receiver->create(local, leg, buffer_packets, stamps, error, max_packet)) {
            // A kernel socket that holds the port without sharing it keeps the stream's own
            // socket out: the host's doing, said as such.
            if (address_in_use(leg.destination)) {
                cannot_run.push_back("the stream's address " + address_text(leg.destination) +
                                     " is in use: another socket of this host holds its port (" +
                                     error +
                                     "); end that program, or give the stream a port "
                                     "of its own (--sdp)");
                status = exit_cannot_run;
            } else {
                std::fprintf(stderr, "cannot create the receive stream: %s%s\n", error.c_str(),
                             log_hint().c_str());
                faults.push_back("the receive stream could not be made: " + error);
                status = exit_fault;
            }
            legs.resize(i);
            break;
        }
        // The adapter keeps its destination's drops from the rule's installation on.
        legs[i].flow = std::make_unique<FlowCounters>(if_name, leg.destination);
        legs[i].flow_start = legs[i].flow->read();
        std::string on = address_text(local);
        on.resize(on.find(':'));
        if (!sending) {
            std::string from = address_text(leg.source);
            from.resize(from.find(':'));
            on += ", " + address_text(leg.destination) + " from " +
                  (leg.source.sin_addr.s_addr == 0 ? "any sender" : from);
        }
        std::printf(
            "  received on %s with header-data split: %u-byte headers, payloads up to "
            "%u bytes%s, %u packets of buffer, %s timestamps\n",
            on.c_str(), format->header_size(), stride - format->header_size(),
            sending                              ? ""
            : max_packet == receive_max_datagram ? " (datagrams up to the largest a stride takes)"
                                                 : " (the description's MAXUDP)",
            legs[i].receiver->buffer_packets(),
            stamps == KVOX_IN_TIMESTAMP_FORMAT_RTC ? "real-time clock" : "free-running clock");
        if (alone_in_process)
            std::printf("  alone on the software adapter's in-process wire, which no other "
                        "program reaches (the packet wire needs root): nothing can arrive\n");
        else if (!sending) {
            legs[i].probe = std::make_unique<DatagramProbe>();
            if (!legs[i].probe->open(local, leg.destination, leg.source, stride, error))
                legs[i].probe.reset(); // bad packets are then not told apart
        }
    }
    std::fflush(stdout);

    if (status == exit_ok && sending && receiving) {
        uint64_t window = UINT64_MAX;
        for (const LegRun& l : legs)
            window = std::min<uint64_t>(window, l.receiver->buffer_packets() / 2);
        sender.set_window(
            [&legs] {
                uint64_t taken = UINT64_MAX;
                for (const LegRun& l : legs)
                    taken = std::min(taken, l.receiver->check().next_expected());
                return taken;
            },
            window);
    }
    uint64_t start = 0, end = 0; // of the stream, on the monotonic clock
    std::atomic<bool> stop_receive{false};
    std::atomic<bool> stop_send{false};
    std::string send_error;
    bool send_ok = true;
    std::thread send_thread;
    if (status == exit_ok) {
        for (LegRun& l : legs) {
            l.thread = std::thread([&l, &stop_receive] {
                if (!l.receiver->run(stop_receive, l.error))
                    g_stop.store(true);
            });
            if (l.probe)
                l.probe_thread = std::thread([&l, &stop_receive] { l.probe->run(stop_receive); });
        }
        if (sending) {
            // The stream starts on the first frame epoch a little after its streams exist.
            format->set_first_frame(first_frame_after(*format, start_delay_ns));
            send_thread = std::thread([&] {
                send_ok = sender.run(stop_send, UINT64_MAX, send_error);
                if (!send_ok)
                    g_stop.store(true);
            });
        }

        std::printf("\n%-6s  %-22s  %-22s  %4s  %5s  %4s  %s\n", "time", "sent", "received", "lost",
                    "order", "bad", "frame period from the receive timestamps");
        start = monotonic_ns();
        for (unsigned s = 1; s <= o.seconds && !g_stop.load(); ++s) {
            while (!g_stop.load() && monotonic_ns() < start + s * 1'000'000'000ull)
                usleep(2000);
            if (g_stop.load())
                break;
            char sent[64] = "-";
            if (sending)
                std::snprintf(sent, sizeof(sent), "%" PRIu64 " fr %" PRIu64 " pk",
                              sender.frames_sent(), sender.packets_sent());
            if (legs.empty())
                std::printf("%4u s  %-22s  %-22s  %4s  %5s  %4s  %s\n", s, sent, "-", "-", "-", "-",
                            "-");
            for (size_t i = 0; i < legs.size(); ++i) {
                PeriodStats interval;
                const CheckCounts c = legs[i].receiver->check().counts(&interval);
                char got[64];
                std::snprintf(got, sizeof(got), "%" PRIu64 " fr %" PRIu64 " pk", c.frames,
                              c.packets);
                std::printf("%4u s%s  %-22s  %-22s  %4" PRIu64 "  %5" PRIu64 "  %4" PRIu64 "  %s\n",
                            s, legs.size() > 1 ? (i == 0 ? " a" : " b") : "  ", sent, got, c.lost,
                            c.out_of_order, c.bad, period_text(interval).c_str());
            }
            std::fflush(stdout);
        }
        end = monotonic_ns();
        const bool interrupted = g_stop.load() && send_ok;
        stop_send.store(true);
        if (send_thread.joinable())
            send_thread.join();
        if (interrupted)
            std::printf("interrupted: stopping\n");
        // Every committed packet leaves before the stream goes (destroying it takes back
        // what still waits for its send time): the receivers take what is on its way first
        // (from another sender: what came).
        const uint64_t sent = sender.packets_sent();
        const uint64_t give_up = monotonic_ns() + (sending ? drain_patience_ns : 0);
        for (LegRun& l : legs) {
            while (l.receiver->check().next_expected() < sent && monotonic_ns() < give_up &&
                   l.error.empty())
                usleep(1000);
        }
        if (sending) {
            rc = sender.destroy();
            if (rc != KVOX_OK) {
                std::fprintf(stderr, "%s\n", status_text("kvox_out_destroy_stream", rc).c_str());
                status = exit_fault;
            }
        }
        stop_receive.store(true);
        for (LegRun& l : legs) {
            l.thread.join();
            if (l.probe_thread.joinable())
                l.probe_thread.join();
        }
    }

    // The whole process (library, its threads and the software adapter's engine included)
    // per second of stream, up to here.
    rusage usage{};
    if (end > start && getrusage(RUSAGE_SELF, &usage) == 0) {
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        const double stream_s = static_cast<double>(end - start) / 1e9;
        std::printf("\nprocess CPU: %.2f s a second of stream (user %.2f, system %.2f), "
                    "receiving %s\n",
                    (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / stream_s,
                    seconds(usage.ru_utime) / stream_s, seconds(usage.ru_stime) / stream_s,
                    legs.empty() ? "nothing"
                    : o.spin     ? "spinning"
                                 : "on the event channel");
    }
    // What the library did wrong, and where the machine held the stream up.
    const uint64_t sent = sender.packets_sent();
    CallTimes calls;
    if (sending) {
        std::printf("\nsent %" PRIu64 " frames, %" PRIu64 " packets\n", sender.frames_sent(), sent);
        if (!send_ok)
            faults.push_back("the sender stopped: " + send_error);
        else if (sent == 0 && status == exit_ok)
            faults.push_back("nothing was sent");
        calls.merge(sender.call_times());
    } else {
        std::printf("\n");
    }
    PeriodStats periods;
    uint64_t machine_lost = 0, host_lost = 0, received = 0;
    for (size_t i = 0; i < legs.size(); ++i) {
        LegRun& l = legs[i];
        const char* which = legs.size() > 1 ? (i == 0 ? " (a)" : " (b)") : "";
        const CheckCounts c = l.receiver->check().finish(sent);
        received += c.packets;
        std::printf("received%s %" PRIu64 " frames, %" PRIu64 " packets: %" PRIu64 " lost, %" PRIu64
                    " out of order, %" PRIu64 " bad\n",
                    which, c.frames, c.packets, c.lost, c.out_of_order, c.bad);
        std::printf("frame periods from the receive timestamps: %s over %" PRIu64
                    " measured (the SDP's: %.3f us); %s\n",
                    period_text(c.period).c_str(), c.period.count, format->period_ns() / 1e3,
                    judged_text(c.period, tolerance, format->period_ns()).c_str());
        periods.merge(c.period);
        calls.merge(l.receiver->call_times());
        const std::string fault = l.receiver->check().first_fault();
        if (!fault.empty())
            std::printf("first fault: %s\n", fault.c_str());
        if (!sending && c.bad != 0)
            std::printf("  (the library reports a packet bad (17) when its checksums do not "
                        "hold or it is longer than the stream's strides take: datagrams up to "
                        "%u bytes here)\n",
                        max_packet);
        // A loss the adapter counted for the stream's own destination is the machine's (no room
        // in its ring, frames too long for the port); one beyond it nothing explains but the
        // library.
        const FlowCounts flow_end = l.flow->read();
        const LossSplit split = split_loss(c.lost, l.flow_start, flow_end);
        std::printf("its destination %s at the receiving port: %s over the run%s\n",
                    address_text(leg_list[i].destination).c_str(),
                    flow_growth_text(l.flow_start, flow_end).c_str(),
                    l.flow->found() ? "" : " (the adapter keeps no counts of it)");
        machine_lost += split.counted;
        host_lost += split.host;
        if (split.unexplained != 0)
            faults.push_back(std::to_string(split.unexplained) + " packets lost beyond the " +
                             std::to_string(split.counted) +
                             " the receiving port counted for the stream");
        // Another sender's datagrams longer than the stream takes are its own doing, when the
        // host saw at least as many of them as the library reported bad.
        if (c.bad != 0 && l.probe && l.probe->longer() >= c.bad)
            cannot_run.push_back(
                too_long_text(c.bad, l.probe->longest(), stride, maxudp_of(description.blocks[0])));
        else if (c.bad != 0)
            faults.push_back(std::to_string(c.bad) + " packets bad");
        if (c.period.outside != 0)
            faults.push_back(std::to_string(c.period.outside) +
                             " frame periods off by more than the hold-ups measured around them "
                             "(a departure the library computed wrong)");
        if (!l.error.empty())
            faults.push_back("the receiver stopped: " + l.error);
        if (c.packets == 0 && !alone_in_process)
            faults.push_back("nothing arrived");
        rc = l.receiver->destroy();
        if (rc != KVOX_OK)
            faults.push_back(status_text("kvox_in_destroy_stream", rc));
    }
    // The port's counts are every flow's, and the host's: shown beside, never taken for the
    // stream's.
    for (const ReceivePort& p : ports)
        std::printf("receiving port%s%s, all flows and the host: %s over the run\n",
                    p.if_name.empty() ? "" : " of ", p.if_name.c_str(),
                    receive_growth_text(p.start, p.counters->read_all()).c_str());
    if (calls.stalls() != 0)
        faults.push_back(std::to_string(calls.stalls()) +
                         " calls into the library stalled beyond what the machine took of the "
                         "thread (" +
                         calls.worst_stall() + ")");
    const std::string late = send_port ? late_text(send_start, send_port->read_all()) : "";
    legs.clear();
    // A run that never began (a receive stream could not be made) still made its transmit
    // stream: it goes before the library does.
    if (start == 0 && (rc = sender.destroy()) != KVOX_OK)
        faults.push_back(status_text("kvox_out_destroy_stream", rc));
    rc = kvox_cleanup();
    if (rc != KVOX_OK)
        faults.push_back(status_text("kvox_cleanup", rc));
    if (!faults.empty())
        status = exit_fault;
    else if (!cannot_run.empty())
        status = exit_cannot_run;
    const char* good = o.mode == Mode::send_only ? "result: every packet was sent"
                       : o.mode == Mode::receive_only
                           ? "result: nothing lost or bad"
                           : "result: every packet arrived as it was sent";
    if (status == exit_ok && alone_in_process && received == 0) {
        std::printf("result: nothing arrived: this program was alone on the software adapter's "
                    "in-process wire, which no other program reaches; run it as root for the "
                    "packet wire, which other programs on the host hear\n");
        status = exit_usage;
    } else if (status == exit_ok) {
        std::printf("%s\n", good);
    } else if (status == exit_cannot_run) {
        // Nothing the library did wrong: what kept the stream from running here.
        std::printf("result: %s", start == 0 ? "cannot run here"
                                             : "nothing usable arrived, not the library's doing");
        for (size_t i = 0; i < cannot_run.size(); ++i)
            std::printf("%s%s", i == 0 ? ": " : "; ", cannot_run[i].c_str());
        std::printf("\n");
    } else {
        std::printf("result: FAULT");
        for (size_t i = 0; i < faults.size(); ++i)
            std::printf("%s%s", i == 0 ? ": " : "; ", faults[i].c_str());
        std::printf("\n");
    }
    // The machine, not the library: say so, whatever else happened.
    if (machine_lost != 0)
        std::printf("the machine lost %" PRIu64 " packet%s that the receiving port counted for "
                    "the stream (%" PRIu64 " dropped by the host before the adapter took them, "
                    "%" PRIu64 " without room in its receive ring or too long); not the "
                    "library's loss\n",
                    machine_lost, machine_lost == 1 ? "" : "s", host_lost,
                    machine_lost - host_lost);
    if (!late.empty())
        std::printf("the software adapter's engine sent late on this wire: %s\n", late.c_str());
    // A hand-over the library's own stall made late is no hold-up of the machine.
    if (periods.excused != 0)
        std::printf("%s: %" PRIu64 " frame period%s off by up to %.1f us more than the "
                    "tolerance, no more than hold-ups measured around them explain (%" PRIu64
                    " mostly as this program handed packets over late, %" PRIu64
                    " as the adapter sent late or the machine kept its engine waiting)%s\n",
                    calls.stalls() == 0 ? "the machine held the stream up"
                                        : "the stream was held up",
                    periods.excused, periods.excused == 1 ? "" : "s",
                    periods.worst_excused_ns / 1e3, periods.handed_late, periods.engine_late,
                    calls.stalls() == 0 ? "; not the library's timing"
                                        : ", after calls into the library stalled (above)");
    if (calls.machine_calls() != 0)
        std::printf("the machine held this program's threads in %" PRIu64 " of %" PRIu64
                    " calls into the library for longer than %.0f ms (the longest %.1f ms), "
                    "their run-queue wait and the CPUs' steal explaining all but that; not the "
                    "library's\n",
                    calls.machine_calls(), calls.calls(),
                    static_cast<double>(CallTimes::default_stall_ns) / 1e6,
                    static_cast<double>(calls.longest_machine_ns()) / 1e6);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse_options(argc, argv, o, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        usage(stderr, argv[0]);
        return exit_usage;
    }
    if (o.help) {
        usage(stdout, argv[0]);
        return exit_ok;
    }
    // The library's log goes to its file; the console stays readable unless the user asks.
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 0);
    // Both ends in this process: the software adapter's in-process wire and fast pacing,
    // unless the user chose: the schedule of every packet is computed exactly (and stamped on
    // it), but no core spins to wait for it, so a busy machine loses nothing and the
    // timestamps stay true. One end alone keeps the adapter's own wire and realtime pacing,
    // which other programs on the host can hear and feed.
    // Fast pacing only where the receive timestamps are the adapter's own schedule: on a wire
    // the user chose (the packet wire), the kernel stamps each frame when it really arrives.
    if (o.mode == Mode::both) {
        setenv("KVOX_SWA_WIRE", "inproc", 0);
        if (std::string_view(getenv("KVOX_SWA_WIRE")) == "inproc")
            setenv("KVOX_SWA_PACING", "fast", 0);
    }
    // Frames are committed ahead of their time and follow each other in the send queue; the
    // library need not re-time them from the clock during the run (a re-timed frame waits for
    // a timer to ring its doorbell, and starts as late as the adapter sees it).
    const std::string interval_us = std::to_string((uint64_t{o.seconds} + 3600) * 1'000'000);
    setenv("KESTAVOX_VIDEO_PACE_INTERVAL", interval_us.c_str(), 0);
    setenv("KESTAVOX_AUDIO_PACE_INTERVAL", interval_us.c_str(), 0);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND; // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return run(o);
}
