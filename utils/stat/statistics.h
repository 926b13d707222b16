#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <kestavox_export.h>

#include "utils/stat/shared_mem.h"
#include "utils/stat/stat_message.h"
#include "utils/stat/stat_ring.h"

namespace kestavox {

// The statistics segments of one process. A monitoring process constructs one with the data
// size and the process id of the library's process and reads through the exported functions
// below; inside the library the publisher derives from it.
//
// The segments' owner (the user the library's process runs as) can shrink them under a
// reader's mappings, and the next access past the new end then raises SIGBUS. A monitoring
// program that must outlive that guards its calls (kvox_stat_reader does).

class KVOX_API statistics {
public:
    statistics(uint64_t data_size, uint32_t process_id);
    virtual ~statistics();
    statistics(const statistics&) = delete;
    statistics& operator=(const statistics&) = delete;

    // Attaches to the segments and copies the initialisation block to `out`: 0 when both
    // segments are open, -1 when one cannot be opened or does not belong to the user the
    // process runs as (or there is no such process), -2 when the data segment holds no valid
    // initialisation block (it has been written over, or was never written, or names another
    // control segment than the process's). Both names come from the process id; the data
    // segment is mapped read-only, the control segment read-write, and neither is resized.
    int kvox_stat_init(init_stat_info& out);
    // Asks for the record types whose bits are set; 0 stops publishing and resets the ring.
    void set_stat_config(uint64_t word);
    // 1 with the next record in `out`; 0 when there is none yet or the next one is bad.
    int pop_message(stat_message& out);

    const std::string& data_name() const noexcept { return m_data_name; }
    const std::string& control_name() const noexcept { return m_control_name; }

protected:
    stat_control_block* control() const noexcept {
        return m_control ? static_cast<stat_control_block*>(m_control->addr()) : nullptr;
    }
    void make_ring(uint64_t ring_size);

    std::unique_ptr<shared_mem> m_control;
    std::unique_ptr<shared_mem> m_data;
    std::string m_control_name;
    std::string m_data_name;
    uint64_t m_data_size;
    // The producer's copy of the configuration word: types whose bit is clear are not written.
    std::atomic<uint64_t> m_config{0};
    uint32_t m_process_id;
    std::unique_ptr<StatRing> m_ring; // over both segments once they are open
};

} // namespace kestavox
