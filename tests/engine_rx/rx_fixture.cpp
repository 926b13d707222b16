/*
 * Implements the receive-side fixture. SetUp adds a nonblocking completion channel and a CQ
 * through the verbs provider. Helpers make receive queues, TIRs and flow rules through the
 * adapter's control plane, post receive work requests, put frames on the in-process segment and
 * read completions back byte by byte. Queues, TIRs and rules are kept in vectors and deleted by
 * clear_queues, which TearDown runs before it drains events and destroys the CQ and channel. A
 * make_*_rq call must come before post, stride or cqe checks, since it sets m_strides and the
 * stride geometry.
 */
#include "tests/engine_rx/rx_fixture.h"

#include <endian.h>
#include <fcntl.h>

#include "platform/verbs/qfab_verbs_provider.h"

namespace kestavox::swa::test {

namespace {
const qfab_verbs_ops& ops = qfab_verbs_provider;
} // namespace

uint64_t rt_format(uint64_t ns) {
    // Seconds go in the upper 32 bits and nanoseconds in the lower 32. For example, 3000000005 ns
    // gives 0x0000000300000005.
    return (ns / 1'000'000'000) << 32 | (ns % 1'000'000'000);
}

// Every byte not set here stays zero, so comparing against cqe() also checks that the rest of the
// completion is zero. Byte 63 always carries 0x20, with the owner flag in bit 0.
CqeBytes golden(const RxCqe& c) {
    CqeBytes e{};
    put_be32(&e[8], c.sequence);
    e[28] = c.checksum_bits;
    put_be32(&e[44], c.byte_count);
    put_be32(&e[48], static_cast<uint32_t>(c.timestamp >> 32));
    put_be32(&e[52], static_cast<uint32_t>(c.timestamp));
    put_be32(&e[56], c.flow_tag);
    e[60] = static_cast<uint8_t>(c.stride >> 8);
    e[61] = static_cast<uint8_t>(c.stride);
    e[63] = static_cast<uint8_t>(0x20 | (c.owner ? 1 : 0));
    return e;
}

void RxEngineTest::SetUp() {
    EngineTest::SetUp();
    // Without the base fixture's setup, the adapter calls below cannot work.
    if (HasFatalFailure())
        return;
    m_channel = ops.create_comp_channel(adapter().get_ibv_context());
    ASSERT_NE(m_channel, nullptr);
    // A nonblocking fd lets take_events stop when no event waits instead of hanging.
    ASSERT_EQ(fcntl(m_channel->fd, F_SETFL, fcntl(m_channel->fd, F_GETFL) | O_NONBLOCK), 0);
    m_cq = ops.create_cq(adapter().get_ibv_context(), 63, nullptr, m_channel, 0);
    ASSERT_NE(m_cq, nullptr);
    // The software queue behind the verbs CQ, which cqe() and arm() read and write directly.
    m_queue = sw_cq(m_cq)->queue.get();
}

void RxEngineTest::clear_queues() {
    // Rules send to TIRs and TIRs name queues, so each kind is deleted before the kind it refers
    // to.
    for (qfab::flow_rule* r : m_rules)
        delete r;
    for (qfab::tir* t : m_tirs)
        delete t;
    for (qfab::rq* q : m_rqs)
        delete q;
    m_rules.clear();
    m_tirs.clear();
    m_rqs.clear();
    // Placement buffers hold the keys the deleted queues used, so they go after the queues.
    m_placement_buffers.clear();
}

void RxEngineTest::TearDown() {
    clear_queues();
    if (m_cq) {
        // Waiting events are taken and acknowledged before the CQ is destroyed.
        take_events();
        EXPECT_EQ(ops.destroy_cq(m_cq), 0);
    }
    if (m_channel) {
        EXPECT_EQ(ops.destroy_comp_channel(m_channel), 0);
    }
    EngineTest::TearDown();
}

qfab::rq* RxEngineTest::make_striding_rq(uint32_t stride_size, uint32_t strides, uint32_t wqes,
                                         uint8_t ts_format) {
    qfab::striding_rq_attr attr{stride_size, strides, m_queue->cqn(), wqes, 32, ts_format};
    qfab::rq* q = nullptr;
    EXPECT_EQ(adapter().create_striding_rq(attr, q), qfab::STATUS_OK);
    if (!q)
        return nullptr;
    m_rqs.push_back(q);
    EXPECT_EQ(q->modify_state(qfab::RQ_STATE_RDY), qfab::STATUS_OK);
    m_stride_size = stride_size;
    // For example, 64-byte strides, 8 per request and 4 requests give 32 strides over 2048 bytes.
    // The 0xEE fill shows any byte the engine did not write.
    m_stride_count = strides * wqes;
    m_strides = &buffer(std::vector<uint8_t>(size_t{m_stride_count} * stride_size, 0xEE));
    return q;
}

qfab::rq* RxEngineTest::make_placement_rq(qfab::qfab_ibq_protocol protocol, uint32_t stride_size,
                                          uint32_t strides, uint8_t scatter_offset) {
    m_stride_size = stride_size;
    m_stride_count = strides;
    auto b = std::make_unique<Buffer>();
    b->mem.assign(size_t{strides} * stride_size, 0xEE);
    qfab::mkey* k = nullptr;
    EXPECT_EQ(
        adapter().create_direct_mkey(b->mem.data(), b->mem.size(), qfab::MKEY_FLAGS_ZERO_BASED, k),
        qfab::STATUS_OK);
    b->key.reset(k);
    if (k) {
        EXPECT_EQ(k->get_id(b->lkey), qfab::STATUS_OK);
    }
    m_placement_buffers.push_back(std::move(b));
    // This queue's strides are its own buffer, and stride() reads through m_strides.
    m_strides = m_placement_buffers.back().get();
    qfab::ibq_rq_attr attr{stride_size, strides, m_queue->cqn(), qfab::TS_FORMAT_REAL_TIME,
                           scatter_offset};
    qfab::rq* q = nullptr;
    EXPECT_EQ(adapter().create_ibq_rq(attr, protocol, m_strides->lkey, q), qfab::STATUS_OK);
    if (!q)
        return nullptr;
    m_rqs.push_back(q);
    EXPECT_EQ(q->modify_state(qfab::RQ_STATE_RDY), qfab::STATUS_OK);
    return q;
}

void RxEngineTest::post(qfab::rq* q, uint32_t count, uint32_t lkey) {
    const qfab::striding_rq_attr& a = q->striding_attr();
    auto* buf = static_cast<uint8_t*>(q->get_wq_buf());
    for (uint32_t i = 0; i < count; ++i, ++m_posted) {
        // m_posted counts across calls, and the mask assumes wqe_num is a power of two. For
        // example, with 4 requests and m_posted 5, slot 1 covers the second request's share of the
        // buffer.
        uint32_t slot = m_posted & (a.wqe_num - 1);
        uint8_t* w = buf + slot * a.wqe_size;
        std::memset(w, 0, 16);
        put_be32(w + 16, a.num_strides * a.stride_size);
        // An lkey of 0 means the stride buffer's own key.
        put_be32(w + 20, lkey ? lkey : m_strides->lkey);
        uint64_t addr = m_strides->addr() + uint64_t{slot} * a.num_strides * a.stride_size;
        put_be32(w + 24, static_cast<uint32_t>(addr >> 32));
        put_be32(w + 28, static_cast<uint32_t>(addr));
    }
    // Only the low 16 bits of the posted count go into the record, big-endian, after all the
    // request writes.
    __atomic_store_n(q->get_dbrec(), htobe32(m_posted & 0xffff), __ATOMIC_RELEASE);
}

qfab::flow_rule* RxEngineTest::add_rule(qfab::rq* q, uint32_t dst_ip, uint16_t dst_port,
                                        uint32_t flow_id, uint16_t priority) {
    uint32_t rqn = 0;
    EXPECT_EQ(q->get_id(rqn), qfab::STATUS_OK);
    qfab::tir* t = nullptr;
    // The rule sends to this TIR, which names the queue by its number.
    EXPECT_EQ(adapter().create_tir({0xc, rqn, adapter().get_td()}, t), qfab::STATUS_OK);
    if (!t)
        return nullptr;
    m_tirs.push_back(t);
    qfab::match_params mask{};
    // All-ones masks make the rule match IPv4 (0x0800) UDP (17) to exactly this address and port.
    mask.ethertype = 0xffff;
    mask.ip_protocol = 0xff;
    mask.dst_ip = 0xffffffff;
    mask.dst_port = 0xffff;
    qfab::match_params value{};
    value.ethertype = 0x0800;
    value.ip_protocol = 17;
    value.dst_ip = dst_ip;
    value.dst_port = dst_port;
    qfab::flow_rule* r = nullptr;
    EXPECT_EQ(adapter().create_flow_rule(priority, mask, r), qfab::STATUS_OK);
    if (!r)
        return nullptr;
    m_rules.push_back(r);
    EXPECT_EQ(r->set_match_value(value), qfab::STATUS_OK);
    EXPECT_EQ(r->add_dest_tir(t), qfab::STATUS_OK);
    // A flow_id of 0 leaves the flow tag unset.
    if (flow_id) {
        EXPECT_EQ(r->set_flow_id(flow_id), qfab::STATUS_OK);
    }
    // The match value, destination and tag are applied together, last.
    EXPECT_EQ(r->apply_settings(), qfab::STATUS_OK);
    return r;
}

void RxEngineTest::send(const std::vector<uint8_t>& frame, uint64_t time_ns) {
    // A single frame is delivered to the whole in-process segment. The step then runs the receive
    // side on this thread.
    FrameView v{frame.data(), static_cast<uint32_t>(frame.size()), time_ns};
    InprocSegment::get().deliver(&v, 1);
    engine().step();
}

CqeBytes RxEngineTest::cqe(uint32_t index) const {
    CqeBytes out;
    uint32_t size = m_queue->cqe_size();
    const uint8_t* e =
        m_queue->buf() + static_cast<size_t>(index & (m_queue->cqe_cnt() - 1)) * size + (size - 64);
    std::memcpy(out.data(), e, out.size());
    return out;
}

void RxEngineTest::arm(uint32_t consumer_index, uint32_t arm_sn) {
    // The consumer index is kept to 24 bits and the arm sequence to 2 bits at bit 28. For example,
    // index 5 and sequence 1 give 0x10000005.
    uint32_t cmd = (consumer_index & 0xffffff) | ((arm_sn & 3) << 28);
    m_queue->dbrec()[1] = htobe32(cmd);
    // The 64-bit doorbell carries the command in its upper half and the CQ number in its lower
    // half, big-endian.
    uint64_t db = htobe64((uint64_t{cmd} << 32) | m_queue->cqn());
    std::memcpy(m_queue->doorbell_page() + 0x20, &db, 8);
}

int RxEngineTest::take_events() {
    int n = 0;
    ibv_cq* got = nullptr;
    void* ctx = nullptr;
    // get_cq_event fails once no event waits, since the channel is nonblocking. Each event is
    // acknowledged as it is taken.
    while (ops.get_cq_event(m_channel, &got, &ctx) == 0) {
        EXPECT_EQ(got, m_cq);
        ops.ack_cq_events(got, 1);
        ++n;
    }
    return n;
}

} // namespace kestavox::swa::test
