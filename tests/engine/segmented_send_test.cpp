// Segmented UDP sends: the stack output sends runs of equal datagrams of one flow with one
// system call, and the frame a host's segmentation offload puts on a device that cuts nothing
// is split back into the datagrams that were sent, each as the host's own segmentation would
// have made it. The cases on the loopback need root (raw and packet sockets); their groups and
// ports are this process's own, since every program on the host shares the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapter/adapter_clock.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_formats.h"
#include "platform/adapter/interface_probe.h"
#include "platform/adapter/wire_packet.h"
#include "platform/adapter/wire_stack.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/frames.h"

namespace kestavox::swa::test {
namespace {

constexpr uint64_t stamp = 1'700'000'000'000'000'000;

// The frame a segmented send of `payload` bytes makes: one IPv4/UDP datagram whose lengths
// cover everything, IPv4 identification `id`, checksums as the host leaves them (none).
std::vector<uint8_t> whole(size_t payload, bool vlan, uint16_t id) {
    std::vector<uint8_t> f = udp_frame(payload, vlan, 3);
    const size_t l3 = offsets(f).l3;
    f[l3 + 4] = static_cast<uint8_t>(id >> 8);
    f[l3 + 5] = static_cast<uint8_t>(id);
    return f;
}

// Datagram `k` as it was sent: its own lengths, the next identification, both checksums.
std::vector<uint8_t> datagram(const std::vector<uint8_t>& w, size_t segment, size_t k) {
    const FrameOffsets o = offsets(w);
    const size_t head = o.l4 + 8;
    const size_t from = head + k * segment;
    const size_t bytes = std::min(segment, w.size() - from);
    std::vector<uint8_t> f(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(head));
    f.insert(f.end(), w.begin() + static_cast<std::ptrdiff_t>(from),
             w.begin() + static_cast<std::ptrdiff_t>(from + bytes));
    store_be16(&f[o.l3 + 2], static_cast<uint16_t>(28 + bytes));
    store_be16(&f[o.l3 + 4], static_cast<uint16_t>(load_be16(&w[o.l3 + 4]) + k));
    store_be16(&f[o.l4 + 4], static_cast<uint16_t>(8 + bytes));
    return with_reference_checksums(f, true, true);
}

TEST(GsoSplitter, CutsASegmentedSendIntoTheDatagramsThatWereSent) {
    struct Case {
        const char* name;
        size_t payload;
        uint32_t segment;
        bool vlan;
        uint16_t id;
        uint32_t link_mbps;
    } cases[] = {
        {"three equal segments", 3 * 1200, 1200, false, 0x1234, 100'000},
        {"a last short segment", 2 * 1200 + 500, 1200, false, 0x1234, 100'000},
        {"a last segment of one byte", 2 * 1200 + 1, 1200, false, 7, 100'000},
        {"odd segments (the payload sums start at odd offsets of the whole)", 3 * 1001 + 2, 1001,
         false, 7, 10'000},
        {"the identification wraps", 4 * 100, 100, false, 0xfffe, 1'000},
        {"tagged", 2 * 1000 + 10, 1000, true, 9, 100'000},
        {"the largest send, 54 segments", 54 * 1200, 1200, false, 1, 100'000},
        {"no link rate: one stamp", 3 * 1200, 1200, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> w = whole(c.payload, c.vlan, c.id);
        GsoSplitter splitter;
        std::vector<FrameView> out;
        ASSERT_TRUE(splitter.split(w.data(), static_cast<uint32_t>(w.size()), c.segment, stamp,
                                   c.link_mbps, out));
        const size_t count = (c.payload + c.segment - 1) / c.segment;
        ASSERT_EQ(out.size(), count);
        // The host stamped the send once all of it had arrived: the last datagram then, each
        // one before it earlier by the time the one after it took on the link.
        uint64_t expected_stamp = stamp;
        for (size_t k = count; k-- > 0;) {
            SCOPED_TRACE(k);
            const std::vector<uint8_t> got(out[k].data, out[k].data + out[k].len);
            const std::vector<uint8_t> want = datagram(w, c.segment, k);
            EXPECT_EQ(got, want);
            EXPECT_TRUE(checksums_valid(got));
            // Right as made: the receive side takes them without summing them again.
            EXPECT_TRUE(out[k].sums_right);
            EXPECT_EQ(out[k].time_ns, expected_stamp);
            if (c.link_mbps != 0)
                expected_stamp -= (wire_bytes(out[k].len) * 8000 + c.link_mbps - 1) / c.link_mbps;
        }
    }
}

TEST(GsoSplitter, LeavesWhatIsNoSegmentedUdpDatagramWhole) {
    auto with = [](std::vector<uint8_t> f, size_t at, uint8_t v) {
        f[at] = v;
        return f;
    };
    const std::vector<uint8_t> w = whole(3000, false, 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        uint32_t segment;
    } cases[] = {
        {"one segment exactly", w, 3000},
        {"less than one segment", w, 4000},
        {"no segment size", w, 0},
        {"not UDP", with(w, 14 + 9, 6), 1000},
        {"a fragment", with(w, 14 + 6, 0x20), 1000},
        {"the UDP length disagrees with the IPv4 length", with(w, 34 + 5, 0), 1000},
        {"not IPv4", with(w, 12, 0x86), 1000},
        {"cut short", std::vector<uint8_t>(w.begin(), w.end() - 1), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GsoSplitter splitter;
        std::vector<FrameView> out;
        EXPECT_FALSE(splitter.split(c.frame.data(), static_cast<uint32_t>(c.frame.size()),
                                    c.segment, stamp, 100'000, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(GsoSplitter, ARoomFullTakesNoMoreUntilCleared) {
    const std::vector<uint8_t> w = whole(54 * 1200, false, 1);
    const auto len = static_cast<uint32_t>(w.size());
    GsoSplitter splitter;
    std::vector<FrameView> out;
    size_t sends = 0;
    while (splitter.fits(len, 1200)) {
        ASSERT_TRUE(splitter.split(w.data(), len, 1200, stamp, 0, out));
        ++sends;
    }
    ASSERT_GE(sends, 1u) << "an empty room holds the largest send";
    const std::vector<uint8_t> first(out[0].data, out[0].data + out[0].len);
    const size_t before = out.size();
    EXPECT_FALSE(splitter.split(w.data(), len, 1200, stamp, 0, out));
    EXPECT_EQ(out.size(), before) << "nothing appended once the room is full";
    EXPECT_EQ(std::vector<uint8_t>(out[0].data, out[0].data + out[0].len), first)
        << "what was cut before stays";
    splitter.clear();
    EXPECT_TRUE(splitter.fits(len, 1200));
}

// What the stack output knows of a datagram: the flow and whether it may leave segmented.
StackDatagram flow_datagram(uint16_t payload, uint16_t dst_port = 5006, uint8_t ttl = 64,
                            uint8_t tos = 0, bool df = true) {
    StackDatagram d;
    d.segmentable = true;
    d.payload = payload;
    d.bytes = 28u + payload;
    d.src = htonl(0x7f000001);
    d.dst = htonl(0xef010101);
    d.src_port = htons(5004);
    d.dst_port = htons(dst_port);
    d.ttl = ttl;
    d.tos = tos;
    d.df = df;
    return d;
}

TEST(StackOutputRule, ConsecutiveEqualDatagramsOfOneFlowLeaveInOneSend) {
    const StackDatagram a = flow_datagram(1200);
    StackDatagram alone = a;
    alone.segmentable = false;
    StackDatagram from_elsewhere = a;
    from_elsewhere.src_port = htons(5002);
    struct Case {
        const char* name;
        std::vector<StackDatagram> run;
        size_t together;
    } cases[] = {
        {"one datagram", {a}, 1},
        {"equal datagrams", std::vector<StackDatagram>(10, a), 10},
        {"no more segments than a send takes", std::vector<StackDatagram>(80, flow_datagram(100)),
         StackOutput::max_segments},
        {"no more than the largest datagram holds (54 of 1200 bytes)",
         std::vector<StackDatagram>(60, a), 54},
        {"a shorter one ends the run", {a, a, flow_datagram(500), a}, 3},
        {"a longer one starts another", {a, a, flow_datagram(1300)}, 2},
        {"another destination port", {a, a, flow_datagram(1200, 5008)}, 2},
        {"another source port", {a, from_elsewhere}, 1},
        {"another TTL", {a, flow_datagram(1200, 5006, 63)}, 1},
        {"another TOS", {a, flow_datagram(1200, 5006, 64, 0xb8)}, 1},
        {"another don't-fragment bit", {a, flow_datagram(1200, 5006, 64, 0, false)}, 1},
        {"the first may not leave segmented", {alone, a, a}, 1},
        {"one that may not ends the run", {a, a, alone, a}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segment_run(c.run.data(), c.run.size()), c.together);
    }
}

TEST(StackOutputRule, OnlyPlainUdpDatagramsWithAGoodOrNoChecksumMayLeaveSegmented) {
    auto good = [](std::vector<uint8_t> f) { return with_reference_checksums(f, true, true); };
    auto set = [](std::vector<uint8_t> f, size_t at, uint8_t v) {
        f[at] = v;
        return f;
    };
    const std::vector<uint8_t> plain = good(udp_frame(100));
    std::vector<uint8_t> padded = plain;
    padded.resize(plain.size() + 6, 0);
    std::vector<uint8_t> options = udp_frame(100);
    options.insert(options.begin() + 34, {1, 1, 1, 0}); // four no-operation option bytes
    options[14] = 0x46;
    store_be16(&options[16], static_cast<uint16_t>(load_be16(&options[16]) + 4));
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool datagram;
        bool segmentable;
    } cases[] = {
        {"a plain UDP datagram", plain, true, true},
        {"tagged", good(udp_frame(100, true)), true, true},
        {"padding after it", padded, true, true},
        {"no UDP checksum", with_reference_checksums(udp_frame(100), true, false), true, true},
        {"a wrong UDP checksum", set(plain, 40, plain[40] ^ 1), true, false},
        {"IPv4 options", options, true, false},
        {"a fragment", good(set(udp_frame(100), 20, 0x20)), true, false},
        {"the reserved flag", good(set(udp_frame(100), 20, 0xc0)), true, false},
        {"TTL 0", good(set(udp_frame(100), 22, 0)), true, false},
        {"source port 0", good(set(set(udp_frame(100), 34, 0), 35, 0)), true, false},
        {"no payload", good(udp_frame(0)), true, false},
        {"not UDP", good(set(udp_frame(100), 23, 6)), true, false},
        {"not IPv4", set(plain, 12, 0x86), false, false},
        {"longer than its frame", std::vector<uint8_t>(plain.begin(), plain.end() - 1), false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackDatagram d;
        ASSERT_EQ(describe_datagram(c.frame.data(), static_cast<uint32_t>(c.frame.size()), d),
                  c.datagram);
        if (!c.datagram)
            continue;
        EXPECT_EQ(d.segmentable, c.segmentable);
        const size_t l3 = offsets(c.frame).l3;
        EXPECT_EQ(d.at, l3);
        EXPECT_EQ(d.bytes, load_be16(&c.frame[l3 + 2]));
        if (c.segmentable) {
            EXPECT_EQ(d.payload, 100u);
            EXPECT_EQ(d.ttl, c.frame[l3 + 8]);
            EXPECT_TRUE(d.df);
        }
    }
}

// The loopback: the stack output sends, a kernel UDP socket and the packet wire's receive side
// (ring or one call a frame) both listen.
class SegmentedSendOnLoopback : public testing::TestWithParam<PacketReceive> {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: raw and packet sockets on the loopback";
        InterfaceInfo lo;
        ASSERT_TRUE(probe_interface("lo", lo));
        m_ifindex = lo.ifindex;
        std::string why;
        m_stack = StackOutput::open("lo", lo.ifindex, m_sent, m_refused, why);
        ASSERT_NE(m_stack, nullptr) << why;
        AdapterIdentity id;
        id.ifname = "lo";
        id.ifindex = lo.ifindex;
        id.link_addresses = false;
        m_port = PacketPort::open(id, false, m_hook, why, GetParam());
        ASSERT_NE(m_port, nullptr) << why;
        ASSERT_TRUE(m_port->enable_receive());
        ASSERT_TRUE(m_port->splits_segmented_sends()) << "the kernel gives no segment sizes";
        m_hook.subscribe(&m_tap);
    }
    void TearDown() override {
        m_hook.subscribe(nullptr);
        if (m_socket >= 0)
            close(m_socket);
    }
    // Tests of this suite run side by side in processes of their own, all on the loopback: each
    // process takes a block of 256 ports below the host's ephemeral range, and groups that carry
    // its pid. Blocks repeat every 48 processes, so frames are told apart by group and port.
    static uint16_t own_port(unsigned which) {
        return static_cast<uint16_t>(20000u + static_cast<unsigned>(getpid()) % 48u * 256u +
                                     which % 256u);
    }
    static uint32_t own_group(unsigned which) {
        return 0xEF000000u | (0x5Au + which) << 16 | (static_cast<unsigned>(getpid()) & 0xffffu);
    }
    // Whether `frame` is a UDP datagram to `address`, `port`.
    static bool addressed_to(const uint8_t* frame, size_t bytes, uint32_t address, uint16_t port) {
        FrameLayout h;
        return parse_frame(frame, bytes, h) && h.l4 != 0 && load_be32(&frame[h.l3 + 16]) == address &&
               load_be16(&frame[h.l4 + 2]) == port;
    }
    // A kernel UDP socket at `to`, a member of its group if it is one.
    void listen(const sockaddr_in& to) {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_socket, 0);
        const int one = 1, buffer = 8 << 20;
        setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        ASSERT_EQ(bind(m_socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0)
            << std::strerror(errno);
        if (IN_MULTICAST(ntohl(to.sin_addr.s_addr))) {
            ip_mreq join{};
            join.imr_multiaddr = to.sin_addr;
            join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0)
                << std::strerror(errno);
        }
        timeval patience{10, 0}; // a deadline for a lost datagram, not a timing expectation
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    }
    // `finish`: the checksums the output is to fill in.
    void send(const std::vector<uint8_t>& frame, uint8_t finish = 0) {
        std::memcpy(m_stack->room(), frame.data(), frame.size());
        ASSERT_TRUE(m_stack->commit(static_cast<uint32_t>(frame.size()), false, finish));
    }
    // A datagram of `payload` bytes from 127.0.0.1 (this process's port `which + 100`) to
    // group `which`, port `which`, as the loopback carries it (no MACs), both checksums right.
    static std::vector<uint8_t> to_own_group(unsigned which, size_t payload, uint8_t seed) {
        std::vector<uint8_t> f = udp_frame(payload, false, seed);
        std::fill(f.begin(), f.begin() + 12, 0);
        store_be32(&f[26], INADDR_LOOPBACK);
        store_be32(&f[30], own_group(which));
        store_be16(&f[34], own_port(which + 100));
        store_be16(&f[36], own_port(which));
        return with_reference_checksums(f, true, true);
    }
    // The frames to `address`, UDP port `port` the receive side hands over, until `count` of
    // them came or a generous deadline passed.
    std::vector<std::vector<uint8_t>> hear(uint32_t address, uint16_t port, size_t count) {
        std::vector<std::vector<uint8_t>> heard;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (heard.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (m_port->poll_receive(4096) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (auto& f : m_tap.take()) {
                if (addressed_to(f.bytes.data(), f.bytes.size(), address, port))
                    heard.push_back(std::move(f.bytes));
            }
        }
        return heard;
    }

    std::atomic<uint64_t> m_sent{0}, m_refused{0};
    std::unique_ptr<StackOutput> m_stack;
    ReceiveHook m_hook;
    FrameTap m_tap;
    std::unique_ptr<PacketPort> m_port;
    int m_socket = -1;
    int m_ifindex = 0;
};

INSTANTIATE_TEST_SUITE_P(Receive, SegmentedSendOnLoopback,
                         testing::Values(PacketReceive::ring, PacketReceive::per_frame),
                         [](const auto& info) {
                             return std::string(info.param == PacketReceive::ring ? "Ring"
                                                                                  : "PerFrame");
                         });

TEST_P(SegmentedSendOnLoopback, DatagramsArriveAsTheyWereSentAndTheHostDropsAWrongChecksum) {
    // `count` datagrams of `size` payload bytes, then one of `last` (none: 0), each `step`
    // bytes longer than the one before.
    auto run = [](size_t count, uint16_t size, uint16_t last = 0, uint16_t step = 0) {
        std::vector<uint16_t> sizes;
        for (size_t i = 0; i < count; ++i)
            sizes.push_back(static_cast<uint16_t>(size + i * step));
        if (last != 0)
            sizes.push_back(last);
        return sizes;
    };
    const auto calls = [](auto... frames) {
        return std::vector<size_t>{static_cast<size_t>(frames)...};
    };
    struct Case {
        const char* name;
        bool group;
        std::vector<uint16_t> sizes;
        // The datagrams each system call hands to the host, in order (a batch holds 64, a
        // segmented send at most 64 and 65,507 payload bytes).
        std::vector<size_t> handed;
        uint8_t ttl, tos;
        bool df;
        int spoiled;        // this datagram's UDP checksum is wrong; -1 none
        bool checksum;      // false: the datagrams carry none
        uint64_t segmented; // datagrams that leave in segmented sends
        bool member;        // a kernel socket receives them
        // Both checksums are left to the output (wrong in the frame handed over).
        bool finish = false;
    } cases[] = {
        {"to a group, equal datagrams and a short last one", true, run(100, 1200, 500),
         calls(54, 10, 37), 7, 0xb9, true, -1, true, 101, true},
        {"to a port, without the don't-fragment bit", false, run(40, 1000), calls(40), 64, 0, false,
         -1, true, 40, true},
        {"a wrong checksum leaves alone", true, run(20, 800), calls(10, 1, 9), 64, 0, true, 10,
         true, 19, true},
        {"no UDP checksum", true, run(10, 600), calls(10), 64, 0, true, -1, false, 10, true},
        {"growing sizes leave one by one", true, run(5, 100, 0, 100), calls(5), 64, 0, true, -1,
         true, 0, true},
        // The host answers each send with an error that the next send reports instead of
        // sending: it goes again.
        {"to a port nobody bound", false, run(300, 1000), calls(64, 64, 64, 64, 44), 64, 0, true,
         -1, true, 300, false},
        {"checksums left to the output, equal datagrams", true, run(30, 1200), calls(30), 64, 0,
         true, -1, true, 30, true, true},
        {"checksums left to the output, one by one", true, run(5, 100, 0, 100), calls(5), 64, 0,
         true, -1, true, 0, true, true},
    };
    // Every datagram is handed over once, in order, as the system call that carries it begins.
    struct Handed : HandOff {
        std::vector<size_t> calls;
        void handing(size_t frames) override { calls.push_back(frames); }
    } handed;
    m_stack->set_hand_off(&handed);
    unsigned which = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = own_port(which);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(c.group ? own_group(which) : INADDR_LOOPBACK);
        ++which;
        if (m_socket >= 0)
            close(m_socket);
        m_socket = -1;
        if (c.member)
            listen(to);
        if (HasFatalFailure())
            return;
        std::vector<std::vector<uint8_t>> frames;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            std::vector<uint8_t> f = udp_frame(c.sizes[i], false, static_cast<uint8_t>(i));
            std::fill(f.begin(), f.begin() + 12, 0); // the loopback's frames carry no addresses
            f[15] = c.tos;
            f[20] = c.df ? 0x40 : 0;
            f[22] = c.ttl;
            store_be32(&f[26], INADDR_LOOPBACK);
            std::memcpy(&f[30], &to.sin_addr, 4);
            store_be16(&f[34], own_port(which + 100));
            store_be16(&f[36], port);
            f = with_reference_checksums(f, true, c.checksum);
            if (static_cast<int>(i) == c.spoiled)
                f[42] ^= 0xff;
            frames.push_back(f);
        }
        const uint64_t sent = m_sent, segmented = m_stack->segmented();
        handed.calls.clear();
        for (auto f : frames) {
            if (c.finish) {
                for (size_t at : {24, 25, 40, 41})
                    f[at] ^= 0x5a;
            }
            send(f, c.finish ? wqe::cs_l3 | wqe::cs_l4 : 0);
        }
        m_stack->flush();
        EXPECT_EQ(handed.calls, c.handed);
        EXPECT_EQ(m_sent - sent, frames.size());
        EXPECT_EQ(m_refused, 0u);
        EXPECT_EQ(m_stack->segmented() - segmented, c.segmented);

        std::vector<uint8_t> got(2048);
        for (size_t i = 0; c.member && i < frames.size(); ++i) {
            if (static_cast<int>(i) == c.spoiled)
                continue;
            const ssize_t n = recv(m_socket, got.data(), got.size(), 0);
            ASSERT_EQ(n, static_cast<ssize_t>(frames[i].size() - 42)) << "datagram " << i;
            ASSERT_EQ(std::memcmp(got.data(), &frames[i][42], static_cast<size_t>(n)), 0)
                << "datagram " << i;
        }
        if (c.member) {
            EXPECT_EQ(recv(m_socket, got.data(), got.size(), MSG_DONTWAIT), -1)
                << "a datagram more than was sent, or the wrong one";
        }

        // The receive side hears every datagram as it was sent: the stack writes only the
        // IPv4 identification and header checksum, and a UDP checksum where there was none.
        const auto heard = hear(ntohl(to.sin_addr.s_addr), port, frames.size());
        ASSERT_EQ(heard.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            std::vector<uint8_t> want = frames[i], have = heard[i];
            ASSERT_EQ(have.size(), want.size());
            if (static_cast<int>(i) != c.spoiled) {
                EXPECT_TRUE(checksums_valid(have));
            }
            for (size_t at : {18, 19, 24, 25})
                want[at] = have[at] = 0;
            if (!c.checksum)
                want[40] = want[41] = have[40] = have[41] = 0;
            EXPECT_EQ(have, want);
        }
    }
}

TEST_P(SegmentedSendOnLoopback, AFlowWhoseSourceNoSocketCanTakeKeepsTheRawPath) {
    struct Case {
        const char* name;
        uint32_t source;
        bool taken; // a socket that will not share holds the source port
    } cases[] = {
        {"an address not of the host", 0xc0000201, false},
        {"a port taken by a socket that will not share it", INADDR_LOOPBACK, true},
    };
    unsigned which = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t source = own_port(which), port = own_port(which + 1);
        which += 2;
        int holder = -1;
        if (c.taken) {
            holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(source);
            at.sin_addr.s_addr = htonl(c.source);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        }
        std::vector<std::vector<uint8_t>> frames;
        for (uint8_t i = 0; i < 10; ++i) {
            std::vector<uint8_t> f = udp_frame(700, false, i);
            std::fill(f.begin(), f.begin() + 12, 0);
            store_be32(&f[26], c.source);
            store_be32(&f[30], own_group(which));
            store_be16(&f[34], source);
            store_be16(&f[36], port);
            frames.push_back(with_reference_checksums(f, true, true));
        }
        const uint64_t sent = m_sent, segmented = m_stack->segmented();
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& f : frames)
                send(f);
            m_stack->flush();
        }
        if (holder >= 0)
            close(holder);
        EXPECT_EQ(m_sent - sent, 2 * frames.size());
        EXPECT_EQ(m_refused, 0u);
        EXPECT_EQ(m_stack->segmented(), segmented);
        const auto heard = hear(own_group(which), port, 2 * frames.size());
        ASSERT_EQ(heard.size(), 2 * frames.size());
        for (size_t i = 0; i < heard.size(); ++i) {
            std::vector<uint8_t> want = frames[i % frames.size()];
            EXPECT_EQ(heard[i].size(), want.size());
            EXPECT_TRUE(std::equal(want.begin() + 26, want.end(), heard[i].begin() + 26))
                << "datagram " << i;
        }
    }
}

TEST_P(SegmentedSendOnLoopback, AFlowsSocketGivesItsSourcePortBackOnceIdle) {
    const uint16_t source = own_port(5), port = own_port(6);
    std::vector<uint8_t> f = udp_frame(500);
    std::fill(f.begin(), f.begin() + 12, 0);
    store_be32(&f[26], INADDR_LOOPBACK);
    store_be32(&f[30], own_group(6));
    store_be16(&f[34], source);
    store_be16(&f[36], port);
    f = with_reference_checksums(f, true, true);
    const uint64_t segmented = m_stack->segmented();
    send(f);
    send(f);
    m_stack->flush();
    ASSERT_EQ(m_stack->segmented() - segmented, 2u);
    // A socket that will not share the port.
    auto bind_source = [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(source);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
        close(fd);
        return bound;
    };
    EXPECT_FALSE(bind_source()) << "the flow's socket holds its source while it sends";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    m_stack->flush(); // an engine pass with nothing to send
    EXPECT_TRUE(bind_source()) << "an idle flow gives its source back";
    // And the flow that comes back takes it again.
    send(f);
    send(f);
    m_stack->flush();
    EXPECT_EQ(m_stack->segmented() - segmented, 4u);
    EXPECT_EQ(m_refused, 0u);
}

// The kernel stamps a segmented send once, when all of it has arrived: its datagrams arrived by
// then, and are stamped no later, each before the next by the time the next one takes on the
// link. A datagram that arrives after them is never stamped before them, and no stamp lies
// after a reading of the clock taken once the frames were handed over, whatever the link rate.
TEST_P(SegmentedSendOnLoopback, StampsNeitherGoBackNorLieAheadOfTheClock) {
    unsigned which = 20;
    for (const uint32_t link_mbps : {100u, 1'000u, 10'000u, 100'000u}) {
        SCOPED_TRACE(link_mbps);
        AdapterIdentity id;
        id.ifname = "lo";
        id.ifindex = m_ifindex;
        id.link_addresses = false;
        ReceiveHook hook;
        FrameTap tap;
        std::string why;
        std::unique_ptr<PacketPort> port =
            PacketPort::open(id, false, hook, why, GetParam(), link_mbps);
        ASSERT_NE(port, nullptr) << why;
        ASSERT_TRUE(port->enable_receive());
        hook.subscribe(&tap);
        const uint16_t to = own_port(which);
        // 44 datagrams of 1472 bytes in one segmented send, then one on its own.
        const uint64_t segmented = m_stack->segmented();
        for (uint8_t i = 0; i < 44; ++i)
            send(to_own_group(which, 1472, i));
        m_stack->flush();
        send(to_own_group(which, 100, 44));
        m_stack->flush();
        ASSERT_EQ(m_stack->segmented() - segmented, 44u);
        // Taken as the engine takes them, the clock read after each hand-over.
        std::vector<std::pair<uint64_t, uint64_t>> stamped; // stamp, clock after
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stamped.size() < 45 && std::chrono::steady_clock::now() < deadline) {
            if (port->poll_receive(4096) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto taken_at =
                static_cast<uint64_t>(realtime_ns() + AdapterClock::tai_offset_ns);
            for (const auto& f : tap.take()) {
                if (addressed_to(f.bytes.data(), f.bytes.size(), own_group(which), to))
                    stamped.emplace_back(f.time, taken_at);
            }
        }
        hook.subscribe(nullptr);
        ASSERT_EQ(stamped.size(), 45u);
        for (size_t k = 0; k < stamped.size(); ++k) {
            SCOPED_TRACE(k);
            if (k != 0) {
                EXPECT_GE(stamped[k].first, stamped[k - 1].first) << "a stamp went back";
            }
            EXPECT_LE(stamped[k].first, stamped[k].second) << "a stamp after the clock";
        }
        ++which;
    }
}

// A capture on the loopback (a packet socket, as dumpcap and tshark open one) sees one frame a
// segmented send; a port told to send each datagram on its own shows it every datagram.
TEST_P(SegmentedSendOnLoopback, WithoutSegmentedSendsACaptureSeesEveryDatagram) {
    // Made to hear nothing until it is bound, with a filter first that keeps the frames of this
    // test's ports alone: the host's other traffic on lo never fills its buffer.
    const int capture = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(capture, 0) << std::strerror(errno);
    sock_filter ours[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12), // EtherType
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 7),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23), // IPv4 protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 5),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),    // IPv4 header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 14 + 2), // UDP destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_port(30), 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_port(31), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 1 << 18),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(ours)), ours};
    ASSERT_EQ(setsockopt(capture, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)), 0)
        << std::strerror(errno);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = m_ifindex;
    ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0)
        << std::strerror(errno);
    const int buffer = 8 << 20;
    setsockopt(capture, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    struct Case {
        bool segmented_sends;
        size_t frames; // what the capture sees of 100 datagrams
    } cases[] = {
        {true, 2}, // a pass hands over 64 at most: two sends
        {false, 100},
    };
    unsigned which = 30;
    std::vector<uint8_t> got(1 << 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segmented_sends ? "segmented sends" : "one send a datagram");
        AdapterIdentity id;
        id.ifname = "lo";
        id.ifindex = m_ifindex;
        id.link_addresses = false;
        ReceiveHook hook;
        std::string why;
        std::unique_ptr<PacketPort> port =
            PacketPort::open(id, false, hook, why, GetParam(), 100'000, c.segmented_sends);
        ASSERT_NE(port, nullptr) << why;
        for (uint8_t i = 0; i < 100; ++i) {
            const std::vector<uint8_t> f = to_own_group(which, 1000, i);
            std::memcpy(port->frame_room(), f.data(), f.size());
            port->commit(static_cast<uint32_t>(f.size()), 0, true);
        }
        port->flush();
        EXPECT_EQ(port->stats().sent, 100u);
        const uint16_t to = own_port(which);
        size_t frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            sockaddr_ll from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n = recvfrom(capture, got.data(), got.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                // All of a send crosses the loopback at once: once the last frame is here, so is
                // every frame before it.
                if (frames >= c.frames || std::chrono::steady_clock::now() >= deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (from.sll_pkttype != PACKET_OUTGOING &&
                addressed_to(got.data(), static_cast<size_t>(n), own_group(which), to))
                ++frames;
        }
        EXPECT_EQ(frames, c.frames);
        ++which;
    }
    close(capture);
}

TEST_P(SegmentedSendOnLoopback, HostDropsCountWhatTheReceiveSideNeverTook) {
    // More than the receive side holds arrives while it takes nothing: the host drops the rest
    // and the port counts them, and keeps counting across readings.
    EXPECT_EQ(m_port->host_drops(), 0u);
    const uint16_t port = own_port(7);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(own_group(7));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    std::vector<uint8_t> payload(1400, 0x5a);
    for (int i = 0; i < 40'000; ++i)
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
    uint64_t drops = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((drops = m_port->host_drops()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(drops, 0u) << "56 MB sent to a receive side that holds 32 MB";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(m_port->host_drops(), drops) << "the count goes on from the last reading";
    size_t heard = 0;
    while (size_t n = m_port->poll_receive(4096))
        heard += n;
    EXPECT_GT(heard, 0u);
}

} // namespace
} // namespace kestavox::swa::test
