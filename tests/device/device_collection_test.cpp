/*
 * Tests DeviceCollection on simulated adapter devices from SwaDeviceTest. It covers keeping one
 * device per address, and building and freeing the supported-device list the collection hands out.
 * The list merges addresses whose devices share an interface name, and it stays valid after the
 * collection is destroyed until free_list_supported_devices.
 */
#include <arpa/inet.h>
#include <cstring>
#include <map>

#include "core/device/device_collection.h"
#include "platform/adapter/adapter_ids.h"
#include "swa_fixture.h"

using namespace kestavox;
using kestavox::test::SwaDeviceTest;

namespace {

// Builds an initialised device on the given adapter and address, then sets the MAC, interface name
// and serial that the supported list reports.
std::shared_ptr<Device> device_with(qfab::adapter* adapter, const char* ip, uint64_t mac,
                                    const char* ifname, const char* serial) {
    auto device = std::make_shared<LinuxDeviceQFAB>(adapter, ip);
    EXPECT_EQ(device->init(false), KVOX_OK);
    device->set_mac(mac);
    device->set_if_name(ifname);
    device->set_serial_number(serial);
    return device;
}

} // namespace

// A second add under an address already held is refused, and the first device stays.
TEST_F(SwaDeviceTest, CollectionKeepsOneDevicePerAddress) {
    DeviceCollection collection;
    auto first = device_with(adapter_, "127.0.0.1", 0x02AABBCCDDEE, "lo", "SN1");
    auto second = device_with(adapter_, "127.0.0.1", 0x02AABBCCDDEE, "lo", "SN1");
    EXPECT_TRUE(collection.add_device("127.0.0.1", first));
    EXPECT_FALSE(collection.add_device("127.0.0.1", second));
    EXPECT_EQ(collection.get_device("127.0.0.1"), first);
    EXPECT_EQ(collection.get_device("10.0.0.1"), nullptr);
    collection.remove_device("127.0.0.1");
    EXPECT_EQ(collection.get_device("127.0.0.1"), nullptr);
}

// Two addresses on "lo" with the same MAC and serial give one record with both IPs, and "lo2"
// gives the second record. The registered memory on the third device must not stop the collection
// from being destroyed before the list is read.
TEST_F(SwaDeviceTest, SupportedListHasOneRecordPerPort) {
    auto collection = std::make_unique<DeviceCollection>();
    collection->add_device("127.0.0.1",
                           device_with(adapter_, "127.0.0.1", 0x02AABBCCDDEE, "lo", "SN-A"));
    collection->add_device("127.0.0.2",
                           device_with(adapter_, "127.0.0.2", 0x02AABBCCDDEE, "lo", "SN-A"));
    collection->add_device("127.0.0.3",
                           device_with(adapter_, "127.0.0.3", 0x0211223344FF, "lo2", ""));
    // An application registration that shut-down must release.
    std::vector<char> memory(256);
    uint32_t key = 0;
    ASSERT_EQ(collection->get_device("127.0.0.3")->reg_user_mem(memory.data(), 256, false, key),
              KVOX_OK);

    kvox_device* list = nullptr;
    size_t count = 0;
    ASSERT_TRUE(collection->query_list_supported_devices(list, count));
    ASSERT_EQ(count, 2u);
    // The list outlives the collection.
    collection.reset();

    std::map<std::string, const kvox_device*> by_name;
    for (size_t i = 0; i < count; ++i)
        by_name[list[i].if_name] = &list[i];
    const kvox_device* port = by_name.at("lo");
    EXPECT_EQ(port->ip_count, 2u);
    EXPECT_STREQ(port->serial_number, "SN-A");
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    EXPECT_EQ(std::memcmp(port->mac_addr, mac, 6), 0);
    EXPECT_EQ(port->device_id, uint32_t{KVOX_SWA_DEFAULT_DEVICE_ID});
    std::vector<std::string> ips;
    for (size_t i = 0; i < port->ip_count; ++i) {
        EXPECT_EQ(port->ip_list[i].family, AF_INET);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &port->ip_list[i].ipv4, text, sizeof(text));
        ips.push_back(text);
    }
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_STREQ(by_name.at("lo2")->serial_number, "");
    // The list is released separately from the collection.
    DeviceCollection::free_list_supported_devices(list);
}

// Even with no devices, the call succeeds and returns a list. count is overwritten from 99 to 0,
// and the list holds one record whose null if_name ends it.
TEST(DeviceCollection, EmptyCollectionGivesOneZeroRecord) {
    DeviceCollection collection;
    kvox_device* list = nullptr;
    size_t count = 99;
    ASSERT_TRUE(collection.query_list_supported_devices(list, count));
    EXPECT_EQ(count, 0u);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0].if_name, nullptr);
    DeviceCollection::free_list_supported_devices(list);
}
