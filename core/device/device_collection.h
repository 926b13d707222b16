#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <kestavox.h>

namespace kestavox {

class Device;

// One physical adapter port as the supported-devices list shows it: all local addresses that
// share a MAC address.
struct kvox_physical_device {
    std::string if_name;
    std::vector<kvox_ip_addr> ip_list;
    uint64_t ip_count = 0;
    std::array<uint8_t, 6> mac_addr{};
    uint32_t device_id = 0;
    std::string serial_number;
};

// The opened devices, keyed by the dotted text of their local IPv4 address.
class DeviceCollection {
public:
    DeviceCollection() = default;
    virtual ~DeviceCollection();
    DeviceCollection(const DeviceCollection&) = delete;
    DeviceCollection& operator=(const DeviceCollection&) = delete;

    std::shared_ptr<Device> get_device(const std::string& ip) const;
    bool add_device(const std::string& ip, const std::shared_ptr<Device>& device);
    void remove_device(std::string ip);
    size_t size() const;

    // A list the application owns until it hands it to free_list_supported_devices; it does
    // not refer to the collection and outlives it.
    bool query_list_supported_devices(kvox_device*& list, size_t& count);
    // Releases a list that query_list_supported_devices made and that has not been released
    // yet; false (and nothing touched) for any other pointer: one released before, or one the
    // library never made.
    static bool free_list_supported_devices(kvox_device* list);

private:
    void create_physical_device_list_locked();

    // Guards both maps; the physical map is built under it on the first list query.
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Device>> m_devices;
    std::unordered_map<std::string, kvox_physical_device> m_physical_devices;
};

extern std::unique_ptr<DeviceCollection> g_p_device_collection;

} // namespace kestavox
