#include "core/device/device_resource_collection.h"
#include "core/steering/flex_parser_layout.h"
#include "core/steering/steering_layout.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// A layout kind whose adapter programming the library does not have yet: creating it fails
// cleanly, so a device configuration that asks for it reports "not supported".
template <typename Base> class UnsupportedLayout final : public Base {
public:
    UnsupportedLayout(std::shared_ptr<Device> device, uint64_t param, const char* name)
        : Base(std::move(device), param), m_name(name) {}
    kvox_status_t create() override {
        KLOG_ERROR("{} is not supported by this build", m_name);
        return KVOX_ERR_NOT_SUPPORTED;
    }
    // Nothing is ever attached through it (a steering layout's question).
    bool is_empty() const { return true; }

private:
    const char* m_name;
};

template <typename Layout>
DeviceResourceCollection::factory unsupported(const char* name, bool keep_param) {
    return [name, keep_param](std::shared_ptr<Device> device, uint64_t param) {
        return std::make_shared<Layout>(std::move(device), keep_param ? param : 0, name);
    };
}

} // namespace

DeviceResourceCollection::factory_table DeviceResourceCollection::s_resource_factory_table = {
    {DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT,
     {{static_cast<int>(FlexLayoutType::KVOX_FLEX_LAYOUT_ECPRI),
       unsupported<UnsupportedLayout<FlexParserLayout>>("eCPRI flex-parser layout", false)},
      {static_cast<int>(FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS),
       unsupported<UnsupportedLayout<FlexParserLayout>>("RTP header-data split flex-parser layout",
                                                        false)}}},
    {DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT,
     {{static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI),
       unsupported<UnsupportedLayout<steering::SteeringLayout>>("eCPRI steering layout", false)},
      {static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
       unsupported<UnsupportedLayout<steering::SteeringLayout>>(
           "RTP header-data split steering layout", true)}}},
};

} // namespace kestavox
