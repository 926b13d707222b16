// The pcap reader: both time-stamp resolutions and byte orders, and files cut short or lying
// about their lengths.
#include <cstring>

#include <gtest/gtest.h>

#include "conformance/pcap_writer.h"
#include "tools/conformance/pcap_reader.h"

namespace kestavox::conformance::test {
namespace {

// The fraction 123'456'789 ns has digits below the microsecond, so a microsecond file keeps only
// 123'456'000 of it.
constexpr uint64_t t0 = 1'700'000'000'123'456'789;

struct Read {
    std::vector<PcapRecord> records;
    std::vector<std::vector<uint8_t>> bytes;
    std::string error;
};

// The error is read after the loop as well, so an empty string means every record came back and
// the file ended cleanly. Each record's bytes are copied into a vector of its own, which the
// comparisons use.
Read read_all(const std::vector<uint8_t>& file) {
    TempFile f("reader.pcap");
    f.write(file);
    PcapReader reader;
    Read out;
    if (!reader.open(f.path())) {
        out.error = reader.error();
        return out;
    }
    PcapRecord r;
    while (reader.next(r)) {
        out.records.push_back(r);
        out.bytes.emplace_back(r.bytes.begin(), r.bytes.end());
    }
    out.error = reader.error();
    return out;
}

std::vector<std::vector<uint8_t>> three_frames() {
    return {rtp_frame({.payload = 1200}), rtp_frame({.payload = 0}),
            rtp_frame({.payload = 17, .vlan = true})};
}
// The third time lands in the following second, so the seconds field changes as well as the
// fraction.
const std::vector<uint64_t> three_times = {t0, t0 + 1234, t0 + 1'000'001'999};

class Flavours : public ::testing::TestWithParam<PcapFlavour> {};

TEST_P(Flavours, EveryRecordComesBackWithItsTimeAndBytes) {
    const PcapFlavour flavour = GetParam();
    Read got = read_all(pcap_bytes(three_frames(), three_times, flavour));
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // A microsecond file keeps whole microseconds.
        const uint64_t want = flavour.nanosecond ? three_times[i] : three_times[i] / 1000 * 1000;
        EXPECT_EQ(got.records[i].time_ns, want) << i;
        EXPECT_EQ(got.bytes[i], three_frames()[i]) << i;
        EXPECT_EQ(got.records[i].frame_length, three_frames()[i].size());
    }
}

INSTANTIATE_TEST_SUITE_P(, Flavours,
                         ::testing::Values(PcapFlavour{true, false}, PcapFlavour{false, false},
                                           PcapFlavour{true, true}, PcapFlavour{false, true}),
                         [](const auto& info) {
                             return std::string(info.param.nanosecond ? "Nano" : "Micro") +
                                    (info.param.swapped ? "Swapped" : "Native");
                         });

TEST(PcapReader, EveryCutIsATruncationUnlessItFallsBetweenRecords) {
    const std::vector<uint8_t> whole = pcap_bytes(three_frames(), three_times);
    // The 24-byte file header, then 16 bytes of record header plus the frame for each record; a
    // boundary's index is the number of whole records before it.
    std::vector<size_t> boundaries = {24};
    for (const auto& f : three_frames())
        boundaries.push_back(boundaries.back() + 16 + f.size());
    ASSERT_EQ(boundaries.back(), whole.size());
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        Read got = read_all(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
        const auto at = std::find(boundaries.begin(), boundaries.end(), cut);
        if (at != boundaries.end()) {
            EXPECT_EQ(got.error, "") << cut;
            EXPECT_EQ(got.records.size(), static_cast<size_t>(at - boundaries.begin())) << cut;
        } else {
            // A cut under 4 bytes leaves no whole magic number. Every other cut off a boundary,
            // including those inside the file header, is a truncation.
            const char* want = cut < 4 ? "too short" : "truncated";
            EXPECT_NE(got.error.find(want), std::string::npos) << cut << ": " << got.error;
        }
    }
}

struct Spoiled {
    const char* name;
    std::vector<std::pair<size_t, uint32_t>> words; // offset into a file of one record, value
    const char* error;
};

class SpoiledFiles : public ::testing::TestWithParam<Spoiled> {};

TEST_P(SpoiledFiles, AreRefusedWithAReason) {
    std::vector<uint8_t> file = pcap_bytes({rtp_frame({.payload = 100})}, {t0});
    const Spoiled s = GetParam();
    // Words go in host order, which matches the unswapped default of pcap_bytes, so the reader
    // sees these very values; the huge-length case sets both lengths alike so only the size limit
    // is hit.
    for (const auto& [offset, value] : s.words)
        std::memcpy(&file[offset], &value, 4);
    Read got = read_all(file);
    EXPECT_NE(got.error.find(s.error), std::string::npos) << got.error;
    EXPECT_TRUE(got.records.empty());
}

// Offsets: file header 0..23 (magic, version, zone, sigfigs, snaplen, link type); record
// header 24..39 (seconds, fraction, captured length, frame length).
INSTANTIATE_TEST_SUITE_P(
    , SpoiledFiles,
    ::testing::Values(
        Spoiled{"Pcapng", {{0, 0x0a0d0d0a}}, "not a pcap file"},
        Spoiled{"VersionThree", {{4, 3}}, "version 3"},
        Spoiled{"NotEthernet", {{20, 101}}, "not Ethernet"},
        Spoiled{"FractionAboveASecond", {{28, 1'000'000'000}}, "out of range"},
        Spoiled{"CapturedLengthHuge", {{32, 0xffffffff}, {36, 0xffffffff}}, "above 262144"},
        Spoiled{"CapturedAboveFrameLength", {{36, 10}}, "above the frame length"},
        Spoiled{"CapturedBeyondTheFile", {{32, 200}, {36, 200}}, "truncated: 200 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// After a failed open the error names the path, and next gives no record.
TEST(PcapReader, AMissingFileIsAnError) {
    PcapReader reader;
    EXPECT_FALSE(reader.open("/nonexistent/timing.pcap"));
    EXPECT_NE(reader.error().find("/nonexistent/timing.pcap"), std::string::npos);
    PcapRecord r;
    EXPECT_FALSE(reader.next(r));
}

} // namespace
} // namespace kestavox::conformance::test
