/*
 * Turns a device configuration's flags into a pair of per-adapter layouts, then creates or removes
 * them on the device found by the configuration's address. Both entry points validate the flags
 * first and do nothing when neither eCPRI nor RTP split is asked for. requests_of picks the
 * flex-parser and steering attributes, and find_device looks the device up in the global
 * collection. Creation goes flex first, then steering, and undoes flex if steering fails. Removal
 * goes the other way, steering before flex, and refuses while the steering layout still holds
 * rules.
 */
#include "core/device/device_config.h"

#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/device/device_resource_collection.h"
#include "core/steering/steering_layout.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// The two RTP header-data split flags. Either one set makes the configuration an RTP one, and the
// same bits become the steering request's third field.
constexpr uint64_t k_rtp_flags = KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG |
                                 KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG;

// The two layouts of one configuration: the flex-parser layout first, the steering layout
// that matches its samples second.
struct Requests {
    DeviceResourceAttr flex;
    DeviceResourceAttr steering;
};

// For eCPRI both attributes carry 0 as their third field. For RTP the steering attribute carries
// the configuration's RTP bits, so the two RTP flag combinations that pass validation give two
// different steering requests.
Requests requests_of(const kvox_device_config& config, bool ecpri) {
    if (ecpri)
        return {{DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT,
                 static_cast<int32_t>(FlexLayoutType::KVOX_FLEX_LAYOUT_ECPRI), 0},
                {DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT,
                 static_cast<int32_t>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI), 0}};
    return {{DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT,
             static_cast<int32_t>(FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS), 0},
            {DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT,
             static_cast<int32_t>(SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
             config.config_flags & k_rtp_flags}};
}

// The collection is keyed by dotted IPv4 text, so the address is converted first. With no
// collection made yet, the lookup yields null and is logged like any missing device.
std::shared_ptr<Device> find_device(const kvox_device_config& config) {
    const std::string ip = kestavox_inet_ntoa(config.device_ip);
    std::shared_ptr<Device> device =
        g_p_device_collection ? g_p_device_collection->get_device(ip) : nullptr;
    if (!device)
        KLOG_ERROR("Failed to find device with IP: {}", ip);
    return device;
}

} // namespace

kvox_status_t validate_device_config(const kvox_device_config* config, bool& ecpri, bool& rtp) {
    if (!config)
        return KVOX_ERR_BAD_PARAM_1;
    const uint64_t flags = config->config_flags;
    ecpri = (flags & KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG) != 0;
    rtp = (flags & k_rtp_flags) != 0;
    // eCPRI together with either RTP flag is refused. Both outputs are already written by now, so
    // the caller still sees what the flags asked for on this error.
    if (ecpri && rtp) {
        KLOG_ERROR("KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG and "
                   "(KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG or "
                   "KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG) configurations are not "
                   "supported together.");
        return KVOX_ERR_NOT_SUPPORTED;
    }
    // The CSRC flag needs the SMPTE flag. Flags holding only the CSRC bit mask to exactly that bit
    // and are refused; SMPTE alone, or SMPTE with CSRC, pass.
    if ((flags & k_rtp_flags) == KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG) {
        KLOG_ERROR("The KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG option is supported "
                   "when used with KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG");
        return KVOX_ERR_NOT_SUPPORTED;
    }
    return KVOX_OK;
}

kvox_status_t initialize_device_resources(const kvox_device_config* config) {
    bool ecpri = false;
    bool rtp = false;
    if (const kvox_status_t rc = validate_device_config(config, ecpri, rtp); rc != KVOX_OK)
        return rc;
    // No layout is asked for, so this succeeds without looking up any device;
    // destroy_device_resources does the same.
    if (!ecpri && !rtp)
        return KVOX_OK;
    const Requests requests = requests_of(*config, ecpri);
    const std::shared_ptr<Device> device = find_device(*config);
    if (!device)
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    DeviceResourceCollection& resources = *g_p_device_resource_collection;
    if (!resources.create_resource(device, requests.flex)) {
        KLOG_ERROR("Failed to create Flex parser layout");
        return KVOX_ERR_NOT_SUPPORTED;
    }
    if (!resources.create_resource(device, requests.steering)) {
        KLOG_ERROR("Failed to create steering layout");
        // Both or neither: a flex-parser layout left behind would refuse every retry.
        if (!resources.remove_resource(device, requests.flex))
            KLOG_ERROR("Failed to remove Flex parser layout");
        return KVOX_ERR_STEERING;
    }
    return KVOX_OK;
}

kvox_status_t destroy_device_resources(const kvox_device_config* config) {
    bool ecpri = false;
    bool rtp = false;
    if (const kvox_status_t rc = validate_device_config(config, ecpri, rtp); rc != KVOX_OK)
        return rc;
    if (!ecpri && !rtp)
        return KVOX_OK;
    const Requests requests = requests_of(*config, ecpri);
    const std::shared_ptr<Device> device = find_device(*config);
    if (!device)
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    DeviceResourceCollection& resources = *g_p_device_resource_collection;
    const std::string& ip = device->get_ip();
    const bool has_steering =
        resources.has_resource(ip, requests.steering.type, requests.steering.concrete_type);
    const bool has_flex =
        resources.has_resource(ip, requests.flex.type, requests.flex.concrete_type);
    // Neither layout exists, so nothing was set for this configuration; this is reported as a bad
    // parameter rather than as success.
    if (!has_steering && !has_flex) {
        KLOG_ERROR("Device {} has no {} configuration to unset", ip,
                   ecpri ? "eCPRI" : "RTP dynamic header data split");
        return KVOX_ERR_BAD_PARAM_1;
    }
    // What is missing is skipped: a configuration left half made is removed whole.
    if (has_steering) {
        {
            // The inner block drops this function's reference to the layout before remove_resource
            // runs on it.
            const std::shared_ptr<steering::SteeringLayout> layout = resources.get_resource(
                ip, static_cast<SteeringLayoutType>(requests.steering.concrete_type));
            // A layout that cannot be fetched counts as empty, and removal goes ahead.
            if (layout && !layout->is_empty()) {
                KLOG_ERROR("Steering layout is not empty, detach all the rules before un-setting "
                           "device resource");
                return KVOX_ERR_BUSY;
            }
        }
        if (!resources.remove_resource(device, requests.steering)) {
            KLOG_ERROR("Failed to remove steering layout");
            return KVOX_ERR_STEERING;
        }
    }
    if (has_flex && !resources.remove_resource(device, requests.flex)) {
        KLOG_ERROR("Failed to remove Flex parser layout");
        return KVOX_ERR_NOT_SUPPORTED;
    }
    return KVOX_OK;
}

} // namespace kestavox
