#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {

namespace {
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}
uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put_seg(uint8_t* p, const Seg& s) {
    put_be32(p, s.len);
    put_be32(p + 4, s.lkey);
    put_be64(p + 8, s.addr);
}
// The control segment: opcode modifier, index and opcode; queue number and segment count; the
// completion request in byte 11.
void put_ctrl(uint8_t* w, uint8_t opmod, uint16_t index, uint8_t opcode, uint32_t sqn, uint8_t ds,
              bool completion) {
    put_be32(w, uint32_t{opmod} << 24 | uint32_t{index} << 8 | opcode);
    put_be32(w + 4, sqn << 8 | ds);
    std::memset(w + 8, 0, 8);
    if (completion)
        w[11] = 0x08;
}
} // namespace

uint8_t* wqe_slot(SendQueue& sq, uint16_t index) {
    return sq.wqe_buf() + static_cast<size_t>(index & (sq.wqe_cnt() - 1)) * 64;
}

void write_packet_wqe(SendQueue& sq, uint16_t index, const Seg& header, const Seg& payload,
                      bool completion, uint8_t cs_flags) {
    uint8_t* w = wqe_slot(sq, index);
    // Bytes the send path leaves unwritten keep whatever an earlier pass left there.
    std::memset(w + 16, 0xEE, 16);
    put_ctrl(w, 0, index, 0x0A, sq.sqn(), 4, completion);
    std::memset(w + 16, 0, 4);
    w[20] = cs_flags;
    w[21] = 0;
    put_be16(w + 22, 0);
    put_be16(w + 28, 0);
    put_seg(w + 32, header);
    put_seg(w + 48, payload);
}

void write_dummy_wqe(SendQueue& sq, uint16_t index, const Seg& header, const Seg& payload,
                     bool completion) {
    uint8_t* w = wqe_slot(sq, index);
    put_ctrl(w, 0, index, 0x23, sq.sqn(), 3, completion);
    put_seg(w + 16, header);
    put_seg(w + 32, payload);
}

void write_multi_packet_wqe(SendQueue& sq, uint16_t index, const Seg& all, uint16_t packet_size,
                            bool completion) {
    uint8_t* w = wqe_slot(sq, index);
    put_ctrl(w, 0x01, index, 0x0E, sq.sqn(), 3, completion);
    std::memset(w + 16, 0, 4);
    w[20] = 0xC0;
    w[21] = 0;
    put_be16(w + 22, packet_size);
    put_be16(w + 28, 0);
    put_seg(w + 32, all);
}

void ring_doorbell(SendQueue& sq, uint16_t producer_index) {
    uint8_t rec[4];
    put_be32(rec, producer_index);
    uint32_t word;
    std::memcpy(&word, rec, 4);
    __atomic_store_n(sq.dbrec(), word, __ATOMIC_RELEASE);
}

std::optional<Completion> CqPoller::poll() {
    uint32_t cnt = m_cq.cqe_cnt();
    const uint8_t* e = m_cq.buf() + static_cast<size_t>(m_counter & (cnt - 1)) * m_cq.cqe_size() +
                       (m_cq.cqe_size() - 64);
    uint8_t op_own = __atomic_load_n(e + 63, __ATOMIC_ACQUIRE);
    if ((op_own >> 4) == 0xF || (op_own & 1) != ((m_counter & cnt) != 0 ? 1 : 0))
        return std::nullopt;
    Completion c{};
    c.opcode = op_own >> 4;
    c.timestamp = uint64_t{get_be32(e + 48)} << 32 | get_be32(e + 52);
    c.hw_syndrome = e[52];
    c.hw_syndrome_type = e[53];
    c.vendor_syndrome = e[54];
    c.syndrome = e[55];
    c.sqn = get_be32(e + 55) & 0xffffff;
    c.send_opcode = e[59];
    c.wqe_counter = static_cast<uint16_t>(e[60] << 8 | e[61]);
    ++m_counter;
    uint8_t rec[4];
    put_be32(rec, m_counter & 0xffff);
    std::memcpy(m_cq.dbrec(), rec, 4);
    return c;
}

void EngineTest::SetUp() {
    m_env.set("KVOX_SWA_WIRE", "inproc");
    m_env.set("KVOX_SWA_PACING", "fast");
    m_env.set("KVOX_SWA_SYSFS_VIEW", "0");
    m_env.unset("KVOX_SWA_TIMING_LOG");
    m_env.unset("KVOX_SWA_LINK_MBPS");
    extra_settings(m_env);
    PlatformTest::SetUp();
    if (HasFatalFailure())
        return;
    engine().set_manual(true);
    InprocSegment::get().join(&m_tap);
}

void EngineTest::TearDown() {
    InprocSegment::get().leave(&m_tap);
    m_queues.clear();
    m_buffers.clear();
    PlatformTest::TearDown();
    m_env.restore();
}

SendQueue& EngineTest::make_queue(uint32_t wqes, uint32_t cqe_size) {
    m_queues.push_back(std::make_unique<SendQueue>(model(), wqes, cqe_size));
    EXPECT_TRUE(m_queues.back()->ok());
    return *m_queues.back();
}

void EngineTest::drop_queue(SendQueue& sq) {
    for (auto it = m_queues.begin(); it != m_queues.end(); ++it) {
        if (it->get() == &sq) {
            m_queues.erase(it);
            return;
        }
    }
}

Buffer& EngineTest::buffer(std::vector<uint8_t> bytes) {
    auto b = std::make_unique<Buffer>();
    b->mem = std::move(bytes);
    qfab::mkey* k = nullptr;
    EXPECT_EQ(adapter().create_direct_mkey(b->mem.data(), b->mem.size(), qfab::MKEY_FLAGS_NONE, k),
              qfab::STATUS_OK);
    b->key.reset(k);
    if (k) {
        EXPECT_EQ(k->get_id(b->lkey), qfab::STATUS_OK);
    }
    m_buffers.push_back(std::move(b));
    return *m_buffers.back();
}

} // namespace kestavox::swa::test
