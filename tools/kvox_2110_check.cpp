// Checks the departures in a timing log (or any pcap of one RTP flow) against the ST 2110-21
// sender models, or the packet time of an audio or ancillary stream, prints the figures and
// exits 0 when the stream is what it declares, 1 when it is not, 2 when it cannot be checked.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/conformance/paced_check.h"
#include "tools/conformance/rtp_packet.h"
#include "tools/conformance/video_check.h"

using namespace kestavox::conformance;

namespace {

// main returns these three codes. The code 2 covers both a bad command line and a file that cannot
// be read or checked, so a caller can tell a stream that fails (1) apart from a run that failed.
constexpr int exit_compliant = 0;
constexpr int exit_not_compliant = 1;
constexpr int exit_unchecked = 2;

void usage(const char* self) {
    std::fprintf(
        stderr,
        "usage: %s FILE.pcap [options]\n"
        "Video (ST 2110-20), against the ST 2110-21 sender models:\n"
        "  --rate N[/D]           frame rate as the SDP's exactframerate (60000/1001; 30000/1001\n"
        "                         for 1080i59.94); needed for video and ancillary data\n"
        "  --height H             active lines: 1080, 720 or 2160 (default: as the packets'\n"
        "                         ST 2110-20 sample row headers show, with the scan)\n"
        "  --interlaced           interlaced scan (each field ends with the RTP marker)\n"
        "  --tp TYPE              2110TPN (default), 2110TPNL or 2110TPW\n"
        "  --packets-per-frame N  NPACKETS of a frame (default: the most common in the file)\n"
        "  --align epoch|first    read each frame from the epoch its RTP timestamp names + TRO\n"
        "                         (default: the capture's clock must be the media clock, PTP\n"
        "                         time), or from its first packet\n"
        "  --frames               print every frame's (field's) figures\n"
        "A frame the capture holds only part of (at its start or end) is shown, not judged.\n"
        "Audio (ST 2110-30/-31) and ancillary data (ST 2110-40):\n"
        "  --audio PTIME          packet time: 1ms, 125us, or milliseconds as in the SDP (0.125)\n"
        "  --anc                  ancillary data: a frame's packets every frame period of --rate\n"
        "  --burst N              the stream's largest allowed burst (default 1)\n"
        "Either:\n"
        "  --dst ADDR:PORT        the flow to check when the file holds more than one\n"
        "Time stamps are read at the file's resolution: a packet is late only when its stamp is\n"
        "a whole unit (1 ns, or 1 us) or more after its read.\n"
        "Exit status: 0 the stream is what it declares, 1 it is not, 2 it cannot be checked.\n",
        self);
}

// Accepts only a whole decimal string with nothing after the digits. The explicit '-' test is
// needed because strtoull accepts a sign and negates in unsigned arithmetic, so "-4294967295"
// would otherwise come back as 1 and pass the range check.
bool parse_u32(const char* text, uint32_t& out) {
    char* end = nullptr;
    // strtoull sets errno only when it fails and never clears it, so it is reset here to keep an
    // earlier ERANGE from rejecting a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v > UINT32_MAX || text[0] == '-')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// "N" or "N/D", both positive integers.
bool parse_rate(const std::string& text, VideoFormat& f) {
    // With no slash, substr(0, npos) is the whole text and den stays 1: "50" gives 50/1, and
    // "60000/1001" gives 60000 over 1001. A leading "/" leaves an empty numerator, which parse_u32
    // rejects. The format is written only when both parts are good.
    const size_t slash = text.find('/');
    uint32_t num = 0;
    uint32_t den = 1;
    if (!parse_u32(text.substr(0, slash).c_str(), num) ||
        (slash != std::string::npos && !parse_u32(text.substr(slash + 1).c_str(), den)) ||
        num == 0 || den == 0)
        return false;
    f.rate_num = num;
    f.rate_den = den;
    return true;
}

// A decimal number of milliseconds (as the SDP's ptime) or with a unit, "1ms" or "125us", as
// an exact number of nanoseconds.
std::optional<Rational> parse_ptime(std::string text) {
    // Plain numbers are milliseconds, as in the SDP. For "0.125": whole "0", fraction "125", scale
    // 1000, value 125, result 125 x 1'000'000 / 1000 = 125000 ns. "125us" takes unit 1000 with
    // scale 1, giving the same 125000 ns.
    int64_t unit_ns = 1'000'000;
    // The size > 2 test leaves the bare text "us" or "ms" unstripped, so it then fails the digit
    // check below.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "us") == 0) {
        unit_ns = 1000;
        text.resize(text.size() - 2);
    } else if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        text.resize(text.size() - 2);
    }
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // At most six digits on each side keeps the joined number within twelve digits. That fits
    // stoll and the int128 product with unit_ns. A lone ".", a sign, a second dot or any other
    // character is rejected here.
    if ((whole + fraction).empty() || whole.size() > 6 || fraction.size() > 6 ||
        (whole + fraction).find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int64_t scale = 1;
    for (size_t i = 0; i < fraction.size(); ++i)
        scale *= 10;
    const int64_t value = std::stoll("0" + whole + fraction);
    // A period of zero, such as "0.000", is refused, since the checker divides time by this
    // period.
    if (value == 0)
        return std::nullopt;
    // The power of ten becomes the denominator, so a decimal packet time stays an exact fraction
    // of nanoseconds rather than a rounded double.
    return make_rational(int128{value} * unit_ns, scale);
}

// Splits nanoseconds into whole seconds and a nine-digit remainder: 1500000001 becomes
// "1.500000001 s". Thirty-two bytes hold the largest uint64 seconds with the fraction and unit.
std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64 ".%09" PRIu64 " s", ns / 1'000'000'000u,
                  ns % 1'000'000'000u);
    return text;
}

