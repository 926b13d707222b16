/*
 * Finds which local IPv4 addresses sit on interfaces served by RDMA devices the verbs layer lists,
 * and registers a device object for each one. os_map_qfab_devices walks getifaddrs. For each
 * address it asks is_supported_device for the RDMA device name, which checks sysfs ifindex files
 * for the interface itself or for the interface under a virtual one. It then builds and
 * initializes a LinuxDeviceQFAB for the adapter of that name and fills in the interface name, MAC
 * and, if the VPD has one, the serial number. Finally it adds the device to the global device
 * collection. Every sysfs path starts from sysfs_root, which the SYSFS_PATH setting can redirect.
 */
#include "core/device/adapter_discovery.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <memory>
#include <unistd.h>

#include "core/device/device_collection.h"
#include "core/device/device_qfab.h"
#include "core/device/verbs_seam.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

constexpr size_t k_sysfs_path_max = 256;

// An ifindex file exists for the pair: the RDMA device serves that network interface.
bool serves_interface(const std::string& root, const char* ibdev, const std::string& ifname) {
    const std::string path =
        root + "/class/infiniband/" + ibdev + "/device/net/" + ifname + "/ifindex";
    // A path of 256 characters or more counts as not serving; it is never opened.
    if (path.size() >= k_sysfs_path_max)
        return false;
    // Only the file's existence matters, so it is opened and closed without being read.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The interface under a virtual one: the first "lower_<name>" link of its sysfs directory.
std::string lower_interface(const std::string& root, const std::string& ifname) {
    const std::string dir_path = root + "/devices/virtual/net/" + ifname;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dir_path.c_str()), closedir);
    if (!dir)
        return {};
    constexpr std::string_view prefix = "lower_";
    // Entries come in readdir order, so with several lower_ links the first returned wins; an
    // entry named just "lower_" is skipped by the length check.
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (entry->d_type == DT_LNK && name.size() > prefix.size() && name.starts_with(prefix))
            return std::string(name.substr(prefix.size()));
    }
    return {};
}

bool is_multicast(in_addr address) {
    return (ntohl(address.s_addr) & 0xf0000000) == 0xe0000000;
}

std::optional<uint64_t> read_mac(const std::string& ifname) {
    std::ifstream file(sysfs_root() + "/class/net/" + ifname + "/address");
    std::string token;
    if (!(file >> token))
        return std::nullopt;
    return parse_mac(token);
}

} // namespace

std::string sysfs_root() {
    const std::string root = kestavox_getenv("SYSFS_PATH");
    return root.empty() ? "/sys" : root;
}

std::optional<uint64_t> parse_mac(const std::string& text) {
    // Six two-digit hex bytes with five colons, as in "aa:bb:cc:dd:ee:ff"; positions 2, 5, 8, 11
    // and 14 must be colons.
    if (text.size() != 17)
        return std::nullopt;
    uint64_t mac = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':')
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Each digit shifts in four bits, so the first byte ends up most significant:
        // "aa:bb:cc:dd:ee:ff" yields 0xaabbccddeeff.
        mac = (mac << 4) | static_cast<uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
    }
    return mac;
}

std::string is_supported_device(const std::string& ifname, std::string& lower) {
    const kvox_verbs_ops& ops = verbs();
    int count = 0;
    ibv_device** list = ops.get_device_list(&count);
    if (!list) {
        KLOG_INFO("No supported devices!");
        return {};
    }
    const std::string root = sysfs_root();
    std::string found;
    // A match through the lower interface also ends the loop, so it wins over a direct match on a
    // later device; if nothing matches, `lower` keeps whatever the caller passed.
    for (int i = 0; i < count && found.empty(); ++i) {
        const char* ibdev = ops.get_device_name(list[i]);
        if (!ibdev)
            continue;
        if (serves_interface(root, ibdev, ifname)) {
            found = ibdev;
            lower.clear();
            break;
        }
        // This result does not depend on ibdev, yet it is looked up again for each device.
        const std::string candidate = lower_interface(root, ifname);
        if (!candidate.empty() && serves_interface(root, ibdev, candidate)) {
            found = ibdev;
            lower = candidate;
        }
    }
    ops.free_device_list(list);
    if (found.empty())
        KLOG_INFO("Device {} is not supported", ifname);
    return found;
}

