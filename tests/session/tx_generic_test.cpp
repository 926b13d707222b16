// Generic streams through the C API: the application's packets on the wire, redirected and
// back, refused commits that cost nothing, a full send queue, an error completion, and
// completion notification.
#include <poll.h>

#include "core/session_collection.h"
#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

using Frame = swa::test::FrameTap::Frame;
constexpr size_t k_net = 42;

using TxGeneric = TxStreamTest;

uint32_t ip_destination(const Frame& f) {
    uint32_t a;
    std::memcpy(&a, &f.bytes[14 + 16], 4);
    return a;
}

uint16_t udp_destination(const Frame& f) {
    return static_cast<uint16_t>(f.bytes[36] << 8 | f.bytes[37]);
}

bool mac_of_group(const Frame& f, const char* group) {
    const uint32_t g = ntohl(inet_addr(group));
    const uint8_t want[6] = {0x01,
                             0x00,
                             0x5e,
                             static_cast<uint8_t>((g >> 16) & 0x7f),
                             static_cast<uint8_t>(g >> 8),
                             static_cast<uint8_t>(g)};
    return std::memcmp(f.bytes.data(), want, 6) == 0;
}

bool carries(const Frame& f, const GenericPayload& p, size_t k, size_t header = 0) {
    return f.bytes.size() == k_net + header + p.size &&
           std::memcmp(&f.bytes[k_net + header], p.bytes.data() + k * p.size, p.size) == 0;
}

TEST_F(TxGeneric, WithoutFlagsTheStreamHasItsDefaults) {
    GenericParams p(8, nullptr);
    const int id = generic(p);
    ASSERT_GE(id, 0);
    sockaddr_in destination{};
    ASSERT_EQ(kvox_out_query_address(id, 0, nullptr, &destination), KVOX_OK);
    EXPECT_EQ(destination.sin_addr.s_addr, inet_addr("224.1.1.1"));
    EXPECT_EQ(ntohs(destination.sin_port), 20007);
    size_t chunks = 0;
    ASSERT_EQ(kvox_out_query_chunk_num(id, &chunks), KVOX_OK);
    EXPECT_EQ(chunks, 32768u / 8);
}

struct RefusalCase {
    const char* name;
    std::function<void(GenericParams&)> change;
    kvox_status_t want;
};

TEST_F(TxGeneric, CreationRefusesAStreamThatCouldNeverSend) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    const RefusalCase cases[] = {
        {"no local address", [](GenericParams& g) { g.params.local_addr = nullptr; },
         KVOX_ERR_BAD_PARAM_1},
        {"an IPv6 local address",
         [&](GenericParams& g) { g.params.local_addr = reinterpret_cast<sockaddr*>(&v6); },
         KVOX_ERR_BAD_PARAM_1},
        {"a remote flag without address", [](GenericParams& g) { g.params.remote_addr = nullptr; },
         KVOX_ERR_BAD_PARAM_1},
        {"an IPv6 remote address",
         [&](GenericParams& g) { g.params.remote_addr = reinterpret_cast<sockaddr*>(&v6); },
         KVOX_ERR_BAD_PARAM_1},
        {"chunks of no packets", [](GenericParams& g) { g.params.max_chunk_size = 0; },
         KVOX_ERR_BAD_PARAM_1},
        {"no chunks",
         [](GenericParams& g) {
             g.params.flags |= KVOX_OUT_STREAM_CHUNKS_NUM;
             g.params.chunks_num = 0;
         },
         KVOX_ERR_BAD_PARAM_1},
        // 32768 packets a stream without KVOX_OUT_STREAM_CHUNKS_NUM: not one chunk of 40000.
        {"a chunk larger than the stream",
         [](GenericParams& g) { g.params.max_chunk_size = 40000; }, KVOX_ERR_BAD_PARAM_MIX},
        {"a chunk larger than the send queue",
         [](GenericParams& g) {
             g.params.max_chunk_size = 20000;
             g.params.flags |= KVOX_OUT_STREAM_CHUNKS_NUM;
             g.params.chunks_num = 1;
         },
         KVOX_ERR_BAD_PARAM_MIX},
        {"three entries per packet",
         [](GenericParams& g) {
             g.params.flags |= KVOX_OUT_STREAM_MAX_IOVEC;
             g.params.max_iovec_num = 3;
         },
         KVOX_ERR_RESOURCE_LIMIT},
        // With its 42-byte header a 65500-byte typical packet no longer fits 16 bits.
        {"a typical size that wraps with its header",
         [](GenericParams& g) {
             g.params.flags |= KVOX_OUT_STREAM_RATE;
             g.params.rate = {100'000'000, 2, 65500, 0};
         },
         KVOX_ERR_BAD_PARAM_1},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        GenericParams p;
        c.change(p);
        int id = -7;
        EXPECT_EQ(kvox_out_create_gen_stream(&p.params, &id), c.want);
        EXPECT_EQ(id, -7);
    }
    EXPECT_EQ(g_p_tx_session_collection.load()->count(), 0u);
}