// For example, "field 2, packet 17, at 12.000000001 s". The frame word follows the scan.
std::string where(const Location& l, const char* frame_word) {
    return std::string(frame_word) + " " + std::to_string(l.frame) + ", packet " +
           std::to_string(l.packet) + ", at " + seconds(l.time_ns);
}

// A partial frame at either edge of the capture is reported with the packets it holds against the
// model's NPACKETS. It is not counted as a failure.
void print_cut(const VideoReport& r, const char* unit) {
    if (r.cut_first)
        std::printf("the first %s began before the capture (%u of %u packets): not judged\n", unit,
                    r.frames.front().packets, r.model.packets);
    if (r.cut_last)
        std::printf("the last %s was cut off by the end of the capture (%u of %u packets): not "
                    "judged\n",
                    unit, r.frames.back().packets, r.model.packets);
}

// The after_epoch column is filled only under epoch alignment and shows "-" otherwise. A cut frame
// shows "cut (not judged)" in place of its verdict. The temporary std::string lives until the
// printf returns, so its c_str stays valid.
void print_frames(const VideoReport& r, const VideoCheckSettings& s, const char* unit) {
    const bool epoch = s.alignment == Alignment::epoch;
    std::printf("%5s %10s %7s %24s %12s %12s %5s %7s %7s %5s  %s\n", unit, "rtp_ts", "packets",
                "first", "after_epoch", "interval", "Cinst", "VRXmax", "VRXmin", "late", "verdict");
    for (size_t f = 0; f < r.frames.size(); ++f) {
        const FrameFigures& ff = r.frames[f];
        char after[32] = "-";
        if (epoch)
            std::snprintf(after, sizeof(after), "%.1f", ff.first_after_epoch_ns);
        std::printf("%5zu %10u %7u %24s %12s %12.1f %5u %7" PRId64 " %7" PRId64 " %5u  %s\n", f,
                    ff.rtp_timestamp, ff.packets, seconds(ff.first_ns).c_str(), after,
                    ff.interval_ns, ff.cinst_max, ff.vrx_max, ff.vrx_min, ff.late_packets,
                    ff.cut ? "cut (not judged)" : std::string(verdict_name(ff.verdict)).c_str());
    }
}

