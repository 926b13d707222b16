#pragma once

#include "core/device/device_resource.h"

namespace kestavox {

// A parse graph programmed into one adapter (eCPRI, or RTP with dynamic header-data split).
class FlexParserLayout : public DeviceResource {
public:
    using DeviceResource::DeviceResource;
};

} // namespace kestavox
