// The timing log: a pcap with nanosecond time stamps holding every packet a queue sent at its
// virtual departure time.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {
namespace {

// A time with a nonzero sub-second part, so the split of the log's time stamps into a seconds
// field and a nanoseconds field is checked in both halves.
constexpr uint64_t t0 = 1'700'000'000'123'456'789;

// One pcap record: `time_ns` is rebuilt from the record's seconds and nanoseconds fields, and
// `bytes` holds the captured frame.
struct PcapRecord {
    uint64_t time_ns;
    std::vector<uint8_t> bytes;
};

// Reads a nanosecond pcap of Ethernet frames; fails the test on anything else.
std::vector<PcapRecord> read_pcap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, which the size check below then reports.
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<PcapRecord> out;
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, &all[at], 4);
        return v;
    };
    // The global header is 24 bytes. Its fields are read in host byte order, so the magic matches
    // only if the file was written in the host's order.
    EXPECT_GE(all.size(), 24u) << path;
    if (all.size() < 24)
        return out;
    EXPECT_EQ(u32(0), 0xa1b23c4du) << "nanosecond magic";
    EXPECT_EQ(u32(4), 0x00040002u) << "version 2.4";
    EXPECT_EQ(u32(20), 1u) << "Ethernet";
    // Each record header is 16 bytes: seconds, nanoseconds, captured length and original length. A
    // tail shorter than a header ends the loop unread.
    for (size_t at = 24; at + 16 <= all.size();) {
        uint32_t caplen = u32(at + 8);
        // Equal lengths mean no frame was cut short in the log.
        EXPECT_EQ(caplen, u32(at + 12));
        EXPECT_LE(at + 16 + caplen, all.size());
        // For example, seconds 1700000000 and nanoseconds 123456789 give back t0.
        out.push_back({uint64_t{u32(at)} * 1'000'000'000 + u32(at + 4),
                       std::vector<uint8_t>(all.begin() + static_cast<long>(at) + 16,
                                            all.begin() + static_cast<long>(at + 16 + caplen))});
        at += 16 + caplen;
    }
    return out;
}

std::string temp_path(const std::string& name) {
    // The process id keeps test processes running at once from sharing a file.
    return ::testing::TempDir() + "kvox_engine_" + std::to_string(getpid()) + "_" + name;
}

using TimingLogs = EngineTest;

TEST_F(TimingLogs, PcapHoldsEveryPacketAtItsDepartureTime) {
    SendQueue& sq = make_queue();
    // The frame is 42 header bytes plus 1158 payload bytes, 1200 bytes or 9600 bits in all. The
    // expected times below space each request by 9600 ns, and that includes the dummy.
    set_rate_limit(sq, 1'000'000, 1200, 1200);
    Buffer& b = buffer(udp_frame(1200 - 42));
    std::string path = temp_path("log.pcap");
    // The log must be on before the engine steps, or the departures go unrecorded.
    ASSERT_TRUE(engine().set_timing_log(sq.sqn(), path));
    write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 1158), false);
    write_dummy_wqe(sq, 1, seg(b, 0, 42), seg(b, 42, 1158), false);
    write_packet_wqe(sq, 2, seg(b, 0, 42), seg(b, 42, 1158), false);
    write_packet_wqe(sq, 3, seg(b, 0, 42), seg(b, 42, 100), false);
    // Producer index 4 makes requests 0 to 3 visible to the engine.
    ring_doorbell(sq, 4);
    engine().step(t0);
    ASSERT_TRUE(engine().set_timing_log(sq.sqn(), "")) << "stopping the log completes the file";

    auto frames = m_tap.take();
    auto records = read_pcap(path);
    ASSERT_EQ(records.size(), 3u) << "a dummy sends no packet";
    // The dummy sends no packet but still takes its 9600 ns slot, so request 2 leaves at t0 + 2 ×
    // 9600. Request 3 leaves one slot after that.
    const uint64_t want[] = {t0, t0 + 2 * 9600, t0 + 3 * 9600};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].time_ns, want[i]);
        EXPECT_EQ(records[i].bytes, frames[i].bytes);
    }
    std::remove(path.c_str());
}

class TimingLogSetting : public EngineTest {
protected:
    void extra_settings(EnvGuard& env) override {
        m_dir = temp_path("logs");
        // mkdir fails if the folder already exists, so each run starts from an empty folder of its
        // own.
        ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
        env.set("KVOX_SWA_TIMING_LOG", m_dir);
    }
    void TearDown() override {
        EngineTest::TearDown();
        for (const std::string& f : m_files)
            std::remove(f.c_str());
        // rmdir removes only an empty folder, so it succeeds only if every log in it was listed in
        // m_files.
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(TimingLogSetting, EveryQueueWritesItsOwnLog) {
    Buffer& b = buffer(udp_frame(100));
    std::vector<uint32_t> sqns;
    // Queue q gets q + 1 packets, so the record count tells the two logs apart.
    for (int q = 0; q < 2; ++q) {
        SendQueue& sq = make_queue();
        for (uint16_t i = 0; i <= q; ++i)
            write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 100), false);
        ring_doorbell(sq, static_cast<uint16_t>(q + 1));
        sqns.push_back(sq.sqn());
    }
    engine().step(t0);
    for (size_t q = 0; q < sqns.size(); ++q) {
        // Each queue is dropped before its log is read, so the file is complete when it is read.
        drop_queue(*model().send_queues.find(sqns[q]));
        char name[64];
        // For example, sqn 0x1a gives "/<adapter name>_sq00001a.pcap".
        std::snprintf(name, sizeof(name), "/%s_sq%06x.pcap", adapter().get_name().c_str(), sqns[q]);
        m_files.push_back(m_dir + name);
        EXPECT_EQ(read_pcap(m_files.back()).size(), q + 1) << m_files.back();
    }
}

// The setting names a folder that does not exist (as a recipe run on a fresh machine would).
class UnwritableTimingLog : public EngineTest {
protected:
    void extra_settings(EnvGuard& env) override {
        // The parent folder does not exist either, so the log folder cannot be made.
        m_dir = temp_path("no-such-folder") + "/logs";
        env.set("KVOX_SWA_TIMING_LOG", m_dir);
    }
    std::string m_dir;
};

TEST_F(UnwritableTimingLog, IsSaidOnceOnStandardErrorWithWhy) {
    ::testing::internal::CaptureStderr();
    // All three queues try to open a log, yet the message must appear once.
    for (int q = 0; q < 3; ++q)
        make_queue();
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t said = 0;
    // Searching again from at + 1 counts every occurrence, including occurrences that lie next to
    // each other.
    for (size_t at = err.find("timing log " + m_dir); at != std::string::npos;
         at = err.find("timing log " + m_dir, at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << err;
    EXPECT_NE(err.find("cannot be created (No such file or directory)"), std::string::npos) << err;
    EXPECT_NE(err.find("KVOX_SWA_TIMING_LOG"), std::string::npos) << err;
}

} // namespace
} // namespace kestavox::swa::test
