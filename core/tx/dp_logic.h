#pragma once

#include <cstdint>
#include <memory>

#include "core/device/hw_queues.h"
#include "core/tx/krx5_poll.h"
#include "core/tx/sender_sg.h"
#include "utils/stat/stat_message.h"

namespace kestavox {

// The data path of one send ring: the writer of its send queue, the poller of its completion
// queue and the count of free WQEs between them. The free count, the pacing accumulator and the
// indices belong to the committing thread.
class DpLogic {
public:
    // Throws KestaDevNotSupp for an adapter whose queues this path cannot write, HwException
    // for a queue description it cannot use. `stats` may be null.
    DpLogic(const kestavox_dev_data& dev, const kestavox_hw_wq& wq, const kestavox_hw_cq& cq,
            double dummy_interval, double seed, stat_ring_tx* stats);
    DpLogic(const DpLogic&) = delete;
    DpLogic& operator=(const DpLogic&) = delete;

    SenderInterface& get_sender() { return *m_sender; }
    PollInterface& get_poller() { return *m_poller; }
    uint16_t& get_free_wqes() { return m_free_wqes; }

    // The pacing accumulator, which starts at the seed: 0 where the pacing starts afresh.
    void set_accumulator(double value) { m_sender->set_accumulator(value); }
    double get_dummy_interval() const { return m_sender->get_dummy_interval(); }

    // Whether the transmit path writes this adapter's queues; logs why not.
    static bool is_supported(const kestavox_dev_data& dev);

private:
    std::unique_ptr<SenderSG> m_sender;
    std::unique_ptr<PollInterface> m_poller;
    stat_ring_tx* m_stats;
    uint16_t m_free_wqes;
};

} // namespace kestavox
