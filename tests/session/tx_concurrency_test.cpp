// Transmit streams under threads: destruction racing commits, timer callbacks racing
// destruction, and session groups firing while their members register doorbells.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/session/session_tx_group.h"
#include "tests/session/tx_stream_fixture.h"
#include "time/manual_clock.h"
#include "time/manual_manager.h"

namespace kestavox::test {
namespace {

using TxConcurrency = TxStreamTest;

TEST_F(TxConcurrency, DestroyRacesGenericCommits) {
    GenericParams p(4);
    const int id = generic(p);
    ASSERT_GE(id, 0);
    GenericPayload payload(4, 1000);
    std::atomic<bool> gone{false};
    std::atomic<int> unexpected{0};
    std::thread committer([&] {
        kvox_chunk chunk = payload.chunk(0, 4);
        for (int i = 0; i < 3000; ++i) {
            const kvox_status_t rc = kvox_out_commit_chunk(id, 0, &chunk, 0);
            if (rc == KVOX_ERR_UNAVAILABLE) { // the stream is gone
                gone.store(true);
                return;
            }
            if (rc != KVOX_OK && rc != KVOX_ERR_SEND_QUEUE_FULL)
                unexpected.fetch_add(1);
        }
    });
    kvox_status_t rc = KVOX_ERR_BUSY;
    EXPECT_TRUE(spin_until([&] { return (rc = kvox_out_destroy_stream(id)) != KVOX_ERR_BUSY; }));
    committer.join();
    EXPECT_EQ(rc, KVOX_OK);
    EXPECT_EQ(unexpected.load(), 0);
    kvox_chunk chunk = payload.chunk(0, 1);
    EXPECT_EQ(kvox_out_commit_chunk(id, 0, &chunk, 0), KVOX_ERR_UNAVAILABLE);
    std::erase(m_streams, id);
}

TEST_F(TxConcurrency, DestroyRacesMediaCommits) {
    MediaBuffer buffer(216, 8, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    std::atomic<int> unexpected{0};
    std::thread committer([&] {
        for (int i = 0; i < 500; ++i) {
            void* data = nullptr;
            kvox_status_t rc = kvox_out_get_next_chunk(id, &data, nullptr);
            if (rc == KVOX_ERR_BAD_PARAM_1)
                return; // the stream is gone
            if (rc == KVOX_ERR_NO_FREE_CHUNK)
                continue;
            if (rc != KVOX_OK) {
                unexpected.fetch_add(1);
                continue;
            }
            while ((rc = kvox_out_commit(id, 0, 0)) == KVOX_ERR_SEND_QUEUE_FULL) {
            }
            if (rc != KVOX_OK)
                unexpected.fetch_add(1);
        }
    });
    kvox_status_t rc = KVOX_ERR_BUSY;
    EXPECT_TRUE(spin_until([&] { return (rc = kvox_out_destroy_stream(id)) != KVOX_ERR_BUSY; }));
    committer.join();
    EXPECT_EQ(rc, KVOX_OK);
    EXPECT_EQ(unexpected.load(), 0);
    std::erase(m_streams, id);
}

// A timed commit's doorbell rings from the event thread; the stream may be destroyed the
// moment its chunk completes, while that callback is still returning.
TEST_F(TxConcurrency, DestroyWaitsForTheTimerCallback) {
    GenericPayload payload(1, 200);
    for (int round = 0; round < 100; ++round) {
        GenericParams p(1);
        const int id = generic(p);
        ASSERT_GE(id, 0);
        ASSERT_EQ(
            commit_chunk(id, payload.chunk(0, 1), nullptr, 100'000, KVOX_COMMIT_RELATIVE_TIME),
            KVOX_OK);
        kvox_status_t rc = KVOX_ERR_BUSY;
        ASSERT_TRUE(
            spin_until([&] { return (rc = kvox_out_destroy_stream(id)) != KVOX_ERR_BUSY; }));
        ASSERT_EQ(rc, KVOX_OK);
        std::erase(m_streams, id);
    }
}

// Video sessions of one frame period share the group's timer: members commit re-timed frames
// on threads of their own while another stream of that period joins and leaves the group.
// A stream created while another thread shuts the library down either keeps the library up
// (shut-down answers busy) or is never made: shut-down never tears a stream down under its owner.
TEST_F(TxConcurrency, ShutDownRacingCreationsNeverTearsDownAStream) {
    std::atomic<bool> stop{false};
    std::atomic<int> created{0}, torn{0};
    std::thread creator([&] {
        GenericParams p(4);
        while (!stop.load()) {
            int id = -1;
            if (kvox_out_create_gen_stream(&p.params, &id) != KVOX_OK)
                continue;
            created.fetch_add(1);
            if (kvox_out_destroy_stream(id) != KVOX_OK)
                torn.fetch_add(1);
        }
    });
    kvox_init_config config{};
    int shut_downs = 0;
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (shut_downs < 50 && std::chrono::steady_clock::now() < give_up) {
        const kvox_status_t rc = kvox_cleanup();
        ASSERT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_BUSY) << rc;
        if (rc == KVOX_OK) {
            ++shut_downs;
            ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);
        } else {
            std::this_thread::yield();
        }
    }
    stop.store(true);
    creator.join();
    EXPECT_EQ(torn.load(), 0) << "streams destroyed by a shut-down, of " << created.load();
    EXPECT_GT(shut_downs, 0);
}

// The socket library looks the system's functions up on their first call: right after each
// start-up, two transmit streams destroyed on two threads at once close their sockets first.
TEST_F(TxConcurrency, FirstDestructionsAfterStartUpOnTwoThreads) {
    kvox_init_config config{};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // A start-up loads the socket library afresh, its look-ups not made yet.
        ASSERT_EQ(kvox_cleanup(), KVOX_OK);
        ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);
        GenericParams p(4);
        const int ids[2] = {generic(p), generic(p)};
        ASSERT_GE(ids[0], 0);
        ASSERT_GE(ids[1], 0);
        std::atomic<int> ready{0};
        kvox_status_t rcs[2] = {KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL};
        const auto destroyer = [&](int i) {
            return std::thread([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2)
                    std::this_thread::yield();
                spin_until(
                    [&] { return (rcs[i] = kvox_out_destroy_stream(ids[i])) != KVOX_ERR_BUSY; });
            });
        };
        std::thread first = destroyer(0), second = destroyer(1);
        first.join();
        second.join();
        EXPECT_EQ(rcs[0], KVOX_OK);
        EXPECT_EQ(rcs[1], KVOX_OK);
        m_streams.clear();
    }
}