std::string get_sn_from_dev(const std::string& netdev) {
    const std::string path = sysfs_root() + "/class/net/" + netdev + "/device/vpd";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    const std::string vpd((std::istreambuf_iterator<char>(file)), {});
    // The first "SN" anywhere in the raw VPD is taken as the keyword, and the byte after it is the
    // value's length. For example, 'S','N',0x05,"AB12 " gives "AB12" once trailing spaces are
    // trimmed, and substr stops at the end of the file.
    const size_t at = vpd.find("SN");
    if (at == std::string::npos) {
        KLOG_ERROR("failed finding serial number in file {}", path);
        return {};
    }
    // The length byte itself must exist.
    if (at + 2 >= vpd.size()) {
        KLOG_WARN("failed finding SN for device {}", netdev);
        return {};
    }
    const size_t length = static_cast<unsigned char>(vpd[at + 2]);
    std::string serial = vpd.substr(at + 3, length);
    while (!serial.empty() && std::isspace(static_cast<unsigned char>(serial.back())))
        serial.pop_back();
    return serial;
}

kvox_status_t os_map_qfab_devices(std::vector<qfab::adapter*>& adapters) {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        KLOG_DEBUG("getifaddrs failed errno {}", errno);
        return KVOX_ERR_INTERNAL;
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(interfaces, freeifaddrs);

    size_t added = 0;
    // Each IPv4 address is handled on its own, so an interface with two addresses can add two
    // devices, keyed by IP.
    for (const ifaddrs* ifa = interfaces; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        if (is_multicast(address))
            continue;
        const std::string ifname = ifa->ifa_name;
        std::string lower;
        const std::string ibdev = is_supported_device(ifname, lower);
        if (ibdev.empty())
            continue;
        // The serial number is read through the lower interface when the match came from there,
        // but the MAC is read from ifname.
        const std::string& netdev = lower.empty() ? ifname : lower;
        const std::string ip = kestavox_inet_ntoa(address);
        KLOG_DEBUG("examining {}, of {} -> {} ({})", ip, ifname, ibdev, netdev);

        for (qfab::adapter* adapter : adapters) {
            if (!adapter) {
                KLOG_WARN("device is null!");
                continue;
            }
            if (adapter->get_name() != ibdev)
                continue;
            std::shared_ptr<Device> device;
            try {
                device = std::make_shared<LinuxDeviceQFAB>(adapter, ip);
            } catch (const std::bad_alloc&) {
                // Running out of memory ends the whole mapping, even after devices have been
                // added; the guard still frees the list.
                return KVOX_ERR_NO_MEMORY;
            }
            if (device->init(false) != KVOX_OK) {
                KLOG_ERROR("failed creating device");
                continue;
            }
            device->set_if_name(netdev);
            const std::optional<uint64_t> mac = read_mac(ifname);
            // A device without a readable, nonzero MAC has already been initialized but is never
            // added to the collection.
            if (!mac || *mac == 0) {
                KLOG_DEBUG("could not find MAC for {} with {}", ifname, ip);
                continue;
            }
            device->set_mac(*mac);
            KLOG_DEBUG("added new device {} with ip {} mac {:#x}", adapter->get_name(), ip, *mac);
            if (std::string serial = get_sn_from_dev(netdev); !serial.empty())
                device->set_serial_number(std::move(serial));
            g_p_device_collection->add_device(ip, device);
            ++added;
            // Each address is bound to at most one adapter of the matching name.
            break;
        }
    }
    // Succeeds when at least one device was added.
    return added ? KVOX_OK : KVOX_ERR_NO_SUITABLE_DEVICE;
}

} // namespace kestavox
