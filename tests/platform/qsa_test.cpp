// libqsa.so as the library loads it: by name, its socket functions by symbol, its extra
// interface through getsockopt.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>

#include <cstring>

#include "platform/adapter/adapter_model.h"
#include "platform/qsa/qsa_extra_api.h"
#include "tests/platform/platform_fixture.h"

namespace kestavox::swa::test {
namespace {

// Loads libqsa.so and looks its socket functions up in that library, so every call goes to the
// library's definitions rather than whatever the process links otherwise.
class QsaTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        m_lib = dlopen("libqsa.so", RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        bind_fn(m_socket, "socket");
        bind_fn(m_close, "close");
        bind_fn(m_bind, "bind");
        bind_fn(m_connect, "connect");
        bind_fn(m_setsockopt, "setsockopt");
        bind_fn(m_getsockopt, "getsockopt");
        socklen_t len = sizeof(m_api);
        // -1 is not a socket. This option just writes the interface table's pointer into m_api,
        // which is why len is the size of a pointer.
        ASSERT_EQ(m_getsockopt(-1, SOL_SOCKET, QSA_SO_EXTRA_API, &m_api, &len), 0);
        ASSERT_NE(m_api, nullptr);
    }
    // The socket is closed through the library before dlclose. The base TearDown then checks that
    // the socket's ring did not outlive it.
    void TearDown() override {
        if (m_fd >= 0)
            m_close(m_fd);
        if (m_lib)
            dlclose(m_lib);
        PlatformTest::TearDown();
    }
    template <typename F> void bind_fn(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(m_lib, name));
        ASSERT_NE(f, nullptr) << name;
    }
    // A send socket on loopback set up the way the library's send queue does it.
    int ring_socket(sockaddr_in& dst) {
        m_fd = m_socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(m_fd, 0);
        // add_ring_profile returns a key, which the ring request below passes back as its third
        // value.
        qsa_ring_profile profile{0, QSA_RING_EXTERNAL_MEM};
        int key = 0;
        EXPECT_EQ(m_api->add_ring_profile(&profile, &key), 0);
        qsa_ring_request alloc{9, 10, static_cast<uint32_t>(key), 0, 2};
        EXPECT_EQ(m_setsockopt(m_fd, SOL_SOCKET, QSA_SO_RING_PROFILE, &alloc, sizeof(alloc)), 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(m_bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
        dst = {};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(5004);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(m_connect(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
        EXPECT_EQ(m_setsockopt(m_fd, SOL_SOCKET, QSA_SO_STOP_RX, nullptr, 0), 0);
        // Returns the socket's ring number, negative on failure, which is why callers
        // ASSERT_GE(ring, 0). m_fd is kept so TearDown can close it.
        return m_api->ring_of_socket(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
    }

    void* m_lib = nullptr;
    int m_fd = -1;
    qsa_extra_api* m_api = nullptr;
    int (*m_socket)(int, int, int) = nullptr;
    int (*m_close)(int) = nullptr;
    int (*m_bind)(int, const sockaddr*, socklen_t) = nullptr;
    int (*m_connect)(int, const sockaddr*, socklen_t) = nullptr;
    int (*m_setsockopt)(int, int, int, const void*, socklen_t) = nullptr;
    int (*m_getsockopt)(int, int, int, void*, socklen_t*) = nullptr;
};

TEST_F(QsaTest, ListsAdaptersWithAndWithoutNullEntries) {
    size_t count = 0;
    // A null array asks only for the count. The second call fills an array of that size.
    ASSERT_EQ(m_api->list_adapters(nullptr, &count), 0);
    ASSERT_EQ(count, adapters().size());
    std::vector<void*> list(count);
    ASSERT_EQ(m_api->list_adapters(list.data(), &count), 0);
    EXPECT_EQ(static_cast<qfab::adapter*>(list[0])->get_name(), adapter().get_name());

    set_listing_null_entries(2);
    ASSERT_EQ(m_api->list_adapters(nullptr, &count), 0);
    // Each slot is preset to the non-null marker 1, so a slot the call set to null can be told
    // apart from one it never wrote.
    list.assign(count, reinterpret_cast<void*>(1));
    ASSERT_EQ(m_api->list_adapters(list.data(), &count), 0);
    // With two null entries requested, the first two slots come back null and the real adapter
    // follows at index 2. The count includes the nulls, so a caller must skip them.
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_NE(list[2], nullptr);
    set_listing_null_entries(0);

    set_extra_api_missing(true);
    void* table = nullptr;
    socklen_t len = sizeof(table);
    // With the interface withdrawn, the same getsockopt that worked in SetUp returns -1.
    EXPECT_EQ(m_getsockopt(-1, SOL_SOCKET, QSA_SO_EXTRA_API, &table, &len), -1);
    set_extra_api_missing(false);
}

TEST_F(QsaTest, HardwareDescriptorsDescribeTheRing) {
    sockaddr_in dst{};
    int ring = ring_socket(dst);
    ASSERT_GE(ring, 0);
    EXPECT_EQ(m_api->ring_of_socket(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), ring)
        << "one ring per socket";
    qsa_hw_descriptors d{};
    ASSERT_EQ(m_api->hardware_descriptors(ring, &d), 0);
    // Bit 0 of valid_mask must be set before any other field of the record is read.
    ASSERT_EQ(d.valid_mask & 1, 1u);
    // The record as the send path reads it, by byte offset.
    const auto* raw = reinterpret_cast<const uint8_t*>(&d);
    uint32_t wqe_cnt = 0, stride = 0, cqe_cnt = 0, cqe_size = 0, db_off = 0;
    void* db_page = nullptr;
    std::memcpy(&wqe_cnt, raw + 24, 4);
    std::memcpy(&stride, raw + 28, 4);
    std::memcpy(&cqe_cnt, raw + 56, 4);
    std::memcpy(&cqe_size, raw + 60, 4);
    std::memcpy(&db_page, raw + 96, 8);
    std::memcpy(&db_off, raw + 108, 4);
    // A power of two has a single bit set, so n & (n - 1) is zero. For example, 1024 & 1023 is 0,
    // while 1000 & 999 is not.
    EXPECT_TRUE(wqe_cnt != 0 && (wqe_cnt & (wqe_cnt - 1)) == 0 && wqe_cnt <= 16384);
    EXPECT_EQ(stride, 64u);
    EXPECT_TRUE((cqe_cnt & (cqe_cnt - 1)) == 0 && cqe_cnt >= wqe_cnt);
    EXPECT_NE(db_page, nullptr);
    // The 8 bytes at db_off stay below 4096 in the doorbell page.
    EXPECT_LT(db_off + 8, 4096u);
    const auto* cqes = static_cast<const uint8_t*>(d.cq_buf);
    // CQEs are cqe_size bytes apart, and on a fresh ring the last byte of every one must read
    // 0xF1.
    for (uint32_t i = 0; i < cqe_cnt; ++i)
        ASSERT_EQ(cqes[i * cqe_size + 63], 0xF1) << "CQE " << i;
    EXPECT_EQ(d.vendor_id, adapter().model().vendor_id());
    EXPECT_EQ(d.device_id, adapter().model().device_id());
    EXPECT_NE(d.cq_cons_index, nullptr);
    EXPECT_NE(adapter().model().send_queues.find(d.sqn), nullptr)
        << "the engine finds the queue from the adapter";
    // A ring number no socket has gives -EBADF.
    EXPECT_EQ(m_api->hardware_descriptors(ring + 1000, &d), -EBADF);
}

TEST_F(QsaTest, RateLimitIsRecordedPerRingAndNeverReachesTheKernel) {
    sockaddr_in dst{};
    int ring = ring_socket(dst);
    ASSERT_GE(ring, 0);
    qsa_rate_limit limit{1'000'000, 12000, 1200, 0};
    ASSERT_EQ(m_setsockopt(m_fd, SOL_SOCKET, QSA_SO_RATE_LIMIT, &limit, sizeof(limit)), 0);
    qsa_hw_descriptors d{};
    ASSERT_EQ(m_api->hardware_descriptors(ring, &d), 0);
    RateLimit got = adapter().model().send_queues.find(d.sqn)->rate_limit();
    EXPECT_EQ(got.rate_kbps, 1'000'000u);
    EXPECT_EQ(got.burst_bytes, 12000u);
    EXPECT_EQ(got.typical_size, 1200u);
    // A typical packet size of 0 is refused. So is an option length of 8, which is shorter than
    // the struct.
    limit.typical_pkt_size = 0;
    EXPECT_EQ(m_setsockopt(m_fd, SOL_SOCKET, QSA_SO_RATE_LIMIT, &limit, sizeof(limit)), -1);
    EXPECT_EQ(m_setsockopt(m_fd, SOL_SOCKET, QSA_SO_RATE_LIMIT, &limit, 8), -1);
    uint8_t prio = 3;
    // SO_PRIORITY is accepted with a one-byte value as well.
    EXPECT_EQ(m_setsockopt(m_fd, SOL_SOCKET, SO_PRIORITY, &prio, 1), 0) << "the one-byte form";
}

TEST_F(QsaTest, ArmingReportsPendingArmedOrFailed) {
    sockaddr_in dst{};
    int ring = ring_socket(dst);
    ASSERT_GE(ring, 0);
    qsa_hw_descriptors d{};
    ASSERT_EQ(m_api->hardware_descriptors(ring, &d), 0);
    SendQueue* sq = adapter().model().send_queues.find(d.sqn);
    auto readable = [ring] {
        // The ring number is pollable like a file descriptor. A zero timeout makes poll return at
        // once with the current state.
        pollfd p{ring, POLLIN | POLLOUT, 0};
        EXPECT_GE(poll(&p, 1, 0), 0);
        EXPECT_EQ(p.revents & POLLOUT, 0) << "never write-ready";
        return (p.revents & POLLIN) != 0;
    };
    qsa_modify_ring arm{QSA_MODIFY_RING_CQ_ARM, static_cast<uint32_t>(ring), 0, 0};
    qsa_modify_ring moderation{QSA_MODIFY_RING_CQ_MODERATION, static_cast<uint32_t>(ring), 1024,
                               4095};
    EXPECT_EQ(m_api->modify_ring(&moderation), 0);
    EXPECT_EQ(m_api->modify_ring(&arm), 0) << "armed";
    EXPECT_FALSE(readable());
    // add_produced(3) stands for three completions. signal_if_armed makes the ring readable only
    // because of the arm at the start.
    sq->cq().add_produced(3);
    sq->signal_if_armed();
    EXPECT_TRUE(readable());
    // With completions pending, arming returns their count instead of arming: 3 produced minus
    // consumer index 0 gives 3.
    EXPECT_EQ(m_api->modify_ring(&arm), 3) << "three completions past the consumer index";
    EXPECT_FALSE(readable()) << "arming drains the descriptor";
    *d.cq_cons_index = 3; // the poller publishes what it consumed
    // The consumer index now matches the 3 produced, nothing is pending, and arming succeeds with
    // 0.
    EXPECT_EQ(m_api->modify_ring(&arm), 0);
    qsa_modify_ring bad{7, static_cast<uint32_t>(ring), 0, 0};
    // Operation code 7 is not one the ring knows, so the call fails.
    EXPECT_LT(m_api->modify_ring(&bad), 0);
    qsa_modify_ring gone{QSA_MODIFY_RING_CQ_ARM, static_cast<uint32_t>(ring) + 1000, 0, 0};
    EXPECT_LT(m_api->modify_ring(&gone), 0);
}

TEST_F(QsaTest, ResolvedHeaderOfAConnectedLoopbackSocket) {
    m_fd = m_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(m_fd, 0);
    uint8_t hdr[256];
    uint16_t len = sizeof(hdr);
    // On an unconnected socket the call fails and sets errno to ENOTCONN. len is both the buffer's
    // capacity on input and the header length on output.
    EXPECT_LT(m_api->resolved_header(m_fd, hdr, &len), 0);
    EXPECT_EQ(errno, ENOTCONN);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(5004);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(m_connect(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
    ASSERT_GE(m_api->resolved_header(m_fd, hdr, &len), 0);
    // 42 bytes is a 14-byte Ethernet header, a 20-byte IPv4 header and an 8-byte UDP header. So
    // the IPv4 destination sits at 14 + 16 = 30 and the UDP destination port at 14 + 20 + 2 = 36.
    ASSERT_EQ(len, 42);
    EXPECT_EQ(std::memcmp(hdr, adapter().model().identity().mac, 6), 0)
        << "loopback delivers to the adapter's own MAC";
    EXPECT_EQ(std::memcmp(hdr + 6, adapter().model().identity().mac, 6), 0);
    EXPECT_EQ(hdr[12], 0x08);
    EXPECT_EQ(hdr[13], 0x00);
    EXPECT_EQ(hdr[14], 0x45);
    EXPECT_EQ(hdr[23], 17);
    EXPECT_EQ(std::memcmp(hdr + 30, &dst.sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(hdr + 36, &dst.sin_port, 2), 0);
    len = 20;
    // A 20-byte buffer cannot hold the 42-byte header, so the call fails.
    EXPECT_LT(m_api->resolved_header(m_fd, hdr, &len), 0) << "buffer too small";
}

TEST_F(QsaTest, ClosingTheSocketReleasesItsRing) {
    sockaddr_in dst{};
    ASSERT_GE(ring_socket(dst), 0);
    // The ring counts as one live object. Closing the socket through the library frees it together
    // with its send queue.
    EXPECT_EQ(live_count(ObjectKind::qsa_ring), 1);
    EXPECT_EQ(m_close(m_fd), 0);
    // m_fd is reset so TearDown does not close the same descriptor a second time.
    m_fd = -1;
    EXPECT_EQ(live_count(ObjectKind::qsa_ring), 0);
    EXPECT_EQ(adapter().model().send_queues.size(), 0u);
}

} // namespace
} // namespace kestavox::swa::test
