// The adapter's port counters as the main job and the soak run read them, from a sysfs-shaped
// tree in a temporary folder, and the split of a stream's loss into what the port counted (the
// machine's) and what nothing explains (a fault).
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
        std::ofstream out(counters(name) / counter, std::ios::trunc);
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

// A loss is the machine's as far as the growth of the port's receive counters over the run
// goes (counters read at the start and at the end, so what the port counted before the run
// explains nothing); beyond it, a fault.
TEST(LossSplit, WhatThePortCountedOverTheRunIsTheMachinesTheRestAFault) {
    auto counts = [](uint64_t no_room, uint64_t discards, uint64_t too_long) {
        PortCounts c;
        c.value[static_cast<size_t>(PortCounter::out_of_buffer)] = no_room;
        c.value[static_cast<size_t>(PortCounter::rx_discards)] = discards;
        c.value[static_cast<size_t>(PortCounter::rx_too_long)] = too_long;
        return c;
    };
    struct Case {
        const char* what;
        uint64_t lost;
        PortCounts start, end;
        uint64_t counted, unexplained;
    } cases[] = {
        {"nothing lost", 0, counts(0, 0, 0), counts(0, 0, 0), 0, 0},
        {"lost with nothing counted: a fault", 4, counts(0, 0, 0), counts(0, 0, 0), 0, 4},
        {"every loss counted by the three", 6, counts(1, 1, 1), counts(3, 3, 3), 6, 0},
        {"the port counted more (other flows): nothing unexplained", 2, counts(0, 0, 0),
         counts(0, 9, 0), 2, 0},
        {"lost beyond what the port counted", 10, counts(0, 0, 0), counts(3, 0, 0), 3, 7},
        {"counted before the run explains nothing", 5, counts(50, 0, 0), counts(50, 0, 0), 0, 5},
        {"discards of the host's receive socket", 7, counts(0, 100, 0), counts(0, 107, 0), 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LossSplit split = split_loss(c.lost, c.start, c.end);
        EXPECT_EQ(split.counted, c.counted);
        EXPECT_EQ(split.unexplained, c.unexplained);
    }
}

} // namespace
} // namespace kestavox::media
