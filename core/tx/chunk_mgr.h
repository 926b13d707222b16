#pragma once

#include <array>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <kestavox.h>

#include "core/device/mem_allocator.h"
#include "core/tx/chunk.h"

namespace kestavox {

class RingTX;

// One memory registration of a stream's payload on one send ring; deregistered when dropped.
struct chunk_mem_reg {
    chunk_mem_reg(void* a, size_t l, std::shared_ptr<RingTX> r)
        : addr(a), len(l), ring(std::move(r)) {}
    ~chunk_mem_reg();
    chunk_mem_reg(const chunk_mem_reg&) = delete;
    chunk_mem_reg& operator=(const chunk_mem_reg&) = delete;

    void* addr;
    size_t len;
    std::shared_ptr<RingTX> ring;
    uint32_t key = 0;
};

using tx_rings = std::array<std::shared_ptr<RingTX>, Chunk::k_max_rings>;

// Owns a send stream's chunks, its library packet memory and its registrations, and moves the
// chunks between queues: free -> user (with the application) -> poll (posted) -> free. Chunks
// skipped by the application wait in staged lists so that they rejoin the free queue in
// creation order.
class ChunkMgr {
public:
    // A media stream over `attr`'s memory blocks. Throws std::invalid_argument or
    // ParamException (a chunk whose first packet is empty).
    ChunkMgr(const kvox_buffer_attr& attr, const tx_rings& rings);
    // A generic stream of `chunks_num` chunks of `chunk_size` packets on `ring_count` rings.
    ChunkMgr(uint64_t chunk_size, uint64_t chunks_num, const tx_rings& rings, int ring_count);
    ~ChunkMgr() = default;
    ChunkMgr(const ChunkMgr&) = delete;
    ChunkMgr& operator=(const ChunkMgr&) = delete;

    Chunk* get_next_avail_chunk(bool to_user);
    Chunk* front_chunk_to_send();
    void cycle_user_to_poll_q();
    void cycle_poll_to_free_q();
    void skip_chunks_in_free_q(size_t n);
    // Handed-out chunks go back to the front of the free queue in creation order; one already
    // posted on a ring goes to the back of the poll queue instead.
    int cancel_all_unsent_chunks();
    // The chunk the next hand-out gives, left in the free queue; null when none is free.
    Chunk* front_chunk_free();
    // The oldest posted chunk, left in the poll queue; null when none is in flight.
    Chunk* front_chunk_in_poll();
    // The newest posted chunk, left in the poll queue; null when none is in flight.
    Chunk* back_chunk_in_poll();
    // The newest posted chunk leaves the poll queue for the front of the free queue, ready on
    // every ring: its WQEs were taken back before the adapter saw them.
    void take_back_newest_posted();
    // A send queue stopped: nothing in flight will complete. Every posted and staged chunk
    // goes back to the free queue.
    void release_posted_chunks();
    void push_chunk_to_poll_q(Chunk* chunk) { m_poll_q.push_back(chunk); }
    void push_chunk_to_user_q(Chunk* chunk) { m_user_q.push_back(chunk); }
    void push_chunk_to_free_q(Chunk* chunk) { m_free_q.push_back(chunk); }
    bool is_busy() const { return !m_poll_q.empty() || !m_user_q.empty(); }
    void print_all_chunks() const;

    uint64_t get_chunk_size() const { return m_chunk_size; }
    uint64_t get_mem_obtained() const { return m_mem_obtained; }
    size_t get_chunks_num() const { return m_chunks.size(); }
    Chunk* get_chunk(size_t i) const { return m_chunks[i].get(); }
    uint64_t free_count() const { return m_free_q.size(); }
    uint64_t user_count() const { return m_user_q.size(); }
    uint64_t poll_count() const { return m_poll_q.size(); }
    uint32_t get_lib_key(int ring) const { return m_lib_key[ring]; }

private:
    // Called under m_mutex.
    bool cycle_staged_to_free_q();
    uint16_t min_avail_packets(int ring_count) const;
    void register_library_memory(int ring_count);
    void create_chunk(uint32_t index, int ring_count);
    // The next chunk's header strides on every ring.
    void take_header_strides(chunk_data* out, int ring_count);

    ChunkList m_free_q;
    ChunkList m_user_q;
    ChunkList m_poll_q;
    std::deque<std::unique_ptr<ChunkList>> m_staged;
    tx_rings m_rings;
    uint64_t m_chunk_size;
    std::unique_ptr<MemAllocator> m_allocator;
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::list<std::unique_ptr<chunk_mem_reg>> m_regs;
    // Guards the queues for hand-out, the cycles and skips.
    mutable std::mutex m_mutex;
    uint64_t m_mem_obtained = 0;
    uint32_t m_lib_key[Chunk::k_max_rings] = {};
    uint32_t m_last_freed_index = 0;
};

} // namespace kestavox
