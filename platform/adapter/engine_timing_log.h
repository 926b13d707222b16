// The timing log of one send queue: every packet as it left, stamped with its departure time in
// nanoseconds, in a pcap file with nanosecond time stamps. This is what an ST 2110-21 sender
// conformance check reads; the time stamps are the adapter's real-time clock (TAI), the time
// base that ST 2110-21 schedules are aligned to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestavox::swa {

class TimingLog {
public:
    // Null when the file cannot be created.
    static std::unique_ptr<TimingLog> create(const std::string& path);
    ~TimingLog();
    TimingLog(const TimingLog&) = delete;
    TimingLog& operator=(const TimingLog&) = delete;

    void record(const uint8_t* frame, uint32_t len, uint64_t departure_ns);
    const std::string& path() const { return m_path; }
    // True once a write failed; the log then records nothing more.
    bool failed() const { return m_failed; }

private:
    TimingLog(std::FILE* file, std::string path);
    std::FILE* m_file;
    std::string m_path;
    std::vector<char> m_buffer;
    bool m_failed = false;
};

} // namespace kestavox::swa
