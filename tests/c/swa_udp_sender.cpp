// The sending host of the C receive check: frames built as another host's stack builds them and
// put on the in-process segment, which every software adapter of the process listens to.
#include "tests/c/swa_udp_sender.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "platform/adapter/wire_inproc.h"
#include "tests/engine/frames.h"

int swa_test_send_udp(uint32_t src_ip, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port,
                      const void* payload, size_t len) {
    if (len > 9000)
        return -1;
    std::vector<uint8_t> f = kestavox::swa::test::udp_frame(len, false, 0, ntohs(dst_port));
    const uint32_t group = ntohl(dst_ip);
    if ((group >> 28) == 0xe) {
        // RFC 1112 6.4: the group's Ethernet address.
        const uint8_t mac[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>((group >> 16) & 0x7f),
                                static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)};
        std::memcpy(f.data(), mac, 6);
    } else {
        std::memset(f.data(), 0, 6); // the loopback adapter's address
    }
    std::memcpy(&f[26], &src_ip, 4);
    std::memcpy(&f[30], &dst_ip, 4);
    std::memcpy(&f[34], &src_port, 2);
    if (len != 0)
        std::memcpy(&f[42], payload, len);
    f = kestavox::swa::test::with_reference_checksums(f, true, true);
    const kestavox::swa::FrameView view{f.data(), static_cast<uint32_t>(f.size()), 0};
    kestavox::swa::InprocSegment::get().deliver(&view, 1);
    return 0;
}
