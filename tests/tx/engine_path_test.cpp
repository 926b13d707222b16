// The writer and poller on a real send queue of the software adapter, opened the way the
// library opens one (a UDP socket of the socket library, its ring and hardware descriptors
// through the extra interface), with the adapter's engine stepped by hand: the WQEs written
// become the expected frames and their completion comes back.
#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "core/tx/dp_logic.h"
#include "core/tx/send_queue.h"
#include "tests/tx/ring_fixture.h"
#include "platform/qsa/qsa_extra_api.h"
#include "tests/engine/engine_fixture.h"
#include "utils/qsa_library.h"

namespace kestavox::test {
namespace {

using swa::test::Buffer;
using swa::test::EngineTest;

class EnginePathTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        load_socket_library(m_lib, m_api);
        if (HasFatalFailure())
            return;
        open_send_queue();
    }
    void TearDown() override {
        // Closing the socket releases its ring and queues before the adapter checks for leaks.
        if (m_fd >= 0)
            qsa_close(m_fd);
        if (m_lib)
            dlclose(m_lib);
        EngineTest::TearDown();
    }

    // A loopback send socket with an external-memory ring, and the descriptors of its queues.
    void open_send_queue() {
        m_fd = qsa_socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(m_fd, 0);
        qsa_ring_profile profile{0, QSA_RING_EXTERNAL_MEM};
        int key = 0;
        ASSERT_EQ(m_api->add_ring_profile(&profile, &key), 0);
        qsa_ring_request request{9, 10, static_cast<uint32_t>(key), 0, 2};
        ASSERT_EQ(qsa_setsockopt(m_fd, SOL_SOCKET, QSA_SO_RING_PROFILE, &request, sizeof(request)),
                  0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(qsa_bind(m_fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
        sockaddr_in dst = src;
        dst.sin_port = htons(5004);
        ASSERT_EQ(qsa_connect(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
        const int ring =
            m_api->ring_of_socket(m_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
        ASSERT_GE(ring, 0);
        qsa_hw_descriptors d{};
        ASSERT_EQ(m_api->hardware_descriptors(ring, &d), 0);
        ASSERT_EQ(d.valid_mask & 1, 1u);
        describe_send_queue(d, m_dev, m_wq, m_cq);

        m_header.resize(256);
        uint16_t header_len = static_cast<uint16_t>(m_header.size());
        ASSERT_GE(m_api->resolved_header(m_fd, m_header.data(), &header_len), 0);
        m_header.resize(header_len);
    }

    // The frame of one packet: the resolved header with its lengths, then `payload` bytes.
    std::vector<uint8_t> frame(size_t payload, uint8_t seed) const {
        std::vector<uint8_t> f = m_header;
        const size_t ip = f.size() - 28;
        const uint16_t ip_len = htons(static_cast<uint16_t>(payload + 28));
        const uint16_t udp_len = htons(static_cast<uint16_t>(payload + 8));
        std::memcpy(&f[ip + 2], &ip_len, 2);
        std::memcpy(&f[ip + 24], &udp_len, 2);
        for (size_t i = 0; i < payload; ++i)
            f.push_back(static_cast<uint8_t>(i * 3 + seed));
        return f;
    }

    void* m_lib = nullptr;
    int m_fd = -1;
    qsa_extra_api* m_api = nullptr;
    kestavox_dev_data m_dev;
    kestavox_hw_wq m_wq;
    kestavox_hw_cq m_cq;
    std::vector<uint8_t> m_header;
};

TEST_F(EnginePathTest, WrittenRequestsBecomeTheExpectedFrames) {
    // Four packets of different sizes, headers and payloads in buffers of their own as a send
    // ring keeps them; one dummy per two packets, none after the last.
    const size_t sizes[] = {1200, 101, 0, 777};
    std::vector<std::vector<uint8_t>> expected;
    std::vector<kesta_sge> sges;
    for (size_t i = 0; i < 4; ++i) {
        expected.push_back(frame(sizes[i], static_cast<uint8_t>(i)));
        const std::vector<uint8_t>& f = expected.back();
        Buffer& h = buffer(std::vector<uint8_t>(f.begin(), f.begin() + m_header.size()));
        std::vector<uint8_t> p(f.begin() + m_header.size(), f.end());
        p.push_back(0xBB); // a key covers at least one byte
        Buffer& b = buffer(p);
        sges.push_back(make_tx_sge(h.addr(), static_cast<uint32_t>(m_header.size()), h.lkey));
        sges.push_back(make_tx_sge(b.addr(), static_cast<uint32_t>(sizes[i]), b.lkey));
    }
    for (auto& f : expected)
        f = swa::test::with_reference_checksums(f, true, true);

    stat_ring_tx stats{};
    DpLogic dp(m_dev, m_wq, m_cq, 2.0, 0, &stats);
    uint16_t& free = dp.get_free_wqes();
    const uint16_t all = free;

    // A timed request: nothing leaves until its doorbell is rung.
    uint64_t later = t0 + 1000;
    ASSERT_EQ(dp.get_sender().send(sges.data(), 4, free, later, true, true, 0), 5u);
    EXPECT_EQ(engine().step(t0), 0u);
    EXPECT_TRUE(m_tap.take().empty());

    dp.get_sender().locked_db();
    EXPECT_EQ(engine().step(t0), 5u); // four packets and a dummy
    auto out = m_tap.take();
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].bytes, expected[i]);
        EXPECT_TRUE(swa::test::checksums_valid(out[i].bytes));
    }

    // One completion, for the request's last WQE, gives its WQEs back.
    uint64_t ts = 0;
    EXPECT_EQ(dp.get_poller().poll(free, 5, ts), 0);
    EXPECT_EQ(free, all);
    EXPECT_EQ(ts, out.back().time);
    EXPECT_EQ(dp.get_poller().poll(free, 5, ts), 1);
    dp.get_poller().update_cq_ci();
    EXPECT_EQ(*m_cq.cons_index_ptr, 1u);
    EXPECT_EQ(stats.packets, 4u);
    EXPECT_EQ(stats.dummy_wqes, 1u);
}

} // namespace
} // namespace kestavox::test
