#pragma once

// Descriptions of hardware queues for the data paths that poll and post on them directly.

#include <cstdint>

struct ibv_cq;

namespace kestavox {

struct kestavox_hw_cq {
    ibv_cq* verbs_cq = nullptr;         // receive CQs; unset on the send path
    void* buf = nullptr;                // the CQE ring
    uint32_t* dbrec = nullptr;          // word 0 consumer counter, word 1 arm command, big-endian
    uint32_t* cons_index_ptr = nullptr; // where a send poller publishes its consumer counter
    uint32_t cqe_cnt = 0;               // a power of two
    uint32_t cqe_size = 0;              // 64 or 128
    uint32_t cqn = 0;
    void* uar = nullptr; // the doorbell page; arming writes 64 bits at 0x20
    uint32_t arm_sn = 0; // completion events taken so far
};

struct kestavox_hw_wq {
    void* buf = nullptr;
    uint32_t wqe_cnt = 0;
    uint32_t stride = 0;
    uint32_t* dbrec = nullptr; // producer counter, big-endian
    void* db_reg = nullptr;    // doorbell register of a send queue; null for receive queues
    uint32_t wq_num = 0;
};

// The adapter's PCI identity, handed to the data-path builders.
struct kestavox_dev_data {
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t reserved = 0;
};

} // namespace kestavox