TEST_F(TxGeneric, PacketsReachTheStreamsDestination) {
    GenericParams p(8);
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(8, 1200);
    ASSERT_EQ(commit_chunk(id, payload.chunk(0, 4)), KVOX_OK);
    // Two entries: a header the library copies behind the network header, then the payload.
    uint8_t header[20];
    std::memset(header, 0x5C, sizeof(header));
    kvox_iov two[2] = {{reinterpret_cast<uint64_t>(header), sizeof(header), 0}, payload.iovs[4]};
    kvox_packet packet{two, 2};
    ASSERT_EQ(commit_chunk(id, kvox_chunk{&packet, 1}), KVOX_OK);
    auto out = frames(5);
    ASSERT_EQ(out.size(), 5u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_TRUE(carries(out[k], payload, k)) << k;
        EXPECT_TRUE(mac_of_group(out[k], "239.10.20.1"));
        EXPECT_EQ(ip_destination(out[k]), inet_addr("239.10.20.1"));
        EXPECT_EQ(udp_destination(out[k]), 6000);
    }
    EXPECT_TRUE(carries(out[4], payload, 4, sizeof(header)));
    EXPECT_EQ(out[4].bytes[k_net], 0x5C);
}

// An absolute send time counts the base kvox_get_time answers (on the system clock TAI, which
// the adapter stamps departures in too): the packet leaves at that time, not 37 s later.
TEST_F(TxGeneric, AnAbsoluteSendTimeCountsTheTimeBaseOfTheLibraryClock) {
    GenericParams p(4);
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(1, 600);
    const uint64_t at = now() + 20'000'000;
    ASSERT_EQ(commit_chunk(id, payload.chunk(0, 1), nullptr, at), KVOX_OK);
    const auto out = frames(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GE(out[0].time, at) << "left " << at - out[0].time << " ns before its time";
    // Bound for a loaded machine; the fault this catches is 37 s.
    EXPECT_LT(out[0].time, at + 1'000'000'000) << "left " << out[0].time - at << " ns late";
}

// With one chunk every commit reuses it: a redirect must not stick to it.
TEST_F(TxGeneric, ARedirectedChunkGoesBackToTheStreamsDestination) {
    GenericParams p(4);
    p.params.flags |= KVOX_OUT_STREAM_CHUNKS_NUM;
    p.params.chunks_num = 1;
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(4, 600);
    const sockaddr_in other = ipv4("239.10.30.1", 7000);
    const sockaddr_in unicast = ipv4("127.0.0.1", 7000);
    EXPECT_EQ(commit_chunk(id, payload.chunk(0, 2), &unicast), KVOX_ERR_BAD_PARAM_MIX);
    ASSERT_EQ(commit_chunk(id, payload.chunk(0, 2), &other), KVOX_OK);
    ASSERT_EQ(commit_chunk(id, payload.chunk(2, 2)), KVOX_OK);
    auto out = frames(4);
    ASSERT_EQ(out.size(), 4u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(mac_of_group(out[k], "239.10.30.1"));
        EXPECT_EQ(ip_destination(out[k]), inet_addr("239.10.30.1"));
        EXPECT_EQ(udp_destination(out[k]), 7000);
        EXPECT_TRUE(carries(out[k], payload, k));
    }
    for (size_t k = 2; k < 4; ++k) {
        EXPECT_TRUE(mac_of_group(out[k], "239.10.20.1"));
        EXPECT_EQ(ip_destination(out[k]), inet_addr("239.10.20.1"));
        EXPECT_EQ(udp_destination(out[k]), 6000);
        EXPECT_TRUE(carries(out[k], payload, k));
    }
    for (const Frame& f : out)
        EXPECT_TRUE(swa::test::checksums_valid(f.bytes));
}

TEST_F(TxGeneric, RefusedCommitsCostNoChunk) {
    GenericParams p(4);
    p.params.flags |= KVOX_OUT_STREAM_CHUNKS_NUM;
    p.params.chunks_num = 2;
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(4, 1000);
    std::vector<uint8_t> big(9000);
    kvox_iov huge{reinterpret_cast<uint64_t>(big.data()), 9200, payload.key};
    kvox_iov long_header[2] = {{reinterpret_cast<uint64_t>(big.data()), 200, 0}, payload.iovs[0]};
    kvox_iov three[3] = {payload.iovs[0], payload.iovs[1], payload.iovs[2]};
    kvox_packet too_big{&huge, 1}, header_too_long{long_header, 2}, three_entries{three, 3},
        no_entries{payload.iovs.data(), 0};
    const sockaddr_in unicast = ipv4("127.0.0.1", 7000);
    struct Refused {
        const char* name;
        kvox_chunk chunk;
        const sockaddr_in* to;
    };
    const Refused refused[] = {
        {"no packets", payload.chunk(0, 0), nullptr},
        {"more packets than a chunk", kvox_chunk{payload.packets_.data(), 5}, nullptr},
        {"a frame larger than the adapter sends", kvox_chunk{&too_big, 1}, nullptr},
        {"a header larger than its stride", kvox_chunk{&header_too_long, 1}, nullptr},
        {"three entries", kvox_chunk{&three_entries, 1}, nullptr},
        {"no entries", kvox_chunk{&no_entries, 1}, nullptr},
        {"a unicast destination", payload.chunk(0, 1), &unicast},
    };
    // Refused as often as there are chunks and more: none may go missing.
    for (int round = 0; round < 3; ++round)
        for (const Refused& r : refused) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(commit_chunk(id, r.chunk, r.to), KVOX_ERR_BAD_PARAM_MIX);
        }
    for (int c = 0; c < 6; ++c)
        ASSERT_EQ(commit_chunk(id, payload.chunk(0, 4)), KVOX_OK) << c;
    EXPECT_EQ(frames(24).size(), 24u);
}

TEST_F(TxGeneric, AnErrorCompletionEndsInACleanDestroy) {
    GenericParams p(4);
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(4, 1000);
    kvox_chunk bad = payload.chunk(0, 2);
    payload.iovs[1].mkey = 0x7777; // a key the adapter never made
    // The commit ends with a poll: when the engine was quick, that poll already meets the
    // error completion of the chunk it has just posted.
    kvox_status_t rc = commit_chunk(id, bad);
    ASSERT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_HW_ISSUE) << rc;
    ASSERT_TRUE(eventually([&] {
        return (rc = commit_chunk(id, payload.chunk(2, 2))) == KVOX_ERR_HW_ISSUE;
    })) << rc;
    EXPECT_EQ(commit_chunk(id, payload.chunk(2, 2)), KVOX_ERR_HW_ISSUE) << "nothing more is sent";
    destroy(id);
}

