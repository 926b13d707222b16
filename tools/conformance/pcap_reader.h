// Reads a classic pcap file of Ethernet frames, record by record: the software adapter's timing
// logs (nanosecond time stamps) and ordinary captures (microsecond time stamps), in either byte
// order. Every length in the file is checked before it is used, so a truncated or hostile file
// ends in an error naming the offset, never in a read past the data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kestavox::conformance {

struct PcapRecord {
    uint64_t time_ns = 0;
    uint32_t frame_length = 0;      // on the wire; at least the captured bytes
    std::span<const uint8_t> bytes; // valid until the next call of next()
};

class PcapReader {
public:
    // The largest captured length a record may claim (that of common capture tools).
    static constexpr uint32_t max_record_bytes = 262144;

    PcapReader() = default;
    ~PcapReader();
    PcapReader(const PcapReader&) = delete;
    PcapReader& operator=(const PcapReader&) = delete;

    // False with error() set when the file cannot be read or is no pcap of Ethernet frames.
    bool open(const std::string& path);
    // The next record: false at the end of the file, or on an error (error() is then set).
    bool next(PcapRecord& record);
    const std::string& error() const { return m_error; }
    bool nanosecond() const { return m_nanosecond; }
    uint64_t records() const { return m_records; }

private:
    bool fail(const std::string& what);
    uint32_t u32(const uint8_t* p) const;

    std::FILE* m_file = nullptr;
    std::vector<char> m_stream_buffer;
    std::vector<uint8_t> m_bytes;
    std::string m_path;
    std::string m_error;
    uint64_t m_offset = 0;
    uint64_t m_records = 0;
    bool m_swapped = false;
    bool m_nanosecond = false;
};

} // namespace kestavox::conformance
