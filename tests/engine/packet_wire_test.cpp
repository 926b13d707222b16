// The packet wire between two hosts: network namespaces of the test's own, joined by a veth
// pair. The adapter serves one end; a plain UDP socket listens at the other.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/adapter/engine_rx_steering.h"
#include "platform/adapter/wire_packet.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/netns_pair.h"

namespace kestavox::swa::test {
namespace {

bool mac_of(const std::string& ifname, uint8_t mac[6]) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &r) == 0;
    if (ok)
        std::memcpy(mac, r.ifr_hwaddr.sa_data, 6);
    if (fd >= 0)
        close(fd);
    return ok;
}

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

bool contains(const std::vector<uint8_t>& frame, const std::string& text) {
    return std::search(frame.begin(), frame.end(), text.begin(), text.end()) != frame.end();
}

class PacketWire : public EngineTest {
protected:
    void SetUp() override {
        std::string why;
        if (!m_pair.up(why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_pair.enter(m_pair.a()));
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        // The receiver: a kernel UDP socket made in the other namespace, where it stays.
        ASSERT_TRUE(m_pair.enter(m_pair.b()));
        m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = address("192.0.2.2", 5006);
        ASSERT_EQ(bind(m_udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        timeval patience{20, 0}; // a deadline for a lost frame, not a timing expectation
        setsockopt(m_udp, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        ASSERT_TRUE(mac_of(m_pair.b(), m_b_mac));
        ASSERT_TRUE(m_pair.enter(m_pair.a()));
        ASSERT_TRUE(mac_of(m_pair.a(), m_a_mac));
    }
    void extra_settings(EnvGuard& env) override {
        env.set("KVOX_SWA_INTERFACES", m_pair.a());
        // The pair's addresses are global by their form; the namespace keeps them off any
        // real network.
        env.set("KVOX_SWA_ALLOW_EXTERNAL", "1");
        env.set("KVOX_SWA_WIRE", "packet");
    }
    void TearDown() override {
        if (m_udp >= 0)
            close(m_udp);
        EngineTest::TearDown();
        // The adapter on the veth end goes before its namespace does.
        reset_platform();
        m_pair.go_home();
    }
    // Steps the engine until the adapter hears a frame that carries `marker` (every frame it
    // heard goes to `all`); empty when none comes before a generous deadline.
    std::vector<uint8_t> hear(FrameTap& tap, const std::string& marker,
                              std::vector<FrameTap::Frame>* all = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<uint8_t> found;
        while (found.empty() && std::chrono::steady_clock::now() < deadline) {
            engine().step();
            for (auto& f : tap.take()) {
                if (found.empty() && contains(f.bytes, marker))
                    found = f.bytes;
                if (all)
                    all->push_back(std::move(f));
            }
        }
        return found;
    }
    // The other host sends `count` datagrams of 1000 bytes to UDP port `port` at once, the
    // payload of the i-th starting with `tag` and i in five digits; how many it sent.
    int send_burst_from_b(uint16_t port, const char* tag, int count) {
        if (!m_pair.enter(m_pair.b()))
            return 0;
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = address("192.0.2.1", port);
        int sent = 0;
        std::string payload(1000, 'b');
        for (int i = 0; i < count; ++i) {
            std::snprintf(payload.data(), payload.size(), "%s%05d", tag, i);
            sent += sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to)) == static_cast<ssize_t>(payload.size());
        }
        close(udp);
        return m_pair.enter(m_pair.a()) ? sent : 0;
    }
    // How many of such a burst the adapter heard in order, before the first missing one, until
    // all came or a generous deadline passed; `wait` runs between two looks.
    static int heard_in_order(FrameTap& tap, const std::string& tag, int count,
                              const std::function<void()>& wait) {
        int next = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (next < count && std::chrono::steady_clock::now() < deadline) {
            wait();
            for (const auto& f : tap.take()) {
                const std::string text(f.bytes.begin(), f.bytes.end());
                const size_t at = text.find(tag);
                if (at != std::string::npos && std::atoi(text.c_str() + at + tag.size()) == next)
                    ++next;
            }
        }
        return next;
    }
    // A UDP frame from the adapter's end to the UDP socket, its payload starting with `marker`.
    std::vector<uint8_t> frame_to_b(const std::string& marker) {
        std::vector<uint8_t> f = udp_frame(100);
        std::copy(m_b_mac, m_b_mac + 6, f.begin());
        std::copy(m_a_mac, m_a_mac + 6, f.begin() + 6);
        std::copy(marker.begin(), marker.end(), f.begin() + 42);
        return f;
    }

    NetnsPair m_pair;
    int m_udp = -1;
    uint8_t m_a_mac[6] = {};
    uint8_t m_b_mac[6] = {};
};

// The receiving cases, taken from the memory-mapped ring and with one system call a frame.
class PacketWireReceive : public PacketWire, public testing::WithParamInterface<PacketReceive> {
protected:
    void extra_settings(EnvGuard& env) override {
        PacketWire::extra_settings(env);
        env.set("KVOX_SWA_RX_RING", GetParam() == PacketReceive::ring ? "1" : "0");
    }
};

INSTANTIATE_TEST_SUITE_P(Receive, PacketWireReceive,
                         testing::Values(PacketReceive::ring, PacketReceive::per_frame),
                         [](const auto& info) {
                             return std::string(info.param == PacketReceive::ring ? "Ring"
                                                                                  : "PerFrame");
                         });

TEST_F(PacketWire, FrameReachesAPlainUdpSocketInTheOtherNamespace) {
    SendQueue& sq = make_queue();
    EXPECT_EQ(engine().wire_kind(), "packet");
    std::vector<uint8_t> spoiled = frame_to_b("SPOILED"), good = frame_to_b("GOOD");
    Buffer& s = buffer(spoiled);
    Buffer& g = buffer(good);
    // The receiving kernel checks the UDP checksum: the spoiled frame proves that it does.
    engine().corrupt_checksums(1);
    write_packet_wqe(sq, 0, seg(s, 0, 42), seg(s, 42, 100), false);
    write_packet_wqe(sq, 1, seg(g, 0, 42), seg(g, 42, 100), true);
    ring_doorbell(sq, 2);
    engine().step();
    uint8_t got[256];
    ssize_t n = recv(m_udp, got, sizeof(got), 0);
    ASSERT_EQ(n, 100) << "no datagram arrived";
    EXPECT_EQ(std::memcmp(got, good.data() + 42, 100), 0)
        << "only the frame with the right checksum is delivered";
    EXPECT_EQ(engine().wire_stats().sent, 2u);
}

TEST_F(PacketWire, MoreFramesThanTheRingHoldsLeaveInOrderInOnePass) {
    // 300 frames in one pass: the transmit ring (128 slots) fills and is handed to the kernel
    // in the middle of the pass, and every frame still leaves, once, in order.
    constexpr uint16_t frames = 300;
    int big = 8 << 20;
    ASSERT_TRUE(m_pair.enter(m_pair.b()));
    setsockopt(m_udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    ASSERT_TRUE(m_pair.enter(m_pair.a()));
    SendQueue& sq = make_queue(512);
    std::vector<uint8_t> headers = frame_to_b("");
    headers.resize(42);
    Buffer& h = buffer(headers);
    std::vector<uint8_t> payloads(frames * 100);
    for (size_t i = 0; i < payloads.size(); ++i)
        payloads[i] = static_cast<uint8_t>(i * 7 + i / 100);
    Buffer& p = buffer(payloads);
    for (uint16_t i = 0; i < frames; ++i)
        write_packet_wqe(sq, i, seg(h, 0, 42), seg(p, i * 100u, 100), i + 1 == frames);
    ring_doorbell(sq, frames);
    EXPECT_EQ(engine().step(), frames);
    for (uint16_t i = 0; i < frames; ++i) {
        uint8_t got[256];
        ssize_t n = recv(m_udp, got, sizeof(got), 0);
        ASSERT_EQ(n, 100) << "datagram " << i << " never arrived";
        ASSERT_EQ(std::memcmp(got, payloads.data() + i * 100u, 100), 0) << "datagram " << i;
    }
    WireStats st = engine().wire_stats();
    EXPECT_EQ(st.sent, frames);
    EXPECT_EQ(st.dropped, 0u);
}

TEST_P(PacketWireReceive, HearsFramesThatArriveButNotItsOwn) {
    SendQueue& sq = make_queue();
    FrameTap heard;
    ASSERT_TRUE(engine().subscribe(&heard));
    std::vector<uint8_t> own = frame_to_b("OWN-FRAME");
    Buffer& b = buffer(own);
    write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 100), false);
    ring_doorbell(sq, 1);
    engine().step();
    uint8_t got[256];
    ASSERT_EQ(recv(m_udp, got, sizeof(got), 0), 100);
    // The answer comes back through the other host's kernel: once the adapter has heard it,
    // the copy of its own frame, sent before, would have been heard already.
    const std::string reply = "REPLY-FROM-B";
    sockaddr_in to = address("192.0.2.1", 7000);
    ASSERT_EQ(
        sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(reply.size()));
    std::vector<FrameTap::Frame> all;
    ASSERT_FALSE(hear(heard, reply, &all).empty()) << "the reply never reached the adapter";
    for (const auto& f : all)
        EXPECT_FALSE(contains(f.bytes, "OWN-FRAME")) << "its own outgoing frame came back";
    EXPECT_GT(engine().receive_hook().frames(), 0u);
    engine().subscribe(nullptr);
}

TEST_P(PacketWireReceive, FramesTheKernelSentArriveWithTheirWholeChecksum) {
    // The other host's kernel leaves the UDP checksum to the veth "hardware": its frames carry
    // only the pseudo-header's sum. An adapter receiving them from a wire would see the whole
    // sum, and so does ours.
    FrameTap heard;
    ASSERT_TRUE(engine().subscribe(&heard));
    const std::string text = "CHECKSUM-LEFT-TO-THE-ADAPTER";
    ASSERT_TRUE(m_pair.enter(m_pair.b()));
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = address("192.0.2.1", 7001);
    ssize_t sent =
        sendto(udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(udp);
    ASSERT_TRUE(m_pair.enter(m_pair.a()));
    ASSERT_EQ(sent, static_cast<ssize_t>(text.size()));
    std::vector<uint8_t> frame = hear(heard, text);
    ASSERT_FALSE(frame.empty()) << "the datagram never reached the adapter";
    EXPECT_TRUE(checksums_valid(frame));
    RxHeaders h;
    parse_headers(frame.data(), static_cast<uint32_t>(frame.size()), h);
    EXPECT_EQ(h.checksum_bits, 0x06) << "both checksums good, as the receive queues report them";
    engine().subscribe(nullptr);
}

TEST_P(PacketWireReceive, ABurstWaitsWholeWhileTheEngineIsAway) {
    // The other host sends more datagrams at once than a default socket buffer holds, while
    // the engine takes no frame (it is stepped by hand): every one of them reaches the
    // adapter afterwards, in order.
    FrameTap heard;
    ASSERT_TRUE(engine().subscribe(&heard));
    constexpr int burst = 3000;
    ASSERT_EQ(send_burst_from_b(7003, "BURST-", burst), burst);
    EXPECT_EQ(heard_in_order(heard, "BURST-", burst, [&] { engine().step(); }), burst)
        << "datagrams heard in order before the first missing one";
    engine().subscribe(nullptr);
}

// With its threads running, the adapter takes what arrives on a thread of its own while its
// engine thread sends: both go on at once, and a burst arrives whole and in order. Driven by
// hand (step()), one pass does both, as before.
TEST_P(PacketWireReceive, TheEngineThreadSendsWhileAThreadOfItsOwnReceives) {
    FrameTap heard;
    ASSERT_TRUE(engine().subscribe(&heard));
    EXPECT_FALSE(engine().receives_apart()) << "stepped by hand";
    engine().set_manual(false);
    EXPECT_TRUE(engine().receives_apart());

    SendQueue& sq = make_queue();
    Buffer& b = buffer(frame_to_b("SENT-BESIDE"));
    write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 100), false);
    ring_doorbell(sq, 1);
    constexpr int burst = 3000;
    ASSERT_EQ(send_burst_from_b(7004, "APART-", burst), burst);
    uint8_t got[256];
    EXPECT_EQ(recv(m_udp, got, sizeof(got), 0), 100) << "the engine thread sent nothing";
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    EXPECT_EQ(heard_in_order(heard, "APART-", burst, pause), burst)
        << "datagrams heard in order before the first missing one";
    engine().subscribe(nullptr);
    EXPECT_FALSE(engine().receives_apart()) << "nobody listens";
    engine().set_manual(true);
}

