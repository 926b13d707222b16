/*
 * Parses the demo program's command line into Options, prints its help text, and reads or writes a
 * whole text file with a readable reason when that fails. parse_options walks argv once. A lambda
 * takes each option's value by moving the shared index forward. Rules that join two options are
 * checked only after every argument has been seen. read_file and write_file both refuse a folder
 * before opening anything, and on failure put the system's error text into `error`.
 */
#include "tools/demo/demo_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestavox::demo {

// Prints the full help text to `to`, with `self` as the program name on the first line. It checks
// nothing and returns nothing, so the caller decides which stream gets it and what exit status
// follows.
void usage(std::FILE* to, const char* self) {
    std::fprintf(
        to,
        "usage: %s [--seconds N] [--sdp FILE] [--write-sdp FILE] [--announce]\n"
        "          [--send-only | --receive-only] [--spin] [--period-tolerance NS]\n"
        "Sends a stream (by default 1080p59.94 4:2:2 10-bit ST 2110-20, or the first\n"
        "media block of FILE and its ST 2022-7 partner), receives it back on the same\n"
        "adapter and checks every packet; one line of figures a second.\n"
        "  --seconds N             run this long (default 5); Ctrl-C ends it early\n"
        "  --sdp FILE              send the stream FILE describes\n"
        "  --write-sdp FILE        write the stream's SDP to FILE (for ffplay, GStreamer)\n"
        "  --announce              announce the stream's SDP with SAP (RFC 2974, to\n"
        "                          239.255.255.255:9875) before it starts, for analysers\n"
        "                          such as tshark (a dynamic payload type's clock rate)\n"
        "  --send-only             only send, paced in real time, for other programs\n"
        "                          (or another kvox_demo --receive-only) to receive\n"
        "  --receive-only          only receive the stream the SDP describes, from any\n"
        "                          sender: checks its RTP version, payload type and\n"
        "                          sequence, counts frames by the marker bit, not the\n"
        "                          bytes (another program's picture is its own); takes\n"
        "                          datagrams up to the SDP's MAXUDP, or up to 8150 bytes\n"
        "                          (a receive stride holds a frame of 8192 bytes); the\n"
        "                          library reports a longer one bad (17), the sender's\n"
        "                          (exit status 3); as another user than root nothing\n"
        "                          can reach it (exit status 2)\n"
        "  --spin                  receive by spinning in kvox_in_get_next_chunk, a core\n"
        "                          a stream, for the least latency (by default the\n"
        "                          receiver sleeps on the stream's event channel)\n"
        "  --period-tolerance NS   how far a frame period measured from the receive\n"
        "                          timestamps may be from the SDP's (on the in-process\n"
        "                          wire a pacing slot for uncompressed video, a\n"
        "                          packet's time for ST 2022-6 and ST 2110-22, 100 ns\n"
        "                          for audio, a frame for ancillary data; on a packet\n"
        "                          wire 2 ms; not held with --receive-only); a period\n"
        "                          off by no more than the hold-ups measured around it\n"
        "                          explain is shown as such, not held\n"
        "  --help                  this text\n"
        "Alone, either end uses the software adapter's own wire and pacing (the packet\n"
        "wire as root, realtime pacing) so that other programs on the host can take\n"
        "part; together they use the in-process wire and fast pacing (realtime pacing\n"
        "on a wire set with KVOX_SWA_WIRE).\n"
        "Exit status: 0 everything arrived as sent and the library's timing held\n"
        "(--send-only: was sent; --receive-only: packets arrived, none lost or bad),\n"
        "1 a fault of the library (lost, bad, a period off or a call stalled beyond\n"
        "what the machine's measured hold-ups explain, a refusal), 2 bad usage\n"
        "(--receive-only where no other program can reach it included), 3 this host\n"
        "cannot run the stream as asked, not the library's fault: no adapter to run\n"
        "on (a wire set with KVOX_SWA_WIRE that cannot open: the line before says\n"
        "why), the stream's address held by another program's socket, or (with\n"
        "--receive-only) nothing usable arrived, the sender's datagrams being longer\n"
        "than a receive stream takes.\n",
        self);
}

