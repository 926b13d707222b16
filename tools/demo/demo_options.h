// The demo's command line: its options, the usage text with its exit statuses, and the files
// it reads and writes for the user.
#pragma once

#include <cstdio>
#include <string>

namespace kestavox::demo {

constexpr int exit_ok = 0;
constexpr int exit_fault = 1; // lost, bad or mistimed packets, or the library refused
constexpr int exit_usage = 2;
// Not the library's doing: this host cannot run the stream as asked (no adapter to run on, its
// address held by another program's socket), or (--receive-only) nothing usable arrived
// because the sender's datagrams are longer than a receive stream takes.
constexpr int exit_cannot_run = 3;

enum class Mode { both, send_only, receive_only };

struct Options {
    unsigned seconds = 5;
    std::string sdp_file;
    std::string sdp_out; // where to write the SDP of the stream
    Mode mode = Mode::both;
    bool spin = false;        // receive by spinning, not waiting on the event channel
    double tolerance_ns = -1; // frame period tolerance; < 0: the wire's default
    bool announce = false;    // the description with SAP before the stream starts
    bool help = false;
};

void usage(std::FILE* to, const char* self);
// False with what is wrong, naming the option at fault.
bool parse_options(int argc, char** argv, Options& o, std::string& error);
// False with the reason (a folder, or the system's word for it).
bool read_file(const std::string& path, std::string& text, std::string& error);
bool write_file(const std::string& path, const std::string& text, std::string& error);

} // namespace kestavox::demo
