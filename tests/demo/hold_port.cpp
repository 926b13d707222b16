// hold_port <port>: another program of the host that holds a UDP port the plain way (bound to
// every address, not shared) until it is ended; says "holding" once it does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        std::perror("hold_port");
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    pause();
    return 0;
}
