#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <kestavox.h>

namespace kestavox {

class Device;

enum class DeviceResourceType : uint32_t {
    KVOX_RESOURCE_STEERING_LAYOUT = 0,
    KVOX_RESOURCE_FLEX_PARSER_LAYOUT = 1,
};

enum class FlexLayoutType : int32_t {
    KVOX_FLEX_LAYOUT_ECPRI = 0,
    KVOX_FLEX_LAYOUT_RTP_DHDS = 1,
};

enum class SteeringLayoutType : int32_t {
    KVOX_STEERING_LAYOUT_ECPRI = 0,
    KVOX_STEERING_LAYOUT_RTP_DHDS = 1,
};

struct EnumClassHash {
    template <typename T> size_t operator()(T value) const noexcept {
        return static_cast<size_t>(value);
    }
};

// A request to create or remove one per-adapter resource.
struct DeviceResourceAttr {
    DeviceResourceType type;
    int32_t concrete_type; // a FlexLayoutType or SteeringLayoutType value
    uint64_t param;        // handed to the resource's constructor
};
static_assert(sizeof(DeviceResourceAttr) == 16);

// An object that belongs to one adapter rather than to one stream: a flex-parser layout or a
// steering layout.
class DeviceResource {
public:
    DeviceResource(std::shared_ptr<Device> device, uint64_t param)
        : m_device(std::move(device)), m_param(param) {}
    virtual ~DeviceResource() = default;
    DeviceResource(const DeviceResource&) = delete;
    DeviceResource& operator=(const DeviceResource&) = delete;

    // Called once right after construction; 0 means the resource is usable.
    virtual kvox_status_t create() = 0;

    const std::shared_ptr<Device>& get_device() const { return m_device; }
    uint64_t get_param() const { return m_param; }

protected:
    std::shared_ptr<Device> m_device;
    uint64_t m_param;
};

} // namespace kestavox
