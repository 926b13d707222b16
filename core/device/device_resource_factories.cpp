/*
 * Fills the static factory table that DeviceResourceCollection::create_resource looks up by
 * resource type and then by concrete layout kind. Each entry is a callable taking the device and
 * the request's parameter.
 */
#include "core/device/device_resource_collection.h"
#include "core/steering/ecpri_steering_layout.h"
#include "core/steering/flex_parser_layout.h"
#include "core/steering/rtp_dhds_steering_layout.h"

namespace kestavox {

namespace {

// Each layout is made with one allocation for the object and its count.
template <typename Layout> DeviceResourceCollection::factory device_only() {
    // The parameter is ignored: these layouts are built from the device alone.
    return [](std::shared_ptr<Device> device, uint64_t) -> std::shared_ptr<DeviceResource> {
        return std::make_shared<Layout>(std::move(device));
    };
}

} // namespace

// Two resource types with two layouts each; a pair missing here makes create_resource fail before
// taking any lock.
DeviceResourceCollection::factory_table DeviceResourceCollection::s_resource_factory_table = {
    {DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT,
     {{static_cast<int>(FlexLayoutType::KVOX_FLEX_LAYOUT_ECPRI),
       device_only<ECPRIFlexParserLayout>()},
      {static_cast<int>(FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS),
       device_only<RTPDHDSFlexParserLayout>()}}},
    {DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT,
     {{static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI),
       device_only<steering::ECPRISteeringLayout>()},
      {static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
       [](std::shared_ptr<Device> device, uint64_t support_flags) {
           // Only the RTP DHDS steering layout uses the parameter, as support flags; the explicit
           // conversion gives the lambda the base-class return type the factory signature needs.
           return std::shared_ptr<DeviceResource>(
               std::make_shared<steering::RTPDHDSSteeringLayout>(std::move(device), support_flags));
       }}}},
};

} // namespace kestavox
