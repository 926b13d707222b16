// Entry 0x70 of the extra interface: the Ethernet/IPv4/UDP header a connected socket's packets
// carry, resolved at once.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/interface_probe.h"
#include "platform/qsa/qsa_sockets.h"

namespace kestavox::swa::qsa {

namespace {

// The header is 14 + 20 + 8 = 42 bytes, or 46 with the 4-byte VLAN tag.
constexpr size_t eth_len = 14;
constexpr size_t vlan_tag_len = 4;
constexpr size_t ipv4_len = 20;
constexpr size_t udp_len = 8;

int fail(int err) {
    errno = err;
    return -1;
}

// addr is in network byte order, as inet_ntop expects. A malformed hardware address on the
// matching line ends the search with false instead of trying later lines.
bool arp_lookup(uint32_t addr, const std::string& ifname, uint8_t mac[6]) {
    char want[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, want, sizeof(want));
    std::ifstream arp("/proc/net/arp");
    std::string line;
    std::getline(arp, line); // header
    while (std::getline(arp, line)) {
        std::istringstream f(line);
        std::string ip, hwtype, flags, hw, mask, dev;
        // The columns of /proc/net/arp are IP address, HW type, flags, HW address, mask and
        // device. Flags are hexadecimal text: "0x2" reads as 2 and passes, while "0x0" is skipped.
        f >> ip >> hwtype >> flags >> hw >> mask >> dev;
        // ATF_COM (0x2): the entry is complete.
        if (ip != want || dev != ifname || (std::stoul(flags, nullptr, 16) & 0x2) == 0)
            continue;
        unsigned v[6];
        if (std::sscanf(hw.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]) != 6)
            return false;
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(v[i]);
        return true;
    }
    return false;
}

// A neighbour not yet in the table: one empty datagram from the socket makes the kernel ask for
// it; the answer is awaited for at most a second.
bool resolve_neighbour(int fd, uint32_t addr, const std::string& ifname, uint8_t mac[6]) {
    if (arp_lookup(addr, ifname, mac))
        return true;
    ::send(fd, "", 0, 0);
    for (int i = 0; i < 1000; ++i) {
        usleep(1000);
        if (arp_lookup(addr, ifname, mac))
            return true;
    }
    return false;
}

// Writes big-endian: put16(p, 0x0800) gives the bytes 08 00.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

// Needs a connected IPv4 socket: getpeername supplies the destination and getsockname the source.
// Returns 0 and sets *len to the bytes written, or -1 with errno set. A buffer that is too small
// leaves *len unchanged.
int resolved_header(int fd, void* buf, uint16_t* len) {
    if (int st = fault(Fault::qsa_resolved_header))
        return st;
    if (!buf || !len)
        return fail(EINVAL);
    sockaddr_in dst{};
    sockaddr_in src{};
    socklen_t alen = sizeof(dst);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&dst), &alen) != 0)
        return fail(errno == ENOTCONN ? ENOTCONN : errno);
    alen = sizeof(src);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&src), &alen) != 0 || dst.sin_family != AF_INET)
        return fail(EINVAL);
    AdapterModel* a = adapter_for_address(src.sin_addr.s_addr);
    if (!a)
        return fail(no_adapter_errno());
    std::string ifname = interface_of_address(src.sin_addr.s_addr);
    // When the source address sits on an interface other than the adapter's own, that interface is
    // treated as a VLAN and vlan_id_of supplies its tag; -1 means untagged.
    int vlan = ifname == a->identity().ifname ? -1 : vlan_id_of(ifname);
    size_t need = eth_len + (vlan >= 0 ? vlan_tag_len : 0) + ipv4_len + udp_len;
    if (*len < need)
        return fail(ENOBUFS);

    uint8_t src_mac[6];
    std::memcpy(src_mac, a->identity().mac, 6);
    InterfaceInfo upper;
    // The tagged interface's own MAC replaces the adapter's when that interface can be probed.
    if (vlan >= 0 && probe_interface(ifname, upper))
        std::memcpy(src_mac, upper.mac, 6);

    uint8_t dst_mac[6];
    uint32_t d = ntohl(dst.sin_addr.s_addr);
    bool multicast = (d >> 28) == 0xe;
    if (multicast) {
        // RFC 1112 6.4: 01:00:5e and the low 23 bits of the group.
        const uint8_t m[6] = {0x01,
                              0x00,
                              0x5e,
                              static_cast<uint8_t>((d >> 16) & 0x7f),
                              static_cast<uint8_t>(d >> 8),
                              static_cast<uint8_t>(d)};
        std::memcpy(dst_mac, m, 6);
    } else if (d == INADDR_BROADCAST) {
        std::memset(dst_mac, 0xff, 6);
    } else if ((d >> 24) == 127 || !interface_of_address(dst.sin_addr.s_addr).empty()) {
        // Loopback addresses and addresses held by a local interface get the adapter's own MAC.
        // Only other unicast destinations go through the ARP table.
        std::memcpy(dst_mac, a->identity().mac, 6); // delivered on this host
    } else if (!resolve_neighbour(fd, dst.sin_addr.s_addr, ifname, dst_mac)) {
        return fail(EHOSTUNREACH);
    }

    // The results of the two getsockopt calls are not checked, so TOS 0 and TTL 64 remain when a
    // call fails. A multicast destination takes the multicast TTL.
    int tos = 0;
    int ttl = 64;
    socklen_t olen = sizeof(int);
    getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &olen);
    olen = sizeof(int);
    getsockopt(fd, IPPROTO_IP, multicast ? IP_MULTICAST_TTL : IP_TTL, &ttl, &olen);

    auto* p = static_cast<uint8_t*>(buf);
    // After this zeroing, the IP total length, identification and checksum stay 0, as do the UDP
    // length and checksum; only the fixed fields are written.
    std::memset(p, 0, need);
    std::memcpy(p, dst_mac, 6);
    std::memcpy(p + 6, src_mac, 6);
    size_t off = 12;
    if (vlan >= 0) {
        put16(p + off, 0x8100);
        put16(p + off + 2, static_cast<uint16_t>(vlan & 0xfff));
        off += vlan_tag_len;
    }
    put16(p + off, 0x0800);
    off += 2;
    uint8_t* ip = p + off;
    // 0x45 means IPv4 with a five-word, 20-byte header.
    ip[0] = 0x45;
    ip[1] = static_cast<uint8_t>(tos);
    put16(ip + 6, 0x4000); // don't fragment
    ip[8] = static_cast<uint8_t>(ttl);
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &src.sin_addr.s_addr, 4);
    std::memcpy(ip + 16, &dst.sin_addr.s_addr, 4);
    uint8_t* udp = ip + ipv4_len;
    // The ports, like the addresses, are already in network order in the sockaddr, so they are
    // copied byte for byte.
    std::memcpy(udp, &src.sin_port, 2);
    std::memcpy(udp + 2, &dst.sin_port, 2);
    *len = static_cast<uint16_t>(need);
    return 0;
}

} // namespace kestavox::swa::qsa
