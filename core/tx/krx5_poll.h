#pragma once

#include <cstdint>

#include "core/device/hw_queues.h"
#include "core/tx/poll_interface.h"

namespace kestavox {

// Polls a send completion queue directly: one CQE per call, in order, owner bit by pass.
class Krx5Poll : public PollInterface {
public:
    // `cq` must describe a ring of a power-of-two count of 64- or 128-byte CQEs; throws
    // HwException otherwise.
    explicit Krx5Poll(const kestavox_hw_cq& cq);
    ~Krx5Poll() override = default;

    int poll(uint16_t& free, uint16_t add, uint64_t& timestamp) override;
    void update_cq_ci() override;

    uint32_t get_consumer_counter() const { return m_consumer_counter; }

private:
    kestavox_hw_cq m_cq;
    uint32_t m_consumer_counter = 0;
};

} // namespace kestavox
