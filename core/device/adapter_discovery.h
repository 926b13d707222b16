#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kestavox.h>

namespace qfab {
class adapter;
}

namespace kestavox {

// Opens one device for every local IPv4 address an adapter serves and adds it to the device
// collection. The adapters stay owned by the socket library; entries may be null.
// 0, or 5, 8 (no device added), 13 (the interfaces cannot be listed).
kvox_status_t os_map_qfab_devices(std::vector<qfab::adapter*>& adapters);

// The sysfs root: $SYSFS_PATH, or "/sys".
std::string sysfs_root();

// The RDMA device serving `ifname` (directly, or through the lower interface of a VLAN or other
// virtual interface, returned in `lower`); empty when none does.
std::string is_supported_device(const std::string& ifname, std::string& lower);

// The "SN" keyword of the adapter's vital product data; empty when there is none.
std::string get_sn_from_dev(const std::string& netdev);

// A MAC address "aa:bb:cc:dd:ee:ff" as a number, first pair most significant; nothing unless the
// text is exactly six pairs of hexadecimal digits.
std::optional<uint64_t> parse_mac(const std::string& text);

} // namespace kestavox
