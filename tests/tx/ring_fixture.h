// Fixture of the send-ring tests: a send ring opened the way a stream opens one (its socket,
// ring profile, hardware queues, rate limit and resolved header through the socket library of
// the software adapter, its header memory and payload registered on the device found by the
// source address), with the adapter's engine stepped by hand.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/device/adapter_discovery.h"
#include "core/device/device_collection.h"
#include "core/tx/ring_tx_linux.h"
#include "platform/adapter/swa_test_api.h"
#include "platform/qsa/qsa_extra_api.h"
#include "tests/engine/engine_fixture.h"
#include "utils/os_helpers.h"
#include "utils/qsa_library.h"

namespace kestavox::test {

// Loads the socket library as start-up does and binds its functions and extra interface.
inline void load_socket_library(void*& lib, qsa_extra_api*& api) {
    lib = dlopen("libqsa.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    ASSERT_TRUE(kestavox_set_qsa_func_pointers(lib));
    socklen_t len = sizeof(api);
    ASSERT_EQ(qsa_getsockopt(-1, SOL_SOCKET, QSA_SO_EXTRA_API, &api, &len), 0);
    ASSERT_NE(api, nullptr);
}

using swa::test::EngineTest;

inline constexpr uint64_t t0 = 1'000'000'000'000;
inline constexpr uint32_t k_payload_stride = 1536;

class RingTxTest : public EngineTest {
protected:
    // Device discovery maps the loopback interface through the adapter's sysfs view.
    void extra_settings(swa::test::EnvGuard& env) override { env.set("KVOX_SWA_SYSFS_VIEW", "1"); }
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        qsa_extra_api* api = nullptr;
        load_socket_library(m_lib, api);
        if (HasFatalFailure())
            return;
        g_p_qsa_api = api;
        g_p_device_collection = std::make_unique<DeviceCollection>();
        auto adapters = swa::adapters();
        ASSERT_EQ(os_map_qfab_devices(adapters), KVOX_OK);
    }
    void TearDown() override {
        // The ring's keys and socket go before the device, the device before the leak check.
        if (m_ring && m_payload_key)
            m_ring->dereg_mem(m_payload_key);
        m_ring.reset();
        g_p_device_collection.reset();
        if (m_lib)
            dlclose(m_lib);
        EngineTest::TearDown();
    }

    // A ring from 127.0.0.1 to 127.0.0.1:5004 with `strides` header strides.
    kvox_status_t open_ring(uint64_t strides = 8, const kvox_out_rate_attr* rate = nullptr,
                            bool mp_wqe = false, uint32_t packet_size = 0) {
        m_base.num_of_strides = strides;
        m_base.mp_wqe = mp_wqe;
        m_base.ttl = 64;
        m_derived.rate_calc = std::make_shared<RateCalculator>(rate, 1.0, 0.0);
        m_derived.source_ip = "127.0.0.1";
        m_derived.destination_ip = "127.0.0.1";
        m_derived.destination_port = 5004;
        m_derived.typical_packet_size = rate ? rate->typical_packet_sz : 0;
        m_derived.burst_bytes = m_derived.rate_calc->get_burst_bytes();
        m_ring.reset(getTXRing(m_base, m_derived));
        return m_ring->init(&m_stats, k_payload_stride, packet_size);
    }

    // Payload memory of `packets` strides, registered on the ring's device.
    void make_payload(size_t packets) {
        m_payload.assign(packets * k_payload_stride, 0);
        for (size_t i = 0; i < m_payload.size(); ++i)
            m_payload[i] = static_cast<uint8_t>(i * 7 + i / k_payload_stride);
        ASSERT_EQ(m_ring->reg_mem(m_payload.data(), m_payload.size(), m_payload_key), KVOX_OK);
    }

    // A chunk over the next header strides and payload strides, lengths written into its
    // headers as a commit does.
    std::unique_ptr<Chunk> make_chunk(const std::vector<uint32_t>& sizes, uint32_t index) {
        const size_t n = sizes.size();
        auto chunk = std::make_unique<Chunk>(n, index);
        uint8_t* hdr = m_ring->get_net_addr(n);
        const uint16_t net = m_ring->get_net_hdr_len();
        chunk->m_sges[0] = std::make_unique<kesta_sge[]>(2 * n);
        for (size_t k = 0; k < n; ++k) {
            uint8_t* stride = hdr + k * m_ring->get_hdr_stride();
            NetHeader::update_ip_udp_hdr_sizes(stride + net - NetHeader::k_ip_udp_len, sizes[k]);
            uint8_t* payload = m_payload.data() + (index * n + k) * k_payload_stride;
            chunk->m_sges[0][2 * k] =
                make_tx_sge(reinterpret_cast<uint64_t>(stride), net, m_ring->get_hdr_key());
            chunk->m_sges[0][2 * k + 1] =
                make_tx_sge(reinterpret_cast<uint64_t>(payload), sizes[k], m_payload_key);
        }
        chunk->m_packet_size[0] = static_cast<uint16_t>(net + sizes[0]);
        chunk->m_state[0] = Chunk::k_ready;
        return chunk;
    }

    // The frame packet k of the chunk at `index` must become.
    std::vector<uint8_t> expected(uint32_t index, size_t n, size_t k, uint32_t size) const {
        const uint16_t net = m_ring->get_net_hdr_len();
        const uint8_t* stride = m_ring->get_hdr_base() + (index * n + k) * m_ring->get_hdr_stride();
        std::vector<uint8_t> f(stride, stride + net);
        const uint8_t* p = m_payload.data() + (index * n + k) * k_payload_stride;
        f.insert(f.end(), p, p + size);
        return swa::test::with_reference_checksums(f, true, true);
    }

    void expect_frames(uint32_t index, size_t n, size_t first, const std::vector<uint32_t>& sizes) {
        auto out = m_tap.take();
        ASSERT_EQ(out.size(), sizes.size() - first);
        for (size_t k = first; k < sizes.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(out[k - first].bytes, expected(index, n, k, sizes[k]));
        }
    }

    swa::SendQueue& queue() {
        auto all = model().send_queues.all();
        EXPECT_EQ(all.size(), 1u);
        return *all.front();
    }

    void* m_lib = nullptr;
    base_tx_ring_param m_base;
    derived_tx_ring_param m_derived;
    stat_message m_stats{};
    std::shared_ptr<RingTX> m_ring;
    std::vector<uint8_t> m_payload;
    uint32_t m_payload_key = 0;
};

} // namespace kestavox::test
