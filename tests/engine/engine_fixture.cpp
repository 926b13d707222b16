/*
 * Sets up and tears down the engine fixture and reads completions. SetUp fixes the environment
 * before the platform fixture builds the adapter, then switches the engine to manual mode and
 * joins the tap to the in-process segment. TearDown undoes those steps in reverse order. Queues
 * and buffers made through the fixture are owned by it until TearDown. `CqPoller::poll` advances a
 * consumer counter and publishes its low 16 bits to the doorbell record.
 */
#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {

std::optional<Completion> CqPoller::poll() {
    uint32_t cnt = m_cq.cqe_cnt();
    // Masking by cnt-1 assumes a power-of-two entry count, and the 64-byte entry is the last part
    // of each slot: a slot of 128 bytes puts it at offset 64.
    const uint8_t* e = m_cq.buf() + static_cast<size_t>(m_counter & (cnt - 1)) * m_cq.cqe_size() +
                       (m_cq.cqe_size() - 64);
    // The acquire load orders the reads of the rest of the entry after the owner byte.
    uint8_t op_own = __atomic_load_n(e + 63, __ATOMIC_ACQUIRE);
    // The owner bit expected flips with each pass over the ring: with cnt 64 and counter 70, bit
    // 64 is set, so only entries whose owner bit is 1 are taken.
    if ((op_own >> 4) == 0xF || (op_own & 1) != ((m_counter & cnt) != 0 ? 1 : 0))
        return std::nullopt;
    Completion c{};
    c.opcode = op_own >> 4;
    c.timestamp = uint64_t{get_be32(e + 48)} << 32 | get_be32(e + 52);
    c.hw_syndrome = e[52];
    c.hw_syndrome_type = e[53];
    c.vendor_syndrome = e[54];
    c.syndrome = e[55];
    // The read starts at byte 55, and the mask drops that byte, leaving bytes 56 to 58.
    c.sqn = get_be32(e + 55) & 0xffffff;
    c.send_opcode = e[59];
    c.wqe_counter = static_cast<uint16_t>(e[60] << 8 | e[61]);
    // The counter is advanced first, so the record holds the number of entries consumed.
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
    // After a fatal failure in the platform setup there is no adapter to configure.
    if (HasFatalFailure())
        return;
    engine().set_manual(true);
    InprocSegment::get().join(&m_tap);
}

void EngineTest::TearDown() {
    InprocSegment::get().leave(&m_tap);
    // Queues and buffers are destroyed before the platform fixture tears down the adapter they
    // were made on.
    m_queues.clear();
    m_buffers.clear();
    PlatformTest::TearDown();
    // The environment is restored last, so teardown still runs under the test's settings.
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
    // When key creation fails, `k` stays null and `lkey` stays 0, but the buffer is still kept.
    if (k) {
        EXPECT_EQ(k->get_id(b->lkey), qfab::STATUS_OK);
    }
    m_buffers.push_back(std::move(b));
    return *m_buffers.back();
}

} // namespace kestavox::swa::test
