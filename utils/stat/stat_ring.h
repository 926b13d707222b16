#pragma once

#include <cstdint>

#include "utils/stat/stat_message.h"

namespace kestavox {

// Records back to back in a ring of bytes, with one producer and one consumer that may live in
// different processes. A record that does not fit before the end continues at position 0. The
// three indices live wherever the owner keeps them (the shared control block, or the session
// ring itself) and are only touched atomically.
class StatRing {
public:
    StatRing(void* buffer, uint32_t size, uint32_t* consumer, uint32_t* restart,
             uint32_t* producer);

    // Where a write caught up with the reader: its start, its end and the reader's position.
    struct overflow {
        uint32_t prev;
        uint32_t next;
        uint32_t consumer;
    };

    // Producer: appends `msg` (whose type and size the caller has checked). True when the write
    // covered the reader's position; the reader is then sent to this record.
    bool write(const stat_message& msg, overflow& lap);

    enum class pop_result { record, empty, bad };
    // Consumer: copies the next record to `out`. A bad record (unknown type, wrong size, or
    // running past what the producer published) leaves the reader where it is, with its type
    // and size in `out`.
    pop_result read(stat_message& out);

    // Both sides idle: every index to 0.
    void reset();

    uint32_t size() const noexcept { return m_size; }

private:
    void copy_out(uint32_t pos, void* to, uint32_t n) const;

    uint8_t* m_buffer;
    uint32_t m_size;
    uint32_t* m_consumer;
    uint32_t* m_restart;
    uint32_t* m_producer;
};

} // namespace kestavox
