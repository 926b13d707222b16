#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/device/device_resource.h"

namespace kestavox {

class FlexParserLayout;
namespace steering {
class SteeringLayout;
}

// The per-adapter resources of the process, by device address, resource type and layout kind.
class DeviceResourceCollection {
public:
    using factory =
        std::function<std::shared_ptr<DeviceResource>(std::shared_ptr<Device>, uint64_t)>;
    using factory_table =
        std::unordered_map<DeviceResourceType, std::map<int, factory>, EnumClassHash>;

    DeviceResourceCollection() = default;
    virtual ~DeviceResourceCollection() = default;
    DeviceResourceCollection(const DeviceResourceCollection&) = delete;
    DeviceResourceCollection& operator=(const DeviceResourceCollection&) = delete;

    bool create_resource(const std::shared_ptr<Device>& device, const DeviceResourceAttr& attr);
    bool remove_resource(const std::shared_ptr<Device>& device, const DeviceResourceAttr& attr);

    std::shared_ptr<DeviceResource> get_resource(const std::string& ip, DeviceResourceType type,
                                                 int concrete_type);
    // Whether the device holds the resource; unlike get_resource, a miss is not an error.
    bool has_resource(const std::string& ip, DeviceResourceType type, int concrete_type);
    std::shared_ptr<FlexParserLayout> get_resource(const std::string& ip, FlexLayoutType type);
    std::shared_ptr<steering::SteeringLayout> get_resource(const std::string& ip,
                                                           SteeringLayoutType type);

    static factory_table s_resource_factory_table;

private:
    using concrete_map = std::unordered_map<int, std::shared_ptr<DeviceResource>>;
    using type_map = std::unordered_map<DeviceResourceType, concrete_map, EnumClassHash>;

    type_map& device_entry(const std::string& ip);

    // The resource map, whole: entries are added, found and erased under it. Taken inside a
    // type mutex, never the other way round.
    std::mutex m_collection_mutex;
    // One per resource type: serialises creating a layout (which talks to the adapter) with
    // looking it up and removing it.
    std::array<std::mutex, 2> m_type_mutex;
    std::unordered_map<std::string, type_map> m_resources;
};

extern std::unique_ptr<DeviceResourceCollection> g_p_device_resource_collection;

} // namespace kestavox
