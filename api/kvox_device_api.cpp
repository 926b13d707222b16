// Entry points for adapters and application memory.

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/device/device_config.h"
#include "core/device/qfab_status.h"
#include "utils/os_helpers.h"

using namespace kestavox;

namespace {

// Call only inside an api::LibraryCall: the collection lives as long as the call.
std::shared_ptr<Device> find_device(in_addr address) {
    return g_p_device_collection ? g_p_device_collection->get_device(kestavox_inet_ntoa(address))
                                 : nullptr;
}

} // namespace

extern "C" {

kvox_status_t kvox_get_supported_devices_list(kvox_device** supported_devices,
                                              size_t* num_devices) {
    const api::LibraryCall call;
    if (!call) {
        KLOG_ERROR("Library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (const kvox_status_t rc =
            verifier::kvox_get_supported_devices_list_verify(supported_devices, num_devices);
        rc != KVOX_OK)
        return rc;
    if (!supported_devices) {
        KLOG_ERROR("supported_devices is null");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (!num_devices) {
        KLOG_ERROR("num_devices is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        if (!g_p_device_collection->query_list_supported_devices(*supported_devices,
                                                                 *num_devices)) {
            KLOG_ERROR("Failed to query array of supported devices");
            return KVOX_ERR_NO_SUITABLE_DEVICE;
        }
        return KVOX_OK;
    });
}

kvox_status_t kvox_free_supported_devices_list(kvox_device* supported_devices) {
    const api::LibraryCall call;
    if (!call) {
        // A list does not depend on the library: one the library still holds is released
        // anyway, so that a list taken before shut-down does not leak, and the answer still
        // says that the library is down.
        DeviceCollection::free_list_supported_devices(supported_devices);
        KLOG_ERROR("Library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (const kvox_status_t rc =
            verifier::kvox_free_supported_devices_list_verify(supported_devices);
        rc != KVOX_OK)
        return rc;
    if (!supported_devices) {
        KLOG_ERROR("supported_devices is null");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (!DeviceCollection::free_list_supported_devices(supported_devices)) {
        KLOG_ERROR("supported_devices {} is not a list the library holds",
                   static_cast<const void*>(supported_devices));
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

kvox_status_t kvox_device_get_caps(in_addr device_ip, uint64_t caps_to_query,
                                   kvox_device_caps* caps) {
    const api::LibraryCall call;
    if (!call) {
        KLOG_ERROR("Library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (!caps) {
        KLOG_ERROR("caps is null");
        return KVOX_ERR_BAD_PARAM_3;
    }
    caps->supported_caps = 0;
    const auto device = find_device(device_ip);
    if (!device) {
        KLOG_ERROR("Device with ip {} wasn't found in device collection",
                   kestavox_inet_ntoa(device_ip));
        return KVOX_ERR_BAD_PARAM_1;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return device->query_supported_capabilities(caps, caps_to_query); });
}

kvox_status_t kvox_set_device_config(const kvox_device_config* device_config) {
    const api::LibraryCall call;
    if (!call) {
        KLOG_ERROR("Library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (!device_config) {
        KLOG_ERROR("Invalid device_config input");
        return KVOX_ERR_BAD_PARAM_1;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        const kvox_status_t status = initialize_device_resources(device_config);
        if (status != KVOX_OK) {
            KLOG_ERROR("Failed to initialize Flex parser configuration");
            return status;
        }
        KLOG_DEBUG("Set device configuration for device IP: {} with config flags: {:#x}",
                   kestavox_inet_ntoa(device_config->device_ip), device_config->config_flags);
        return KVOX_OK;
    });
}

kvox_status_t kvox_unset_device_config(const kvox_device_config* device_config) {
    const api::LibraryCall call;
    if (!call) {
        KLOG_ERROR("Library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (!device_config) {
        KLOG_ERROR("Invalid device_config input");
        return KVOX_ERR_BAD_PARAM_1;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        const kvox_status_t status = destroy_device_resources(device_config);
        if (status != KVOX_OK) {
            KLOG_ERROR("Failed to destroy Flex parser configuration");
            return status;
        }
        KLOG_DEBUG("Unset device configuration for device IP: {} with config flags: {:#x}",
                   kestavox_inet_ntoa(device_config->device_ip), device_config->config_flags);
        return KVOX_OK;
    });
}

kvox_status_t kvox_register_memory_ex(void* address, size_t length, in_addr device_ip,
                                      uint32_t flags, uint32_t* mkey) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (length == 0)
        return KVOX_ERR_BAD_PARAM_1;
    if (!mkey)
        return KVOX_ERR_BAD_PARAM_3;
    const auto device = find_device(device_ip);
    if (!device)
        return KVOX_ERR_BAD_PARAM_2;
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        return device->reg_user_mem(address, length, (flags & KVOX_MEM_REG_ZERO_BASED) != 0, *mkey);
    });
}

kvox_status_t kvox_register_memory(void* address, size_t length, in_addr device_ip,
                                   uint32_t* mkey) {
    return kvox_register_memory_ex(address, length, device_ip, 0, mkey);
}

kvox_status_t kvox_deregister_memory(uint32_t mkey, in_addr device_ip) {
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const auto device = find_device(device_ip);
    if (!device)
        return KVOX_ERR_BAD_PARAM_2;
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return device->dereg_user_mem(mkey); });
}

kvox_status_t kvox_zuna_set_pd(in_addr device_ip, void* pd) {
    const api::LibraryCall call;
    if (!call) {
        KLOG_ERROR("Library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (!pd) {
        KLOG_ERROR("pd is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    const auto device = find_device(device_ip);
    if (!device) {
        KLOG_ERROR("Device with ip {} wasn't found in device collection",
                   kestavox_inet_ntoa(device_ip));
        return KVOX_ERR_BAD_PARAM_1;
    }
    qfab::adapter* adapter = device->get_adapter();
    if (!adapter) {
        KLOG_ERROR("Couldn't create QFAB adapter for device with ip {}",
                   kestavox_inet_ntoa(device_ip));
        return KVOX_ERR_BAD_PARAM_1;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        const kvox_status_t status = convert_qfab_to_kvox_error(adapter->create_ibv_pd(pd));
        if (status != KVOX_OK)
            KLOG_ERROR("Failed set pd with status: {}", static_cast<int>(status));
        return status;
    });
}

} // extern "C"
