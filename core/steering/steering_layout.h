#pragma once

#include <mutex>

#include <kestavox.h>

#include "core/device/device_resource.h"

namespace kestavox::steering {

// The steering tables one adapter uses for a kind of flow (eCPRI, or RTP with dynamic
// header-data split). Receive rings attach their flows through it; the flow id an attach returns
// is the handle of the later detach. A layout kind answers only the attaches it steers: the
// others are refused as not supported.
class SteeringLayout : public DeviceResource {
public:
    using DeviceResource::DeviceResource;

    virtual kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr_ex* attr,
                                      uint32_t rqn) {
        (void)flow_id, (void)attr, (void)rqn;
        return KVOX_ERR_NOT_SUPPORTED;
    }
    virtual kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr* attr,
                                      uint32_t rqn) {
        (void)flow_id, (void)attr, (void)rqn;
        return KVOX_ERR_NOT_SUPPORTED;
    }
    virtual kvox_status_t detach_flow(uint32_t flow_id) {
        (void)flow_id;
        return KVOX_ERR_NOT_SUPPORTED;
    }
    virtual bool is_flow_exist(const kvox_in_flow_attr& attr) const {
        (void)attr;
        return false;
    }
    virtual bool is_flow_exist(const kvox_in_flow_attr_ex& attr) const {
        (void)attr;
        return false;
    }
    virtual bool is_flow_exist(uint32_t flow_id) const {
        (void)flow_id;
        return false;
    }
    // True while no flow rule is attached through the layout.
    virtual bool is_empty() const = 0;

protected:
    // Serialises the layout's own table changes; taken inside a receive ring's mutex, never
    // the other way round.
    mutable std::mutex m_mutex;
};

} // namespace kestavox::steering
