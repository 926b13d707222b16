// The verbs provider and the direct-verbs functions, as the device object and the adapter
// real-time clock use them.
#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "platform/adapter/adapter_ids.h"
#include "platform/adapter/adapter_model.h"
#include "platform/krx5dv/krx5dv.h"
#include "platform/verbs/qfab_verbs_provider.h"
#include "platform/verbs/verbs_objects.h"
#include "tests/platform/platform_fixture.h"

namespace kestavox::swa::test {
namespace {

// The provider's function table; the tests call through it in the same way the device object does.
const qfab_verbs_ops& ops = qfab_verbs_provider;

// Polls with a timeout of zero, so it reports only input that is already waiting and never blocks.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Asks the direct-verbs layer to describe a CQ: its buffer, entry count and size, doorbell record,
// CQ number and UAR record.
krx5dv_cq describe(ibv_cq* cq) {
    krx5dv_cq out{};
    krx5dv_obj obj{};
    obj.cq.in = cq;
    obj.cq.out = &out;
    EXPECT_EQ(krx5dv_init_obj(&obj, KRX5DV_OBJ_CQ), 0);
    return out;
}

using VerbsTest = PlatformTest;

// The list holds n devices followed by a null terminator, and the first device carries the
// adapter's name.
TEST_F(VerbsTest, DeviceListNamesAndAttributes) {
    int n = 0;
    ibv_device** list = ops.get_device_list(&n);
    ASSERT_NE(list, nullptr);
    ASSERT_GE(n, 1);
    EXPECT_EQ(list[n], nullptr);
    EXPECT_EQ(std::string(ops.get_device_name(list[0])), adapter().get_name());
    ops.free_device_list(list);

    ibv_device_attr attr{};
    ASSERT_EQ(ops.query_device(adapter().get_ibv_context(), &attr), 0);
    EXPECT_EQ(attr.vendor_id, uint32_t{KVOX_SWA_PCI_VENDOR_ID});
    EXPECT_EQ(attr.vendor_part_id, uint32_t{KVOX_SWA_DEFAULT_DEVICE_ID});
    ibv_device_attr_ex ex{};
    ASSERT_EQ(ops.query_device_ex(adapter().get_ibv_context(), nullptr, &ex), 0);
    // hca_core_clock is reported in kHz, taken from the same caps field that the adapter exposes.
    EXPECT_EQ(ex.hca_core_clock, adapter().get_hca_caps().device_frequency_khz);
    ibv_values_ex values{};
    EXPECT_EQ(ops.query_rt_values_ex(adapter().get_ibv_context(), &values), 0)
        << "a query that asks for nothing succeeds";
    // Once the raw clock is asked for, the returned mask echoes the same bit back.
    values.comp_mask = IBV_VALUES_MASK_RAW_CLOCK;
    ASSERT_EQ(ops.query_rt_values_ex(adapter().get_ibv_context(), &values), 0);
    EXPECT_EQ(values.comp_mask, uint32_t{IBV_VALUES_MASK_RAW_CLOCK});
    // With this fault injected, the same query returns a nonzero error.
    fail(Fault::verbs_query_rt_values);
    EXPECT_NE(ops.query_rt_values_ex(adapter().get_ibv_context(), &values), 0);
}

// The entry count is the smallest power of two strictly greater than the request, so a request of
// 1023 gets 1024 entries and a request of 1024 gets 2048. cq->cqe then reports one less than that:
// 1023 and 2047.
TEST_F(VerbsTest, CqSizesArePowersOfTwoWithInvalidEntries) {
    struct Case {
        bool extended;
        int asked;
        uint32_t entries;
    } cases[] = {{false, 1023, 1024},
                 {false, 1024, 2048},
                 {false, 1, 2},
                 {true, 511, 512},
                 {true, 512, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.extended ? "extended " : "plain ") << c.asked);
        ibv_cq* cq = nullptr;
        if (c.extended) {
            ibv_cq_init_attr_ex attr{};
            attr.cqe = static_cast<uint32_t>(c.asked);
            attr.comp_mask = IBV_CQ_INIT_ATTR_MASK_FLAGS;
            attr.flags = IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN;
            ibv_cq_ex* ex = ops.create_cq_ex(adapter().get_ibv_context(), &attr);
            ASSERT_NE(ex, nullptr);
            cq = ibv_cq_ex_to_cq(ex);
        } else {
            cq = ops.create_cq(adapter().get_ibv_context(), c.asked, nullptr, nullptr, 0);
            ASSERT_NE(cq, nullptr);
        }
        krx5dv_cq d = describe(cq);
        EXPECT_EQ(d.cqe_cnt, c.entries);
        EXPECT_EQ(cq->cqe, static_cast<int>(c.entries) - 1);
        auto* buf = static_cast<uint8_t*>(d.buf);
        // Entry i ends at byte i * cqe_size + cqe_size - 1. Every one of these last bytes starts
        // as 0xF1, which marks the entry invalid.
        for (uint32_t i = 0; i < d.cqe_cnt; ++i)
            ASSERT_EQ(buf[i * d.cqe_size + d.cqe_size - 1], 0xF1) << "entry " << i;
        // The first word of the UAR record holds the address of the doorbell page; arm below
        // writes through that same address.
        EXPECT_NE(*static_cast<void**>(d.cq_uar), nullptr) << "the UAR record names its page";
        EXPECT_EQ(ops.destroy_cq(cq), 0);
    }
    // A CQ of zero entries is refused.
    EXPECT_EQ(ops.create_cq(adapter().get_ibv_context(), 0, nullptr, nullptr, 0), nullptr);
}

// The library arms a CQ with two stores: the arm command into doorbell-record word 1, then
// command << 32 | cqn into the doorbell page at 0x20, both big-endian.
void arm(const krx5dv_cq& d, uint32_t consumer_index, uint32_t arm_sn) {
    // The consumer index fills the low 24 bits and the arm sequence number bits 28 and 29; for
    // example, index 2 with arm_sn 1 gives 0x10000002.
    uint32_t cmd = (consumer_index & 0xffffff) | ((arm_sn & 3) << 28);
    d.dbrec[1] = htobe32(cmd);
    uint64_t db = htobe64((uint64_t{cmd} << 32) | d.cqn);
    // memcpy writes the 8 bytes without assuming the page offset is aligned for a uint64_t store.
    std::memcpy(static_cast<uint8_t*>(*static_cast<void**>(d.cq_uar)) + 0x20, &db, 8);
}

TEST_F(VerbsTest, ChannelBecomesReadableOncePerArm) {
    ibv_comp_channel* ch = ops.create_comp_channel(adapter().get_ibv_context());
    ASSERT_NE(ch, nullptr);
    ASSERT_GE(ch->fd, 0);
    int tag = 5;
    // &tag is the CQ's context, and get_cq_event must hand it back later.
    ibv_cq* cq = ops.create_cq(adapter().get_ibv_context(), 63, &tag, ch, 0);
    ASSERT_NE(cq, nullptr);
    EXPECT_EQ(ops.destroy_comp_channel(ch), EBUSY) << "a CQ still reports there";
    krx5dv_cq d = describe(cq);
    // The software CQ lets the test produce completions without any traffic.
    SwCq* sw = sw_cq(cq);
    ASSERT_NE(sw, nullptr);

    // A signal needs both an arm and a completion past the consumer index given when arming.
    EXPECT_FALSE(signal_cq_if_armed(cq)) << "never armed";
    arm(d, 0, 0);
    EXPECT_FALSE(signal_cq_if_armed(cq)) << "armed, nothing completed";
    EXPECT_FALSE(readable(ch->fd));
    sw->queue->add_produced(1);
    EXPECT_TRUE(signal_cq_if_armed(cq));
    EXPECT_TRUE(readable(ch->fd));
    sw->queue->add_produced(1);
    // After one event the CQ counts as disarmed until it is armed again, even when more
    // completions arrive.
    EXPECT_FALSE(signal_cq_if_armed(cq)) << "one event per arm";

    ibv_cq* got = nullptr;
    void* ctx = nullptr;
    ASSERT_EQ(ops.get_cq_event(ch, &got, &ctx), 0);
    EXPECT_EQ(got, cq);
    EXPECT_EQ(ctx, &tag);
    // Destroying the CQ waits until every taken event has been acknowledged.
    EXPECT_EQ(ops.destroy_cq(cq), EBUSY) << "event taken but not acknowledged";
    ops.ack_cq_events(cq, 1);
    // Two completions were produced, so re-arming at consumer index 2 leaves nothing new to
    // report.
    arm(d, 2, 1);
    EXPECT_FALSE(signal_cq_if_armed(cq)) << "nothing past the consumer index";

    // Non-blocking mode makes an empty channel return -1 with EAGAIN instead of waiting.
    ASSERT_EQ(fcntl(ch->fd, F_SETFL, fcntl(ch->fd, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_TRUE(post_cq_event(cq));
    EXPECT_EQ(ops.destroy_cq(cq), 0) << "a pending, untaken event does not hold the CQ";
    EXPECT_EQ(ops.get_cq_event(ch, &got, &ctx), -1);
    EXPECT_EQ(errno, EAGAIN) << "the destroyed CQ's event is gone";
    EXPECT_EQ(ops.destroy_comp_channel(ch), 0);
}

TEST_F(VerbsTest, ModerationAndClockInfo) {
    ibv_cq* cq = ops.create_cq(adapter().get_ibv_context(), 15, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    ibv_modify_cq_attr attr{};
    attr.attr_mask = IBV_CQ_ATTR_MODERATE;
    attr.moderate.cq_count = 1024;
    attr.moderate.cq_period = 4095;
    // The count given for moderation is stored on the software CQ as it stands.
    ASSERT_EQ(ops.modify_cq(cq, &attr), 0);
    EXPECT_EQ(sw_cq(cq)->moderation_count, 1024);
    // 0x80 is a mask bit that modify_cq does not accept, so it returns EINVAL.
    attr.attr_mask = 0x80;
    EXPECT_EQ(ops.modify_cq(cq, &attr), EINVAL);
    EXPECT_EQ(ops.destroy_cq(cq), 0);

    // 156,250 kHz is 156.25 MHz.
    set_clock_frequency_khz(adapter(), 156'250); // a clock that is not a whole number of MHz
    krx5dv_clock_info a{}, b{};
    ASSERT_EQ(krx5dv_get_clock_info(adapter().get_ibv_context(), &a), 0);
    ASSERT_EQ(krx5dv_get_clock_info(adapter().get_ibv_context(), &b), 0);
    EXPECT_EQ(a.frequency_khz, 156'250u);
    // Two reads in a row never show the cycle counter going backwards.
    EXPECT_GE(b.last_cycles, a.last_cycles);
    fail(Fault::krx5dv_get_clock_info);
    EXPECT_NE(krx5dv_get_clock_info(adapter().get_ibv_context(), &a), 0);
}

TEST_F(VerbsTest, ClockStepsMoveRealTimeButNeverTheCounter) {
    AdapterClock& clock = adapter().model().clock();
    uint64_t rt1 = 0, rt2 = 0;
    uint64_t ticks1 = clock.ticks();
    ASSERT_TRUE(clock.real_time_ns(rt1));
    // A step of -5 s moves real time back; the check allows up to 1 s of elapsed time, so it only
    // asks for a drop of more than 4 s.
    step_clock(adapter(), -5'000'000'000);
    ASSERT_TRUE(clock.real_time_ns(rt2));
    EXPECT_LT(rt2, rt1 - 4'000'000'000ull);
    // The tick counter only grows, whatever the steps do to real time.
    EXPECT_GE(clock.ticks(), ticks1);
    // TAI: 37 s ahead of the host's real time, give or take the step.
    EXPECT_GT(rt1, static_cast<uint64_t>(realtime_ns()) + 30'000'000'000ull);
    // Changing the drift leaves the counter monotonic as well.
    set_clock_drift_ppm(adapter(), 100.0);
    EXPECT_GE(clock.ticks(), ticks1);
}

} // namespace
} // namespace kestavox::swa::test
