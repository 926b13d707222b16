/*
 * Binds a clock to the adapter that owns a local IPv4 address and reads it. Construction looks the
 * address up in the global device collection, checks that the adapter reports a core clock and is
 * a model with a PTP hardware clock, records its frequencies and verbs context, and seeds the
 * calibration records; only then is the clock valid. Time requests either interpolate the
 * published calibration or read the adapter's cycle counter directly.
 */
#include "core/time/linux_clock.h"

#include <cerrno>
#include <limits>

#include <infiniband/verbs.h>

#include "core/device/adapter_models.h"
#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/device/verbs_seam.h"
#include "platform/krx5dv/krx5dv.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

// Any early return in bind leaves m_valid false, so get_time then answers not initialised.
LinuxClock::LinuxClock(const in_addr& address, uint8_t domain) : RTCClock(address, domain) {
    bind(address);
}

LinuxClock::LinuxClock(const in_addr& address, uint8_t domain,
                       std::weak_ptr<EventHandlerManager> manager)
    : RTCClock(address, domain, std::move(manager)) {
    bind(address);
}

LinuxClock::~LinuxClock() {
    KLOG_DEBUG("");
    stop_calibration(); // before this object stops being a LinuxClock under a running timer
}

// Example: a reported 156250 stays 156250 kHz; a reported 156 is read as MHz and becomes 156000
// kHz.
uint64_t LinuxClock::core_clock_khz(uint64_t reported) {
    return reported > 1000 ? reported : reported * 1000;
}

uint64_t LinuxClock::ticks_to_ns(uint64_t ticks, uint64_t frequency_khz) {
    if (frequency_khz == 0)
        return 0;
    // The 128-bit product is needed because ticks times 1,000,000 overflows 64 bits beyond about
    // 1.8e13 ticks. Example: 156250 ticks at 156250 kHz give 1,000,000 ns.
    const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * 1'000'000 / frequency_khz;
    constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();
    return ns > k_max ? k_max : static_cast<uint64_t>(ns);
}

void LinuxClock::bind(const in_addr& address) {
    KLOG_DEBUG("");
    const std::string ip = kestavox_inet_ntoa(address);
    std::shared_ptr<Device> device =
        g_p_device_collection ? g_p_device_collection->get_device(ip) : nullptr;
    if (!device) {
        KLOG_ERROR("Device with ip {} is not initialized", ip);
        return;
    }
    ibv_context* context = device->get_ctx();
    ibv_device_attr_ex attr{};
    const int rc = context ? verbs().query_device_ex(context, nullptr, &attr) : EINVAL;
    if (rc != 0 || attr.hca_core_clock == 0) {
        // Through the logger: a console the application keeps quiet stays quiet.
        KLOG_WARN("ibv_query_device_ex failed, ret = 1, errno = {}", rc ? rc : errno);
        return;
    }
    if (const kvox_status_t st = device->init(true); st != KVOX_OK)
        KLOG_DEBUG("device init returned {}", static_cast<int>(st));
    const int device_id = static_cast<int>(device->get_device_id());
    if (!ptp_rt_clock_device_ids.count(device_id)) {
        KLOG_ERROR("The chosen device ID ({}) doesn't support PTP HW real time clock. Minimal "
                   "required version: {}.",
                   device_id, k_first_rt_clock_device_id);
        return;
    }
    m_adapter = device->get_adapter();
    // Same unit rule as core_clock_khz: 156250 gives 156 MHz (truncated), while 156 stays 156.
    m_frequency_mhz = attr.hca_core_clock > 1000 ? attr.hca_core_clock / 1000 : attr.hca_core_clock;
    m_frequency_khz = core_clock_khz(attr.hca_core_clock);
    m_context = context;
    // The first call only gives the unpublished record a base; the second finds that base and
    // publishes the record, so published() holds a sample whenever both adapter reads succeed.
    calibrate();
    calibrate();
    // Without one published sample every reading would be 0.
    if (published().steady_base == 0) {
        KLOG_ERROR("could not read the real-time clock of device with ip {}", ip);
        return;
    }
    m_valid = true;
}

kvox_status_t LinuxClock::get_time(kvox_time_type_t type, uint64_t* out) {
    // A non-null out is zeroed before any other check, so every later error return leaves 0 in it.
    if (!out)
        return KVOX_ERR_BAD_PARAM_2;
    *out = 0;
    if (!m_valid)
        return KVOX_ERR_NOT_INITIALIZED;
    switch (type) {
    case KVOX_TIME_LIBRARY_CLOCK:
        *out = interpolated_now();
        return KVOX_OK;
    case KVOX_TIME_DEVICE_NS:
    case KVOX_TIME_DEVICE_TICKS: {
        ibv_values_ex values{};
        // Both adapter queries must succeed; the value handed back comes from the clock
        // information's last cycle count.
        if (const int rc = verbs().query_rt_values_ex(m_context, &values); rc != 0) {
            KLOG_ERROR("ibv_query_rt_values_ex failed, errno = {}", rc);
            return KVOX_ERR_HW_ISSUE;
        }
        krx5dv_clock_info info{};
        if (const int rc = krx5dv_get_clock_info(m_context, &info); rc != 0) {
            KLOG_ERROR("failed reading the adapter clock, errno {}", rc);
            return KVOX_ERR_HW_ISSUE;
        }
        *out = type == KVOX_TIME_DEVICE_TICKS ? info.last_cycles
                                              : ticks_to_ns(info.last_cycles, m_frequency_khz);
        return KVOX_OK;
    }
    default:
        KLOG_DEBUG("ERROR \tWinClock::get_time(clock_type = {}). clock type is not supported.",
                   static_cast<int>(type));
        return KVOX_ERR_BAD_PARAM_1;
    }
}

} // namespace kestavox