class TxGroupConcurrency : public TxStreamTest {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        env.set("KESTAVOX_DISABLE_VIDEO_GROUPING", "0");
        // Every frame re-timed by its commit time: 10 ms of 100 fps.
        env.set("KESTAVOX_VIDEO_PACE_INTERVAL", "10000");
    }
};

TEST_F(TxGroupConcurrency, GroupsFireWhileMembersRegister) {
    constexpr int k_frames = 60;
    constexpr int k_packets = 8;
    const std::string sdp_a = video_sdp("100", "2110TPN", "", 5004, "239.10.40.1");
    const std::string sdp_b = video_sdp("100", "2110TPN", "", 5004, "239.10.40.2");
    const std::string sdp_c = video_sdp("100", "2110TPN", "", 5004, "239.10.40.3");
    // Thirty-two frames of chunks: a sender may fall behind its frames' times by that many
    // (320 ms, room for a loaded machine under a sanitizer) before a commit time is in the past.
    MediaBuffer buffer_a(k_packets, 32, 1000), buffer_b(k_packets, 32, 1000);
    const int a = media(sdp_a, buffer_a, k_packets);
    const int b = media(sdp_b, buffer_b, k_packets);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const uint64_t start = now() + 200'000'000;
    std::atomic<int> failures{0};
    // A doorbell that is never rung leaves its chunk in flight: the hand-out then runs dry.
    auto send = [&](int id) {
        for (int f = 0; f < k_frames; ++f) {
            void* data = nullptr;
            kvox_status_t rc = KVOX_OK;
            if (!eventually([&] {
                    return (rc = kvox_out_get_next_chunk(id, &data, nullptr)) !=
                           KVOX_ERR_NO_FREE_CHUNK;
                }) ||
                rc != KVOX_OK) {
                failures.fetch_add(1);
                return;
            }
            rc = kvox_out_commit(id, start + f * 10'000'000ull, 0);
            // A sender the machine held up past its frame's time sends that frame at once, as an
            // application would (the refused commit left the chunk with it).
            if (rc == KVOX_ERR_BAD_PARAM_2)
                rc = kvox_out_commit(id, 0, 0);
            if (rc != KVOX_OK) {
                failures.fetch_add(1);
                return;
            }
        }
    };
    std::atomic<bool> stop{false};
    std::thread joiner([&] {
        MediaBuffer buffer_c(k_packets, 2, 1000);
        kvox_qos_attr qos{};
        while (!stop.load()) {
            int c = -1;
            if (kvox_out_create_stream(sdp_c.c_str(), &buffer_c.attr, &qos, k_packets, 0, &c) !=
                KVOX_OK) {
                failures.fetch_add(1);
                return;
            }
            if (!spin_until([&] { return kvox_out_destroy_stream(c) != KVOX_ERR_BUSY; })) {
                failures.fetch_add(1);
                return;
            }
        }
    });
    std::thread sender_a(send, a), sender_b(send, b);
    sender_a.join();
    sender_b.join();
    stop.store(true);
    joiner.join();
    EXPECT_EQ(failures.load(), 0);
    // Every frame of both members is rung: nothing waits for a doorbell that never comes.
    EXPECT_EQ(frames(2 * k_frames * k_packets).size(), size_t{2 * k_frames * k_packets});
    destroy(a);
    destroy(b);
}