// Sets only the fields of `o` that a given option names and leaves the others as the caller set
// them. On the first bad argument it returns false with `error` set, and `o` may already hold the
// options read before that one. A repeated --seconds, --sdp or --write-sdp keeps the last value.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The option's value, or null (with the error said) when it has none.
        auto value = [&](const char* what) -> const char* {
            // Moving `i` forward here stops the value from being read as an option. For "--seconds
            // 10", `i` moves from "--seconds" to "10", and the loop's own ++i then steps past it.
            if (i + 1 < argc)
                return argv[++i];
            error = a + " needs " + what;
            return nullptr;
        };
        if (a == "--seconds") {
            const char* v = value("a number of seconds, 1 to 86400");
            if (!v)
                return false;
            char* end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(v, &end, 10);
            // strtoul accepts a leading minus sign by negating the value, so "-5" is refused by
            // the v[0] test. A trailing "s" in "5s" leaves *end nonzero. errno is cleared first so
            // that an overflow past unsigned long can be seen. "0" and "86401" fail the range
            // test, while "86400" passes.
            if (*v == '\0' || *end != '\0' || errno != 0 || n == 0 || n > 86400 || v[0] == '-') {
                error = a + " needs a number of seconds, 1 to 86400, not \"" + v + "\"";
                return false;
            }
            o.seconds = static_cast<unsigned>(n);
        } else if (a == "--sdp" || a == "--write-sdp") {
            const char* v = value("a file name");
            if (!v)
                return false;
            (a == "--sdp" ? o.sdp_file : o.sdp_out) = v;
        } else if (a == "--send-only" || a == "--receive-only") {
            const Mode m = a == "--send-only" ? Mode::send_only : Mode::receive_only;
            // Mode::both means neither option has been given yet. The same option twice is
            // accepted, and the other one is refused whichever of the two comes first.
            if (o.mode != Mode::both && o.mode != m) {
                error = "--send-only and --receive-only exclude each other";
                return false;
            }
            o.mode = m;
        } else if (a == "--spin") {
            o.spin = true;
        } else if (a == "--period-tolerance") {
            const char* v = value("a number of ns, 0 or more");
            if (!v)
                return false;
            char* end = nullptr;
            o.tolerance_ns = std::strtod(v, &end);
            // !(x >= 0) also rejects NaN, because every comparison with NaN is false, and isfinite
            // rejects "inf". tolerance_ns has already been written, so after a failure it holds
            // the rejected value.
            if (*v == '\0' || *end != '\0' || !(o.tolerance_ns >= 0) ||
                !std::isfinite(o.tolerance_ns)) {
                error = a + " needs a number of ns, 0 or more, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--announce") {
            o.announce = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    // This is checked after the loop so that the order of --announce and --receive-only on the
    // command line does not matter.
    if (o.announce && o.mode == Mode::receive_only) {
        error = "--announce announces a stream this program sends: not with --receive-only";
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string& text, std::string& error) {
    struct stat st {};
    // A folder gets its own message here instead of a later open or read error. If stat fails, the
    // open below reports the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "it is a folder, not a file";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    std::stringstream s;
    s << in.rdbuf();
    // bad() is true only on a stream failure, not at end of file, so an empty file returns true
    // with empty `text`. `text` is left untouched on every failure.
    if (in.bad()) {
        error = std::strerror(errno);
        return false;
    }
    text = s.str();
    return true;
}

bool write_file(const std::string& path, const std::string& text, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "it is a folder, not a file";
        return false;
    }
    // "w" truncates an existing file at open, so a write that fails later leaves the file shorter
    // than before.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // errno is saved straight after fwrite because fclose may change it. The error then names the
    // write's failure when fwrite fell short, and the close's failure when only fclose failed.
    const int write_errno = errno;
    if (std::fclose(f) != 0 || !written) {
        error = std::strerror(written ? errno : write_errno);
        return false;
    }
    return true;
}

} // namespace kestavox::demo