// Prints the model's parameters and limits first, then the aggregate figures, then the
// partial-frame notes. The per-frame table comes only when every_frame is set.
void print_video(const VideoReport& r, const VideoCheckSettings& s, bool every_frame) {
    const ModelParams& m = r.model;
    // In interlaced video each field closes with its own RTP marker, so the figures count fields.
    const char* unit = s.format.interlaced ? "field" : "frame";
    std::printf("model: %u%c %" PRId64 "/%" PRId64 " %s (%s), NPACKETS %u per %s\n",
                s.format.height, s.format.interlaced ? 'i' : 'p', s.format.rate_num,
                s.format.rate_den, std::string(sender_type_name(s.type)).c_str(),
                m.linear ? "linear" : "gapped", m.packets, unit);
    std::printf("       TFRAME %.1f ns, RACTIVE %" PRId64 "/%" PRId64
                ", TRS %.1f ns, TRO %.1f ns, TDRAIN %.1f ns\n",
                to_double(m.tframe), m.ractive.num, m.ractive.den, to_double(m.trs),
                to_double(m.tro), to_double(m.tdrain));
    std::printf("limits: narrow CMAX %u, VRX_FULL %u; wide CMAX %u, VRX_FULL %u\n", m.narrow.cmax,
                m.narrow.vrx_full, m.wide.cmax, m.wide.vrx_full);
    std::printf("read schedule: from each %s's %s\n", unit,
                s.alignment == Alignment::epoch ? "epoch (as its RTP timestamp names it) + TRO"
                                                : "first packet");
    std::printf("%ss: %zu", unit, r.frames.size());
    if (r.interval_max_ns > 0)
        std::printf(", period mean %.1f ns, min %.1f ns, max %.1f ns (nominal %.1f ns)",
                    r.interval_mean_ns, r.interval_min_ns, r.interval_max_ns, to_double(m.period));
    std::printf("\n");
    print_cut(r, unit);
    if (r.wrong_count_frames)
        std::printf("%ss without %u packets: %u\n", unit, m.packets, r.wrong_count_frames);
    // Frames off the period are reported only when each frame is read from its own first packet.
    // Under epoch alignment, the timestamp's epoch fixes the schedule.
    if (s.alignment == Alignment::first_packet && (r.off_period_narrow || r.off_period_wide))
        std::printf("%ss off the period beyond VRX_FULL x TRS: %u narrow, %u wide\n", unit,
                    r.off_period_narrow, r.off_period_wide);
    std::printf("Cinst: max %u (%s)\n", r.cinst_max, where(r.cinst_at, unit).c_str());
    std::printf("VRX: max %" PRId64 " (%s), min %" PRId64 "\n", r.vrx_max,
                where(r.vrx_at, unit).c_str(), r.vrx_min);
    std::printf("late packets: %" PRIu64, r.late_packets);
    if (r.late_packets)
        std::printf(", the latest %.1f ns after its read time (%s)", r.latest_ns,
                    where(r.late_at, unit).c_str());
    std::printf("\n");
    if (every_frame)
        print_frames(r, s, unit);
}

} // namespace

