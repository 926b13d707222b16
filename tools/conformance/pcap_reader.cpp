/*
 * Reads classic pcap files through one FILE with a large buffer. open() checks the file header and
 * records the byte order and the time stamp unit, and next() then decodes one record per call. Any
 * failure goes through fail(), which stores the message; next() then keeps returning false. The
 * bytes of each record live in a reused member buffer.
 */
#include "tools/conformance/pcap_reader.h"

#include <cerrno>
#include <cstring>

namespace kestavox::conformance {

namespace {
constexpr uint32_t magic_microsecond = 0xa1b2c3d4;
constexpr uint32_t magic_nanosecond = 0xa1b23c4d;
constexpr uint32_t linktype_ethernet = 1;
constexpr size_t file_header_bytes = 24;
constexpr size_t record_header_bytes = 16;
} // namespace

PcapReader::~PcapReader() {
    // The FILE is closed in the destructor body, before m_stream_buffer (its setvbuf buffer) is
    // destroyed.
    if (m_file)
        std::fclose(m_file);
}

bool PcapReader::fail(const std::string& what) {
    m_error = m_path + ": " + what;
    return false;
}

uint32_t PcapReader::u32(const uint8_t* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    // Fields are copied unaligned and swapped only when the header's magic showed the other byte
    // order.
    return m_swapped ? __builtin_bswap32(v) : v;
}

bool PcapReader::open(const std::string& path) {
    m_path = path;
    // The "e" mode flag is the glibc extension for close-on-exec.
    m_file = std::fopen(path.c_str(), "rbe");
    if (!m_file)
        return fail(std::strerror(errno));
    // Records are read one by one: let the stream gather them into large reads.
    m_stream_buffer.resize(1 << 20);
    // setvbuf must come before the first read; the buffer is a member so that it lives as long as
    // the FILE.
    std::setvbuf(m_file, m_stream_buffer.data(), _IOFBF, m_stream_buffer.size());

    uint8_t h[file_header_bytes];
    size_t got = std::fread(h, 1, sizeof(h), m_file);
    if (got < 4)
        return fail("too short for a pcap file");
    uint32_t magic;
    std::memcpy(&magic, h, 4);
    // Read natively, a file in the other byte order shows a byte-swapped magic; this decides the
    // swapping for every later field.
    m_swapped = magic == __builtin_bswap32(magic_microsecond) ||
                magic == __builtin_bswap32(magic_nanosecond);
    magic = m_swapped ? __builtin_bswap32(magic) : magic;
    if (magic != magic_microsecond && magic != magic_nanosecond)
        return fail("not a pcap file (pcapng and other formats are not read)");
    // The magic also decides the unit of the time stamp fraction: nanoseconds or microseconds.
    m_nanosecond = magic == magic_nanosecond;
    if (got < sizeof(h))
        return fail("truncated file header");
    uint16_t version_major;
    std::memcpy(&version_major, h + 4, 2);
    version_major = m_swapped ? __builtin_bswap16(version_major) : version_major;
    if (version_major != 2)
        return fail("pcap version " + std::to_string(version_major) + " is not read (2 is)");
    if (u32(h + 20) != linktype_ethernet)
        return fail("link type " + std::to_string(u32(h + 20)) + " is not Ethernet");
    m_offset = sizeof(h);
    return true;
}

bool PcapReader::next(PcapRecord& record) {
    if (!m_file || !m_error.empty())
        return false;
    uint8_t h[record_header_bytes];
    size_t got = std::fread(h, 1, sizeof(h), m_file);
    // A clean end of file is zero bytes with no stream error; a partial header is reported below
    // as truncation.
    if (got == 0 && !std::ferror(m_file))
        return false;
    if (std::ferror(m_file))
        return fail(std::string("read error: ") + std::strerror(errno));
    const std::string at =
        "record " + std::to_string(m_records) + " at offset " + std::to_string(m_offset) + ": ";
    if (got < sizeof(h))
        return fail(at + "truncated record header");
    const uint32_t seconds = u32(h);
    const uint32_t fraction = u32(h + 4);
    const uint32_t captured = u32(h + 8);
    const uint32_t length = u32(h + 12);
    // A fraction at or above one second in the file's unit is rejected.
    if (fraction >= (m_nanosecond ? 1'000'000'000u : 1'000'000u))
        return fail(at + "time stamp fraction " + std::to_string(fraction) + " out of range");
    if (captured > max_record_bytes)
        return fail(at + "captured length " + std::to_string(captured) + " above " +
                    std::to_string(max_record_bytes));
    // Both length checks run before m_bytes is sized, so a claimed length never sets the
    // allocation or read size unchecked.
    if (captured > length)
        return fail(at + "captured length " + std::to_string(captured) +
                    " above the frame length " + std::to_string(length));
    m_bytes.resize(captured);
    if (std::fread(m_bytes.data(), 1, captured, m_file) != captured)
        return fail(at + "truncated: " + std::to_string(captured) + " bytes announced");
    record.time_ns =
        uint64_t{seconds} * 1'000'000'000u + (m_nanosecond ? fraction : fraction * 1000ull);
    record.frame_length = length;
    // The span points into m_bytes, which the next call resizes and overwrites.
    record.bytes = std::span<const uint8_t>(m_bytes.data(), captured);
    // m_offset tracks the file position only to name it in error messages.
    m_offset += sizeof(h) + captured;
    ++m_records;
    return true;
}

} // namespace kestavox::conformance
