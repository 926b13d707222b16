/*
 * Tests a simulated device's queue and flow-rule calls through the QueueTest fixture. That fixture
 * creates the device and destroys any receive queue, completion queue and channel still left, in
 * that order. Tests build a channel, then a completion queue on it, then receive queues reporting
 * to it, and inject faults with swa::fail. They check return codes and use swa::live_count to show
 * that failed or repeated calls leave no objects behind.
 */
#include <arpa/inet.h>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <vector>

#include <infiniband/verbs.h>

#include "core/kestavox_envs.h"
#include "platform/adapter/adapter_ids.h"
#include "platform/adapter/adapter_model.h"
#include "platform/verbs/verbs_objects.h"
#include "swa_fixture.h"

using namespace kestavox;
using kestavox::test::SwaDeviceTest;

namespace {

class QueueTest : public SwaDeviceTest {
protected:
    void SetUp() override {
        SwaDeviceTest::SetUp();
        device_ = make_device();
        ASSERT_EQ(device_->init(false), KVOX_OK);
    }
    void TearDown() override {
        // Each object is destroyed only if the device still counts one, because some tests destroy
        // their own queues. The order receive queue, completion queue, channel is the reverse of
        // creation.
        if (wq_ && device_->rq_count()) {
            EXPECT_EQ(device_->destroy_rq(wq_), KVOX_OK);
        }
        if (cq_ && device_->cq_count()) {
            EXPECT_EQ(device_->destroy_cq(cq_, channel_, qfab_channel_), KVOX_OK);
        }
        if (channel_) {
            EXPECT_EQ(device_->destroy_comp_channel(channel_, qfab_channel_), KVOX_OK);
        }
        SwaDeviceTest::TearDown();
    }
    // A channel and a completion queue for receive queues to report to; returns its number.
    uint32_t make_cq() {
        // Creates the channel and the queue into the fixture fields. It returns 0 if creation
        // failed, so a later call fails instead of crashing.
        EXPECT_EQ(device_->create_comp_channel(channel_, qfab_channel_), KVOX_OK);
        EXPECT_EQ(device_->create_cq(1024, moderation_, channel_, qfab_channel_, cq_), KVOX_OK);
        return cq_ ? cq_->cqn : 0;
    }
    // A striding queue on a fresh completion queue; returns its number.
    uint32_t make_rq() {
        const uint32_t cqn = make_cq();
        EXPECT_EQ(device_->create_striding_rq(2048, 1024, cqn, 4, wq_), KVOX_OK);
        return wq_ ? wq_->wq_num : 0;
    }

    ibv_comp_channel* channel_ = nullptr;
    qfab::comp_channel* qfab_channel_ = nullptr;
    // The moderation pair passed to every create_cq here.
    qfab::cq_moderation moderation_{4095, 1024};
    std::unique_ptr<kestavox_hw_cq> cq_;
    std::unique_ptr<kestavox_hw_wq> wq_;
};

} // namespace