TEST_P(PacketWireReceive, TaggedFramesArriveWithTheirTag) {
    // The receiving kernel moves a frame's tag out of it before any socket sees the frame; the
    // adapter's rules and steering match on the tag, so it must arrive as it was sent.
    FrameTap heard;
    ASSERT_TRUE(engine().subscribe(&heard));
    ASSERT_TRUE(m_pair.enter(m_pair.b()));
    int raw = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex(m_pair.b().c_str()));
    ASSERT_TRUE(m_pair.enter(m_pair.a()));
    ASSERT_GE(raw, 0);
    struct Case {
        const char* name;
        uint16_t tpid;
        uint16_t tci;
    } cases[] = {
        {"802.1Q, priority 5, VLAN 100", 0x8100, 0xa064},
        {"802.1ad service tag, VLAN 7", 0x88a8, 0x0007},
        {"priority tag alone (VLAN 0)", 0x8100, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = std::string("TAGGED-") + c.name;
        std::vector<uint8_t> frame = udp_frame(100, true);
        std::copy(m_a_mac, m_a_mac + 6, frame.begin());
        std::copy(m_b_mac, m_b_mac + 6, frame.begin() + 6);
        frame[12] = static_cast<uint8_t>(c.tpid >> 8);
        frame[13] = static_cast<uint8_t>(c.tpid);
        frame[14] = static_cast<uint8_t>(c.tci >> 8);
        frame[15] = static_cast<uint8_t>(c.tci);
        std::copy(marker.begin(), marker.end(), frame.begin() + 46);
        ASSERT_EQ(sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)),
                  static_cast<ssize_t>(frame.size()));
        std::vector<uint8_t> got = hear(heard, marker);
        ASSERT_FALSE(got.empty()) << "the frame never reached the adapter";
        EXPECT_EQ(got, frame);
    }
    close(raw);
    engine().subscribe(nullptr);
}

TEST_F(PacketWire, RefusesAnInterfaceWithAGlobalAddressUnlessAllowed) {
    ReceiveHook hook;
    std::string why;
    EXPECT_EQ(PacketPort::open(model().identity(), false, hook, why), nullptr);
    EXPECT_NE(why.find("global address"), std::string::npos) << why;
    auto port = PacketPort::open(model().identity(), true, hook, why);
    ASSERT_NE(port, nullptr) << why;
    EXPECT_TRUE(port->has_tx_ring()) << "frames go out through the memory-mapped ring";
    ASSERT_TRUE(port->enable_receive());
    EXPECT_TRUE(port->has_rx_ring()) << "and come in through one";
}

} // namespace
} // namespace kestavox::swa::test
