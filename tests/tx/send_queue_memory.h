// Plain memory laid out like an adapter's send queue and its completion queue: a WQE ring of
// 64-byte strides, the doorbell record, a doorbell register page, a CQE ring with its doorbell
// record and the consumer-index word. Tests write and read the adapter's side by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <endian.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/device/hw_queues.h"
#include "core/kestavox_exceptions.h"
#include "core/tx/kesta_sge.h"
#include "platform/adapter/adapter_ids.h"

namespace kestavox::test {

class SendQueueMemory {
public:
    static constexpr uint32_t k_stride = 64;
    static constexpr uint32_t k_sqn = 0x123456;
    static constexpr uint32_t k_cqn = 0x89;
    static constexpr uint8_t k_poison = 0xEE;
    static constexpr uint32_t k_db_offset = 0x800;

    explicit SendQueueMemory(uint32_t wqe_cnt = 64, uint32_t cqe_cnt = 16, uint32_t cqe_size = 64)
        : m_wqes(size_t{wqe_cnt} * k_stride, k_poison), m_cqes(size_t{cqe_cnt} * cqe_size),
          m_wqe_cnt(wqe_cnt), m_cqe_cnt(cqe_cnt), m_cqe_size(cqe_size) {
        // A fresh ring holds invalid entries of the second pass, as the adapter leaves them.
        for (uint32_t i = 0; i < cqe_cnt; ++i)
            m_cqes[size_t{i} * cqe_size + cqe_size - 1] = 0xF1;
    }

    kestavox_hw_wq wq() {
        kestavox_hw_wq wq;
        wq.buf = m_wqes.data();
        wq.wqe_cnt = m_wqe_cnt;
        wq.stride = k_stride;
        wq.dbrec = &m_sq_dbrec;
        wq.db_reg = &m_db_page[k_db_offset / 8];
        wq.wq_num = k_sqn;
        return wq;
    }
    kestavox_hw_cq cq() {
        kestavox_hw_cq cq;
        cq.buf = m_cqes.data();
        cq.dbrec = m_cq_dbrec;
        cq.cons_index_ptr = &m_cons_index;
        cq.cqe_cnt = m_cqe_cnt;
        cq.cqe_size = m_cqe_size;
        cq.cqn = k_cqn;
        return cq;
    }
    static kestavox_dev_data dev(uint32_t device_id = KVOX_SWA_DEVICE_LATEST,
                                 uint32_t vendor_id = KVOX_SWA_PCI_VENDOR_ID) {
        return kestavox_dev_data{vendor_id, device_id, 0};
    }

    // The slot of a WQE index.
    uint8_t* wqe(uint32_t index) { return &m_wqes[size_t{index % m_wqe_cnt} * k_stride]; }
    std::vector<uint8_t> wqe_bytes(uint32_t index, size_t n = k_stride) {
        return std::vector<uint8_t>(wqe(index), wqe(index) + n);
    }
    uint8_t opcode(uint32_t index) { return wqe(index)[3]; }
    uint16_t wqe_index_field(uint32_t index) {
        return static_cast<uint16_t>(wqe(index)[1] << 8 | wqe(index)[2]);
    }
    bool asks_completion(uint32_t index) { return wqe(index)[11] == 0x08; }

    uint32_t sq_dbrec_raw() const { return m_sq_dbrec; }
    // The record as the adapter reads it while the writer runs.
    uint16_t doorbell_record_now() const {
        return static_cast<uint16_t>(be32toh(__atomic_load_n(&m_sq_dbrec, __ATOMIC_ACQUIRE)));
    }
    uint32_t doorbell_record() const { return be32toh(m_sq_dbrec); }
    uint64_t doorbell_register() const { return m_db_page[k_db_offset / 8]; }
    // What the doorbell register holds after a ring for the WQE at `index`.
    uint64_t first8(uint32_t index) {
        uint64_t v;
        std::memcpy(&v, wqe(index), 8);
        return v;
    }

    // The adapter's side of the completion queue.
    uint8_t* cqe(uint32_t slot) {
        return &m_cqes[size_t{slot % m_cqe_cnt} * m_cqe_size + (m_cqe_size - 64)];
    }
    // A good completion for pass `counter / cqe_cnt`, with its time stamp.
    void complete(uint32_t counter, uint64_t timestamp) {
        uint8_t* c = cqe(counter);
        std::memset(c, 0, 64);
        const uint64_t ts = htobe64(timestamp);
        std::memcpy(c + 48, &ts, 8);
        c[63] = static_cast<uint8_t>((counter & m_cqe_cnt) ? 1 : 0);
    }
    uint32_t cq_dbrec() const { return be32toh(m_cq_dbrec[0]); }
    uint32_t cons_index() const { return m_cons_index; }

private:
    std::vector<uint8_t> m_wqes;
    std::vector<uint8_t> m_cqes;
    uint32_t m_wqe_cnt;
    uint32_t m_cqe_cnt;
    uint32_t m_cqe_size;
    uint32_t m_sq_dbrec = 0;
    uint64_t m_db_page[512] = {};
    uint32_t m_cq_dbrec[2] = {};
    uint32_t m_cons_index = 0;
};

// Big-endian entries of `packets` packets: headers of `header_len` bytes in key 0x11 at
// 0x1000 + 64 i, payloads of `payload_len` bytes in key 0x22 at 0x100000 + 2048 i.
inline std::vector<kesta_sge> packet_entries(size_t packets, uint32_t header_len = 42,
                                             uint32_t payload_len = 1200) {
    std::vector<kesta_sge> sges;
    for (size_t i = 0; i < packets; ++i) {
        sges.push_back(make_tx_sge(0x1000 + 64 * i, header_len, 0x11));
        sges.push_back(make_tx_sge(0x100000 + 2048 * i, payload_len, 0x22));
    }
    return sges;
}

// True when `make` refuses its queue description as a hardware issue.
template <typename F> bool refused_as_hw_issue(F&& make) {
    try {
        make();
    } catch (const HwException& e) {
        return e.status() == KVOX_ERR_HW_ISSUE;
    }
    return false;
}

// A description with one fault, and what the fault is.
template <typename Desc> using spoiled = std::pair<const char*, void (*)(Desc&)>;

// Expects `make` to take `good` and to refuse it with each fault of `faults`.
template <typename Desc, typename Make, size_t N>
void expect_refusals(const Desc& good, Make make, const spoiled<Desc> (&faults)[N]) {
    EXPECT_FALSE(refused_as_hw_issue([&] { make(good); }));
    for (const auto& [why, spoil] : faults) {
        Desc desc = good;
        spoil(desc);
        EXPECT_TRUE(refused_as_hw_issue([&] { make(desc); })) << why;
    }
}

} // namespace kestavox::test