// The channel fd must be non-blocking. The new queue starts unarmed with a null consumer-index
// pointer, and the device can look it up by number.
TEST_F(QueueTest, ChannelIsNonBlockingAndCqIsDescribed) {
    ASSERT_EQ(device_->create_comp_channel(channel_, qfab_channel_), KVOX_OK);
    ASSERT_NE(channel_, nullptr);
    EXPECT_TRUE(fcntl(channel_->fd, F_GETFL) & O_NONBLOCK);

    std::unique_ptr<kestavox_hw_cq> cq;
    ASSERT_EQ(device_->create_cq(1024, moderation_, channel_, qfab_channel_, cq), KVOX_OK);
    ASSERT_NE(cq, nullptr);
    EXPECT_EQ(cq->cqe_cnt, 1024u);
    EXPECT_TRUE(cq->cqe_size == 64 || cq->cqe_size == 128);
    EXPECT_NE(cq->buf, nullptr);
    EXPECT_NE(cq->dbrec, nullptr);
    EXPECT_NE(cq->uar, nullptr);
    EXPECT_EQ(cq->cons_index_ptr, nullptr);
    EXPECT_EQ(cq->arm_sn, 0u);
    EXPECT_EQ(device_->get_cq_by_cqn(cq->cqn), cq->verbs_cq);
    EXPECT_EQ(device_->cq_count(), 1u);

    EXPECT_EQ(device_->set_cq_moderation(cq->cqn, 4095, 1024), KVOX_OK);
    EXPECT_EQ(device_->set_cq_moderation(cq->cqn + 1000, 4095, 1024), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(device_->pre_arm_cq(cq, channel_, nullptr, nullptr), KVOX_OK);

    EXPECT_EQ(device_->destroy_cq(cq, channel_, qfab_channel_), KVOX_OK);
    EXPECT_EQ(device_->cq_count(), 0u);
    // Once the device counts no completion queues, a second destroy fails with
    // KVOX_ERR_RESOURCE_LIMIT.
    EXPECT_EQ(device_->destroy_cq(cq, channel_, qfab_channel_), KVOX_ERR_RESOURCE_LIMIT);
}

// The placement queue rounds its size to a power of two at least as large as asked. Each injected
// fault must fail create_cq or create_dpp_cq with its own code and leave the live count and the
// device's count unchanged.
TEST_F(QueueTest, PlacementCqAndFailedCqsLeaveNothing) {
    ASSERT_EQ(device_->create_comp_channel(channel_, qfab_channel_), KVOX_OK);
    std::unique_ptr<kestavox_hw_cq> cq;
    ASSERT_EQ(device_->create_dpp_cq(512, channel_, qfab_channel_, cq), KVOX_OK);
    EXPECT_GE(cq->cqe_cnt, 512u);
    EXPECT_EQ(cq->cqe_cnt & (cq->cqe_cnt - 1), 0u);
    EXPECT_EQ(device_->destroy_cq(cq, channel_, qfab_channel_), KVOX_OK);

    const long cqs = swa::live_count(swa::ObjectKind::cq);
    std::unique_ptr<kestavox_hw_cq> failed;
    swa::fail(swa::Fault::verbs_create_cq);
    EXPECT_EQ(device_->create_cq(64, moderation_, channel_, qfab_channel_, failed),
              KVOX_ERR_INTERNAL);
    swa::fail(swa::Fault::krx5dv_init_obj);
    EXPECT_EQ(device_->create_cq(64, moderation_, channel_, qfab_channel_, failed),
              KVOX_ERR_BAD_PARAM_1);
    swa::fail(swa::Fault::krx5dv_init_obj);
    EXPECT_EQ(device_->create_dpp_cq(64, channel_, qfab_channel_, failed), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(swa::live_count(swa::ObjectKind::cq), cqs);
    EXPECT_EQ(device_->cq_count(), 0u);
}

// Three events posted before the second pre-arm make it return KVOX_ERR_BUSY. It takes and
// acknowledges all three and advances arm_sn to 3, so the third call succeeds.
TEST_F(QueueTest, PreArmTakesAndAcknowledgesPendingEvents)
{
    make_cq();
    ASSERT_NE(cq_, nullptr);
    EXPECT_EQ(device_->pre_arm_cq(cq_, channel_, nullptr, nullptr), KVOX_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(swa::post_cq_event(cq_->verbs_cq));
    EXPECT_EQ(device_->pre_arm_cq(cq_, channel_, nullptr, nullptr), KVOX_ERR_BUSY);
    EXPECT_EQ(cq_->arm_sn, 3u);
    EXPECT_EQ(cq_->verbs_cq->comp_events_completed, 3u);
    EXPECT_EQ(device_->pre_arm_cq(cq_, channel_, nullptr, nullptr), KVOX_OK);
    // An event left on the channel is taken and acknowledged on the way out, so destroying the
    // queue cannot wait for ever.
    ASSERT_TRUE(swa::post_cq_event(cq_->verbs_cq));
    EXPECT_EQ(device_->destroy_cq(cq_, channel_, qfab_channel_), KVOX_OK);
    cq_.reset();
}

// Arms a hand-made queue on local memory to check the bytes written. With arm_sn 5 and index
// 0x1234567, the record gets 0x10234567, which keeps only the index's low 24 bits, 0x234567. The
// doorbell at offset 0x20 holds that word above the queue number 0x42.
TEST(ArmCq, WritesTheCommandAndTheDoorbell) {
    alignas(64) uint32_t dbrec[2] = {};
    alignas(64) uint8_t page[64] = {};
    auto cq = std::make_unique<kestavox_hw_cq>();
    cq->dbrec = dbrec;
    cq->uar = page;
    cq->cqn = 0x42;
    cq->arm_sn = 5;
    ASSERT_EQ(Device::arm_cq(cq, 0x1234567, 0), KVOX_OK);
    EXPECT_EQ(be32toh(dbrec[1]), 0x10234567u);
    uint64_t doorbell = 0;
    std::memcpy(&doorbell, page + 0x20, sizeof(doorbell));
    EXPECT_EQ(be64toh(doorbell), (uint64_t{0x10234567} << 32) | 0x42);

    // Passing 1 instead of 0 raises the top byte to 0x11, and arming leaves arm_sn at 5.
    ASSERT_EQ(Device::arm_cq(cq, 7, 1), KVOX_OK);
    EXPECT_EQ(be32toh(dbrec[1]), 0x11000007u);
    EXPECT_EQ(cq->arm_sn, 5u);
}

// The WQE count is rounded up to a power of two: 5 becomes 8, while 8 and 1 stay as they are.
TEST_F(QueueTest, StridingQueueRoundsItsWqeCount) {
    const uint32_t cqn = make_cq();
    for (auto [asked, made] : {std::pair{5u, 8u}, std::pair{8u, 8u}, std::pair{1u, 1u}}) {
        std::unique_ptr<kestavox_hw_wq> wq;
        ASSERT_EQ(device_->create_striding_rq(2048, 1024, cqn, asked, wq), KVOX_OK);
        EXPECT_EQ(wq->wqe_cnt, made);
        EXPECT_EQ(wq->stride, 32u); // one 32-byte WQE
        EXPECT_NE(wq->buf, nullptr);
        EXPECT_NE(wq->dbrec, nullptr);
        EXPECT_EQ(wq->db_reg, nullptr);
        EXPECT_EQ(device_->rq_count(), 1u);
        EXPECT_EQ(device_->destroy_rq(wq), KVOX_OK);
        // A second destroy of the same queue fails with KVOX_ERR_BAD_PARAM_1.
        EXPECT_EQ(device_->destroy_rq(wq), KVOX_ERR_BAD_PARAM_1);
    }
}

// The placement queue accepts a scatter offset up to the adapter's dpp_max_scatter_offset and
// rejects one above it.
TEST_F(QueueTest, PlacementQueueScatterOffsetLimits) {
    const uint32_t cqn = make_cq();
    const uint16_t max = device_->get_hca_caps()->dpp_max_scatter_offset;
    const uint32_t key = device_->get_reserved_lkey();
    std::unique_ptr<kestavox_hw_wq> wq;
    const long rqs = swa::live_count(swa::ObjectKind::rq);
    if (max <= 255) {
        ASSERT_EQ(
            device_->create_dpp_rq(1500, 4096, cqn, qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN, key, max, wq),
            KVOX_OK);
        EXPECT_EQ(device_->destroy_rq(wq), KVOX_OK);
    }
    EXPECT_EQ(device_->create_dpp_rq(1500, 4096, cqn, qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN, key,
                                     static_cast<uint16_t>(max + 1), wq),
              KVOX_ERR_NOT_SUPPORTED);
    // Above what one byte can carry, whatever the adapter claims.
    ASSERT_TRUE(swa::set_cap(*adapter_, "dpp_max_scatter_offset", 1000));
    // A new device is needed because the raised capability is read at init. Even at 1000, an
    // offset of 256 does not fit in one byte and is rejected.
    auto wide = make_device("127.0.0.2");
    ASSERT_EQ(wide->init(false), KVOX_OK);
    EXPECT_EQ(wide->create_dpp_rq(1500, 4096, cqn, qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN, key, 256, wq),
              KVOX_ERR_NOT_SUPPORTED);
    EXPECT_EQ(swa::live_count(swa::ObjectKind::rq), rqs);
}

// The queue gets the real-time timestamp format only when the model is a real-time-clock model and
// g_is_enable_ptp_hw_rt_clock is set.
TEST_F(QueueTest, RealTimeStampsOnlyOnClockModelsWhenEnabled) {
    struct Case {
        uint32_t device_id;
        bool enabled;
        uint8_t format;
    };
    const Case cases[] = {
        {KVOX_SWA_DEVICE_FIRST_RTC, true, qfab::TS_FORMAT_REAL_TIME},
        {KVOX_SWA_DEVICE_FIRST_RTC, false, 0},
        {KVOX_SWA_DEVICE_M2, true, 0},
    };
    for (const Case& c : cases) {
        // The device is dropped before the platform reset, and the adapter is refetched, so each
        // case starts with a fresh model under new PCI ids.
        device_.reset();
        ASSERT_TRUE(swa::reset_platform());
        adapter_ = swa::adapters().front();
        swa::set_pci_ids(*adapter_, KVOX_SWA_PCI_VENDOR_ID, c.device_id);
        g_is_enable_ptp_hw_rt_clock = c.enabled;
        device_ = make_device();
        ASSERT_EQ(device_->init(false), KVOX_OK);
        const uint32_t rqn = make_rq();
        const auto rqs = adapter_->model().rqs.all();
        ASSERT_EQ(rqs.size(), 1u);
        EXPECT_EQ(rqs.front()->striding_attr().ts_format, c.format) << c.device_id;
        EXPECT_EQ(device_->destroy_rq(wq_), KVOX_OK);
        EXPECT_EQ(device_->destroy_cq(cq_, channel_, qfab_channel_), KVOX_OK);
        EXPECT_EQ(device_->destroy_comp_channel(channel_, qfab_channel_), KVOX_OK);
        EXPECT_NE(rqn, 0u);
        wq_.reset();
        cq_.reset();
    }
    // Restores the global flag so later tests see it off.
    g_is_enable_ptp_hw_rt_clock = false;
}

// ---------------------------------------------------------------------------------------------
// Flow rules.

namespace {

// Returns the address in network byte order, as attach_flow_rule takes it.
uint32_t ip(const char* text) {
    return inet_addr(text);
}

// Returns null unless the model holds exactly one rule, so a leftover rule fails the test.
const qfab::flow_rule* only_rule(qfab::adapter* adapter) {
    const auto rules = adapter->model().flow_rules.all();
    return rules.size() == 1 ? rules.front() : nullptr;
}

} // namespace

TEST_F(QueueTest, FlowRulesMatchTheFlow) {
    device_->set_mac(0x024b56000001);
    const uint32_t rqn = make_rq();
    struct Case {
        const char* dst;
        const char* src;
        uint32_t flow_id;
        uint8_t mac[6];
    };
    const Case cases[] = {
        {"239.1.2.3", "0.0.0.0", 7, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {"239.129.2.3", "192.0.2.1", 0, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {"127.0.0.1", "0.0.0.0", 0xFFFFF, {0x02, 0x4b, 0x56, 0x00, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst);
        uint64_t handle = 99;
        ASSERT_EQ(device_->attach_flow_rule(ip(c.dst), ip(c.src), htons(5004), htons(9), c.flow_id,
                                            rqn, handle),
                  KVOX_OK);
        const qfab::flow_rule* rule = only_rule(adapter_);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(std::memcmp(rule->value().dst_mac, c.mac, 6), 0);
        EXPECT_EQ(rule->value().dst_ip, ntohl(ip(c.dst)));
        EXPECT_EQ(rule->mask().dst_ip, 0xffffffffu) << "the whole address, not its MAC alone";
        EXPECT_EQ(rule->value().dst_port, 5004);
        EXPECT_EQ(rule->mask().src_port, 0);
        // The source address is matched only when given, and the source port never is.
        EXPECT_EQ(rule->mask().src_ip, ip(c.src) ? 0xffffffffu : 0u);
        EXPECT_EQ(rule->value().ip_protocol, 17);
        EXPECT_EQ(rule->value().ethertype, 0x0800);
        EXPECT_EQ(rule->mask().vlan_id, 0);
        EXPECT_EQ(rule->flow_id(), c.flow_id);
        EXPECT_EQ(rule->priority(), 3);
        EXPECT_EQ(device_->detach_flow(handle), KVOX_OK);
    }
}

// Handles are numbered from 0 in attach order. A detached handle cannot be detached again, and the
// other two rules remain.
TEST_F(QueueTest, FlowHandlesCountUpAndDetachOnce) {
    const uint32_t rqn = make_rq();
    uint64_t handles[3];
    for (uint64_t& h : handles)
        ASSERT_EQ(device_->attach_flow_rule(ip("239.1.1.1"), 0, htons(5000), 0, 1, rqn, h),
                  KVOX_OK);
    EXPECT_EQ(handles[0], 0u);
    EXPECT_EQ(handles[1], 1u);
    EXPECT_EQ(handles[2], 2u);
    EXPECT_EQ(device_->detach_flow(1), KVOX_OK);
    EXPECT_EQ(device_->detach_flow(1), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(device_->flow_count(), 2u);
    // The rest go with the device, TIRs included (the fixture checks the live counts).
}

// Whichever step of attaching fails, the call returns KVOX_ERR_BAD_PARAM_MIX and no TIR or rule is
// left live.
TEST_F(QueueTest, FailedAttachLeavesNoRuleOrTir) {
    const uint32_t rqn = make_rq();
    const long tirs = swa::live_count(swa::ObjectKind::tir);
    const long rules = swa::live_count(swa::ObjectKind::flow_rule);
    for (swa::Fault fault : {swa::Fault::create_flow_rule, swa::Fault::flow_rule_set_match_value,
                             swa::Fault::create_tir, swa::Fault::flow_rule_add_dest_tir,
                             swa::Fault::flow_rule_set_flow_id, swa::Fault::flow_rule_apply}) {
        SCOPED_TRACE(static_cast<int>(fault));
        swa::fail(fault, qfab::STATUS_INVALID_PARAM);
        uint64_t handle = 0;
        EXPECT_EQ(device_->attach_flow_rule(ip("239.1.1.1"), 0, htons(5000), 0, 1, rqn, handle),
                  KVOX_ERR_BAD_PARAM_MIX);
        swa::clear_faults();
        EXPECT_EQ(swa::live_count(swa::ObjectKind::tir), tirs);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::flow_rule), rules);
    }
    uint64_t handle = 0;
    ASSERT_EQ(device_->attach_flow_rule(ip("239.1.1.1"), 0, htons(5000), 0, 1, rqn, handle),
              KVOX_OK);
    EXPECT_EQ(handle, 0u); // failures consumed no handle
    EXPECT_EQ(device_->detach_flow(handle), KVOX_OK);
}

// A node with two samples yields two sample ids. Its id can be destroyed once, and an unknown id
// such as 0xdead is rejected.
TEST_F(QueueTest, FlexParserNodes) {
    qfab::parser_graph_node_attr attr{};
    attr.header_length_base_value = 8;
    qfab::parse_graph_flow_match_sample_attr sample{};
    sample.enabled = 1;
    sample.header_offset = 4;
    sample.sample_kind = 2;
    attr.samples = {sample, sample};
    qfab::parse_graph_arc_attr arc{};
    arc.compare_value = 0xAEFE;
    arc.arc_kind = qfab::PARSE_GRAPH_ARC_ETHERTYPE;
    attr.in_arcs = {arc};
    std::vector<uint32_t> samples;
    uint32_t node = 0;
    ASSERT_EQ(device_->create_flex_parser_node(attr, samples, node), KVOX_OK);
    EXPECT_EQ(samples.size(), 2u);
    EXPECT_EQ(device_->destroy_flex_parser_node(node), KVOX_OK);
    EXPECT_EQ(device_->destroy_flex_parser_node(node), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(device_->destroy_flex_parser_node(0xdead), KVOX_ERR_BAD_PARAM_1);
}
