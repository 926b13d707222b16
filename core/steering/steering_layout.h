#pragma once

#include "core/device/device_resource.h"

namespace kestavox::steering {

// The steering tables one adapter uses for a kind of flow (eCPRI, or RTP with dynamic
// header-data split).
class SteeringLayout : public DeviceResource {
public:
    using DeviceResource::DeviceResource;
    // True while no flow rule is attached through the layout.
    virtual bool is_empty() const = 0;
};

} // namespace kestavox::steering
