/*
 * Builds the Linux device from an adapter and a local address. init stores the verbs device's
 * vendor and part IDs before handing over to Device::init; a failed attribute query ends init
 * there.
 */
#include "core/device/device_qfab.h"

#include "core/device/verbs_seam.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

LinuxDeviceQFAB::LinuxDeviceQFAB(qfab::adapter*& adapter, std::string ip)
    : Device(adapter, std::move(ip), "Linux") {}

kvox_status_t LinuxDeviceQFAB::init(bool open) {
    ibv_device_attr attr{};
    ibv_context* context = get_ctx();
    const int rc = context ? verbs().query_device(context, &attr) : -1;
    if (rc != 0) {
        KLOG_WARN("failed getting device attributes {}", rc);
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    }
    // Every stream's making reads the identity again while streams made before read it.
    m_vendor_id.store(attr.vendor_id, std::memory_order_relaxed);
    m_device_id.store(attr.vendor_part_id, std::memory_order_relaxed);
    return Device::init(open);
}

} // namespace kestavox
