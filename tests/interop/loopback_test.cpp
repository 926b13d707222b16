// The library on the host's loopback with no setting at all, beside plain kernel UDP sockets of
// the same process: what another program on the host sends to a group or to a port on
// 127.0.0.1 reaches a receive stream, and what a transmit stream sends reaches the sockets that
// joined its group on the loopback or bound its port. Needs root (packet and raw sockets); the
// groups and ports are this process's own, since the loopback is shared with every program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestavox.h>

#include "tests/c/default_logs.h"

namespace kestavox::interop {
namespace {

constexpr unsigned k_datagrams = 100;
constexpr size_t k_max_payload = 1400;
constexpr int k_patience_us = 10'000'000; // bounds a wait for packets already on their way

// A payload of its own length and bytes for every datagram; the first two bytes number it.
std::vector<uint8_t> payload(unsigned n) {
    // Each payload is between 18 and 1399 bytes, so it always fits a k_max_payload slot and always
    // has room for its two-byte number. For example, n = 11 gives 18 + 1441 % 1382 = 77 bytes.
    std::vector<uint8_t> p(18 + (n * 131u) % (k_max_payload - 18));
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 29u + n * 7u + 3u);
    // The datagram number is stored big-endian, and the receivers compare it with the index they
    // expect, so any reordering shows up as a byte mismatch.
    p[0] = static_cast<uint8_t>(n >> 8);
    p[1] = static_cast<uint8_t>(n);
    return p;
}

sockaddr_in address(uint32_t host_order_ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order_ip);
    a.sin_port = htons(port);
    return a;
}

constexpr uint32_t k_loopback = INADDR_LOOPBACK;

// A group and ports of this process's own.
uint32_t group_of(unsigned which) {
    // The group is 239.(78 + which).x.y, with x.y taken from the low 16 bits of the pid. For
    // example, which 0 and pid 0x1234 give 239.78.18.52.
    return 0xEF000000u | (0x4Eu + which) << 16 | (static_cast<unsigned>(getpid()) & 0xffffu);
}
uint16_t port_of(unsigned which) {
    // Ports fall between 30000 and 59999, and the factor 4 keeps a process's ports apart from each
    // other. For example, pid 1000 and which 1 give 30000 + 4001 = 34001.
    return static_cast<uint16_t>(30000u + (static_cast<unsigned>(getpid()) * 4u + which) % 30000u);
}

struct Destination {
    const char* name;
    bool multicast;
    bool source_specific; // joined (or filtered) for the sender's address alone
};
// gtest prints a parameter with this, so failure output names the destination.
void PrintTo(const Destination& d, std::ostream* os) {
    *os << d.name;
}

class Loopback : public testing::TestWithParam<Destination> {
protected:
    // The variables are unset before kvox_init_version, so initialisation sees none of them. A
    // skip reason is stored here, and SetUp skips each test on it.
    static void SetUpTestSuite() {
        // No setting: the adapter serves lo on the wire it picks itself.
        for (const char* name : {"KVOX_SWA_WIRE", "KVOX_SWA_INTERFACES", "KVOX_SWA_PACING"})
            unsetenv(name);
        s_skip.clear();
        if (geteuid() != 0) {
            s_skip = "needs root: without packet sockets the loopback's adapter is on the "
                     "in-process wire, which no other program sees";
            return;
        }
        kvox_init_config config{};
        // Only a successful initialisation is paired with kvox_cleanup in TearDownTestSuite.
        s_initialised = kvox_init_version(14, 1, &config) == KVOX_OK;
        if (!s_initialised)
            s_skip = "kvox_init_version failed";
    }
    static void TearDownTestSuite() {
        if (s_initialised) {
            EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        }
        s_initialised = false;
        remove_default_logs(); // with no setting, the library logged to /tmp
    }
    void SetUp() override {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }
    void TearDown() override {
        // The socket is closed here rather than in the test, so it is released even when an ASSERT
        // returns early.
        if (m_socket >= 0)
            close(m_socket);
    }

