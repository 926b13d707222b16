// Entry points for adapters and application memory.

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/device/device_config.h"
#include "core/device/qfab_status.h"
#include "core/forked_child.h"
#include "utils/os_helpers.h"

using namespace kestavox;

namespace {

// Call only inside the frame: the collection lives as long as the call.
std::shared_ptr<Device> find_device(in_addr address) {
    // The device is looked up by its address as dotted text; every caller refuses an empty result.
    return g_p_device_collection->get_device(kestavox_inet_ntoa(address));
}

// The device functions test no exit state, and say when the library is down.
constexpr api::rules k_device_rules{.exit = api::exit_test::never,
                                    .not_ready = "Library isn't initialized"};

} // namespace

extern "C" {

kvox_status_t kvox_get_supported_devices_list(kvox_device** supported_devices,
                                              size_t* num_devices) {
    // This variable must keep the name site, because API_HERE inside the lambdas reads it.
    const log_site site = KLOG_HERE;
    return api::call(
        site, k_device_rules,
        [&] {
            return verifier::kvox_get_supported_devices_list_verify(supported_devices, num_devices);
        },
        [&] {
            // The body repeats the null tests, because the verifier does nothing while
            // verification is off.
            if (!supported_devices)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_1, "supported_devices");
            if (!num_devices)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "num_devices");
            // The query fills both output arguments; a false result is answered with
            // KVOX_ERR_NO_SUITABLE_DEVICE.
            if (!g_p_device_collection->query_list_supported_devices(*supported_devices,
                                                                     *num_devices)) {
                KLOG_AT(API_HERE, spdlog::level::err, "Failed to query array of supported devices");
                return KVOX_ERR_NO_SUITABLE_DEVICE;
            }
            return KVOX_OK;
        });
}

kvox_status_t kvox_free_supported_devices_list(kvox_device* supported_devices) {
    const log_site site = KLOG_HERE;
    // The status is kept so that the release below can run after the frame has refused the call.
    const kvox_status_t rc = api::call(
        site, k_device_rules,
        [&] { return verifier::kvox_free_supported_devices_list_verify(supported_devices); },
        [&] {
            if (!supported_devices)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_1, "supported_devices");
            // A pointer that is not one of the library's lists is refused with BAD_PARAM_1.
            if (!DeviceCollection::free_list_supported_devices(supported_devices))
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_1,
                                   "supported_devices {} is not a list the library holds",
                                   static_cast<const void*>(supported_devices));
            return KVOX_OK;
        });
    // A list does not depend on the library: one taken before shut-down is released anyway, so
    // that it does not leak, and the answer still says that the library is down.
    // A forked child's lists are copies of the parent's, and their table's lock may have been
    // held by a thread of the parent at the fork.
    if (rc == KVOX_ERR_NOT_INITIALIZED && !is_forked_child())
        DeviceCollection::free_list_supported_devices(supported_devices);
    // Even when the list was released after shut-down, the answer is still the frame's
    // KVOX_ERR_NOT_INITIALIZED.
    return rc;
}

kvox_status_t kvox_device_get_caps(in_addr device_ip, uint64_t caps_to_query,
                                   kvox_device_caps* caps) {
    const log_site site = KLOG_HERE;
    return api::call(site, k_device_rules, api::nothing_to_check, [&] {
        // caps is tested and supported_caps cleared before the lookup, so an unknown device still
        // leaves it at 0.
        if (!caps)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_3, "caps");
        caps->supported_caps = 0;
        const auto device = find_device(device_ip);
        if (!device)
            return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_1,
                               "Device with ip {} wasn't found in device collection",
                               kestavox_inet_ntoa(device_ip));
        // The device's own status is returned unchanged.
        return device->query_supported_capabilities(caps, caps_to_query);
    });
}

kvox_status_t kvox_set_device_config(const kvox_device_config* device_config) {
    const log_site site = KLOG_HERE;
    return api::call(site, k_device_rules, api::nothing_to_check, [&] {
        if (!device_config)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_1, "device_config");
        // A failure status from the resource set-up is returned unchanged; success is logged only
        // at debug level.
        const kvox_status_t status = initialize_device_resources(device_config);
        if (status != KVOX_OK) {
            KLOG_AT(API_HERE, spdlog::level::err, "Failed to initialize Flex parser configuration");
            return status;
        }
        KLOG_AT(API_HERE, spdlog::level::debug,
                "Set device configuration for device IP: {} with config flags: {:#x}",
                kestavox_inet_ntoa(device_config->device_ip), device_config->config_flags);
        return KVOX_OK;
    });
}

