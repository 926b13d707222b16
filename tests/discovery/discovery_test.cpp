/*
 * Tests os_map_qfab_devices, which turns adapters into Device objects in the global
 * g_p_device_collection, keyed by IP address. Each device carries the interface name, MAC and
 * serial number read from sysfs or from the adapter's own view. SysfsTree supplies fake sysfs
 * entries for the life of each tree. Tests that loop replace the collection per case so devices
 * from one case do not carry over. The file also tests parse_mac, plus a case run in a private
 * network namespace with a virtual interface over a lower one.
 */
#include <cstdlib>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/device/adapter_discovery.h"
#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/swa_test_api.h"
#include "sysfs_tree.h"

using namespace kestavox;
using kestavox::test::SysfsTree;
using kestavox::test::vpd_with_serial;

namespace {

class DiscoveryTest : public testing::Test {
protected:
    void SetUp() override {
        swa::clear_faults();
        adapters_ = swa::adapters();
        ASSERT_FALSE(adapters_.empty());
        // The first adapter's name is used to attach fake sysfs ports to that adapter.
        name_ = adapters_.front()->get_name();
        g_p_device_collection = std::make_unique<DeviceCollection>();
    }
    void TearDown() override { g_p_device_collection.reset(); }

    std::shared_ptr<Device> device(const char* ip) const {
        return g_p_device_collection->get_device(ip);
    }

    std::vector<qfab::adapter*> adapters_;
    std::string name_;
};

// Folds the MAC bytes so the first byte ends up most significant, the same order parse_mac
// produces.
uint64_t mac_of(const qfab::adapter* adapter) {
    uint64_t mac = 0;
    for (uint8_t byte : adapter->model().identity().mac)
        mac = (mac << 8) | byte;
    return mac;
}

} // namespace

TEST_F(DiscoveryTest, SoftwareAdapterViewFindsTheLoopback) {
    // With no SysfsTree in place, the adapter's own view supplies the loopback interface, MAC and
    // serial.
    ASSERT_EQ(os_map_qfab_devices(adapters_), KVOX_OK);
    const auto lo = device("127.0.0.1");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->get_if_name(), "lo");
    EXPECT_EQ(lo->get_mac(), mac_of(adapters_.front()));
    EXPECT_NE(lo->get_mac(), 0u);
    EXPECT_EQ(lo->get_serial_number(), adapters_.front()->model().identity().serial);
    EXPECT_FALSE(lo->get_serial_number().empty());
}