    sockaddr_in destination(unsigned which) const {
        // Multicast cases send to the process's group, and the others send to 127.0.0.1. Each test
        // uses its own index, so the two tests never share a port.
        return address(GetParam().multicast ? group_of(which) : k_loopback, port_of(which));
    }
    int kernel_socket() {
        // The descriptor is kept in m_socket so that TearDown closes it.
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(m_socket, 0) << std::strerror(errno);
        return m_socket;
    }

    static inline std::string s_skip;
    static inline bool s_initialised = false;
    int m_socket = -1;
};

TEST_P(Loopback, AKernelSocketsDatagramsReachAReceiveStreamByteForByte) {
    const sockaddr_in to = destination(0);
    sockaddr_in local = address(k_loopback, 0);
    kvox_in_memblock data{};
    data.max_size = k_max_payload;
    kvox_in_buffer_attr attr{};
    // The ring holds 1024 elements, more than the 100 datagrams that are sent before anything is
    // read.
    attr.num_of_elems = 1024;
    attr.data = &data;
    int rx = -1;
    ASSERT_EQ(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                                    KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO,
                                    &rx),
              KVOX_OK);
    kvox_in_flow_attr flow{};
    flow.local_addr = to;
    flow.remote_addr.sin_family = AF_INET;
    if (GetParam().source_specific)
        flow.remote_addr.sin_addr.s_addr = htonl(k_loopback);
    flow.flow_id = 7;
    ASSERT_EQ(kvox_in_attach_flow(rx, &flow), KVOX_OK);

    const int fd = kernel_socket();
    if (GetParam().multicast) {
        in_addr lo{htonl(k_loopback)};
        // Without IP_MULTICAST_IF the group datagrams would leave by the routing table, possibly
        // on another interface, and never reach lo.
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)), 0);
    }
    for (unsigned n = 0; n < k_datagrams; ++n) {
        const auto p = payload(n);
        ASSERT_EQ(
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(p.size()))
            << std::strerror(errno);
    }

    unsigned received = 0;
    while (received < k_datagrams) {
        kvox_in_completion c{};
        // The call waits up to k_patience_us for between 1 and 100 datagrams. A chunk of zero
        // means the wait ran out with datagrams still missing.
        ASSERT_EQ(kvox_in_get_next_chunk(rx, 1, k_datagrams, k_patience_us, 0, &c), KVOX_OK);
        ASSERT_GT(c.chunk_size, 0u) << "only " << received << " of " << k_datagrams << " arrived";
        for (uint32_t i = 0; i < c.chunk_size; ++i, ++received) {
            // The running count is the expected datagram number, so datagrams must arrive in the
            // order they were sent.
            const auto want = payload(received);
            // Elements lie stride_size bytes apart in the chunk, whatever each datagram's own size
            // is.
            const auto* got = static_cast<const uint8_t*>(c.data_ptr) + i * data.stride_size;
            ASSERT_EQ(c.packet_info_arr[i].data_size, want.size()) << "datagram " << received;
            ASSERT_EQ(std::memcmp(got, want.data(), want.size()), 0) << "datagram " << received;
        }
    }
    kvox_in_completion more{};
    // A minimum of 0 with no timeout returns at once, so any datagram still queued is a duplicate.
    EXPECT_EQ(kvox_in_get_next_chunk(rx, 0, k_datagrams, 0, 0, &more), KVOX_OK);
    EXPECT_EQ(more.chunk_size, 0u) << "datagrams arrived more than once";
    EXPECT_EQ(kvox_in_detach_flow(rx, &flow), KVOX_OK);
    EXPECT_EQ(kvox_in_destroy_stream(rx), KVOX_OK);
}

