#pragma once

#include <kestavox.h>

namespace kestavox {

// The per-adapter layouts a device configuration asks for: the eCPRI flex-parser and steering
// layouts, or the RTP header-data split ones.

// Checks the flag combination; `ecpri` and `rtp` say which layouts the flags ask for.
KVOX_API kvox_status_t validate_device_config(const kvox_device_config* config, bool& ecpri,
                                              bool& rtp);
// Creates the layouts on the device of the configuration's address: both, or none.
KVOX_API kvox_status_t initialize_device_resources(const kvox_device_config* config);
// Removes them again, while no flow is attached through them.
KVOX_API kvox_status_t destroy_device_resources(const kvox_device_config* config);

} // namespace kestavox