TEST_F(DiscoveryTest, SerialNumberCases) {
    struct Case {
        std::string vpd;
        const char* serial;
    };
    // Each case pairs VPD bytes with the serial expected from them. Trailing spaces are dropped,
    // and the hand-built byte strings and an empty VPD each give an empty serial.
    const Case cases[] = {
        {vpd_with_serial("KV0123456789"), "KV0123456789"},
        {vpd_with_serial("KV42   "), "KV42"},
        {vpd_with_serial("", 0), ""},
        {vpd_with_serial("SHORT", 40), "SHORT\x78"},
        {std::string("\x82\x03\x00"
                     "abc",
                     6),
         ""},
        {std::string("xxSN", 4), ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SysfsTree tree;
        // A port on the first adapter named lo, with a MAC address and VPD contents.
        tree.port(name_, "lo", "02:4b:56:00:00:01", c.vpd);
        g_p_device_collection = std::make_unique<DeviceCollection>();
        ASSERT_EQ(os_map_qfab_devices(adapters_), KVOX_OK);
        ASSERT_NE(device("127.0.0.1"), nullptr);
        EXPECT_EQ(device("127.0.0.1")->get_serial_number(), c.serial);
        // The MAC comes from the fake sysfs address, not from the adapter model.
        EXPECT_EQ(device("127.0.0.1")->get_mac(), 0x024b56000001u);
    }
}

TEST_F(DiscoveryTest, InterfacesWithoutAUsableMacAreSkipped) {
    // An all-zero address, seven pairs, five pairs, a non-hex digit and no separators are all
    // rejected, so no device is made.
    for (const char* mac : {"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff:ff", "02:4b:56:00:00",
                            "02:4b:56:00:00:zz", "024b56000001"}) {
        SysfsTree tree;
        tree.port(name_, "lo", mac, vpd_with_serial("X"));
        g_p_device_collection = std::make_unique<DeviceCollection>();
        EXPECT_EQ(os_map_qfab_devices(adapters_), KVOX_ERR_NO_SUITABLE_DEVICE) << mac;
        EXPECT_EQ(g_p_device_collection->size(), 0u);
    }
}

TEST_F(DiscoveryTest, NoServedInterfaceOrNoAdapterGivesNoDevice) {
    SysfsTree tree;
    // An empty tree serves no interface, so nothing is mapped.
    EXPECT_EQ(os_map_qfab_devices(adapters_), KVOX_ERR_NO_SUITABLE_DEVICE);

    tree.port(name_, "lo", "02:4b:56:00:00:01", "");
    // A list holding only null adapters, or an empty list, also yields no device.
    std::vector<qfab::adapter*> nulls(3, nullptr);
    EXPECT_EQ(os_map_qfab_devices(nulls), KVOX_ERR_NO_SUITABLE_DEVICE);
    std::vector<qfab::adapter*> none;
    EXPECT_EQ(os_map_qfab_devices(none), KVOX_ERR_NO_SUITABLE_DEVICE);

    // A failing device is dropped; the next adapter of the same name is not tried.
    swa::fail(swa::Fault::verbs_query_device);
    EXPECT_EQ(os_map_qfab_devices(adapters_), KVOX_ERR_NO_SUITABLE_DEVICE);
    swa::clear_faults();
    EXPECT_EQ(os_map_qfab_devices(adapters_), KVOX_OK);
}

// Only six two-digit hex pairs joined by colons are accepted, in either case; dashes, a
// three-digit group or a leading space are refused.
TEST(MacParse, OnlySixHexPairs) {
    EXPECT_EQ(parse_mac("02:4B:56:a0:0f:01"), 0x024b56a00f01u);
    EXPECT_EQ(parse_mac("ff:ff:ff:ff:ff:ff"), 0xffffffffffffu);
    for (const char* bad : {"", "ff:ff:ff:ff:ff:ff:ff", "ff:ff:ff:ff:ff", "ff-ff-ff-ff-ff-ff",
                            "fff:ff:ff:ff:ff:f", " 2:4b:56:00:00:01", "02:4b:56:00:00:0g"})
        EXPECT_FALSE(parse_mac(bad).has_value()) << bad;
}

namespace {

// Runs `body` in a child process with a network namespace of its own; 77 means the machine
// does not allow one.
int in_own_netns(const std::function<int()>& body) {
    // The child unshares its network namespace and exits 77 if that is refused; otherwise the
    // body's return value becomes its exit status.
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, for instance one killed by a signal, is reported as 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs a shell command with its output discarded and returns true only on exit status 0.
bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// A virtual interface over a lower one (as a VLAN interface is), with two addresses: the
// devices are keyed by the virtual interface's addresses, named after the lower interface, take
// the MAC of the virtual interface and the serial number of the lower one.
TEST_F(DiscoveryTest, VirtualInterfaceOverALowerPortWithTwoAddresses) {
    const std::string ibdev = name_;
    // The body runs in the child and reports results only through exit codes: 0 for a pass, 1 and
    // 2 for failed checks, 78 when setup fails.
    const int rc = in_own_netns([&]() -> int {
        // Documentation addresses inside a namespace of our own: nothing leaves it.
        if (!sh("ip link add kvt.100 type veth peer name kvp") ||
            !sh("ip addr add 192.0.2.10/24 dev kvt.100") ||
            !sh("ip addr add 192.0.2.11/24 dev kvt.100") || !sh("ip link set kvt.100 up"))
            return 78;
        SysfsTree tree;
        // The lower_ link makes kvt0 the lower interface of kvt.100, and the ifindex file ties
        // kvt0 to the adapter. The address file gives the virtual MAC and the lower port's VPD
        // gives the serial.
        tree.link("devices/virtual/net/kvt.100/lower_kvt0", "../../../../class/net/kvt0");
        tree.file("class/infiniband/" + ibdev + "/device/net/kvt0/ifindex", "5\n");
        tree.file("class/net/kvt.100/address", "02:4b:56:00:01:00\n");
        tree.file("class/net/kvt0/device/vpd", vpd_with_serial("LOWER-SN"));
        g_p_device_collection = std::make_unique<DeviceCollection>();
        if (os_map_qfab_devices(adapters_) != KVOX_OK)
            return 1;
        for (const char* ip : {"192.0.2.10", "192.0.2.11"}) {
            const auto d = g_p_device_collection->get_device(ip);
            if (!d || d->get_if_name() != "kvt0" || d->get_mac() != 0x024b56000100u ||
                d->get_serial_number() != "LOWER-SN")
                return 2;
        }
        g_p_device_collection.reset();
        return 0;
    });
    // Exit codes 77 and 78 mean the machine cannot run this case, so it is skipped rather than
    // failed.
    if (rc == 77)
        GTEST_SKIP() << "no permission to create a network namespace";
    if (rc == 78)
        GTEST_SKIP() << "veth interfaces cannot be created here";
    EXPECT_EQ(rc, 0);
}