kvox_status_t kvox_unset_device_config(const kvox_device_config* device_config) {
    const log_site site = KLOG_HERE;
    return api::call(site, k_device_rules, api::nothing_to_check, [&] {
        if (!device_config)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_1, "device_config");
        // A failure status from the tear-down is returned unchanged, as in kvox_set_device_config.
        const kvox_status_t status = destroy_device_resources(device_config);
        if (status != KVOX_OK) {
            KLOG_AT(API_HERE, spdlog::level::err, "Failed to destroy Flex parser configuration");
            return status;
        }
        KLOG_AT(API_HERE, spdlog::level::debug,
                "Unset device configuration for device IP: {} with config flags: {:#x}",
                kestavox_inet_ntoa(device_config->device_ip), device_config->config_flags);
        return KVOX_OK;
    });
}

kvox_status_t kvox_register_memory_ex(void* address, size_t length, in_addr device_ip,
                                      uint32_t flags, uint32_t* mkey) {
    const log_site site = KLOG_HERE;
    // Default rules: the exit state is tested first, nothing is logged when the library is not
    // ready, and the plain catch list applies, so a MemRegException logs its address and length.
    // The checks run as length, mkey, then device. Example: length 0 with a null mkey gives
    // BAD_PARAM_1.
    return api::call(site, {}, api::nothing_to_check, [&] {
        if (length == 0)
            return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_1, "length is 0");
        if (!mkey)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_3, "mkey");
        const auto device = find_device(device_ip);
        if (!device)
            return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_2, "device_ip {} names no device",
                               kestavox_inet_ntoa(device_ip));
        // Only the zero-based bit of flags is read; other bits have no effect here.
        return device->reg_user_mem(address, length, (flags & KVOX_MEM_REG_ZERO_BASED) != 0, *mkey);
    });
}

kvox_status_t kvox_register_memory(void* address, size_t length, in_addr device_ip,
                                   uint32_t* mkey) {
    // Same as the extended call with flags 0, so the region is never registered zero-based.
    return kvox_register_memory_ex(address, length, device_ip, 0, mkey);
}

kvox_status_t kvox_deregister_memory(uint32_t mkey, in_addr device_ip) {
    const log_site site = KLOG_HERE;
    // No exit test, because deregistration releases application memory and must work after a
    // caught signal. The not-ready refusal still applies, with nothing logged, since these rules
    // give no message.
    return api::call(site, {.exit = api::exit_test::never}, api::nothing_to_check, [&] {
        const auto device = find_device(device_ip);
        if (!device)
            return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_2, "device_ip {} names no device",
                               kestavox_inet_ntoa(device_ip));
        return device->dereg_user_mem(mkey);
    });
}

kvox_status_t kvox_zuna_set_pd(in_addr device_ip, void* pd) {
    const log_site site = KLOG_HERE;
    return api::call(site, k_device_rules, api::nothing_to_check, [&] {
        // pd, the second argument, is tested before the device lookup.
        if (!pd)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "pd");
        const auto device = find_device(device_ip);
        if (!device)
            return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_1,
                               "Device with ip {} wasn't found in device collection",
                               kestavox_inet_ntoa(device_ip));
        qfab::adapter* adapter = device->get_adapter();
        // A missing adapter is blamed on argument 1, the device address.
        if (!adapter) {
            KLOG_AT(API_HERE, spdlog::level::err,
                    "Couldn't create QFAB adapter for device with ip {}",
                    kestavox_inet_ntoa(device_ip));
            return KVOX_ERR_BAD_PARAM_1;
        }
        // The adapter's status is converted to a library status; failures are logged and then
        // returned.
        const kvox_status_t status = convert_qfab_to_kvox_error(adapter->create_ibv_pd(pd));
        if (status != KVOX_OK)
            KLOG_AT(API_HERE, spdlog::level::err, "Failed set pd with status: {}",
                    static_cast<int>(status));
        return status;
    });
}

} // extern "C"