TEST_F(TxGeneric, TheEventChannelReportsCompletions) {
    GenericParams p(4);
    const int id = generic(p);
    ASSERT_GE(id, 0);
    int fd = -1, again = -2;
    ASSERT_EQ(kvox_get_event_channel(id, &fd), KVOX_OK);
    ASSERT_EQ(kvox_get_event_channel(id, &again), KVOX_OK);
    EXPECT_EQ(fd, again);
    ASSERT_EQ(kvox_request_notification(id), KVOX_OK);
    GenericPayload payload(4, 1000);
    {
        // The engine waits until the commit has returned, so the commit's own poll cannot
        // take the completion before the application is told of it.
        auto pause = swa::adapters().front()->model().engine().pause();
        ASSERT_EQ(commit_chunk(id, payload.chunk(0, 4)), KVOX_OK);
    }
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60'000), 1);
    // The completion is there and not yet taken: arming again answers "pending".
    EXPECT_EQ(kvox_request_notification(id), KVOX_ERR_BUSY);
}

// Packets leave at their scheduled times: a slow rate limit keeps them in flight.
class TxGenericRealtime : public TxStreamTest {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        env.set("KVOX_SWA_PACING", "realtime");
    }
};

TEST_F(TxGenericRealtime, AFullQueueAnswersAndDestroyWaitsForWhatIsInFlight) {
    GenericParams p(1);
    // 100 kbit/s of 1000-byte payloads: one packet per 80 ms with its headers.
    p.params.flags |= KVOX_OUT_STREAM_RATE | KVOX_OUT_STREAM_CHUNKS_NUM;
    p.params.rate = {100'000, 0, 1000, 0};
    p.params.chunks_num = 2;
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(1, 1000);
    kvox_chunk chunk = payload.chunk(0, 1);
    kvox_status_t rc = KVOX_OK;
    int sent = 0;
    for (int c = 0; c < 10; ++c) {
        if ((rc = kvox_out_commit_chunk(id, 0, &chunk, 0)) != KVOX_OK)
            break;
        ++sent;
    }
    EXPECT_EQ(rc, KVOX_ERR_SEND_QUEUE_FULL);
    EXPECT_GE(sent, 2);
    EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_ERR_BUSY);
    auto out = frames(static_cast<size_t>(sent));
    ASSERT_EQ(out.size(), static_cast<size_t>(sent));
    EXPECT_NEAR(static_cast<double>(out[1].time - out[0].time), 80e6, 1e6);
    destroy(id);
}

} // namespace
} // namespace kestavox::test
