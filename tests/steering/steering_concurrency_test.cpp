// Streams of one adapter attach and detach their steered flows from their own threads at once:
// the layouts serialise their flow tables themselves (the ThreadSanitizer build runs this).
#include <atomic>
#include <thread>

#include "tests/steering/steering_fixture.h"

namespace kestavox::test {
namespace {

// Adds nothing to SteeringTest; it only gives these tests their own suite name.
class SteeringConcurrency : public SteeringTest {};

TEST_F(SteeringConcurrency, StreamsAttachAndDetachThroughOneLayoutAtOnce) {
    // Both configurations are set so that both the RTP and eCPRI layouts exist for the loopback
    // device before any stream attaches.
    ASSERT_EQ(set_config(k_hds_config), KVOX_OK);
    ASSERT_EQ(set_config(k_ecpri_config), KVOX_OK);
    constexpr int k_rounds = 100;
    std::vector<int> rtp, ecpri;
    // Two streams of each kind are made, one per worker thread, so no two threads share a stream.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 64, 1200, 32,
                         KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS),
                  KVOX_OK);
        rtp.push_back(m_id);
        ASSERT_EQ(create(KVOX_APP_PROTOCOL_PAYLOAD, 1024, 256, 16,
                         KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER),
                  KVOX_OK);
        ecpri.push_back(m_id);
    }
    // The layouts are taken before the threads start, so the asker thread queries the same objects
    // the attaches go through.
    auto rtp_steering = rtp_layout();
    auto ecpri_steering = ecpri_layout();
    // Counts every attach or detach that does not return KVOX_OK; it is atomic because four
    // threads increment it.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Each RTP thread uses its own group (k_group + i), so the two flows never collide as
            // duplicates in the layout.
            kvox_in_flow_attr f = flow(k_group + static_cast<uint32_t>(i), 5006, 1);
            for (int r = 0; r < k_rounds; ++r)
                if (kvox_in_attach_flow(rtp[i], &f) != KVOX_OK ||
                    kvox_in_detach_flow(rtp[i], &f) != KVOX_OK)
                    ++failures;
        });
        threads.emplace_back([&, i] {
            kvox_in_flow_attr_ex f{};
            f.app_layer_type = KVOX_IN_FLOW_APP_LAYER_EX_ECPRI;
            f.l2_value.vlan_id = 100;
            // PC ids 1 and 2 keep the two eCPRI flows distinct.
            f.ecpri_value.pc_id = static_cast<uint64_t>(i + 1);
            for (int r = 0; r < k_rounds; ++r)
                if (kvox_in_attach_flow_ex(ecpri[i], &f) != KVOX_OK ||
                    kvox_in_detach_flow_ex(ecpri[i], &f) != KVOX_OK)
                    ++failures;
        });
    }
    // Questions about the flows, asked meanwhile.
    std::thread asker([&] {
        const kvox_in_flow_attr f = flow(k_group, 5006, 1);
        while (!done.load()) {
            (void)rtp_steering->is_empty();
            (void)rtp_steering->is_flow_exist(f);
            (void)ecpri_steering->is_flow_exist(0u);
            (void)ecpri_steering->is_empty();
        }
    });
    for (std::thread& t : threads)
        t.join();
    // The flag is set only after every worker has joined, so the questions overlap all rounds.
    done.store(true);
    asker.join();
    EXPECT_EQ(failures.load(), 0);
    // Every round detaches what it attached, so no flow may remain in either layout.
    EXPECT_TRUE(rtp_steering->is_empty());
    EXPECT_TRUE(ecpri_steering->is_empty());
}

} // namespace
} // namespace kestavox::test
