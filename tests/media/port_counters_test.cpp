// The adapter's port and destination counters as the main job and the soak run read them, from a
// sysfs-shaped tree in a temporary folder; the split of a stream's loss into what the adapter
// counted for its destination (the machine's) and what nothing explains (a fault); the bound
// that counted lateness puts on any one packet.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/media/port_counters.h"

namespace kestavox::media {
namespace {

namespace fs = std::filesystem;

class PortCountersTest : public testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() /
                 ("kvox_port_counters_" + std::to_string(::getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        const char* old = std::getenv("SYSFS_PATH");
        m_had_root = old != nullptr;
        if (old)
            m_old_root = old;
        setenv("SYSFS_PATH", m_root.c_str(), 1);
    }
    void TearDown() override {
        if (m_had_root)
            setenv("SYSFS_PATH", m_old_root.c_str(), 1);
        else
            unsetenv("SYSFS_PATH");
        fs::remove_all(m_root);
    }
    // An adapter serving `if_name`, with its port's counters (as the adapter writes them:
    // right-aligned in a fixed width).
    void adapter(const std::string& name, const std::string& if_name) {
        fs::create_directories(m_root / "class/infiniband" / name / "device/net" / if_name);
        fs::create_directories(counters(name));
    }
    void set(const std::string& name, const char* counter, uint64_t value) {
        write(counters(name) / counter, value);
    }
    // A destination's counter, made with its folder as the adapter makes it.
    void set_flow(const std::string& name, const std::string& destination, const char* counter,
                  uint64_t value) {
        const fs::path dir = m_root / "class/infiniband" / name / "ports/1/flows" / destination;
        fs::create_directories(dir);
        write(dir / counter, value);
    }
    static void write(const fs::path& file, uint64_t value) {
        std::ofstream out(file, std::ios::trunc);
        char text[32];
        std::snprintf(text, sizeof(text), "%20llu\n", static_cast<unsigned long long>(value));
        out << text;
    }
    fs::path counters(const std::string& name) const {
        return m_root / "class/infiniband" / name / "ports/1/hw_counters";
    }

    fs::path m_root;
    bool m_had_root = false;
    std::string m_old_root;
};

TEST_F(PortCountersTest, CountersAreReadInPlaceAndAMissingOneIsZero) {
    adapter("qsa0", "lo");
    set("qsa0", "out_of_buffer", 5);
    set("qsa0", "tx_late_max_ns", 1200);
    PortCounters port("lo");
    EXPECT_TRUE(port.found());
    EXPECT_EQ(port.read(PortCounter::out_of_buffer), 5u);
    EXPECT_EQ(port.read(PortCounter::rx_discards), 0u) << "not kept by this adapter";
    set("qsa0", "out_of_buffer", 9);
    EXPECT_EQ(port.read(PortCounter::out_of_buffer), 9u) << "read anew each time";
    EXPECT_EQ(port.read_all()[PortCounter::tx_late_max_ns], 1200u);
}

TEST_F(PortCountersTest, TheAdapterOfAnInterfaceAloneOrEveryAdapter) {
    adapter("qsa0", "lo");
    adapter("qsa1", "veth7");
    set("qsa0", "rx_discards", 3);
    set("qsa1", "rx_discards", 40);
    set("qsa0", "tx_late_max_ns", 700);
    set("qsa1", "tx_late_max_ns", 9000);
    EXPECT_EQ(PortCounters("lo").read(PortCounter::rx_discards), 3u);
    EXPECT_EQ(PortCounters("veth7").read(PortCounter::rx_discards), 40u);
    EXPECT_EQ(PortCounters("").read(PortCounter::rx_discards), 43u) << "summed";
    EXPECT_EQ(PortCounters("").read(PortCounter::tx_late_max_ns), 9000u) << "the largest";
    EXPECT_EQ(PortCounters("eth5").read(PortCounter::rx_discards), 43u) << "no adapter names it";
}

TEST_F(PortCountersTest, NoAdapterKeepsCounters) {
    PortCounters port;
    EXPECT_FALSE(port.found());
    EXPECT_EQ(port.read_all().value, PortCounts{}.value);
}

TEST_F(PortCountersTest, ADestinationsCountersAreItsOwn) {
    adapter("qsa0", "lo");
    set("qsa0", "out_of_buffer", 50);
    set("qsa0", "rx_too_long", 2);
    set_flow("qsa0", "239.1.2.3:5004", "out_of_buffer", 3);
    set_flow("qsa0", "239.1.2.3:5004", "rx_too_long", 1);
    set_flow("qsa0", "239.1.2.3:5006", "rx_too_long", 9);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(0xEF010203);
    d.sin_port = htons(5004);
    const FlowCounters flow("lo", d);
    EXPECT_TRUE(flow.found());
    EXPECT_EQ(flow.read().out_of_buffer, 3u) << "not the port's 50";
    EXPECT_EQ(flow.read().rx_too_long, 1u) << "not another port's 9, nor the port's 2";
    set_flow("qsa0", "239.1.2.3:5004", "out_of_buffer", 7);
    EXPECT_EQ(flow.read().out_of_buffer, 7u) << "read anew each time";
    set_flow("qsa0", "239.1.2.3:5004", "rx_host_drops", 40);
    set_flow("qsa0", "239.1.2.3:5004", "rx_drop_fragment", 2);
    set("qsa0", "rx_drop_fragment", 5);
    const FlowCounters again("lo", d);
    EXPECT_EQ(again.read().rx_host_drops, 40u);
    EXPECT_EQ(flow_growth_text({}, again.read()),
              "out_of_buffer 7, rx_too_long 1, rx_host_drops 40, rx_drop_fragment 2");
    EXPECT_NE(receive_growth_text({}, PortCounters("lo").read_all()).find("rx_drop_fragment 5"),
              std::string::npos);
    d.sin_port = htons(5008);
    const FlowCounters unknown("lo", d);
    EXPECT_FALSE(unknown.found());
    EXPECT_EQ(unknown.read().out_of_buffer + unknown.read().rx_too_long, 0u);
}

TEST_F(PortCountersTest, LateCountsAreReadTogether) {
    adapter("qsa0", "lo");
    set("qsa0", "tx_late_packets", 4);
    set("qsa0", "tx_late_ns", 90'000);
    set("qsa0", "tx_late_max_ns", 40'000);
    const LateReading r = PortCounters("lo").read_late();
    EXPECT_EQ(r.packets, 4u);
    EXPECT_EQ(r.sum_ns, 90'000u);
    EXPECT_EQ(r.max_ns, 40'000u);
}

// A loss is the machine's as far as the adapter counted drops of the stream's own destination
// over the run (read once its rule is installed and at the end, so that what it counted before
// explains nothing); beyond it, a fault.
TEST(LossSplit, WhatTheAdapterCountedForTheDestinationIsTheMachinesTheRestAFault) {
    const auto malformed = [](uint64_t n) {
        FlowCounts c;
        for (size_t r = 0; r < drop_reason_count; ++r)
            if (std::string(k_drop_reasons[r]) == "malformed")
                c.drops[r] = n;
        return c;
    };
    struct Case {
        const char* what;
        uint64_t lost;
        FlowCounts start, end;
        uint64_t counted, unexplained;
        uint64_t host = 0; // of those counted, the host's
    } cases[] = {
        {"nothing lost", 0, {0, 0}, {0, 0}, 0, 0},
        {"lost with nothing counted: a fault", 4, {0, 0}, {0, 0}, 0, 4},
        {"every loss counted, no room or too long", 6, {1, 1}, {4, 4}, 6, 0},
        {"counted more than lost: nothing unexplained", 2, {0, 0}, {9, 0}, 2, 0},
        {"lost beyond what was counted", 10, {0, 0}, {3, 0}, 3, 7},
        {"counted before the run explains nothing", 5, {50, 5}, {50, 5}, 0, 5},
        {"dropped by the host before the adapter took them", 30, {0, 0, 2}, {0, 0, 32}, 30, 0, 30},
        {"the host's and no room", 9, {0, 0, 0}, {4, 0, 5}, 9, 0, 5},
        {"malformed for the destination: the sender's, a fault", 3, {}, malformed(3), 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LossSplit split = split_loss(c.lost, c.start, c.end);
        EXPECT_EQ(split.counted, c.counted);
        EXPECT_EQ(split.unexplained, c.unexplained);
        EXPECT_EQ(split.host, c.host);
    }
}

// Between two readings no packet the adapter counted late was later than the sum of their
// lateness, nor than the latest it ever counted.
TEST(LateBound, TheSumsGrowthAndTheLatestBoundAnyOnePacket) {
    struct Case {
        const char* what;
        LateReading start, end;
        uint64_t bound;
    } cases[] = {
        {"none counted", {5, 9'000, 4'000}, {5, 9'000, 4'000}, 0},
        {"one packet 3 ms late", {5, 9'000, 4'000}, {6, 3'009'000, 3'000'000}, 3'000'000},
        {"many a little late: their sum", {0, 0, 0}, {100, 2'500'000, 30'000}, 30'000},
        {"a few late: the sum is below the latest ever",
         {7, 1'000'000, 900'000},
         {9, 1'050'000, 900'000},
         50'000},
        {"an adapter that keeps no sum: the latest it counted", {1, 0, 700}, {2, 0, 800}, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(late_bound(c.start, c.end), c.bound);
    }
}

} // namespace
} // namespace kestavox::media
