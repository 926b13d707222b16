#pragma once

#include <cstddef>
#include <cstdint>

#include "core/tx/kesta_sge.h"

namespace kestavox {

// Writes send work requests into one send queue. `sges` are big-endian entries, two per packet
// (network header, payload). `free` is the caller's count of free WQEs: a request takes what it
// writes from it, or writes nothing and returns 0 when it does not fit. A non-zero `time`
// queues the request's doorbell for a timer; zero rings it now.
class SenderInterface {
public:
    virtual ~SenderInterface() = default;

    // WQEs written: packets, leading dummies and pacing dummies.
    virtual size_t send(kesta_sge* sges, size_t packets, uint16_t& free, uint64_t& time,
                        bool completion, bool no_trailing_dummies, size_t leading_dummies) = 0;
    // One multi-packet WQE over `pattern_entry` (host order) when no dummy is due, else `send`.
    virtual size_t mp_send(kesta_sge* sges, kesta_sge& pattern_entry, size_t packets,
                           uint16_t& free, uint64_t& time, uint16_t packet_size, bool completion,
                           bool no_trailing_dummies, size_t leading_dummies) = 0;
    // WQEs such a request would take now; the pacing state is not changed.
    virtual size_t get_wqes_amount(size_t packets, bool no_trailing_dummies, size_t leading_dummies,
                                   bool multi_packet) = 0;
    virtual size_t send_dummy_packets(kesta_sge& entry, uint16_t& free, uint16_t count,
                                      bool completion, bool advance_accumulator) = 0;
    // Rings the oldest queued doorbell (timer thread).
    virtual void locked_db() = 0;
    // Rings every queued doorbell whose send time is at most `time`, oldest first, and stops at
    // the first one that is not yet due (timer thread).
    virtual void locked_db_until(uint64_t time) = 0;
    // Takes back every WQE no doorbell has rung yet (those behind queued doorbells): the
    // queued doorbells are dropped and the producer index returns to the last one rung. The
    // WQEs taken back; the caller adds them to its free count.
    virtual uint16_t take_back_unrung() = 0;
    virtual uint16_t get_avail_packets_to_send(uint16_t n) = 0;
};

} // namespace kestavox
