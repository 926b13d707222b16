/*
 * Keeps the process-wide registry of per-adapter resources, keyed by device IP, resource type and
 * concrete layout kind, and builds new ones through the static factory table. create_resource
 * finds a factory, checks for a duplicate, constructs the resource and runs its create() without
 * the collection lock, then inserts it. remove_resource takes the entry out and drops its
 * reference after both locks are released. Lookups return shared pointers, so a resource stays
 * alive past its removal while a caller still holds it. Every method takes the type mutex before
 * the collection mutex, keeping one lock order.
 */
#include "core/device/device_resource_collection.h"

#include "core/device/device.h"
#include "core/steering/flex_parser_layout.h"
#include "core/steering/steering_layout.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

std::unique_ptr<DeviceResourceCollection> g_p_device_resource_collection;

namespace {

// The low bit of the type value picks the mutex, so type 0 and type 1 each get their own, and any
// other value folds onto one of the two.
std::mutex& type_mutex(std::array<std::mutex, 2>& mutexes, DeviceResourceType type) {
    return mutexes[static_cast<size_t>(type) & 1];
}

} // namespace

DeviceResourceCollection::type_map& DeviceResourceCollection::device_entry(const std::string& ip) {
    // operator[] inserts an empty entry for an unknown IP, so callers that only search use
    // m_resources.find instead.
    return m_resources[ip];
}

bool DeviceResourceCollection::create_resource(const std::shared_ptr<Device>& device,
                                               const DeviceResourceAttr& attr) {
    const std::string& ip = device->get_ip();
    const auto type = static_cast<uint32_t>(attr.type);
    // The factory table is static and only read here, so it is searched before any lock is taken.
    const auto table = s_resource_factory_table.find(attr.type);
    if (table == s_resource_factory_table.end()) {
        KLOG_ERROR("Failed to find resource type {}", type);
        return false;
    }
    const auto make = table->second.find(attr.concrete_type);
    if (make == table->second.end()) {
        KLOG_ERROR("Failed to find resource factory function for resource type {} of concrete "
                   "type {}",
                   type, attr.concrete_type);
        return false;
    }

    // This lock lasts to the end of the function, so the duplicate check, construction and
    // insertion form one step against other creators, lookups and removals of the same type, while
    // other types go on.
    std::lock_guard type_lock(type_mutex(m_type_mutex, attr.type));
    {
        // Held only for the check: construction and create() may talk to the adapter and must not
        // block lookups of the other type.
        std::lock_guard lock(m_collection_mutex);
        if (device_entry(ip)[attr.type].count(attr.concrete_type)) {
            KLOG_ERROR("The resource of type {} of concrete type {} is already exist for device {}",
                       type, attr.concrete_type, ip);
            return false;
        }
    }
    std::shared_ptr<DeviceResource> resource = make->second(device, attr.param);
    // A factory that returns null is reported as out of memory; on any failure the new object is
    // dropped when it leaves scope.
    const kvox_status_t status = resource ? resource->create() : KVOX_ERR_NO_MEMORY;
    if (status != KVOX_OK) {
        KLOG_ERROR("Failed to create resource type {} of concrete type {} with status: {}", type,
                   attr.concrete_type, static_cast<int>(status));
        return false;
    }
    std::lock_guard lock(m_collection_mutex);
    // emplace cannot meet an existing key here, because the type lock has been held since the
    // duplicate check.
    device_entry(ip)[attr.type].emplace(attr.concrete_type, std::move(resource));
    KLOG_DEBUG("Created resource type {} of concrete type {} for device IP {}", type,
               attr.concrete_type, ip);
    return true;
}

bool DeviceResourceCollection::remove_resource(const std::shared_ptr<Device>& device,
                                               const DeviceResourceAttr& attr) {
    const std::string& ip = device->get_ip();
    const auto type = static_cast<uint32_t>(attr.type);
    std::shared_ptr<DeviceResource> removed;
    {
        // Same order as everywhere else: type mutex, then collection mutex.
        std::lock_guard type_lock(type_mutex(m_type_mutex, attr.type));
        std::lock_guard lock(m_collection_mutex);
        type_map& types = device_entry(ip);
        const auto it = types.find(attr.type);
        if (it == types.end()) {
            KLOG_ERROR("Failed to find resource type {} in device resources map", type);
            return false;
        }
        const auto found = it->second.find(attr.concrete_type);
        if (found == it->second.end()) {
            KLOG_ERROR("Failed to find resource type {} of concrete type {} related to device {} "
                       "in device resources map",
                       type, attr.concrete_type, ip);
            return false;
        }
        // Moved out so the map entry can be erased while the object itself lives on in this local.
        removed = std::move(found->second);
        it->second.erase(found);
    }
    // The layout is torn down (talking to the adapter) outside the locks.
    removed.reset();
    return true;
}

// Returns a copy of the shared pointer, or null with an error logged when the IP, type or concrete
// type is absent.
std::shared_ptr<DeviceResource> DeviceResourceCollection::get_resource(const std::string& ip,
                                                                       DeviceResourceType type,
                                                                       int concrete_type) {
    std::lock_guard type_lock(type_mutex(m_type_mutex, type));
    std::lock_guard lock(m_collection_mutex);
    const auto device = m_resources.find(ip);
    if (device == m_resources.end()) {
        KLOG_ERROR("Failed to find device {} in device resource map", ip);
        return nullptr;
    }
    const auto types = device->second.find(type);
    if (types == device->second.end()) {
        KLOG_ERROR("Failed to find resource type {} in device resources map",
                   static_cast<uint32_t>(type));
        return nullptr;
    }
    const auto found = types->second.find(concrete_type);
    if (found == types->second.end()) {
        KLOG_ERROR("Failed to find device resource type {} of concrete type {} related to device "
                   "{} in device resources map",
                   static_cast<uint32_t>(type), concrete_type, ip);
        return nullptr;
    }
    return found->second;
}

bool DeviceResourceCollection::has_resource(const std::string& ip, DeviceResourceType type,
                                            int concrete_type) {
    std::lock_guard type_lock(type_mutex(m_type_mutex, type));
    std::lock_guard lock(m_collection_mutex);
    const auto device = m_resources.find(ip);
    if (device == m_resources.end())
        return false;
    const auto types = device->second.find(type);
    // A device known without this type, or this type without this concrete kind, both answer
    // false.
    return types != device->second.end() && types->second.count(concrete_type) != 0;
}

std::shared_ptr<FlexParserLayout> DeviceResourceCollection::get_resource(const std::string& ip,
                                                                         FlexLayoutType type) {
    // dynamic_pointer_cast gives null both when nothing is stored and when the stored object is
    // not a FlexParserLayout.
    return std::dynamic_pointer_cast<FlexParserLayout>(get_resource(
        ip, DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT, static_cast<int>(type)));
}

std::shared_ptr<steering::SteeringLayout>
DeviceResourceCollection::get_resource(const std::string& ip, SteeringLayoutType type) {
    return std::dynamic_pointer_cast<steering::SteeringLayout>(get_resource(
        ip, DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT, static_cast<int>(type)));
}

} // namespace kestavox
