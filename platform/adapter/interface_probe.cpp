/*
 * Describes one network interface from the host's sysfs, procfs route tables and getifaddrs, so
 * the adapter can decide whether it may take the interface over. probe_interface fills an
 * InterfaceInfo with index, MAC, IPv4 addresses, loopback and global-address flags, default-route
 * presence and upper devices. refusal_reason turns that description into a refusal text unless
 * external interfaces are allowed, and the two lookups map an IPv4 address to its interface and an
 * interface to its VLAN id.
 */
#include "platform/adapter/interface_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestavox::swa {

namespace {

// The host's own sysfs, whatever SYSFS_PATH says: the view is built from it.
const std::string s_sys = "/sys";

// The address file holds six colon-separated hex octets; any other form leaves mac untouched and
// returns false.
bool read_mac(const std::string& ifname, uint8_t mac[6]) {
    std::ifstream in(s_sys + "/class/net/" + ifname + "/address");
    std::string text;
    if (!(in >> text))
        return false;
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
        6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

bool has_default_route(const std::string& ifname) {
    std::ifstream v4("/proc/net/route");
    std::string line;
    // Only the IPv4 table has a header line; the IPv6 table below starts with routes.
    std::getline(v4, line); // header
    while (std::getline(v4, line)) {
        std::istringstream f(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
        if (iface == ifname && dest == "00000000" && mask == "00000000" &&
            (std::stoul(flags, nullptr, 16) & 0x200) == 0)
            return true;
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream f(line);
        std::string dest, dlen, src, slen, next, metric, ref, use, flags, iface;
        f >> dest >> dlen >> src >> slen >> next >> metric >> ref >> use >> flags >> iface;
        // The kernel's unreachable default on lo is a reject route (RTF_REJECT 0x200), not a
        // way out.
        bool reject = (std::stoul(flags, nullptr, 16) & 0x200) != 0;
        // The prefix length is two hex digits and the destination 32 hex digits, so "00" with all
        // zeros is ::/0.
        if (iface == ifname && dlen == "00" && dest == std::string(32, '0') && !reject)
            return true;
    }
    return false;
}

// Addresses with global scope: every IPv4 address outside 127/8 and 169.254/16, every IPv6
// address outside ::1 and fe80::/10.
bool is_global(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        return (a >> 24) != 127 && (a >> 16) != 0xa9fe;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a))
            return false;
        return true;
    }
    return false;
}

std::vector<std::string> find_uppers(const std::string& ifname) {
    std::vector<std::string> uppers;
    DIR* dir = opendir((s_sys + "/class/net/" + ifname).c_str());
    if (!dir)
        return uppers;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        // Each upper device appears as an entry upper_<name>; the six-character prefix is dropped
        // to keep the name.
        if (n.rfind("upper_", 0) == 0)
            uppers.push_back(n.substr(6));
    }
    closedir(dir);
    return uppers;
}

} // namespace

int vlan_id_of(const std::string& ifname) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    vlan_ioctl_args args{};
    args.cmd = GET_VLAN_VID_CMD;
    std::snprintf(args.device1, sizeof(args.device1), "%s", ifname.c_str());
    const int rc = ioctl(sock, SIOCGIFVLAN, &args);
    close(sock);
    // Returns -1 when the socket cannot be opened or the ioctl fails, as it does for an interface
    // that is not a VLAN.
    return rc == 0 ? args.u.VID : -1;
}

bool probe_interface(const std::string& name, InterfaceInfo& out) {
    // Resetting first means a false return leaves no fields from an earlier probe.
    out = InterfaceInfo{};
    out.name = name;
    out.ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (out.ifindex == 0)
        return false;
    // A MAC that cannot be read leaves the six zero bytes from the reset; the probe still
    // succeeds.
    read_mac(name, out.mac);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_name || name != i->ifa_name)
                continue;
            if (i->ifa_flags & IFF_LOOPBACK)
                out.loopback = true;
            if (!i->ifa_addr)
                continue;
            // Addresses are kept in network byte order, as interface_of_address compares them.
            if (i->ifa_addr->sa_family == AF_INET)
                out.ipv4.push_back(
                    reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            // One global address on any entry of this interface is enough to mark it.
            if (is_global(i->ifa_addr))
                out.global_address = true;
        }
        freeifaddrs(list);
    }
    out.default_route = has_default_route(name);
    out.uppers = find_uppers(name);
    return true;
}

std::string refusal_reason(const InterfaceInfo& info, bool allow_external) {
    // With external use allowed nothing is refused; otherwise a default route is reported before a
    // global address.
    if (allow_external)
        return "";
    if (info.default_route)
        return info.name + " carries a default route";
    if (info.global_address)
        return info.name + " carries a global address";
    return "";
}

std::string interface_of_address(uint32_t addr) {
    std::string found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The first interface carrying the address wins; addr must be in network byte order, and
        // an empty name means none or a failed listing.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr) {
            found = i->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    errno = 0;
    return found;
}

} // namespace kestavox::swa
