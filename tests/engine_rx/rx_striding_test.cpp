// Regular rules into striding receive queues: stride contents and completions byte for byte as
// the library's poller reads them, drops counted by reason, and completion events.
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/engine_rx/rx_fixture.h"

namespace kestavox::swa::test {
namespace {

constexpr uint32_t dst_ip = 0xC0000202; // 192.0.2.2, the test frames' destination
constexpr uint16_t dst_port = 5006;
constexpr uint32_t flow_id = 0x123456;

std::vector<uint8_t> good_frame(size_t payload, uint8_t seed = 0, bool vlan = false) {
    return with_reference_checksums(udp_frame(payload, vlan, seed, dst_port), true, true);
}

class RxStriding : public RxEngineTest {
protected:
    // One work request of `strides` strides behind the test rule, and `frames` frames of
    // `payload` bytes sent to it, each with its own seed; the application polls nothing.
    void send_to_one_wqe(uint32_t stride_size, uint32_t strides, int frames, size_t payload) {
        qfab::rq* q = make_striding_rq(stride_size, strides, 1);
        post(q, 1);
        add_rule(q, dst_ip, dst_port, flow_id);
        for (int i = 0; i < frames; ++i)
            send(good_frame(payload, static_cast<uint8_t>(i)));
    }
    // The queues so far replaced by one of 256-byte strides stamping in `format`, one work
    // request posted, behind the test rule.
    void fresh_queue(uint8_t format, uint32_t strides) {
        clear_queues();
        m_posted = 0;
        qfab::rq* q = make_striding_rq(256, strides, 1, format);
        post(q, 1);
        add_rule(q, dst_ip, dst_port, flow_id);
    }
    uint64_t stamp_of(uint32_t completion) const {
        const CqeBytes e = cqe(completion);
        return uint64_t{get_be32(&e[48])} << 32 | get_be32(&e[52]);
    }
};

TEST_F(RxStriding, FillsStridesInOrderWithGoldenCompletions) {
    qfab::rq* q = make_striding_rq(256, 4, 2);
    ASSERT_NE(q, nullptr);
    post(q, 2);
    add_rule(q, dst_ip, dst_port, flow_id);

    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 8; ++i) {
        frames.push_back(good_frame(100 + i, static_cast<uint8_t>(i), i == 5));
        send(frames.back(), 5'000'000'000 + i);
    }
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The tagged one without its tag: the port carries no VLAN interface.
        const std::vector<uint8_t> placed = good_frame(100 + i, static_cast<uint8_t>(i));
        RxCqe want;
        want.byte_count = static_cast<uint32_t>(placed.size());
        want.timestamp = rt_format(5'000'000'000 + i);
        want.flow_tag = flow_id;
        want.stride = static_cast<uint16_t>(i % 4);
        EXPECT_EQ(cqe(i), golden(want));
        EXPECT_EQ(std::vector<uint8_t>(stride(i), stride(i) + placed.size()), placed);
        EXPECT_EQ(stride(i)[placed.size()], 0xEE) << "nothing written past the frame";
    }
    EXPECT_EQ(cqe(8)[63], 0xF1) << "no ninth completion yet";

    // Both work requests are used up: the next frame has nowhere to go until one is re-posted.
    send(good_frame(64));
    EXPECT_EQ(counters().drops(RxDrop::no_wqe), 1u);
    post(q, 1);
    auto again = good_frame(64, 9);
    send(again, 5'000'000'100);
    RxCqe want{0x06, static_cast<uint32_t>(again.size()), rt_format(5'000'000'100), flow_id, 0, 0,
               false};
    EXPECT_EQ(cqe(8), golden(want));
    EXPECT_EQ(std::vector<uint8_t>(stride(0), stride(0) + again.size()), again);
    EXPECT_EQ(counters().completed, 9u);
    EXPECT_EQ(counters().received, 10u);
}

TEST_F(RxStriding, ChecksumBitsFollowTheHeaders) {
    qfab::rq* q = make_striding_rq(256, 8, 1);
    post(q, 1);
    add_rule(q, dst_ip, dst_port, 0);
    struct Case {
        const char* name;
        bool ip, udp;
        int corrupt; // 0 none, 1 IPv4 header, 2 UDP payload
        uint8_t bits;
    };
    const Case cases[] = {
        {"both sums right", true, true, 0, 0x06},
        {"no UDP checksum sent", true, false, 0, 0x06},
        {"IPv4 header corrupted", true, true, 1, 0x02},
        {"UDP payload corrupted", true, true, 2, 0x04},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = with_reference_checksums(udp_frame(80, false, 3, dst_port), c.ip, c.udp);
        if (c.corrupt == 1)
            f[14 + 8] ^= 1; // TTL
        if (c.corrupt == 2)
            f.back() ^= 0x10;
        send(f);
        EXPECT_EQ(cqe(n)[28], c.bits);
        EXPECT_EQ(get_be32(&cqe(n)[56]), 0u) << "flow id 0 tags nothing";
        ++n;
    }
}

TEST_F(RxStriding, DropsAreCountedByReason) {
    qfab::rq* q = make_striding_rq(128, 2, 2);
    post(q, 2);
    add_rule(q, dst_ip, dst_port, flow_id);

    send(with_reference_checksums(udp_frame(40, false, 0, 6000), true, true));
    EXPECT_EQ(counters().drops(RxDrop::no_rule), 1u);

    ASSERT_EQ(q->modify_state(qfab::RQ_STATE_RST), qfab::STATUS_OK);
    send(good_frame(40));
    EXPECT_EQ(counters().drops(RxDrop::queue_not_ready), 1u);
    ASSERT_EQ(q->modify_state(qfab::RQ_STATE_RDY), qfab::STATUS_OK);

    EXPECT_EQ(counters().completed, 0u);
    EXPECT_EQ(m_queue->produced(), 0u) << "a dropped frame writes no completion";
    EXPECT_EQ(stride(0)[0], 0xEE) << "and no stride";

    send(good_frame(40));
    EXPECT_EQ(counters().completed, 1u);
}

TEST_F(RxStriding, AFrameLongerThanAStrideFillsItAndCountsWhole) {
    qfab::rq* q = make_striding_rq(128, 4, 1);
    post(q, 1);
    add_rule(q, dst_ip, dst_port, flow_id);
    // Up to the largest frame the port takes; the application reads the byte count and knows
    // the stride holds part of a packet.
    for (const size_t payload : {200, 4000, 9216 - 42}) {
        SCOPED_TRACE(payload);
        const auto f = good_frame(payload, static_cast<uint8_t>(payload));
        const uint32_t n = m_queue->produced();
        std::memset(stride(n), 0xEE, 2 * 128);
        send(f);
        ASSERT_EQ(m_queue->produced(), n + 1);
        EXPECT_EQ(get_be32(&cqe(n)[44]), f.size());
        EXPECT_EQ(std::vector<uint8_t>(stride(n), stride(n) + 128),
                  std::vector<uint8_t>(f.begin(), f.begin() + 128));
        EXPECT_EQ(stride(n)[128], 0xEE) << "nothing past the stride";
    }
    EXPECT_EQ(counters().completed, 3u);
}

// The frame with `n` bytes of IPv4 options (NOPs, then end of list) after its 20-byte header;
// the header's length fields and checksum follow, the UDP datagram is untouched.
std::vector<uint8_t> with_ip_options(std::vector<uint8_t> f, uint8_t n) {
    const size_t l3 = offsets(f).l3;
    std::vector<uint8_t> options(n, 0x01);
    options.back() = 0x00;
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(l3 + 20), options.begin(), options.end());
    f[l3] = static_cast<uint8_t>(0x40 | (20 + n) / 4);
    put_be16(&f[l3 + 2], static_cast<uint16_t>(load_be16(&f[l3 + 2]) + n));
    f[l3 + 10] = f[l3 + 11] = 0;
    put_be16(&f[l3 + 10], static_cast<uint16_t>(~reference_fold(reference_sum(&f[l3], 20 + n))));
    return f;
}

TEST_F(RxStriding, HostileFramesArePlacedByTheirRealLengthsOrDropped) {
    qfab::rq* q = make_striding_rq(256, 16, 1);
    post(q, 1);
    add_rule(q, dst_ip, dst_port, flow_id);
    // Byte offsets of an untagged test frame: IPv4 at 14, UDP at 34.
    const auto set16 = [](std::vector<uint8_t> f, size_t at, uint16_t v) {
        put_be16(&f[at], v);
        return f;
    };
    const auto padded = [](std::vector<uint8_t> f, size_t n) {
        f.insert(f.end(), n, 0);
        return f;
    };
    // `n` bytes more in the IPv4 packet after the UDP datagram, which keeps its length: padding
    // to the host's UDP (RFC 768), which takes the datagram by its own length.
    const auto inside = [](std::vector<uint8_t> f, size_t n) {
        f.insert(f.end(), n, 0x5A);
        const size_t l3 = offsets(f).l3;
        put_be16(&f[l3 + 2], static_cast<uint16_t>(f.size() - l3));
        return with_reference_checksums(f, true, false);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> sent;
        std::vector<uint8_t> placed; // empty: dropped
        RxDrop dropped = RxDrop::malformed;
    };
    const auto plain = good_frame(100, 1);
    const auto tagged = good_frame(60, 2, true);
    const Case cases[] = {
        {"plain packet", plain, plain},
        {"IPv4 options: the payload follows the real header", with_ip_options(plain, 8), plain},
        {"40 bytes of options behind a VLAN tag: neither is placed", with_ip_options(tagged, 40),
         good_frame(60, 2)},
        {"link-layer padding is not packet", padded(plain, 6), plain},
        {"total length beyond the frame", set16(plain, 16, 20 + 8 + 101), {}},
        {"total length 0", set16(plain, 16, 0), {}},
        {"total length below the header", set16(plain, 16, 19), {}},
        {"UDP length beyond the total length", set16(plain, 38, 8 + 101), {}},
        {"UDP length short of the total length: the datagram", inside(good_frame(99, 4), 1),
         good_frame(99, 4)},
        {"UDP length 8 in a longer packet", inside(good_frame(0, 5), 50), good_frame(0, 5)},
        {"a short UDP length, IPv4 options and link-layer padding",
         padded(with_ip_options(inside(good_frame(50, 6), 20), 8), 6), good_frame(50, 6)},
        {"UDP length below its header", set16(plain, 38, 7), {}},
        {"padding with a UDP length that counts it", set16(padded(plain, 6), 38, 8 + 106), {}},
        // As lo carries an IGMP report of a thousand groups: longer than the packet without
        // its options can be kept.
        {"IPv4 options on a frame beyond the largest",
         with_ip_options(good_frame(12000, 3), 4),
         {},
         RxDrop::too_long},
    };
    uint32_t placed = 0;
    std::map<RxDrop, uint64_t> dropped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Straight into the adapter's receive half.
        const FrameView v{c.sent.data(), static_cast<uint32_t>(c.sent.size()), 9};
        engine().rx().receive(&v, 1);
        engine().step();
        if (c.placed.empty()) {
            EXPECT_EQ(counters().drops(c.dropped), ++dropped[c.dropped]);
            EXPECT_EQ(m_queue->produced(), placed) << "no completion";
            continue;
        }
        ASSERT_EQ(m_queue->produced(), placed + 1);
        EXPECT_EQ(get_be32(&cqe(placed)[44]), c.placed.size());
        EXPECT_EQ(cqe(placed)[28], 0x06) << "both sums were right on arrival";
        EXPECT_EQ(std::vector<uint8_t>(stride(placed), stride(placed) + c.placed.size()), c.placed);
        EXPECT_EQ(stride(placed)[c.placed.size()], 0xEE) << "nothing past the packet";
        ++placed;
    }
}

// A stream counts a tag in its network headers only on a VLAN interface: the tag of a VLAN one
// stacked on the port carries stays, any other comes off.
TEST_F(RxStriding, ATagStaysOnlyOnAVlanThePortCarries) {
    qfab::rq* q = make_striding_rq(256, 8, 1);
    post(q, 1);
    add_rule(q, dst_ip, dst_port, flow_id);
    const auto with_tci = [](uint16_t tci) {
        std::vector<uint8_t> f = good_frame(50, 3, true);
        put_be16(&f[14], tci);
        return f;
    };
    const struct {
        const char* name;
        std::vector<uint16_t> port_vlans;
        std::vector<uint8_t> sent;
        bool kept;
    } cases[] = {
        {"VLAN 100, none carried", {}, with_tci(100), false},
        {"VLAN 100, carried", {7, 100}, with_tci(100), true},
        {"priority 5 on VLAN 100, carried", {100}, with_tci(0xa064), true},
        {"VLAN 5, another carried", {100}, with_tci(5), false},
        {"priority tag, VLAN 0", {0, 100}, with_tci(0xa000), false},
    };
    uint32_t placed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine().rx().set_port_vlans(c.port_vlans);
        send(c.sent);
        const std::vector<uint8_t> want = c.kept ? c.sent : good_frame(50, 3);
        ASSERT_EQ(m_queue->produced(), placed + 1);
        EXPECT_EQ(get_be32(&cqe(placed)[44]), want.size());
        EXPECT_EQ(std::vector<uint8_t>(stride(placed), stride(placed) + want.size()), want);
        ++placed;
    }
    engine().rx().set_port_vlans(model().identity().vlans);
}

TEST_F(RxStriding, FramesBeyondTheInboxAreCountedAsDropped) {
    qfab::rq* q = make_striding_rq(128, 2, 2);
    post(q, 2);
    add_rule(q, dst_ip, dst_port, flow_id);
    // More frames than one pass's inbox holds arrive before the engine runs.
    const auto f = good_frame(40);
    std::vector<FrameView> views(1100, FrameView{f.data(), static_cast<uint32_t>(f.size()), 9});
    InprocSegment::get().deliver(views.data(), views.size());
    engine().step();
    const RxCounters c = counters();
    EXPECT_EQ(c.drops(RxDrop::inbox_full), 76u);
    EXPECT_EQ(c.received, 1024u);
    EXPECT_EQ(c.completed + c.drops(RxDrop::no_wqe), 1024u);
}

// The counters as the port publishes them: one number a file, under the port's folder.
class PublishedCounters {
public:
    PublishedCounters() : m_dir(::testing::TempDir() + "kvox_port_" + std::to_string(getpid())) {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    ~PublishedCounters() { std::filesystem::remove_all(m_dir); }
    const std::string& dir() const { return m_dir; }
    // A port counter, or with `destination` that destination's; ~0 when there is no file.
    uint64_t read(const std::string& name, const std::string& destination = "") const {
        std::ifstream in(
            m_dir + (destination.empty() ? "/hw_counters/" : "/flows/" + destination + "/") + name);
        uint64_t n = ~uint64_t{0};
        in >> n;
        return n;
    }

private:
    std::string m_dir;
};

TEST_F(RxStriding, PortCountersKeepWhatTheAdapterCouldNotPlace) {
    PublishedCounters published;
    ASSERT_TRUE(engine().publish_counters(published.dir()));
    for (const char* name : {"out_of_buffer", "rx_discards", "rx_too_long", "tx_late_packets",
                             "tx_late_max_ns", "tx_late_ns"})
        EXPECT_EQ(published.read(name), 0u) << name;
    const std::string flow = "192.0.2.2:5006";
    EXPECT_EQ(published.read("out_of_buffer", flow), ~uint64_t{0}) << "no rule names it yet";
    // Two strides posted and a completion queue of 64 entries.
    send_to_one_wqe(128, 2, 5, 40);
    EXPECT_EQ(counters().completed, 2u);
    EXPECT_EQ(counters().out_of_buffer(), 3u);
    EXPECT_EQ(published.read("out_of_buffer"), 3u);
    EXPECT_EQ(published.read("out_of_buffer", flow), 3u) << "the rule's destination";
    EXPECT_EQ(published.read("rx_too_long", flow), 0u);
    send(with_reference_checksums(udp_frame(40, false, 0, 6000), true, true));
    EXPECT_EQ(published.read("out_of_buffer"), 3u) << "a frame no rule takes found no ring full";
    // Beyond the largest frame, to the rule's destination: not taken, counted.
    send(good_frame(max_frame));
    EXPECT_EQ(published.read("rx_too_long"), 1u);
    EXPECT_EQ(published.read("rx_too_long", flow), 1u);
    // More than the adapter's passes take at once.
    const auto f = good_frame(40);
    std::vector<FrameView> views(1030, FrameView{f.data(), static_cast<uint32_t>(f.size()), 9});
    InprocSegment::get().deliver(views.data(), views.size());
    engine().step();
    EXPECT_EQ(published.read("rx_discards"), 6u);
    EXPECT_EQ(published.read("out_of_buffer", flow), 3u + 1024)
        << "what the passes took and found no room for";
    // The stream goes: its destination's counts stay for a reader that comes after it.
    clear_queues();
    EXPECT_EQ(published.read("out_of_buffer", flow), 3u + 1024);
    EXPECT_EQ(published.read("rx_too_long", flow), 1u);
}

// A frame beyond the largest the port takes is the port's too-long drop, and its destination's,
// only when a rule would have taken it: the host's own traffic on the interface (TCP of up to
// 64 KB on lo, datagrams to ports no rule names) is dropped as any frame no rule takes.
TEST_F(RxStriding, TooLongFramesAreThePortsOnlyWhereARuleWouldHaveTakenThem) {
    PublishedCounters published;
    ASSERT_TRUE(engine().publish_counters(published.dir()));
    qfab::rq* q = make_striding_rq(256, 4, 1);
    post(q, 1);
    add_rule(q, dst_ip, dst_port, flow_id);
    add_rule(q, dst_ip, dst_port + 2, flow_id);
    const auto protocol = [](std::vector<uint8_t> f, uint8_t p) {
        f[14 + 9] = p;
        return with_reference_checksums(f, true, false);
    };
    const auto link_only = [](std::vector<uint8_t> f) {
        f[12] = 0x88; // a local experimental EtherType (IEEE 802 1-2014 9.2.3)
        f[13] = 0xb5;
        return f;
    };
    const auto to_port = [](size_t payload, uint8_t seed, uint16_t port) {
        return with_reference_checksums(udp_frame(payload, false, seed, port), true, true);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* destination; // the port's too-long drop, and this destination's; null: no
                                 // rule's, dropped as a frame no rule takes
    } cases[] = {
        {"UDP to a rule's destination", good_frame(12000, 1), "192.0.2.2:5006"},
        {"the largest IPv4 datagram, to another rule's destination",
         to_port(65535 - 28, 2, dst_port + 2), "192.0.2.2:5008"},
        {"tagged UDP to a rule's destination", good_frame(9300, 3, true), "192.0.2.2:5006"},
        {"UDP to a port no rule names", to_port(12000, 4, dst_port + 1), nullptr},
        {"TCP to a rule's address and port", protocol(good_frame(64000, 5), 6), nullptr},
        {"another IPv4 protocol", protocol(good_frame(12000, 6), 2), nullptr},
        {"not IPv4", link_only(good_frame(12000, 7)), nullptr},
    };
    uint64_t too_long = 0, no_rule = 0;
    std::map<std::string, uint64_t> by_destination;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.frame.size(), max_frame);
        send(c.frame);
        too_long += c.destination != nullptr;
        no_rule += c.destination == nullptr;
        if (c.destination)
            ++by_destination[c.destination];
        EXPECT_EQ(counters().drops(RxDrop::too_long), too_long);
        EXPECT_EQ(counters().drops(RxDrop::no_rule), no_rule);
        EXPECT_EQ(published.read("rx_too_long"), too_long);
        for (const char* d : {"192.0.2.2:5006", "192.0.2.2:5008"})
            EXPECT_EQ(published.read("rx_too_long", d), by_destination[d]) << d;
        EXPECT_EQ(m_queue->produced(), 0u) << "nothing placed";
    }
}

