#include "platform/adapter/engine_timing_log.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/adapter/swa_debug.h"

namespace kestavox::swa {

namespace {
// pcap file header with the nanosecond magic; link type 1 is Ethernet.
struct PcapHeader {
    uint32_t magic = 0xa1b23c4d;
    uint16_t major = 2;
    uint16_t minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 65535;
    uint32_t linktype = 1;
};
struct PcapRecord {
    uint32_t sec;
    uint32_t nsec;
    uint32_t caplen;
    uint32_t len;
};
static_assert(sizeof(PcapHeader) == 24 && sizeof(PcapRecord) == 16);

constexpr size_t buffer_bytes = 1 << 20;

// A log the user asked for and does not get is said on standard error, without the debug
// setting: once for each folder, since every queue's log there fails alike. The folders said
// are kept for the life of the process (an engine may still close a log as it exits).
void warn_once(const std::string& path, const char* what, int error) {
    static std::mutex* s_warned_mutex = new std::mutex; // guards s_warned
    static std::set<std::string>* s_warned = new std::set<std::string>;
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    {
        std::lock_guard<std::mutex> lock(*s_warned_mutex);
        if (!s_warned->insert(dir).second)
            return;
    }
    SWA_NOTICE("timing log %s %s (%s); said once for the logs in %s (KVOX_SWA_TIMING_LOG)",
               path.c_str(), what, std::strerror(error), dir.c_str());
}
} // namespace

std::unique_ptr<TimingLog> TimingLog::create(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) {
        warn_once(path, "cannot be created", errno);
        return nullptr;
    }
    std::unique_ptr<TimingLog> log(new TimingLog(f, path));
    PcapHeader h;
    if (std::fwrite(&h, sizeof(h), 1, f) != 1)
        log->m_failed = true;
    return log;
}

TimingLog::TimingLog(std::FILE* file, std::string path)
    : m_file(file), m_path(std::move(path)), m_buffer(buffer_bytes) {
    // Packets are logged one by one: let the stream gather them into large writes.
    std::setvbuf(m_file, m_buffer.data(), _IOFBF, m_buffer.size());
}

TimingLog::~TimingLog() {
    if (std::fclose(m_file) != 0 && !m_failed)
        warn_once(m_path, "could not be completed", errno);
}

void TimingLog::record(const uint8_t* frame, uint32_t len, uint64_t departure_ns) {
    if (m_failed)
        return;
    PcapRecord r{static_cast<uint32_t>(departure_ns / 1'000'000'000u),
                 static_cast<uint32_t>(departure_ns % 1'000'000'000u), len, len};
    if (std::fwrite(&r, sizeof(r), 1, m_file) != 1 || std::fwrite(frame, 1, len, m_file) != len) {
        m_failed = true;
        warn_once(m_path, "cannot be written further", errno);
    }
}

} // namespace kestavox::swa
