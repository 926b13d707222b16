// The checker program over synthetic timing logs: what it prints and how it exits.
#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "conformance/pcap_writer.h"

namespace kestavox::conformance::test {
namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun run(const std::string& args) {
    ToolRun r;
    const std::string command = std::string(KVOX_2110_CHECK) + " " + args + " 2>&1";
    std::FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
        r.out.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Two frames of 1080p59.94 (4320 packets), packet j of frame f at the frame's epoch + TRO +
// j x TRS (100100/27 ns), cut to the nanosecond; `burst` packets share each burst's time.
std::vector<TestPacket> frames_1080p(uint32_t burst) {
    constexpr uint64_t epoch0 = 1'701'700'000'000'000'000; // 102e9 frame periods
    std::vector<TestPacket> out;
    for (uint32_t f = 0; f < 2; ++f)
        for (uint32_t j = 0; j < 4320; ++j) {
            const uint32_t slot = j - j % burst;
            const uint64_t num27 = f * 450450000ull + 17217200 + slot * 100100ull;
            out.push_back({.time_ns = epoch0 + num27 / 27 + 100 * (j % burst),
                           .timestamp = 90000 + 1501 * f,
                           .sequence = static_cast<uint16_t>(out.size()),
                           .marker = j == 4319,
                           .payload = 20});
        }
    return out;
}

const std::string video_args = " --rate 60000/1001 --height 1080 --tp 2110TPN";

TEST(Kvox2110Check, AnEvenSenderIsNarrowAndExitsZero) {
    TempFile f("even.pcap");
    f.write(pcap_bytes(frames_1080p(1)));
    ToolRun r = run(f.path() + video_args + " --packets-per-frame 4320 --frames");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line :
         {"8640 RTP packets from 192.0.2.1:5000 to 239.1.1.1:5004, ssrc 0x12345678",
          "NPACKETS 4320 per frame", "TRS 3707.4 ns, TRO 637674.1 ns, TDRAIN 3510.8 ns",
          "limits: narrow CMAX 6, VRX_FULL 9; wide CMAX 16, VRX_FULL 863", "frames: 2",
          "Cinst: max 1", "late packets: 0", "verdict: narrow (2110TPN: met)"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(Kvox2110Check, MicrosecondCapturesAreReadAtTheirResolution) {
    TempFile f("even_us.pcap");
    f.write(pcap_bytes(frames_1080p(1), {.nanosecond = false}));
    ToolRun r = run(f.path() + video_args + " --align first");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("late packets: 0"), std::string::npos) << r.out;
}

TEST(Kvox2110Check, ABurstySenderFailsItsDeclaredTypeAndExitsOne) {
    TempFile f("bursty.pcap");
    f.write(pcap_bytes(frames_1080p(8)));
    ToolRun r = run(f.path() + video_args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Cinst: max 8 (frame 0, packet 7, at 1701700000.000638374 s)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("verdict: wide (2110TPN: not met)"), std::string::npos) << r.out;
    // The same departures meet a wide sender's promise.
    EXPECT_EQ(run(f.path() + " --rate 60000/1001 --height 1080 --tp 2110TPW").status, 0);
}

TEST(Kvox2110Check, AudioKeepsItsPacketTime) {
    std::vector<TestPacket> packets;
    for (uint16_t i = 0; i < 100; ++i)
        packets.push_back({.time_ns = 1'700'000'000'000'000'000 + 125'000ull * i,
                           .timestamp = 6u * i,
                           .sequence = i,
                           .payload = 300});
    TempFile f("audio.pcap");
    f.write(pcap_bytes(packets));
    ToolRun r = run(f.path() + " --audio 125us");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("verdict: compliant"), std::string::npos) << r.out;
    EXPECT_EQ(run(f.path() + " --audio 0.125").status, 0);
    // Read as a 250 us stream, it sends two packets in every period.
    EXPECT_EQ(run(f.path() + " --audio 250us").status, 1);
}

TEST(Kvox2110Check, WhatCannotBeCheckedExitsTwo) {
    TempFile f("cut.pcap");
    std::vector<uint8_t> bytes = pcap_bytes(frames_1080p(1));
    bytes.resize(bytes.size() - 5);
    f.write(bytes);
    ToolRun r = run(f.path() + video_args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("truncated"), std::string::npos) << r.out;

    for (const char* args :
         {"", " --rate 60000/1001", " --height 1080", " --rate 59.94 --height 1080", " --audio 0",
          " --audio 1ms --anc", " --tp 2110TPX", " --align late", " --dst 239.1.1.1"}) {
        EXPECT_EQ(run(f.path() + args).status, 2) << args;
    }
    EXPECT_EQ(run("/nonexistent.pcap" + video_args).status, 2);
    EXPECT_EQ(run(f.path() + " --rate 50 --height 576").status, 2);
}

} // namespace
} // namespace kestavox::conformance::test
