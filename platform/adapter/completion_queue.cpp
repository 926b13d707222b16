#include "platform/adapter/completion_queue.h"

#include <cstdlib>
#include <cstring>
#include <endian.h>

namespace kestavox::swa {

namespace {
constexpr size_t page_size = 4096;
constexpr size_t arm_doorbell_offset = 0x20;
// Opcode 0xF (no entry) in the high nibble, owner bit 1: hardware owns every entry at first.
constexpr uint8_t invalid_op_own = 0xF1;
} // namespace

void* alloc_pages(size_t bytes) {
    void* p = nullptr;
    size_t rounded = (bytes + page_size - 1) / page_size * page_size;
    if (rounded == 0 || posix_memalign(&p, page_size, rounded) != 0)
        return nullptr;
    std::memset(p, 0, rounded);
    return p;
}

CompletionQueue::CompletionQueue(uint32_t cqn, uint32_t cqe_cnt, uint32_t cqe_size)
    : m_cqn(cqn), m_cqe_cnt(cqe_cnt), m_cqe_size(cqe_size) {
    m_buf = static_cast<uint8_t*>(alloc_pages(static_cast<size_t>(cqe_cnt) * cqe_size));
    m_dbrec = static_cast<uint32_t*>(alloc_pages(64));
    m_page = static_cast<uint8_t*>(alloc_pages(page_size));
    if (!m_buf || !m_dbrec || !m_page) {
        std::free(m_buf);
        std::free(m_dbrec);
        std::free(m_page);
        m_buf = nullptr;
        m_dbrec = nullptr;
        m_page = nullptr;
        return;
    }
    for (uint32_t i = 0; i < cqe_cnt; ++i)
        m_buf[static_cast<size_t>(i) * cqe_size + op_own_offset()] = invalid_op_own;
    m_uar_record.page = m_page;
}

CompletionQueue::~CompletionQueue() {
    std::free(m_buf);
    std::free(m_dbrec);
    std::free(m_page);
}

bool CompletionQueue::take_doorbell_event() {
    // The library arms with one 64-bit store: the doorbell is read whole, as it was written.
    uint64_t db = be64toh(__atomic_load_n(
        reinterpret_cast<const uint64_t*>(m_page + arm_doorbell_offset), __ATOMIC_ACQUIRE));
    if (db == 0)
        return false; // never armed
    uint32_t cmd = static_cast<uint32_t>(db >> 32);
    int sn = static_cast<int>((cmd >> 28) & 3);
    if (sn == m_last_event_sn)
        return false; // this arm already gave its event
    uint32_t ci = cmd & 0xffffff;
    uint32_t pending = (produced() - ci) & 0xffffff;
    if (pending == 0 || pending >= 0x800000)
        return false;
    m_last_event_sn = sn;
    return true;
}

} // namespace kestavox::swa