TEST_F(RxStriding, UnknownKeyDropsWithoutTakingTheStride) {
    qfab::rq* q = make_striding_rq(128, 2, 2);
    post(q, 1, 0x7777700);
    add_rule(q, dst_ip, dst_port, flow_id);
    send(good_frame(40));
    EXPECT_EQ(counters().drops(RxDrop::key_fault), 1u);
    EXPECT_EQ(m_queue->produced(), 0u);
}

TEST_F(RxStriding, LowerPriorityValueWins) {
    qfab::rq* a = make_striding_rq(256, 4, 1);
    post(a, 1);
    add_rule(a, dst_ip, dst_port, 0x11, 3);
    add_rule(a, dst_ip, dst_port, 0x22, 1);
    send(good_frame(40));
    EXPECT_EQ(get_be32(&cqe(0)[56]), 0x22u);
}

// The fixture's adapter serves the loopback, which has no MAC: the kernel's frames there carry
// zero MACs and are taken by a rule's addresses and port alone; a frame that does carry MACs
// still has to match them.
TEST_F(RxStriding, OnTheLoopbackAFrameWithoutMacsIsSteeredFromItsIpHeaderUp) {
    ASSERT_FALSE(model().identity().link_addresses);
    qfab::rq* q = make_striding_rq(256, 4, 1);
    post(q, 1);
    uint32_t rqn = 0;
    ASSERT_EQ(q->get_id(rqn), qfab::STATUS_OK);
    qfab::tir* t = nullptr;
    ASSERT_EQ(adapter().create_tir({0xc, rqn, adapter().get_td()}, t), qfab::STATUS_OK);
    const uint8_t group_mac[6] = {0x01, 0x00, 0x5e, 0x00, 0x02, 0x02};
    qfab::match_params mask{};
    mask.dst_ip = 0xffffffff;
    mask.dst_port = 0xffff;
    std::memset(mask.dst_mac, 0xff, 6);
    qfab::match_params value{};
    value.dst_ip = dst_ip;
    value.dst_port = dst_port;
    std::memcpy(value.dst_mac, group_mac, 6);
    qfab::flow_rule* r = nullptr;
    ASSERT_EQ(adapter().create_flow_rule(3, mask, r), qfab::STATUS_OK);
    ASSERT_EQ(r->set_match_value(value), qfab::STATUS_OK);
    ASSERT_EQ(r->add_dest_tir(t), qfab::STATUS_OK);
    ASSERT_EQ(r->apply_settings(), qfab::STATUS_OK);

    struct Case {
        const char* name;
        std::vector<uint8_t> dst, src;
        bool placed;
    } cases[] = {
        {"the loopback's frame", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, true},
        {"the rule's MAC", {group_mac, group_mac + 6}, {2, 0, 0, 0, 0, 1}, true},
        {"another MAC", {0x01, 0x00, 0x5e, 0x00, 0x02, 0x03}, {2, 0, 0, 0, 0, 1}, false},
        {"a source MAC alone", {0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 1}, false},
    };
    uint64_t completed = 0, dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good_frame(40);
        std::copy(c.dst.begin(), c.dst.end(), f.begin());
        std::copy(c.src.begin(), c.src.end(), f.begin() + 6);
        send(f);
        completed += c.placed;
        dropped += !c.placed;
        EXPECT_EQ(counters().completed, completed);
        EXPECT_EQ(counters().drops(RxDrop::no_rule), dropped);
    }
    delete r;
    delete t;
}