// A member whose do_db waits until the test lets it go, to hold a firing in its loop.
class HeldMember : public SessionTX {
public:
    HeldMember() : SessionTX(0) {}
    bool is_busy() override { return false; }
    void do_db() override { do_db_until(0); }
    void do_db_until(uint64_t) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_rung;
        m_entered.notify_all();
        m_release.wait(lock, [&] { return m_released; });
    }
    void wait_until_rung(int times) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered.wait(lock, [&] { return m_rung >= times; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_release.notify_all();
    }
    int rung() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rung;
    }

private:
    std::mutex m_mutex; // guards the three fields below
    std::condition_variable m_entered, m_release;
    int m_rung = 0;
    bool m_released = false;
};

// A member registers while a firing is inside the member loop, with a time the pending timer
// would cover: it must be rung by a timer after that firing, not by the one already past it.
TEST(TxGroupConcurrencyUnit, AMemberRegisteringDuringAFiringIsRungAfterIt) {
    ManualClock clock(0);
    auto manager = std::make_shared<ManualManager>();
    g_p_event_handler_manager_high.store(manager);
    auto member = std::make_shared<HeldMember>();
    {
        SessionTxGroup group(member);
        uint64_t first = 1'000;
        ASSERT_TRUE(group.register_db_event(first));
        clock.set(1'000);
        std::thread firing([&] { manager->step(); });
        member->wait_until_rung(1);
        std::atomic<bool> registered{false};
        std::thread late([&] {
            uint64_t time = 900;
            EXPECT_TRUE(group.register_db_event(time));
            registered.store(true);
        });
        // Give the registration the chance to run inside the firing; it must wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        member->release();
        firing.join();
        late.join();
        EXPECT_EQ(group.pending_timers(), 1) << "the late doorbell has a timer of its own";
        manager->step();
        EXPECT_EQ(member->rung(), 2);
        EXPECT_EQ(group.pending_timers(), 0);
    }
    g_p_event_handler_manager_high.store(nullptr);
}

} // namespace
} // namespace kestavox::test