TEST_P(Loopback, ATransmitStreamsDatagramsReachAKernelSocketByteForByte) {
    const sockaddr_in to = destination(1);
    const int fd = kernel_socket();
    // 4 MiB holds all 100 datagrams of at most 1399 bytes each. SO_RCVBUFFORCE goes above the
    // system limit, which needs root.
    const int buffer = 4 << 20; // the whole burst waits for the reader
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0)
        << std::strerror(errno);
    if (GetParam().source_specific) {
        ip_mreq_source join{};
        join.imr_multiaddr = to.sin_addr;
        join.imr_interface.s_addr = htonl(k_loopback);
        join.imr_sourceaddr.s_addr = htonl(k_loopback);
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &join, sizeof(join)), 0)
            << std::strerror(errno);
    } else if (GetParam().multicast) {
        ip_mreq join{};
        join.imr_multiaddr = to.sin_addr;
        join.imr_interface.s_addr = htonl(k_loopback);
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0)
            << std::strerror(errno);
    }
    // With a 10 s receive timeout, a lost datagram makes recv return -1 rather than block forever,
    // and the ASSERT reports it.
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));

    sockaddr_in local = address(k_loopback, 0), remote = to;
    kvox_out_gen_stream_params gen{};
    gen.local_addr = reinterpret_cast<sockaddr*>(&local);
    gen.remote_addr = reinterpret_cast<sockaddr*>(&remote);
    gen.max_chunk_size = k_datagrams;
    gen.flags = KVOX_OUT_STREAM_REM_ADDR;
    int tx = -1;
    ASSERT_EQ(kvox_out_create_gen_stream(&gen, &tx), KVOX_OK);
    std::vector<std::vector<uint8_t>> payloads;
    // There is one 1400-byte slot per datagram. The whole block is registered once, and its key
    // goes in every iov.
    std::vector<uint8_t> memory(k_datagrams * k_max_payload);
    std::vector<kvox_iov> iovs(k_datagrams);
    std::vector<kvox_packet> packets(k_datagrams);
    uint32_t mkey = 0;
    const in_addr lo{htonl(k_loopback)};
    ASSERT_EQ(kvox_register_memory(memory.data(), memory.size(), lo, &mkey), KVOX_OK);
    for (unsigned n = 0; n < k_datagrams; ++n) {
        const auto p = payload(n);
        std::memcpy(memory.data() + n * k_max_payload, p.data(), p.size());
        iovs[n] = {reinterpret_cast<uint64_t>(memory.data() + n * k_max_payload),
                   static_cast<uint32_t>(p.size()), mkey};
        // The packets point into iovs, so iovs must not grow or be reallocated before the commit.
        packets[n].iovec = &iovs[n];
        packets[n].iovec_num = 1;
    }
    kvox_chunk chunk{};
    chunk.packets = packets.data();
    chunk.packets_num = k_datagrams;
    // All 100 packets go in one chunk, matching max_chunk_size.
    ASSERT_EQ(kvox_out_commit_chunk(tx, 0, &chunk, 0), KVOX_OK);

    // The buffer is one byte longer than any payload, so an oversized datagram shows up as a wrong
    // size rather than being silently cut to fit.
    std::vector<uint8_t> got(k_max_payload + 1);
    for (unsigned n = 0; n < k_datagrams; ++n) {
        const auto want = payload(n);
        const ssize_t size = recv(fd, got.data(), got.size(), 0);
        ASSERT_EQ(size, static_cast<ssize_t>(want.size()))
            << "datagram " << n << ": " << (size < 0 ? std::strerror(errno) : "");
        ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0) << "datagram " << n;
    }
    EXPECT_EQ(recv(fd, got.data(), got.size(), MSG_DONTWAIT), -1) << "a datagram came twice";

    kvox_status_t rc;
    // Destroying the stream is retried every 1 ms while it reports busy. The memory is
    // deregistered only afterwards, once the stream no longer uses it.
    while ((rc = kvox_out_destroy_stream(tx)) == KVOX_ERR_BUSY)
        usleep(1000);
    EXPECT_EQ(rc, KVOX_OK);
    EXPECT_EQ(kvox_deregister_memory(mkey, lo), KVOX_OK);
}

INSTANTIATE_TEST_SUITE_P(Destinations, Loopback,
                         testing::Values(Destination{"Group", true, false},
                                         Destination{"GroupFromOneSource", true, true},
                                         Destination{"Port", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestavox::interop
