// A receive stream used from two threads: one polls while the other attaches flows, delivers
// packets or destroys the stream. Run under ThreadSanitizer in CI.
#include <poll.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

using RxConcurrency = RxStreamTest;

TEST_F(RxConcurrency, DestroyWhileAnotherThreadPolls) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const int id = m_id;
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(id, &f), KVOX_OK);
    inject(frame(datagram(f, pattern_payload(64, 0))));

    std::atomic<bool> polling{false};
    kvox_status_t status = KVOX_ERR_INTERNAL;
    kvox_in_completion c{};
    // No timeout and more packets asked for than will ever come: only the stream's end can
    // return this call.
    std::thread poller([&] {
        polling = true;
        status = kvox_in_get_next_chunk(id, 10, 10, 0, 0, &c);
    });
    while (!polling)
        std::this_thread::yield();
    ASSERT_EQ(kvox_in_destroy_stream(id), KVOX_OK);
    m_streams.clear();
    poller.join();
    // The call found the stream before it went (it then ends with what it took), or after.
    EXPECT_TRUE(status == KVOX_OK || status == KVOX_ERR_BAD_PARAM_1) << status;
    EXPECT_LE(c.chunk_size, 1u);
    EXPECT_EQ(g_p_rx_session_collection.load()->count(), 0u);
}

TEST_F(RxConcurrency, AttachAndDeliverWhileAnotherThreadPolls) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const int id = m_id;
    constexpr uint32_t k_packets = 200;
    std::atomic<bool> polling{false};
    uint32_t taken = 0;
    uint32_t order_errors = 0;
    std::thread poller([&] {
        polling = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken < k_packets && std::chrono::steady_clock::now() < give_up) {
            kvox_in_completion c{};
            const kvox_status_t rc = kvox_in_get_next_chunk(id, 1, 64, 1000, 0, &c);
            if (rc == KVOX_ERR_NOT_READY)
                continue; // no flow yet
            ASSERT_EQ(rc, KVOX_OK);
            for (uint32_t i = 0; i < c.chunk_size; ++i) {
                const auto* p = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * 1400;
                order_errors += pattern_payload(64, taken + i) != std::vector<uint8_t>(p, p + 64);
            }
            taken += c.chunk_size;
        }
    });
    while (!polling)
        std::this_thread::yield();
    kvox_in_flow_attr f = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(id, &f), KVOX_OK);
    for (uint32_t sent = 0; sent < k_packets; sent += 20) {
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t i = sent; i < sent + 20; ++i)
            frames.push_back(frame(datagram(f, pattern_payload(64, i))));
        inject(frames);
    }
    poller.join();
    EXPECT_EQ(taken, k_packets);
    EXPECT_EQ(order_errors, 0u);
}

TEST_F(RxConcurrency, EngineThreadMatchesFlowsWhileStreamsComeAndGo) {
    // The adapter's own thread matches every frame of a steady flow against the flow rules while
    // streams attach that flow, detach it and are destroyed with it attached.
    engine().set_manual(false);
    const kvox_in_flow_attr f = flow(k_group, 5006, 1);
    const std::vector<uint8_t> packet = frame(datagram(f, pattern_payload(64, 0)));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const swa::FrameView v{packet.data(), static_cast<uint32_t>(packet.size()), 0};
        while (!stop.load(std::memory_order_relaxed)) {
            swa::InprocSegment::get().deliver(&v, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 64, 1400), KVOX_OK);
        kvox_in_flow_attr attached = f;
        ASSERT_EQ(kvox_in_attach_flow(m_id, &attached), KVOX_OK);
        // Let frames reach the stream before its rule goes.
        const uint64_t seen = rx_counters().completed;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rx_counters().completed == seen && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        if (round % 2 == 0) {
            ASSERT_EQ(kvox_in_detach_flow(m_id, &attached), KVOX_OK);
        }
        ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
    stop = true;
    sender.join();
    engine().set_manual(true);
    EXPECT_GT(rx_counters().completed, 0u);
}

// Streams of both kinds, each held by a thread of its own, destroyed at the same moment round
// after round, while the adapter's engine runs its passes: one stream's completion queue goes
// while another's receive queue goes, and neither may read what the other freed (built with
// the sanitizers, such a read is reported).
TEST_F(RxConcurrency, StreamsOfBothKindsDestroyedAtOnceFromSeveralThreads) {
    engine().set_manual(false);
    constexpr int k_receivers = 6, k_senders = 2, k_rounds = 25;
    sockaddr_in local = address(k_loopback);
    for (int round = 0; round < k_rounds; ++round) {
        std::vector<std::function<kvox_status_t()>> destroys;
        for (int i = 0; i < k_receivers; ++i) {
            ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 64, 1400), KVOX_OK);
            kvox_in_flow_attr f = flow(k_group, static_cast<uint16_t>(5010 + i), i + 1u);
            ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
            destroys.push_back([id = m_id] { return kvox_in_destroy_stream(id); });
        }
        for (int i = 0; i < k_senders; ++i) {
            sockaddr_in remote = address(k_group, static_cast<uint16_t>(6010 + i));
            kvox_out_gen_stream_params p{};
            p.local_addr = reinterpret_cast<sockaddr*>(&local);
            p.remote_addr = reinterpret_cast<sockaddr*>(&remote);
            p.flags = KVOX_OUT_STREAM_REM_ADDR;
            p.max_chunk_size = 16;
            int id = -1;
            ASSERT_EQ(kvox_out_create_gen_stream(&p, &id), KVOX_OK);
            destroys.push_back([id] { return kvox_out_destroy_stream(id); });
        }
        std::barrier all_ready(static_cast<std::ptrdiff_t>(destroys.size()));
        std::vector<kvox_status_t> status(destroys.size(), KVOX_ERR_INTERNAL);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < destroys.size(); ++i)
            threads.emplace_back([&, i] {
                all_ready.arrive_and_wait();
                status[i] = destroys[i]();
            });
        for (std::thread& t : threads)
            t.join();
        m_streams.clear();
        for (size_t i = 0; i < status.size(); ++i)
            ASSERT_EQ(status[i], KVOX_OK) << "round " << round << ", stream " << i;
    }
    engine().set_manual(true);
    EXPECT_EQ(g_p_rx_session_collection.load()->count(), 0u);
}