TEST_F(RxStriding, FullCompletionQueueDropsInsteadOfOverwriting) {
    // 64 entries, 128 strides posted: the library reads the ring back only as work requests
    // complete, so the 65th frame must not overwrite the first completion.
    send_to_one_wqe(64, 128, 65, 20);
    EXPECT_EQ(counters().completed, 64u);
    EXPECT_EQ(counters().drops(RxDrop::cq_full), 1u);
    EXPECT_EQ(load_be16(&cqe(0)[60]), 0u) << "the first completion is intact";
    m_queue->dbrec()[0] = htobe32(64);
    send(good_frame(20));
    EXPECT_EQ(cqe(64)[63], 0x21) << "second pass over the ring: owner bit 1";
    EXPECT_EQ(load_be16(&cqe(64)[60]), 64u);
}

TEST_F(RxStriding, ArmedQueueGetsOneEventPerArm) {
    qfab::rq* q = make_striding_rq(256, 8, 1);
    post(q, 1);
    add_rule(q, dst_ip, dst_port, flow_id);
    send(good_frame(40));
    EXPECT_EQ(take_events(), 0) << "never armed";
    arm(1, 0);
    engine().step();
    EXPECT_EQ(take_events(), 0) << "nothing past the armed consumer index";
    send(good_frame(40));
    send(good_frame(40));
    EXPECT_EQ(take_events(), 1) << "one event, then disarmed";
    arm(1, 1);
    engine().step();
    EXPECT_EQ(take_events(), 1) << "completions already waiting fire at the next arm";
}

