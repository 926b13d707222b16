// The checker program over synthetic timing logs: what it prints and how it exits.
#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "conformance/pcap_writer.h"
#include "conformance/synthetic_sender.h"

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

void expect_lines(const ToolRun& r, std::initializer_list<const char*> lines) {
    for (const char* line : lines)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

const std::string video_args = " --rate 60000/1001 --height 1080 --tp 2110TPN";

// One packet of 1200 payload bytes is a 1254-byte Ethernet frame; with preamble, start
// delimiter and inter-frame gap (20 bytes) it holds a 10 Gb/s link 1274 x 0.8 = 1019.2 ns.
constexpr Q k_wire_10g{5096, 5};

// The synthetic senders of 1080p59.94 (4320 packets a frame, three frames), stamped to the
// nearest nanosecond, and their figures worked out by hand from ST 2110-21:
//   TFRAME = 50050000/3 ns, RACTIVE = 1080/1125, TRS = TFRAME x RACTIVE / 4320 = 3707.407 ns,
//   TRO_DEFAULT = 43 x TFRAME / 1125 = 637674.07 ns = 172 TRS,
//   TDRAIN = TFRAME / 4320 / beta (1.1) = 3510.802 ns;
//   narrow CMAX = max(4, floor(258941.06 pkt/s / (43200 x 0.96))) = 6,
//   narrow VRX_FULL = max(8, floor(258941.06 / 27000)) = 9,
//   wide CMAX = max(16, floor(258941.06 / 21600)) = 16, wide VRX_FULL = floor(258941.06 / 300) =
//   863.
// Packet j of a frame is read at TPR0 + j x TRS, TPR0 = its epoch + TRO; VRX counts the packets
// received less those read (a read due at the arrival included); Cinst the bucket's level.
struct SenderCase {
    const char* name;
    Sender sender;
    Shape shape;
    int status; // of a 2110TPN check
    std::vector<const char*> lines;
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

class SyntheticSenders : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SyntheticSenders, GetTheStandardsVerdict) {
    const SenderCase& c = GetParam();
    TempFile f(std::string(c.name) + ".pcap");
    f.write(pcap_bytes(frames_of(send(c.sender, c.shape))));
    const ToolRun r = run(f.path() + video_args + " --packets-per-frame 4320");
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const char* line : c.lines)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

const Sender nearest{.stamp = Stamp::nearest};
const Sender nearest_from_epoch{.from_epoch = true, .stamp = Stamp::nearest};

INSTANTIATE_TEST_SUITE_P(
    , SyntheticSenders,
    ::testing::Values(
        // Packet j at TPR0 + j x TRS, stamped within 0.5 ns of its read: never a whole ns
        // after it, so never late. Packets TRS apart, more than TDRAIN: the bucket has drained
        // the one before, Cinst 1. A stamp rounded down (TPR0 of frame 0 ends in .07 ns) finds
        // its own read not yet done: VRX 1.
        SenderCase{"SpacedTrsFromTpr0",
                   nearest,
                   even,
                   0,
                   {"TRS 3707.4 ns, TRO 637674.1 ns, TDRAIN 3510.8 ns",
                    "limits: narrow CMAX 6, VRX_FULL 9; wide CMAX 16, VRX_FULL 863", "frames: 3",
                    "Cinst: max 1", "VRX: max 1", "late packets: 0",
                    "verdict: narrow (2110TPN: met)"}},
        // Packets 4k..4k+3 leave back to back from packet 4k's read time, 1019.2 ns apart:
        // each arrives at or before its read. The bucket gets them at 0, 1019.2, 2038.4 and
        // 3057.6 ns and drains the first at 3510.8: Cinst 4 (<= 6); it is empty again at
        // 4 x 3510.8 = 14043.2 ns, before the next group at 4 TRS = 14829.6 ns. When packet
        // 4k+3 arrives only packet 4k's read is done: VRX 3 (<= 9).
        SenderCase{
            "GroupsOf4At10GbpsOnTheirTrsSlots",
            nearest,
            groups(4, k_wire_10g),
            0,
            {"Cinst: max 4", "VRX: max 3", "late packets: 0", "verdict: narrow (2110TPN: met)"}},
        // The same 100 us late: packet 4k+i arrives 100000 - 2688.2 i ns after its read,
        // every one of the 12960 late (the receiver's buffer underflows). The latest are the
        // groups' first packets, 100000 ns late plus their stamps' rounding (TPR0 ends in
        // .07 ns, TRS in .41 ns: at most 0.48 ns). The first packet of a frame finds 27
        // reads done (100000 / TRS = 26.97): VRX -26.
        SenderCase{"GroupsOf4At10Gbps100usLate",
                   nearest,
                   [](uint32_t f, uint32_t j) {
                       Place p = groups(4, k_wire_10g)(f, j);
                       p.extra.num += 100000 * p.extra.den;
                       return p;
                   },
                   1,
                   {"Cinst: max 4", "VRX: max 0", ", min -26",
                    "late packets: 12960, the latest 100000.5 ns after its read time",
                    "verdict: not compliant (2110TPN: not met)"}},
        // All 4320 packets back to back from the epoch, 1019.2 ns apart. The bucket never
        // empties: at packet j (t = 1019.2 j) it has drained floor(t / 3510.8); at j = 4319,
        // t = 4401924.8 ns, 1253 drained: Cinst 4320 - 1253 = 3067 > 16. The reads start at
        // TRO: by the last arrival floor((4401924.8 - 637674.07) / TRS) + 1 = 1016 are done,
        // VRX 4320 - 1016 = 3304 > 863. Neither narrow nor wide.
        SenderCase{"WholeFrameAt10GbpsFromTheEpoch",
                   nearest_from_epoch,
                   [](uint32_t, uint32_t j) {
                       return Place{0, {k_wire_10g.num * j, k_wire_10g.den}};
                   },
                   1,
                   {"Cinst: max 3067", "VRX: max 3304", "late packets: 0",
                    "verdict: not compliant (2110TPN: not met)"}},
        // Packet j at the epoch + j x TRS, TRO (172 TRS) before its read: when it arrives the
        // reads of packets up to j - 172 are done (j - 172's is due at that very instant), or
        // up to j - 173 when its stamp was rounded down: VRX 172 or 173, max 173 (> 9, <= 863).
        // Cinst 1. Wide only.
        SenderCase{"SpacedTrsFromTheEpoch",
                   nearest_from_epoch,
                   even,
                   1,
                   {"Cinst: max 1", "VRX: max 173", "late packets: 0",
                    "verdict: wide (2110TPN: not met)"}},
        // 1 ms before the epoch: each packet 1 ms + TRO = 441.73 TRS before its read. Packet j
        // finds the reads up to j - 442 done: VRX 442 (<= 863); while the last 261 reads of a
        // frame are still due the next frame's first packets add to them, which stays below
        // that. Read against the epoch before the first packet the frames would be 16 ms late.
        SenderCase{"SpacedTrsStarting1msBeforeTheEpoch",
                   nearest_from_epoch,
                   [](uint32_t, uint32_t j) {
                       return Place{j, {-1'000'000}};
                   },
                   1,
                   {"Cinst: max 1", "VRX: max 442", "late packets: 0",
                    "verdict: wide (2110TPN: not met)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Kvox2110Check, WideSendersMeetTheWidePromise) {
    for (const auto& [name, shape] :
         {std::pair<const char*, Shape>{"from_epoch", even}, {"early", [](uint32_t, uint32_t j) {
                                                                  return Place{j, {-1'000'000}};
                                                              }}}) {
        TempFile f(std::string(name) + "_wide.pcap");
        f.write(pcap_bytes(frames_of(send(nearest_from_epoch, shape))));
        const ToolRun r = run(f.path() + " --rate 60000/1001 --height 1080 --tp 2110TPW");
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
        expect_lines(r, {"verdict: wide (2110TPW: met)"});
    }
}

TEST(Kvox2110Check, MicrosecondCapturesAreReadAtTheirResolution) {
    TempFile f("even_us.pcap");
    f.write(pcap_bytes(frames_of(send({})), {.nanosecond = false}));
    for (const char* align : {"", " --align first"}) {
        ToolRun r = run(f.path() + video_args + align);
        EXPECT_EQ(r.status, 0) << r.out;
        expect_lines(r, {"late packets: 0"});
    }
}

TEST(Kvox2110Check, ABurstySenderFailsItsDeclaredTypeAndSaysWhere) {
    TempFile f("bursty.pcap");
    // Bursts of 8 packets 100 ns apart, one every 8 TRS: Cinst 8 (> 6, <= 16) at packet 7,
    // which leaves 700 ns after TPR0 (637674.07 ns after the epoch, stamped down).
    f.write(pcap_bytes(frames_of(send({}, groups(8, {100})))));
    ToolRun r = run(f.path() + video_args);
    EXPECT_EQ(r.status, 1) << r.out;
    expect_lines(r, {"Cinst: max 8 (frame 0, packet 7, at 1701700000.000638374 s)",
                     "verdict: wide (2110TPN: not met)"});
    // The same departures meet a wide sender's promise.
    EXPECT_EQ(run(f.path() + " --rate 60000/1001 --height 1080 --tp 2110TPW").status, 0);
}

TEST(Kvox2110Check, WithoutHeightThePictureIsReadFromTheSampleRowHeaders) {
    struct Scan {
        const char* name;
        Sender sender;
        const char* args;
        const char* picture;
        const char* model;
    };
    // 1080 lines of four packets: 540 a field when interlaced, each field numbering its own.
    for (const Scan& s :
         {Scan{"progressive",
               {},
               " --rate 60000/1001",
               "picture: 1080 active lines, progressive (from the sample row headers)",
               "model: 1080p 60000/1001"},
          Scan{"interlaced",
               {.tro = {17617600, 27}, .trs = {200200, 27}, .packets = 2160, .frames = 4},
               " --rate 30000/1001",
               "picture: 1080 active lines, interlaced (from the sample row headers)",
               "model: 1080i 30000/1001"}}) {
        std::vector<TestPacket> packets = frames_of(send(s.sender));
        for (size_t n = 0; n < packets.size(); ++n) {
            const size_t j = n % s.sender.packets;
            packets[n].line = static_cast<int32_t>(j / 4);
            packets[n].second_field = s.sender.packets == 2160 && n / 2160 % 2 == 1;
        }
        TempFile f(std::string(s.name) + "_srd.pcap");
        f.write(pcap_bytes(packets));
        const ToolRun r = run(f.path() + s.args);
        EXPECT_EQ(r.status, 0) << s.name << "\n" << r.out;
        expect_lines(r, {s.picture, s.model, "verdict: narrow (2110TPN: met)"});
    }
    // Payloads without the headers leave nothing to read it from.
    TempFile f("no_srd.pcap");
    f.write(pcap_bytes(frames_of(send({}))));
    const ToolRun r = run(f.path() + " --rate 60000/1001");
    EXPECT_EQ(r.status, 2) << r.out;
    expect_lines(r, {"no ST 2110-20 sample row headers", "give --height"});
}

TEST(Kvox2110Check, ACaptureCutMidFrameIsJudgedByItsWholeFrames) {
    std::vector<TestPacket> packets = frames_of(send({}));
    packets.erase(packets.end() - 320, packets.end());    // the last frame's last 320
    packets.erase(packets.begin(), packets.begin() + 20); // the first frame's first 20
    TempFile f("cut.pcap");
    f.write(pcap_bytes(packets));
    const ToolRun r = run(f.path() + video_args + " --packets-per-frame 4320 --frames");
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines(r, {"the first frame began before the capture (4300 of 4320 packets): not judged",
                     "the last frame was cut off by the end of the capture (4000 of 4320 "
                     "packets): not judged",
                     "cut (not judged)", "verdict: narrow (2110TPN: met)"});
}

TEST(Kvox2110Check, TimestampsOffTheCapturesClockAskForFirstPacketReading) {
    // The capture stamped in UTC, 37 s behind the TAI its RTP timestamps count.
    std::vector<RtpPacket> packets = send({});
    for (RtpPacket& p : packets)
        p.time_ns -= 37'000'000'000;
    TempFile f("utc.pcap");
    f.write(pcap_bytes(frames_of(packets)));
    ToolRun r = run(f.path() + video_args);
    EXPECT_EQ(r.status, 2) << r.out;
    expect_lines(r, {"names an epoch 36.999 s after its first packet",
                     "read the frames from their first packets instead"});
    r = run(f.path() + video_args + " --align first");
    EXPECT_EQ(r.status, 0) << r.out;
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
    expect_lines(r, {"verdict: compliant"});
    EXPECT_EQ(run(f.path() + " --audio 0.125").status, 0);
    // Read as a 250 us stream, it sends two packets in every period.
    EXPECT_EQ(run(f.path() + " --audio 250us").status, 1);
}

TEST(Kvox2110Check, TheHelpSaysWhatVideoNeeds) {
    const ToolRun r = run("--help");
    EXPECT_EQ(r.status, 0);
    expect_lines(r, {"needed for video and ancillary data", "default: as the packets'"});
    const ToolRun missing = run("any.pcap --height 1080");
    EXPECT_EQ(missing.status, 2);
    expect_lines(missing, {"need --rate"});
}

TEST(Kvox2110Check, WhatCannotBeCheckedExitsTwo) {
    TempFile f("truncated.pcap");
    std::vector<uint8_t> bytes = pcap_bytes(frames_of(send({})));
    bytes.resize(bytes.size() - 5);
    f.write(bytes);
    ToolRun r = run(f.path() + video_args);
    EXPECT_EQ(r.status, 2);
    expect_lines(r, {"truncated"});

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