// Options are read first, then the capture of one flow. Audio and ancillary streams go to the
// paced check; everything else goes to the video check against the sender type.
int main(int argc, char** argv) {
    std::string path;
    VideoCheckSettings video;
    bool rate_given = false;
    bool every_frame = false;
    std::optional<Rational> ptime;
    bool anc = false;
    uint32_t burst = 1;
    std::optional<Destination> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // This is the next argument, taken as this option's value. Options that use it skip past
        // it at the end of the loop, and flags leave it to be read as the next argument.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Prints the rejected value, or "(missing)" when the option was last, and gives the
        // unchecked exit code.
        auto bad = [&](const char* what) {
            std::fprintf(stderr, "%s: %s %s\n", argv[0], what, value ? value : "(missing)");
            return exit_unchecked;
        };
        bool takes_value = true;
        if (a == "--rate") {
            if (!value || !parse_rate(value, video.format))
                return bad("bad --rate");
            rate_given = true;
        } else if (a == "--height") {
            if (!value || !parse_u32(value, video.format.height))
                return bad("bad --height");
        } else if (a == "--tp") {
            if (!value || !parse_sender_type(value, video.type))
                return bad("bad --tp (2110TPN, 2110TPNL or 2110TPW):");
        } else if (a == "--packets-per-frame") {
            if (!value || !parse_u32(value, video.format.packets_per_frame) ||
                video.format.packets_per_frame == 0)
                return bad("bad --packets-per-frame");
        } else if (a == "--align") {
            if (value && std::strcmp(value, "epoch") == 0)
                video.alignment = Alignment::epoch;
            else if (value && std::strcmp(value, "first") == 0)
                video.alignment = Alignment::first_packet;
            else
                return bad("bad --align (epoch or first):");
        } else if (a == "--audio") {
            // parse_ptime returns nullopt on bad input, so the assignment inside the test both
            // stores and validates.
            if (!value || !(ptime = parse_ptime(value)))
                return bad("bad --audio packet time");
        } else if (a == "--burst") {
            if (!value || !parse_u32(value, burst) || burst == 0)
                return bad("bad --burst");
        } else if (a == "--dst") {
            if (!value || !(only = parse_destination(value)))
                return bad("bad --dst (ADDR:PORT)");
        } else {
            takes_value = false;
            if (a == "--interlaced") {
                video.format.interlaced = true;
            } else if (a == "--anc") {
                anc = true;
            } else if (a == "--frames") {
                every_frame = true;
            } else if (a == "-h" || a == "--help") {
                usage(argv[0]);
                return exit_compliant;
            } else if (a.starts_with("-") || !path.empty()) {
                usage(argv[0]);
                return exit_unchecked;
            } else {
                path = a;
            }
        }
        i += takes_value ? 1 : 0;
    }
    // The mode follows from the options: --audio, --anc, or video when neither is given.
    const bool audio = ptime.has_value();
    if (path.empty()) {
        usage(argv[0]);
        return exit_unchecked;
    }
    if (audio && anc) {
        std::fprintf(stderr, "%s: --audio and --anc exclude each other\n", argv[0]);
        return exit_unchecked;
    }
    // Ancillary data needs the rate as well as video does, because its period is the frame period.
    if (!audio && !rate_given) {
        std::fprintf(stderr,
                     "%s: video and ancillary data need --rate (the SDP's exactframerate)\n",
                     argv[0]);
        return exit_unchecked;
    }

    Capture capture;
    // read_capture returns an empty string on success and a message otherwise. When --dst is
    // given, only that flow is kept.
    if (std::string e = read_capture(path, only, capture); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return exit_unchecked;
    }
    std::printf("%s: %zu RTP packets from %s to %s", path.c_str(), capture.packets.size(),
                to_string(capture.source).c_str(), to_string(capture.destination).c_str());
    if (!capture.packets.empty())
        std::printf(", ssrc 0x%08x", capture.packets.front().ssrc);
    std::printf("\n");
    if (capture.not_rtp || capture.other_flows || capture.sequence_gaps)
        std::printf("ignored: %" PRIu64 " records that are no IPv4/UDP/RTP, %" PRIu64
                    " of other flows; RTP sequence breaks: %" PRIu64 "\n",
                    capture.not_rtp, capture.other_flows, capture.sequence_gaps);

    // Audio uses the packet time directly. Ancillary data uses one frame period: 1e9 x 1001 /
    // 60000 is about 16683333.3 ns for 60000/1001.
    if (audio || anc) {
        PacedSettings s;
        s.period = audio ? *ptime
                         : make_rational(int128{1'000'000'000} * video.format.rate_den,
                                         video.format.rate_num);
        s.per_frame = anc;
        s.burst = burst;
        PacedReport r;
        if (std::string e = check_paced(capture.packets, s, r); !e.empty()) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), e.c_str());
            return exit_unchecked;
        }
        const char* unit = anc ? "frame" : "packet";
        std::printf("%s time %.1f ns, burst setting %u\n", unit, to_double(s.period), burst);
        // For ancillary data the count shown is the periods, so both figures count frames. For
        // audio it is packets over periods.
        std::printf("%ss: %" PRIu64 " over %" PRIu64 " periods; interval mean %.1f ns, min %.1f "
                    "ns, max %.1f ns\n",
                    unit, anc ? r.periods : r.packets, r.periods, r.interval_mean_ns,
                    r.interval_min_ns, r.interval_max_ns);
        std::printf("largest burst: %u (ending at %s)\n", r.largest_burst,
                    seconds(r.largest_burst_at_ns).c_str());
        // The spread is also given in periods: 62500 ns against a 125000 ns packet time prints
        // 0.500.
        std::printf("spread from the %s grid: %.1f ns (%.3f periods; earliest at %s, latest at "
                    "%s)\n",
                    unit, r.envelope_ns, r.envelope_ns / to_double(s.period),
                    seconds(r.earliest_at_ns).c_str(), seconds(r.latest_at_ns).c_str());
        std::printf("verdict: %s\n", r.compliant ? "compliant" : "not compliant");
        return r.compliant ? exit_compliant : exit_not_compliant;
    }

    // The file's stamp resolution lets the video check call a packet late only when it is a whole
    // unit or more after its read time.
    video.time_resolution_ns = capture.time_resolution_ns;
    // A height still 0 means --height was not given, so it is read from the ST 2110-20 row
    // headers. The interlaced flag is ORed in, so --interlaced holds even when the headers do not
    // show the scan.
    if (video.format.height == 0) {
        const std::optional<SeenRaster> seen = raster_of(capture.packets);
        if (!seen) {
            std::fprintf(stderr,
                         "%s: the packets carry no ST 2110-20 sample row headers to read the "
                         "picture's height from: give --height\n",
                         path.c_str());
            return exit_unchecked;
        }
        video.format.height = seen->height;
        video.format.interlaced = video.format.interlaced || seen->interlaced;
        std::printf("picture: %u active lines, %s (from the sample row headers)\n", seen->height,
                    video.format.interlaced ? "interlaced" : "progressive");
    }
    VideoReport r;
    // assign_frames groups the packets into frames or fields, and that grouping is passed
    // alongside the packets themselves.
    if (std::string e = check_video(capture.packets, assign_frames(capture.packets), video, r);
        !e.empty()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), e.c_str());
        return exit_unchecked;
    }
    print_video(r, video, every_frame);
    // The exit code follows whether the verdict satisfies the declared sender type, not the
    // verdict alone.
    const bool met = meets(r.verdict, video.type);
    std::printf("verdict: %s (%s: %s)\n", std::string(verdict_name(r.verdict)).c_str(),
                std::string(sender_type_name(video.type)).c_str(), met ? "met" : "not met");
    return met ? exit_compliant : exit_not_compliant;
}