// Pairs of calls that reach the same state from two threads: each pair runs round after round,
// both sides let go at once. What one side writes and the other reads without a guard is a race
// that ThreadSanitizer reports, whichever order the rounds happen to take.
TEST_F(RxConcurrency, CallPairsOnTwoThreads) {
    struct Pair {
        const char* name;
        bool engine_thread; // the adapter's own thread is a third party to the round
        std::function<void()> arrange;
        std::function<void()> one, other;
        std::function<void()> check;
    };
    const kvox_in_flow_attr f = flow(k_group, 5006, 1);
    const std::vector<uint8_t> packet = frame(datagram(f, pattern_payload(64, 0)));
    int attached = -1, made = -1;
    kvox_status_t attach_rc = KVOX_OK, make_rc = KVOX_OK;
    kvox_in_memblock data{};
    kvox_in_buffer_attr attr{};
    int armed = 0, busy = 0, unexpected = 0;
    const Pair pairs[] = {
        // Making a stream initialises the shared device; the first attach on another stream
        // reads the device's identity to choose its receive path.
        {"making a stream while another stream of the device attaches its first flow", false,
         [&] {
             ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 64, 1400), KVOX_OK);
             attached = m_id;
             data = {};
             data.max_size = 1400;
             attr = {};
             attr.num_of_elems = 64;
             attr.data = &data;
         },
         [&] {
             make_rc = kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &m_local, &attr,
                                             KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO,
                                             KVOX_IN_FLAG_PACKET_INFO, &made);
         },
         [&] {
             kvox_in_flow_attr mine = f;
             attach_rc = kvox_in_attach_flow(attached, &mine);
         },
         [&] {
             EXPECT_EQ(make_rc, KVOX_OK);
             EXPECT_EQ(attach_rc, KVOX_OK);
             if (make_rc == KVOX_OK) {
                 EXPECT_EQ(kvox_in_destroy_stream(made), KVOX_OK);
             }
             EXPECT_EQ(kvox_in_destroy_stream(attached), KVOX_OK);
             m_streams.clear();
         }},
        // Arming writes the completion queue's doorbell; the engine reads it on every pass to
        // learn whether a completion should wake the channel.
        {"arming a stream's channel while the adapter's engine looks for arms", true,
         [&] {
             ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 64, 1400), KVOX_OK);
             kvox_in_flow_attr mine = f;
             ASSERT_EQ(kvox_in_attach_flow(m_id, &mine), KVOX_OK);
         },
         [&] {
             for (int i = 0; i < 50; ++i) {
                 const kvox_status_t rc = kvox_request_notification(m_id);
                 armed += rc == KVOX_OK;
                 busy += rc == KVOX_ERR_BUSY;
                 unexpected += rc != KVOX_OK && rc != KVOX_ERR_BUSY;
                 kvox_in_completion c{};
                 unexpected += kvox_in_get_next_chunk(m_id, 0, 64, 0, 0, &c) != KVOX_OK;
             }
         },
         [&] {
             const swa::FrameView v{packet.data(), static_cast<uint32_t>(packet.size()), 0};
             for (int i = 0; i < 50; ++i) {
                 swa::InprocSegment::get().deliver(&v, 1);
                 std::this_thread::yield();
             }
         },
         [&] {
             EXPECT_EQ(unexpected, 0);
             EXPECT_GT(armed, 0);
             // Armed with a packet waiting: the engine's next pass wakes the channel.
             int fd = -1;
             ASSERT_EQ(kvox_get_event_channel(m_id, &fd), KVOX_OK);
             const swa::FrameView v{packet.data(), static_cast<uint32_t>(packet.size()), 0};
             swa::InprocSegment::get().deliver(&v, 1);
             kvox_status_t rc = KVOX_ERR_BUSY;
             for (int tries = 0; rc == KVOX_ERR_BUSY && tries < 1000; ++tries) {
                 kvox_in_completion c{};
                 kvox_in_get_next_chunk(m_id, 0, 64, 0, 0, &c);
                 rc = kvox_request_notification(m_id);
             }
             ASSERT_EQ(rc, KVOX_OK);
             swa::InprocSegment::get().deliver(&v, 1);
             pollfd p{fd, POLLIN, 0};
             EXPECT_EQ(poll(&p, 1, 60'000), 1) << "no wake-up for an armed channel";
             EXPECT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
             m_streams.clear();
         }},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        engine().set_manual(!pair.engine_thread);
        for (int round = 0; round < 8; ++round) {
            pair.arrange();
            if (HasFatalFailure())
                return;
            std::atomic<int> ready{0};
            const auto side = [&](const std::function<void()>& call) {
                return std::thread([&ready, &call] {
                    ready.fetch_add(1);
                    while (ready.load() < 2)
                        std::this_thread::yield();
                    call();
                });
            };
            std::thread one = side(pair.one), other = side(pair.other);
            one.join();
            other.join();
            pair.check();
        }
        engine().set_manual(true);
    }
}

} // namespace
} // namespace kestavox::test
