// Send rings over the software adapter: chunks committed through them become the frames the
// engine puts on the wire.
#include <arpa/inet.h>

#include <cstring>

#include "tests/tx/ring_fixture.h"
#include "utils/os_helpers.h"

namespace kestavox::test {
namespace {

TEST_F(RingTxTest, CommittedChunksBecomeTheirFrames) {
    ASSERT_EQ(open_ring(), KVOX_OK);
    EXPECT_EQ(queue().rate_limit().rate_kbps, 0u);              // no rate asked, none installed
    EXPECT_NE(ntohs(m_ring->get_source_address().sin_port), 0); // any port, read back
    EXPECT_EQ(ntohs(m_ring->get_destination_address().sin_port), 5004);
    int fd = -1;
    EXPECT_EQ(m_ring->get_event_channel(&fd), KVOX_OK);
    EXPECT_GE(fd, 0);

    make_payload(8);
    const std::vector<uint32_t> sizes{1200, 64, 1, 1500};
    auto chunk = make_chunk(sizes, 0);
    uint64_t now = 0;
    // The two trailing flags are left as every commit in this file passes them. The return counts
    // WQEs, not packets, so it can exceed the four packets when the ring adds WQEs of its own.
    const size_t written = m_ring->commit(*chunk, now, sizes.size(), 0, true, false);
    ASSERT_GE(written, sizes.size());
    EXPECT_EQ(chunk->m_wqe_count[0], sizes.size());
    // The surplus over the packet count is what the chunk records as extra WQEs for its stream 0,
    // so a completion can later return the whole amount.
    EXPECT_EQ(chunk->m_extra_wqes[0], written - sizes.size());
    // A step consumes exactly the WQEs the commit wrote, so any WQE the doorbell did not cover
    // would show up as a shortfall here.
    EXPECT_EQ(engine().step(t0), written);
    expect_frames(0, sizes.size(), 0, sizes);

    // One completion gives the chunk's WQEs back.
    DpLogic& dp = *m_ring->get_dp_logic();
    uint16_t& free = dp.get_free_wqes();
    const uint16_t before = free;
    uint64_t ts = 0;
    // The poll adds the completed count to `free` through the reference: with 4 packets and no
    // extras, a free count of B becomes B + 4.
    EXPECT_EQ(dp.get_poller().poll(free, static_cast<uint16_t>(written), ts), 0);
    EXPECT_EQ(free, before + written);
    EXPECT_EQ(m_stats.body.ring_tx.packets, sizes.size());
}

// The installed limit is compared with what the derived rate calculator reports, not with fixed
// numbers. Only the typical size, 1200, is passed straight through from the attribute.
TEST_F(RingTxTest, InstallsTheCalculatedRateLimit) {
    const kvox_out_rate_attr rate{100'000'000, 8, 1200, 0};
    ASSERT_EQ(open_ring(8, &rate), KVOX_OK);
    const swa::RateLimit limit = queue().rate_limit();
    EXPECT_NE(limit.rate_kbps, 0u);
    EXPECT_EQ(limit.rate_kbps, m_derived.rate_calc->get_rate());
    EXPECT_EQ(limit.burst_bytes, m_derived.rate_calc->get_burst_bytes());
    EXPECT_EQ(limit.typical_size, 1200);
}

TEST_F(RingTxTest, ResumesAfterThePacketsAlreadySentOnTheMultiPacketPath) {
    // The loopback header has no VLAN tag.
    const uint16_t net = 42;
    // The packet size is the 42-byte header plus a 1000-byte payload, 1042. With the third
    // argument true, the ring must report multi-packet WQEs.
    ASSERT_EQ(open_ring(8, nullptr, true, net + 1000), KVOX_OK);
    ASSERT_TRUE(m_ring->is_mp_wqe_enabled());
    ASSERT_EQ(m_ring->get_net_hdr_len(), net);
    make_payload(8);
    // Uniform packets; the second chunk is the one committed.
    const std::vector<uint32_t> sizes(4, 1000);
    auto c0 = make_chunk(sizes, 0);
    auto c1 = make_chunk(sizes, 1);
    // A UMR layout over the payload buffer is created before the commit, under the fixture's
    // payload key.
    ASSERT_EQ(m_ring->create_umr_layout(m_payload_key, m_payload.data(), m_payload.size()),
              KVOX_OK);

    uint64_t now = 0;
    // Packets 0 and 1 went out before; 2 and 3 follow in one multi-packet WQE.
    ASSERT_EQ(m_ring->commit(*c1, now, 2, 2, true, false), 2u);
    EXPECT_EQ(c1->m_wqe_count[0], 1u);
    EXPECT_EQ(engine().step(t0), 1u);
    // Frames are checked for chunk 1 starting at packet 2, so the first two packets must not
    // appear.
    expect_frames(1, sizes.size(), 2, sizes);
}

// Two rings commit one chunk each their own way; each completion gives back exactly what its
// own ring took, so neither free count drifts.
TEST_F(RingTxTest, EachRingGivesBackWhatItTookForAChunk) {
    const uint16_t net = 42;
    ASSERT_EQ(open_ring(8, nullptr, true, net + 1000), KVOX_OK);
    make_payload(8);
    const std::vector<uint32_t> sizes(4, 1000);
    auto chunk = make_chunk(sizes, 0);
    ASSERT_EQ(m_ring->create_umr_layout(m_payload_key, m_payload.data(), m_payload.size()),
              KVOX_OK);
    // The redundant stream's ring, without multi-packet WQEs.
    base_tx_ring_param base = m_base;
    base.stream_index = 1;
    base.mp_wqe = false;
    stat_message stats{};
    // The second ring uses stream index 1 and single-packet WQEs. It therefore writes 4 WQEs where
    // the first ring writes one for the same chunk.
    std::unique_ptr<RingTX> second(getTXRing(base, m_derived));
    ASSERT_EQ(second->init(&stats, k_payload_stride, net + 1000), KVOX_OK);
    uint8_t* hdr = second->get_net_addr(4);
    ASSERT_NE(hdr, nullptr);
    chunk->m_sges[1] = std::make_unique<kesta_sge[]>(8);
    // Stream 1 gets its own entry table: even entries point at the second ring's header strides
    // under its key, and odd entries reuse stream 0's payload entries, so both streams send the
    // same payload.
    for (size_t k = 0; k < 4; ++k) {
        uint8_t* stride = hdr + k * second->get_hdr_stride();
        // The IP header starts k_ip_udp_len bytes before the end of the 42-byte network header,
        // and its length fields are set for a 1000-byte payload.
        NetHeader::update_ip_udp_hdr_sizes(stride + net - NetHeader::k_ip_udp_len, 1000);
        chunk->m_sges[1][2 * k] =
            make_tx_sge(reinterpret_cast<uint64_t>(stride), net, second->get_hdr_key());
        chunk->m_sges[1][2 * k + 1] = chunk->m_sges[0][2 * k + 1];
    }
    chunk->m_packet_size[1] = net + 1000;
    chunk->m_state[1] = Chunk::k_ready;

    uint64_t now = 0;
    const uint16_t free0 = m_ring->get_free_wqes(), free1 = second->get_free_wqes();
    ASSERT_EQ(m_ring->commit(*chunk, now, 4, 0, true, false), 4u);
    ASSERT_EQ(second->commit(*chunk, now, 4, 0, true, false), 4u);
    EXPECT_EQ(chunk->m_wqe_count[0], 1u);
    EXPECT_EQ(chunk->m_wqe_count[1], 4u);
    engine().step(t0);
    // Four frames come from each ring.
    EXPECT_EQ(m_tap.take().size(), 8u);
    RingTX* rings[2] = {m_ring.get(), second.get()};
    for (int r = 0; r < 2; ++r) {
        DpLogic& dp = *rings[r]->get_dp_logic();
        uint64_t ts = 0;
        // Each ring polls back its own column of the chunk, count plus extras, so a mix-up between
        // the two streams would leave a free count off by the difference.
        ASSERT_EQ(dp.get_poller().poll(
                      dp.get_free_wqes(),
                      static_cast<uint16_t>(chunk->m_wqe_count[r] + chunk->m_extra_wqes[r]), ts),
                  0);
    }
    EXPECT_EQ(m_ring->get_free_wqes(), free0);
    EXPECT_EQ(second->get_free_wqes(), free1);
}

TEST_F(RingTxTest, HeaderStridesFollowTheTemplateAndWrap) {
    // Thirty user-header bytes are reserved after the network header in every stride.
    m_base.max_usr_hdr = 30;
    ASSERT_EQ(open_ring(4), KVOX_OK);
    const uint16_t net = m_ring->get_net_hdr_len();
    // 42 is Ethernet, IPv4 and UDP; 46 adds a VLAN tag.
    ASSERT_TRUE(net == 42 || net == 46) << net;
    const long line = get_cacheline_size();
    // The stride is rounded up to whole cache lines: 42 + 30 = 72 with 64-byte lines gives (72 +
    // 63) / 64 × 64 = 128.
    EXPECT_EQ(m_ring->get_hdr_stride(), (net + 30 + line - 1) / line * line);
    uint8_t* base = m_ring->get_hdr_base();
    for (int k = 1; k < 4; ++k)
        EXPECT_EQ(std::memcmp(base, base + k * m_ring->get_hdr_stride(), net), 0);
    // Strides are handed out from a cursor: 3 from a fresh ring start at the base, and the next
    // single one is the fourth stride.
    EXPECT_EQ(m_ring->get_net_addr(3), base);
    EXPECT_EQ(m_ring->get_net_addr(1), base + 3 * m_ring->get_hdr_stride());
    EXPECT_EQ(m_ring->get_net_addr(2), base);    // past the end: back to the first stride
    EXPECT_EQ(m_ring->get_net_addr(5), nullptr); // more than the ring has
    // The memory obtained covers at least all four strides.
    EXPECT_GE(m_ring->get_mem_obtained(), uint64_t{4} * m_ring->get_hdr_stride());
}

TEST_F(RingTxTest, RateFactorSwitchesMultiPacketWqesOff) {
    m_base.mp_wqe = true;
    // The ring is built by hand so the calculator's arguments can be set. With 3.0 as its last
    // argument, the ring refuses multi-packet WQEs even though mp_wqe is asked for.
    m_derived.rate_calc = std::make_shared<RateCalculator>(nullptr, 1.0, 3.0);
    m_derived.source_ip = m_derived.destination_ip = "127.0.0.1";
    m_derived.destination_port = 5004;
    m_base.num_of_strides = 4;
    m_ring.reset(getTXRing(m_base, m_derived));
    ASSERT_EQ(m_ring->init(&m_stats, k_payload_stride, 0), KVOX_OK);
    EXPECT_FALSE(m_ring->is_mp_wqe_enabled());
}

TEST_F(RingTxTest, NotificationAnswersBusyWhileCompletionsArePending) {
    ASSERT_EQ(open_ring(), KVOX_OK);
    // With nothing sent, a notification can be armed at once.
    EXPECT_EQ(m_ring->request_notification(nullptr), KVOX_OK);
    make_payload(8);
    auto chunk = make_chunk({100}, 0);
    uint64_t now = 0;
    ASSERT_GT(m_ring->commit(*chunk, now, 1, 0, true, false), 0u);
    engine().step(t0);
    // The completion stays unpolled after the step, so the request answers busy instead of arming.
    EXPECT_EQ(m_ring->request_notification(nullptr), KVOX_ERR_BUSY);
}

TEST_F(RingTxTest, SetUpFailuresAreReported) {
    struct Case {
        const char* name;
        swa::Fault fault;
        kvox_status_t status;
    };
    const Case cases[] = {
        {"ring profile", swa::Fault::qsa_add_ring_profile, KVOX_ERR_NOT_INITIALIZED},
        {"ring of socket", swa::Fault::qsa_socket_ring, KVOX_ERR_NOT_INITIALIZED},
        {"hardware descriptors", swa::Fault::qsa_hw_descriptors, KVOX_ERR_NOT_INITIALIZED},
        {"resolved header", swa::Fault::qsa_resolved_header, KVOX_ERR_NOT_INITIALIZED},
        {"moderation", swa::Fault::qsa_modify_ring, KVOX_ERR_NOT_INITIALIZED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is cleared and the ring reset after each case, so one injected failure cannot
        // spill into the next.
        swa::fail(c.fault);
        EXPECT_EQ(open_ring(), c.status);
        m_ring.reset();
        swa::clear_faults();
    }
    m_derived.source_ip = "192.0.2.1"; // no device has this address
    m_ring.reset(getTXRing(m_base, m_derived));
    // This path builds the ring directly, so the missing device is reported by init itself.
    EXPECT_EQ(m_ring->init(&m_stats, k_payload_stride, 0), KVOX_ERR_NO_SUITABLE_DEVICE);
}

// The send queue alone: what it leaves on its socket.
TEST_F(RingTxTest, SendQueueSetsUpItsSocket) {
    struct Case {
        const char* name;
        kvox_qos_attr qos;
        uint16_t destination_port;
        int tos;
        const char* peer;
        uint16_t peer_port;
    };
    const Case cases[] = {
        {"no QoS", {0, 0}, 5004, 0, "127.0.0.1", 5004},
        {"DSCP and priority", {46, 5}, 5004, 46 << 2, "127.0.0.1", 5004},
        // Without a destination port the socket is still connected, to a placeholder group.
        {"no destination port", {0, 0}, 0, 0, "224.0.0.0", 12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        derived_tx_ring_param p;
        p.rate_calc = std::make_shared<RateCalculator>(nullptr, 1.0, 0.0);
        p.source_ip = p.destination_ip = "127.0.0.1";
        p.destination_port = c.destination_port;
        p.qos = c.qos;
        // The constructor argument 16 is the multicast TTL read back below.
        SQLinux sq(16);
        ASSERT_TRUE(sq.init(p));
        int tos = -1;
        socklen_t len = sizeof(tos);
        ASSERT_EQ(getsockopt(sq.get_sock_fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
        EXPECT_EQ(tos, c.tos);
        int ttl = 0;
        len = sizeof(ttl);
        ASSERT_EQ(getsockopt(sq.get_sock_fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
        EXPECT_EQ(ttl, 16);
        sockaddr_in peer{};
        len = sizeof(peer);
        ASSERT_EQ(getpeername(sq.get_sock_fd(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
        EXPECT_EQ(peer.sin_addr.s_addr, inet_addr(c.peer));
        EXPECT_EQ(ntohs(peer.sin_port), c.peer_port);
        EXPECT_NE(sq.get_source().sin_port, 0); // the port the system chose
        EXPECT_GE(sq.get_ring_fd(), 0);
    }
}

TEST_F(RingTxTest, SendQueueRefusesAddressesItCannotRead) {
    // Each string is tried first as the destination, then, after the swap, as the source; init
    // must refuse both.
    for (const char* bad : {"127.0.0", "not an address"}) {
        SCOPED_TRACE(bad);
        derived_tx_ring_param p;
        p.rate_calc = std::make_shared<RateCalculator>(nullptr, 1.0, 0.0);
        p.source_ip = "127.0.0.1";
        p.destination_ip = bad;
        p.destination_port = 5004;
        SQLinux dst_bad(0);
        EXPECT_FALSE(dst_bad.init(p));
        std::swap(p.source_ip, p.destination_ip);
        SQLinux src_bad(0);
        EXPECT_FALSE(src_bad.init(p));
    }
}

TEST(NetHeader, RewritesLengthsAndMulticastDestination) {
    // Ethernet + IPv4 + UDP, with a VLAN tag.
    std::vector<uint8_t> frame(46, 0xEE);
    const uint32_t group = inet_addr("239.129.2.3");
    NetHeader::update_packet_hdrs(frame.data(), 46, {group, htons(5006), 1000});
    const uint8_t mac[] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(frame.data(), mac, 6), 0);
    // The IPv4 header follows 14 Ethernet bytes and 4 VLAN bytes.
    const uint8_t* ip = frame.data() + 18;
    // Total length is 20 IP + 8 UDP + 1000 payload = 1028. The destination address sits at offset
    // 16.
    EXPECT_EQ((ip[2] << 8) | ip[3], 1028);
    EXPECT_EQ(std::memcmp(ip + 16, &group, 4), 0);
    // The UDP header begins at offset 20 of the IP header: its destination port is at 22 and its
    // length, 8 + 1000 = 1008, at 24.
    EXPECT_EQ((ip[22] << 8) | ip[23], 5006);
    EXPECT_EQ((ip[24] << 8) | ip[25], 1008);
    EXPECT_EQ(frame[6], 0xEE); // the source MAC stays

    const std::vector<uint8_t> too_long(NetHeader::k_max_len + 1, 1);
    // A template one byte over the maximum is marked invalid.
    EXPECT_FALSE(NetHeader(too_long.data(), too_long.size()).valid());
    const NetHeader ok(too_long.data(), 42);
    // A copy keeps the length and the first 42 bytes of the source.
    const NetHeader copy(ok);
    EXPECT_EQ(copy.get_len(), 42);
    EXPECT_EQ(std::memcmp(copy.get_buf(), too_long.data(), 42), 0);
}

} // namespace
} // namespace kestavox::test
