/*
 * Sends one Session Announcement Protocol packet carrying `sdp` as a UDP multicast out of the
 * interface with address `source`, and returns false with the reason when the address does not
 * parse, the socket cannot be made, or the full packet is not sent.
 */
#include "tools/media/sap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestavox::media {

bool announce_sdp(const std::string& sdp, const std::string& source, std::string& error) {
    in_addr from{};
    if (inet_pton(AF_INET, source.c_str(), &from) != 1) {
        error = "the source address \"" + source + "\" is no IPv4 address";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // The source address picks the outgoing multicast interface; the TTL lets the announcement
    // cross up to 32 routers. Neither setsockopt result is checked.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof(from));
    const unsigned char ttl = 32;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    std::vector<uint8_t> packet = {0x20, 0x00, 0x4b, 0x56}; // V=1, announce, no auth, hash
    // The origin field is the source's four bytes as inet_pton stored them, in network order; the
    // payload type follows, then the SDP text unterminated.
    packet.insert(packet.end(), reinterpret_cast<uint8_t*>(&from),
                  reinterpret_cast<uint8_t*>(&from) + 4);
    const char type[] = "application/sdp";
    packet.insert(packet.end(), type, type + sizeof(type)); // with its NUL
    packet.insert(packet.end(), sdp.begin(), sdp.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9875);
    inet_pton(AF_INET, "239.255.255.255", &to.sin_addr);
    // Only a send of the whole packet counts as sent; the socket is closed either way.
    const bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof(to)) == static_cast<ssize_t>(packet.size());
    if (!sent)
        error = std::string("sending the announcement: ") + std::strerror(errno);
    close(fd);
    return sent;
}

} // namespace kestavox::media
