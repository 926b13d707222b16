// Synthetic timing logs: IPv4/UDP/RTP Ethernet frames stamped with chosen departure times, in a
// pcap of either time-stamp resolution and byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestavox::conformance::test {

struct TestPacket {
    uint64_t time_ns = 0;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    bool marker = false;
    uint16_t dst_port = 5004;
    uint32_t dst_address = 0xef010101; // 239.1.1.1
    uint16_t payload = 1200;           // bytes after the RTP header
    bool vlan = false;
    // >= 0: the payload starts as ST 2110-20's, with the extended sequence number and one
    // sample row data header for the rest of it, on this line of the first or second field.
    int32_t line = -1;
    bool second_field = false;
};

// An Ethernet frame (optionally VLAN tagged) with IPv4, UDP and a 12-byte RTP header.
std::vector<uint8_t> rtp_frame(const TestPacket& p);

struct PcapFlavour {
    bool nanosecond = true;
    bool swapped = false; // written in the other byte order
};

// A whole pcap file; the records carry `frames`, stamped with `times_ns`.
std::vector<uint8_t> pcap_bytes(const std::vector<std::vector<uint8_t>>& frames,
                                const std::vector<uint64_t>& times_ns, PcapFlavour flavour = {});
std::vector<uint8_t> pcap_bytes(const std::vector<TestPacket>& packets, PcapFlavour flavour = {});

// A file in the test's temporary folder, removed when this goes.
class TempFile {
public:
    explicit TempFile(const std::string& name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }
    void write(const std::vector<uint8_t>& bytes) const;

private:
    std::string m_path;
};

} // namespace kestavox::conformance::test
