#include "utils/stat/statistics.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>

#include "core/kestavox_exceptions.h"
#include "utils/stat/stat_segments.h"

namespace kestavox {

statistics::statistics(uint64_t data_size, uint32_t process_id)
    : m_control_name(k_stat_control_prefix + std::to_string(process_id)),
      m_data_name(k_stat_data_prefix + std::to_string(process_id)), m_data_size(data_size),
      m_process_id(process_id) {}

statistics::~statistics() = default;

void statistics::make_ring(uint64_t ring_size) {
    stat_control_block* c = control();
    m_ring = std::make_unique<StatRing>(m_data->addr(), static_cast<uint32_t>(ring_size),
                                        &c->consumer_index, &c->restart_index, &c->producer_index);
}

namespace {

// True when `segment` belongs to the user that process `pid` runs as: anyone may create a
// segment under that name before the process does, and what it holds would then be theirs.
bool owned_by_process(const shared_mem& segment, uint32_t pid) {
    uid_t uid = 0;
    if (!process_file_owner(pid, uid)) {
        std::cerr << "Error: process " << pid << " not found" << std::endl;
        return false;
    }
    if (segment.owner() != uid) {
        std::cerr << "Error: shared memory " << segment.name() << " belongs to uid "
                  << segment.owner() << ", not to uid " << uid << " of process " << pid
                  << std::endl;
        return false;
    }
    return true;
}

} // namespace

int statistics::kvox_stat_init(init_stat_info& out) {
    m_ring.reset();
    m_data.reset();
    m_control.reset();
    // Only read here: mapped read-only, so that nothing in this process can write the ring.
    try {
        m_data = std::make_unique<shared_mem>(m_data_name.c_str(), KVOX_SHMEM_READ, m_data_size);
    } catch (const KestaVoxException&) {
        std::cerr << "Error: shared memory intialization with size " << m_data_size
                  << " bytes failed" << std::endl;
        return -1;
    }
    if (!owned_by_process(*m_data, m_process_id)) {
        m_data.reset();
        return -1;
    }

    // The block is there only while its exact length stands at the start: after the first
    // record those bytes are a record header.
    const auto* base = static_cast<const uint8_t*>(m_data->addr());
    uint64_t block_size = 0;
    std::memcpy(&block_size, base, sizeof(block_size));
    init_stat_info block{};
    if (block_size == sizeof(init_stat_info) && m_data->length() >= 8 + sizeof(block))
        std::memcpy(&block, base + 8, sizeof(block));
    const bool named = block.control_name[0] != '\0' &&
                       std::memchr(block.control_name, '\0', sizeof(block.control_name)) != nullptr;
    if (block_size != sizeof(init_stat_info) || !named || block.data_size > m_data->length() ||
        block.data_size < 2 * k_stat_max_record || block.data_size >= UINT32_MAX) {
        std::cerr << "Error: initialization block not found" << std::endl;
        m_data.reset();
        return -2;
    }
    // The control segment's name comes from the pid, never from the segment: this process
    // writes into it, and a block written by anyone else could name any object of ours.
    if (m_control_name != block.control_name) {
        std::cerr << "Error: initialization block names control segment " << block.control_name
                  << ", not " << m_control_name << std::endl;
        m_data.reset();
        return -2;
    }
    out = block;

    // The control block is the layout's, whatever size the data segment claims for it.
    try {
        m_control = std::make_unique<shared_mem>(m_control_name.c_str(),
                                                 shmem_ctrl(KVOX_SHMEM_READ | KVOX_SHMEM_WRITE),
                                                 k_stat_control_size);
    } catch (const KestaVoxException&) {
        std::cerr << "Error: shared memory allocation " << m_control_name << " with size "
                  << block.control_size << " bytes failed" << std::endl;
        m_data.reset();
        return -1;
    }
    if (!owned_by_process(*m_control, m_process_id)) {
        m_control.reset();
        m_data.reset();
        return -1;
    }
    make_ring(block.data_size);
    return 0;
}

void statistics::set_stat_config(uint64_t word) {
    if (stat_control_block* c = control())
        std::atomic_ref<uint64_t>(c->config).store(word, std::memory_order_release);
}

int statistics::pop_message(stat_message& out) {
    if (!m_ring)
        return 0;
    switch (m_ring->read(out)) {
    case StatRing::pop_result::record:
        return 1;
    case StatRing::pop_result::bad:
        std::cerr << "Incorrect stat Record type " << out.type << " size " << out.size << std::endl;
        return 0;
    case StatRing::pop_result::empty:
        break;
    }
    return 0;
}

} // namespace kestavox