TEST_F(RxStriding, FreeRunningTimestampIsTheArrivalInTicks) {
    // Without a format asked for, and with the free-running one: ticks at the frame's arrival
    // (here a millisecond after the engine gets to it, as fast pacing gives, and the next
    // frame 250 us later), not at the moment the engine took it from its inbox.
    for (uint8_t format : {uint8_t{0}, uint8_t{qfab::TS_FORMAT_FREE_RUNNING}}) {
        SCOPED_TRACE(static_cast<int>(format));
        fresh_queue(format, 4);
        const AdapterClock& clock = model().clock();
        // The arrivals lie between these ticks (1 GHz: a tick is a ns).
        const uint64_t before = clock.ticks();
        const uint64_t arrival = clock.engine_time_ns() + 1'000'000;
        const uint64_t after = clock.ticks();
        const uint32_t produced = m_queue->produced();
        send(good_frame(40), arrival);
        send(good_frame(40), arrival + 250'000);
        for (uint32_t i = 0; i < 2; ++i) {
            const uint64_t stamp = stamp_of(produced + i);
            // Converting needs the host's clocks read at one instant, to some 10 ns.
            const uint64_t slack = 2'000;
            EXPECT_GE(stamp + slack, before + 1'000'000 + i * 250'000);
            EXPECT_LE(stamp, after + 1'000'000 + i * 250'000 + slack);
        }
    }
}

TEST_F(RxStriding, FreeRunningStampsNeverGoBack) {
    // A frame that arrived before the adapter's time was stepped a millisecond ahead, taken in
    // the pass after the step, still comes after the frame taken before it.
    fresh_queue(qfab::TS_FORMAT_FREE_RUNNING, 4);
    const uint64_t arrival = model().clock().engine_time_ns();
    const uint32_t produced = m_queue->produced();
    send(good_frame(40), arrival);
    model().clock().step(1'000'000);
    send(good_frame(40), arrival + 250'000);
    EXPECT_GE(stamp_of(produced + 1), stamp_of(produced));
}

// Frames reach a queue stamped by whoever put them on the wire (on the in-process wire, each
// sender's schedule; on the packet wire, the kernel and the cutting of segmented sends): in
// either format, one stamped before the frame its queue took last gets that frame's stamp.
TEST_F(RxStriding, StampsOfAQueueNeverGoBack) {
    for (uint8_t format :
         {uint8_t{qfab::TS_FORMAT_REAL_TIME}, uint8_t{qfab::TS_FORMAT_FREE_RUNNING}}) {
        SCOPED_TRACE(static_cast<int>(format));
        fresh_queue(format, 8);
        const uint64_t t = model().clock().engine_time_ns();
        const uint32_t produced = m_queue->produced();
        for (const uint64_t arrival : {t + 300, t + 100, t + 200, t + 400})
            send(good_frame(40), arrival);
        std::vector<uint64_t> stamps;
        for (uint32_t i = 0; i < 4; ++i)
            stamps.push_back(stamp_of(produced + i));
        if (format == qfab::TS_FORMAT_REAL_TIME) {
            EXPECT_EQ(stamps, (std::vector<uint64_t>{rt_format(t + 300), rt_format(t + 300),
                                                     rt_format(t + 300), rt_format(t + 400)}));
        } else {
            // Each pass places arrivals on the counter from its own reading of the host's
            // clocks: the same arrival may come out a tick apart, never before.
            EXPECT_GE(stamps[1], stamps[0]);
            EXPECT_GE(stamps[2], stamps[1]);
            EXPECT_GT(stamps[3], stamps[2]);
        }
    }
}

TEST_F(RxStriding, AnAdapterReceivesEveryFrameItSendsInOnePass) {
    // More frames than an inbox holds leave the adapter's own send queue in one pass (fast
    // pacing, one doorbell): the receive side runs between rounds of the pass and takes them
    // all.
    make_striding_rq(256, 4, 1);
    constexpr uint16_t frames = 3000;
    SendQueue& sq = make_queue(4096, 64);
    std::vector<uint8_t> frame = udp_frame(1200);
    Buffer& h = buffer(std::vector<uint8_t>(frame.begin(), frame.begin() + 42));
    Buffer& p = buffer(std::vector<uint8_t>(frame.begin() + 42, frame.end()));
    for (uint16_t i = 0; i < frames; ++i)
        write_packet_wqe(sq, i, seg(h, 0, 42), seg(p, 0, 1200), i == frames - 1);
    ring_doorbell(sq, frames);
    engine().step();
    const RxCounters c = counters();
    EXPECT_EQ(c.drops(RxDrop::inbox_full), 0u);
    EXPECT_EQ(c.received, frames);
}

} // namespace
} // namespace kestavox::swa::test
