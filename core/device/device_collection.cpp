/*
 * Keeps one Device per IPv4 address and turns them into lists of physical ports for the
 * application. Devices with the same MAC are grouped into one port record that holds all of their
 * addresses; the grouping is built on the first query while it is empty and reused after that.
 * Each query copies the records into one calloc'd block, with the owning vector of strings and
 * address arrays at its start and the kvox_device records after it, pointing into that vector. The
 * returned pointer goes into a process-wide set, so freeing can recognise a handed-out list and
 * step back to the start of its block.
 */
#include "core/device/device_collection.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include <fmt/format.h>

#include "core/device/device.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

std::unique_ptr<DeviceCollection> g_p_device_collection;

namespace {

// The block handed to the application starts with the vector that owns every string and
// address array the records point into; the records follow it.
using owner_vector = std::vector<kvox_physical_device>;
// The vector's size rounded up to the record alignment. For example, a 24-byte vector with 8-byte
// alignment stays at 24, and with 16-byte alignment becomes 32.
constexpr size_t k_records_offset =
    (sizeof(owner_vector) + alignof(kvox_device) - 1) / alignof(kvox_device) * alignof(kvox_device);
// calloc returns memory aligned for max_align_t, so the vector placed at the start of the block is
// properly aligned.
static_assert(alignof(owner_vector) <= alignof(std::max_align_t));

// The lists handed to the application and not given back yet, whatever collection made them.
// Never destroyed: a list outlives its collection, and one the application keeps to the end
// stays reachable rather than leaked.
struct HandedOutLists {
    std::mutex mutex; // guards lists
    std::unordered_set<const kvox_device*> lists;
};

HandedOutLists& handed_out() {
    static HandedOutLists* const lists = new HandedOutLists;
    return *lists;
}

// Takes the start of the block, not the records pointer. It destroys the vector first, which frees
// its strings and arrays, then the block itself.
void destroy_block(void* raw) {
    static_cast<owner_vector*>(raw)->~owner_vector();
    std::free(raw);
}

// Byte 0 is bits 40 to 47, so 0xaabbccddeeff gives aa bb cc dd ee ff, with the first pair most
// significant as parse_mac reads it.
std::array<uint8_t, 6> mac_bytes(uint64_t mac) {
    std::array<uint8_t, 6> bytes{};
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
    return bytes;
}

} // namespace

// Deregisters each device's application memory; a failure is logged and does not stop the rest.
DeviceCollection::~DeviceCollection() {
    KLOG_DEBUG("~DeviceCollection()");
    for (auto& [ip, device] : m_devices)
        if (device->dereg_all_user_mem() != KVOX_OK)
            KLOG_ERROR("Not all memory was successfully unregistered for {}",
                       static_cast<const void*>(device.get()));
}

// Returns a shared owner, or null when no device has this address.
std::shared_ptr<Device> DeviceCollection::get_device(const std::string& ip) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_devices.find(ip);
    return it == m_devices.end() ? nullptr : it->second;
}

bool DeviceCollection::add_device(const std::string& ip, const std::shared_ptr<Device>& device) {
    std::lock_guard lock(m_mutex);
    // A duplicate address keeps the device already stored and returns false.
    if (!m_devices.emplace(ip, device).second) {
        KLOG_WARN("Failed adding device with ip {}", ip);
        return false;
    }
    return true;
}

void DeviceCollection::remove_device(std::string ip) {
    std::lock_guard lock(m_mutex);
    m_devices.erase(ip);
}

size_t DeviceCollection::size() const {
    std::lock_guard lock(m_mutex);
    return m_devices.size();
}

void DeviceCollection::create_physical_device_list_locked() {
    for (const auto& [ip, device] : m_devices) {
        const uint64_t mac = device->get_mac();
        // The string serves only as a grouping key: equal MACs give equal keys, whatever the byte
        // order or padding.
        const std::string key = fmt::format(
            "{:2x}:{:2x}:{:2x}:{:2x}:{:2x}:{:2x}", mac & 0xff, (mac >> 8) & 0xff,
            (mac >> 16) & 0xff, (mac >> 24) & 0xff, (mac >> 32) & 0xff, (mac >> 40) & 0xff);
        // operator[] creates the port for the first address with this MAC. Later addresses append
        // to it, and their device's name, id and serial overwrite the earlier ones.
        kvox_physical_device& port = m_physical_devices[key];
        port.if_name = device->get_if_name();
        port.mac_addr = mac_bytes(mac);
        port.device_id = device->get_device_id();
        port.serial_number = device->get_serial_number();
        kvox_ip_addr address{};
        address.family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &address.ipv4);
        port.ip_list.push_back(address);
        ++port.ip_count;
    }
}

bool DeviceCollection::query_list_supported_devices(kvox_device*& list, size_t& count) {
    // Records are copied under the lock; the block is built after it is released.
    std::vector<kvox_physical_device> copy;
    {
        std::lock_guard lock(m_mutex);
        if (m_physical_devices.empty())
            create_physical_device_list_locked();
        copy.reserve(m_physical_devices.size());
        for (const auto& [key, port] : m_physical_devices)
            copy.push_back(port);
    }
    const size_t n = copy.size();
    // At least one record slot is allocated, so an empty list still gets a distinct block that can
    // be freed.
    void* raw = std::calloc(1, k_records_offset + sizeof(kvox_device) * std::max<size_t>(n, 1));
    if (!raw) {
        KLOG_ERROR("Failed to allocate list of supported devices");
        return false;
    }
    // The vector is never changed after this, so the c_str and data pointers taken below stay
    // valid until the block is destroyed.
    const auto* owner = new (raw) owner_vector(std::move(copy));
    kvox_device* records =
        reinterpret_cast<kvox_device*>(static_cast<char*>(raw) + k_records_offset);
    for (size_t i = 0; i < n; ++i) {
        const kvox_physical_device& port = (*owner)[i];
        records[i].if_name = port.if_name.c_str();
        records[i].ip_list = const_cast<kvox_ip_addr*>(port.ip_list.data());
        records[i].ip_count = port.ip_count;
        records[i].mac_addr = port.mac_addr.data();
        records[i].device_id = port.device_id;
        records[i].serial_number = port.serial_number.c_str();
    }
    try {
        HandedOutLists& out = handed_out();
        std::lock_guard lock(out.mutex);
        out.lists.insert(records);
    } catch (...) {
        destroy_block(raw);
        throw;
    }
    count = n;
    list = records;
    return true;
}

bool DeviceCollection::free_list_supported_devices(kvox_device* list) {
    {
        HandedOutLists& out = handed_out();
        std::lock_guard lock(out.mutex);
        // A pointer not in the set, including one already freed, returns false before any memory
        // is touched.
        if (out.lists.erase(list) == 0)
            return false;
    }
    // Steps back from the records to the start of the block that destroy_block expects.
    destroy_block(reinterpret_cast<char*>(list) - k_records_offset);
    return true;
}

} // namespace kestavox
