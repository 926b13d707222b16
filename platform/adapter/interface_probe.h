// What the software adapter learns about a Linux interface before it serves it, and the safety
// rule that keeps it off real networks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

struct InterfaceInfo {
    std::string name;
    int ifindex = 0;
    bool loopback = false;
    uint8_t mac[6] = {};
    std::vector<uint32_t> ipv4; // network order
    bool global_address = false;
    bool default_route = false;
    // Interfaces stacked on this one (VLANs), from their lower_ links.
    std::vector<std::string> uppers;
};

// The VLAN id of a VLAN interface; -1 for any other interface.
KSWA_API int vlan_id_of(const std::string& ifname);

// False when the interface does not exist.
KSWA_API bool probe_interface(const std::string& name, InterfaceInfo& out);

// Empty when the interface may be served; otherwise why it is refused. An interface that
// carries a default route or a global address could put frames on a real network.
KSWA_API std::string refusal_reason(const InterfaceInfo& info, bool allow_external);

// The interface that holds this IPv4 address (network order), or empty. errno is 0 after the
// interfaces were listed, else why they could not be (EMFILE without a descriptor to ask).
KSWA_API std::string interface_of_address(uint32_t addr);

} // namespace kestavox::swa
