// Fixture of the receive-side engine tests: on top of the engine fixture, a completion channel
// and CQ made through the verbs provider, receive queues made through the control plane, work
// requests posted and frames put on the in-process wire by hand, and the receive side stepped
// with the engine thread off.
#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/verbs/verbs_objects.h"
#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {

// The 64 bytes of one receive completion.
using CqeBytes = std::array<uint8_t, 64>;

// What a golden completion holds, in the order the poller reads it.
struct RxCqe {
    uint8_t checksum_bits = 0x06;
    uint32_t byte_count = 0;
    uint64_t timestamp = 0;
    uint32_t flow_tag = 0;
    uint16_t stride = 0;
    uint32_t sequence = 0;
    bool owner = false;
};
CqeBytes golden(const RxCqe& c);

// The adapter's real-time timestamp format for a TAI time in nanoseconds.
uint64_t rt_format(uint64_t ns);

class RxEngineTest : public EngineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A striding queue on the fixture's CQ, moved to ready, and a buffer for its strides.
    qfab::rq* make_striding_rq(uint32_t stride_size, uint32_t strides, uint32_t wqes,
                               uint8_t ts_format = qfab::TS_FORMAT_REAL_TIME);
    // A placement-order queue of `strides` strides over a zero-based key of its own buffer.
    qfab::rq* make_placement_rq(qfab::qfab_ibq_protocol protocol, uint32_t stride_size,
                                uint32_t strides, uint8_t scatter_offset = 0);
    // Deletes the rules, TIRs and receive queues made so far (the CQ stays).
    void clear_queues();
    // Posts work request number `index` (and so on) of the queue over the stride buffer.
    void post(qfab::rq* q, uint32_t count, uint32_t lkey = 0);
    // A regular rule: destination address and port to the queue's TIR, tagged `flow_id`.
    qfab::flow_rule* add_rule(qfab::rq* q, uint32_t dst_ip, uint16_t dst_port, uint32_t flow_id,
                              uint16_t priority = 3);
    // Puts frames on the in-process wire, arriving at `time_ns`, and steps the engine.
    void send(const std::vector<uint8_t>& frame, uint64_t time_ns = 1'000'000'123);
    CqeBytes cqe(uint32_t index) const;
    uint8_t* stride(uint32_t index) { return m_strides->mem.data() + index * m_stride_size; }
    RxCounters counters() { return engine().rx().counters(); }
    void arm(uint32_t consumer_index, uint32_t arm_sn);
    // Completion events waiting on the channel (taken and acknowledged).
    int take_events();

    ibv_comp_channel* m_channel = nullptr;
    ibv_cq* m_cq = nullptr;
    CompletionQueue* m_queue = nullptr;
    Buffer* m_strides = nullptr;
    uint32_t m_stride_size = 0;
    uint32_t m_stride_count = 0;
    uint32_t m_posted = 0;

private:
    std::vector<qfab::rq*> m_rqs;
    std::vector<qfab::tir*> m_tirs;
    std::vector<qfab::flow_rule*> m_rules;
    std::vector<std::unique_ptr<Buffer>> m_placement_buffers;
};

} // namespace kestavox::swa::test
