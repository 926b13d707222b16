// rtp_sizes <group> <port> <payload type> <size>...: another program's RTP stream from a plain
// kernel UDP socket on the loopback: for each size, 20 datagrams of that many bytes (RTP header
// included) sent from 127.0.0.1 to the group, one sequence throughout, the marker on each
// size's last (a frame a size), 200 us apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <group> <port> <payload type> <size>...\n", argv[0]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in_addr iface{};
    iface.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (fd < 0 || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0) {
        std::perror("rtp_sizes");
        return 1;
    }
    const int payload_type = std::atoi(argv[3]);
    uint16_t sequence = 4000;
    uint32_t timestamp = 90000;
    for (int a = 4; a < argc; ++a) {
        const size_t size = std::strtoul(argv[a], nullptr, 10);
        std::vector<unsigned char> p(size < 12 ? 12 : size, 0x5a);
        for (int i = 0; i < 20; ++i, ++sequence) {
            p[0] = 0x80;
            p[1] = static_cast<unsigned char>((i == 19 ? 0x80 : 0) | payload_type);
            p[2] = static_cast<unsigned char>(sequence >> 8);
            p[3] = static_cast<unsigned char>(sequence);
            for (int b = 0; b < 4; ++b)
                p[4 + b] = static_cast<unsigned char>(timestamp >> (24 - 8 * b));
            if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
                static_cast<ssize_t>(p.size())) {
                std::perror("sendto");
                return 1;
            }
            usleep(200);
        }
        timestamp += 1501;
    }
    close(fd);
    return 0;
}
