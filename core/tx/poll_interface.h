#pragma once

#include <cstdint>

namespace kestavox {

// Consumes send completions.
class PollInterface {
public:
    virtual ~PollInterface() = default;

    // 0: one completion consumed, `add` returned to `free` and its time in `timestamp`;
    // 1: nothing ready. An error completion is consumed and thrown as HwException.
    virtual int poll(uint16_t& free, uint16_t add, uint64_t& timestamp) = 0;
    // Publishes the consumer counter where the platform reads it when the queue is armed.
    virtual void update_cq_ci() = 0;
};

} // namespace kestavox
