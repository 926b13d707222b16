// The sysfs view, the safety rule and the settings of the software adapter.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/adapter/interface_probe.h"
#include "platform/adapter/platform.h"
#include "platform/adapter/sysfs_view.h"
#include "tests/platform/platform_fixture.h"

namespace kestavox::swa::test {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a missing
// entry fails the comparison instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using SysfsViewTest = PlatformTest;

TEST_F(SysfsViewTest, DiscoveryFindsTheAdapterUnderSysfsPath) {
    // The platform publishes the root of its sysfs view in SYSFS_PATH, and every path below is
    // built under that root.
    const char* root = std::getenv("SYSFS_PATH");
    ASSERT_NE(root, nullptr) << "the view names itself in SYSFS_PATH";
    const AdapterIdentity& id = adapter().model().identity();
    std::string r = root;
    // The ifindex file holds the decimal index followed by a newline, which is why the expected
    // text ends in "\n".
    EXPECT_EQ(slurp(r + "/class/infiniband/" + id.name + "/device/net/" + id.ifname + "/ifindex"),
              std::to_string(id.ifindex) + "\n");
    std::string mac = slurp(r + "/class/net/" + id.ifname + "/address");
    // A MAC such as "aa:bb:cc:dd:ee:ff" is 17 characters, plus the trailing newline, which makes
    // 18.
    EXPECT_EQ(mac.size(), 18u);
    EXPECT_NE(mac, "00:00:00:00:00:00\n") << "discovery drops a port without a MAC";
    std::string vpd = slurp(r + "/class/net/" + id.ifname + "/device/vpd");
    // The VPD serial is stored as the keyword "SN", then a one-byte length, then that many
    // characters of value.
    size_t sn = vpd.find("SN");
    ASSERT_NE(sn, std::string::npos);
    // Casting the length byte to uint8_t keeps lengths above 127 from turning negative; a length
    // byte of 12 takes the 12 characters starting at sn + 3.
    EXPECT_EQ(vpd.substr(sn + 3, static_cast<uint8_t>(vpd[sn + 2])), id.serial);
    EXPECT_FALSE(slurp(r + "/devices/system/cpu/online").empty());
    // The port's counters, and the folder where those of each destination of its rules go.
    const std::string port = r + "/class/infiniband/" + id.name + "/ports/1";
    // std::stoull stops at the trailing newline, so a file holding "0\n" reads as 0; every counter
    // starts at zero on a new adapter.
    for (const char* counter : {"out_of_buffer", "rx_discards", "rx_too_long", "tx_late_packets",
                                "tx_late_max_ns", "tx_late_ns"})
        EXPECT_EQ(std::stoull(slurp(port + "/hw_counters/" + counter)), 0u) << counter;
    EXPECT_TRUE(std::filesystem::is_directory(port + "/flows"));
}

// Views are folders named /tmp/kvox_swa_sysfs.<pid>.<suffix>. Building a platform removes those
// whose pid no longer runs and keeps those whose pid is still running.
TEST_F(SysfsViewTest, AViewItsProcessLeftBehindGoesWithTheNextPlatform) {
    // A process that is gone (a child that ended with _exit) and this one, still running.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string gone = "/tmp/kvox_swa_sysfs." + std::to_string(child) + ".stale";
    const std::string alive = "/tmp/kvox_swa_sysfs." + std::to_string(getpid()) + ".other";
    // Both folders get a small class/net tree so that they look like real views.
    for (const std::string& dir : {gone, alive}) {
        std::filesystem::create_directories(dir + "/class/net");
        std::ofstream(dir + "/class/net/address") << "00:00:00:00:00:01\n";
    }
    // Only a fresh platform, built by Platform::get after the reset, sweeps old views.
    ASSERT_TRUE(reset_platform());
    Platform::get();
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(alive)) << "a running process keeps its view";
    // The platform kept this folder, so the test removes it itself.
    std::filesystem::remove_all(alive);
    const char* root = std::getenv("SYSFS_PATH");
    ASSERT_NE(root, nullptr);
    // find returning 0 means the new root starts with this process's own prefix.
    EXPECT_EQ(std::string(root).find("/tmp/kvox_swa_sysfs." + std::to_string(getpid()) + "."), 0u)
        << root;
}

// An interface is refused when it has a default route or a global address, unless allow is set.
// The last case shows that allow overrides both conditions.
TEST(SafetyRule, OnlyInterfacesWithoutRoutesOrGlobalAddresses) {
    struct Case {
        bool route;
        bool global;
        bool allow;
        bool refused;
    } cases[] = {{false, false, false, false},
                 {true, false, false, true},
                 {false, true, false, true},
                 {true, true, true, false}};
    for (const Case& c : cases) {
        InterfaceInfo info;
        info.name = "eth9";
        info.default_route = c.route;
        info.global_address = c.global;
        // An empty reason means the interface is served; any text is the reason it is refused.
        EXPECT_EQ(!refusal_reason(info, c.allow).empty(), c.refused)
            << c.route << c.global << c.allow;
    }
    InterfaceInfo lo;
    // The real loopback interface is probed from the host rather than built by hand.
    ASSERT_TRUE(probe_interface("lo", lo));
    EXPECT_TRUE(refusal_reason(lo, false).empty()) << "loopback is always served";
}

TEST_F(SysfsViewTest, SettingsShapeTheAdapter) {
    // The device id is given as hex text and read as a number.
    setenv("KVOX_SWA_DEVICE_ID", "0x5100", 1);
    // Caps are comma-separated name=value pairs, and a dotted name reaches into nested fields of
    // the caps structure.
    setenv("KVOX_SWA_CAPS", "dpp=0,flow_table_caps.receive.is_flow_action_reparse_supported=0", 1);
    // Loopback is served, so exactly one of the two listed names ends up refused.
    setenv("KVOX_SWA_INTERFACES", "lo,kvox-none0", 1);
    // 96 is not an accepted entry size, so the setting is ignored.
    setenv("KVOX_SWA_CQE_SIZE", "96", 1);
    ASSERT_TRUE(reset_platform());
    qfab::adapter* a = adapters().at(0);
    EXPECT_EQ(a->model().device_id(), 0x5100u);
    EXPECT_EQ(a->get_hca_caps().dpp, 0);
    EXPECT_EQ(a->get_hca_caps().flow_table_caps.receive.is_flow_action_reparse_supported, 0);
    EXPECT_EQ(a->model().settings().cqe_size, 64u) << "a bad value keeps the default";
    EXPECT_EQ(refused_interfaces().size(), 1u);
    // The variables are unset so that the next platform reset goes back to the defaults.
    for (const char* name :
         {"KVOX_SWA_DEVICE_ID", "KVOX_SWA_CAPS", "KVOX_SWA_INTERFACES", "KVOX_SWA_CQE_SIZE"})
        unsetenv(name);
}

} // namespace
} // namespace kestavox::swa::test
