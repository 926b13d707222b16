/*
 * Builds a send stream's chunks and hands them out through queues guarded by m_mutex. The media
 * constructor makes two passes over the memory blocks. The first sizes one library allocation for
 * every header and payload region the application left null. The second carves that allocation in
 * the same order, gets a memory key for each block and ring, and makes StaticChunks, while the
 * generic constructor makes DynamicChunks. Chunks travel free, user, poll, free, and skipped
 * chunks wait in staged lists until the chunk just before them completes, which keeps the free
 * queue in index order.
 */
#include "core/tx/chunk_mgr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/kestavox_exceptions.h"
#include "core/tx/dynamic_chunk.h"
#include "core/tx/ring_tx.h"
#include "core/tx/static_chunk.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// Rounds up to a multiple of align, which must be nonzero: align_up(100, 64) is 163 / 64 * 64 =
// 128.
uint64_t align_up(uint64_t value, uint64_t align) {
    return (value + align - 1) / align * align;
}

int ring_count_of(const tx_rings& rings) {
    // A second ring exists only when slot 1 is set; the constructors check slot 0 themselves.
    return rings[1] ? 2 : 1;
}

// The creation of the stream answers the registration's own status.
[[noreturn]] void throw_registration_failure(kvox_status_t status, const void* addr, size_t len) {
    throw MemRegException("registration failed", status, reinterpret_cast<uint64_t>(addr), len);
}

} // namespace

// Only a registration that succeeded has all four fields set; a failed one has its key cleared to
// 0, so nothing is deregistered.
chunk_mem_reg::~chunk_mem_reg() {
    if (ring && addr && len && key)
        ring->dereg_mem(key);
}

uint16_t ChunkMgr::min_avail_packets(int ring_count) const {
    // Starts at the largest value so the result is the smallest count among the rings.
    uint16_t avail = UINT16_MAX;
    for (int r = 0; r < ring_count; ++r)
        avail = std::min(avail, m_rings[r]->get_avail_packets_to_send());
    return avail;
}

void ChunkMgr::register_library_memory(int ring_count) {
    for (int r = 0; r < ring_count; ++r) {
        // One registration per ring covers the whole library allocation. The object is made before
        // reg_mem so that m_regs owns its later deregistration.
        auto reg =
            std::make_unique<chunk_mem_reg>(m_allocator->addr(), m_allocator->len(), m_rings[r]);
        if (const kvox_status_t st = m_rings[r]->reg_mem(reg->addr, reg->len, reg->key);
            st != KVOX_OK) {
            // Cleared so the destructor, which runs as reg drops during the throw, does not
            // deregister a key that was never granted.
            reg->key = 0;
            KLOG_ERROR("registration of mem_block {} sz {} failed", reg->addr, reg->len);
            throw_registration_failure(st, reg->addr, reg->len);
        }
        // Kept per ring for every chunk whose block has no data_ptr of its own.
        m_lib_key[r] = reg->key;
        m_regs.push_back(std::move(reg));
    }
}

ChunkMgr::ChunkMgr(const kvox_buffer_attr& attr, const tx_rings& rings)
    : m_rings(rings), m_chunk_size(attr.chunk_size_in_strides) {
    KLOG_DEBUG("creating chunkmgr mem_block_array_len: {} m_chunk_size_in_stride: {} "
               "data_stride_size: {}, app header {}",
               attr.mem_block_array_len, attr.chunk_size_in_strides, attr.data_stride_size,
               attr.app_hdr_stride_size);
    if (attr.mem_block_array_len == 0 || attr.chunk_size_in_strides == 0 ||
        attr.data_stride_size == 0 || !attr.mem_block_array || !rings[0]) {
        KLOG_ERROR("chunk_size_in_stride {} payload_stride_size {} and mem_block_array_len {} must "
                   "be bigger than 0 ",
                   attr.chunk_size_in_strides, attr.data_stride_size, attr.mem_block_array_len);
        throw std::invalid_argument("kvox_buffer_attr invalid");
    }
    const int ring_count = ring_count_of(rings);
    const uint16_t avail = min_avail_packets(ring_count);
    // Every packet of a chunk must fit on the ring with the fewest free sending slots, since avail
    // is the minimum over the rings.
    if (avail < m_chunk_size) {
        KLOG_ERROR("m_chunk_size_in_stride {} cannot be more than {}", m_chunk_size, avail);
        throw std::invalid_argument("m_chunk_size_in_stride to big");
    }

    const uint64_t line = static_cast<uint64_t>(get_cacheline_size());
    const bool app_hdrs = attr.app_hdr_stride_size != 0;
    const kvox_mem_block* blocks = attr.mem_block_array;
    const uint64_t blocks_num = attr.mem_block_array_len;
    uint64_t lib_size = 0;
    // mp_eligible starts false whenever application headers are in use.
    bool mp_eligible = !app_hdrs;
    // This first pass only sizes library memory. With chunk size 4, 3 chunks, data stride 1000 and
    // a 64-byte line, the block has 12 packets and 12000 payload bytes. 12000 % 64 is 32, so a
    // later block makes the layout ineligible, and lib_size grows through align_up to 12032.
    for (uint64_t b = 0; b < blocks_num; ++b) {
        const uint64_t packets = m_chunk_size * blocks[b].chunks_num;
        if (app_hdrs && !blocks[b].app_hdr_ptr)
            lib_size = align_up(lib_size + uint64_t{attr.app_hdr_stride_size} * packets, line);
        if (!blocks[b].data_ptr) {
            const uint64_t payload = uint64_t{attr.data_stride_size} * packets;
            // The pattern key addresses packet i at i payload strides from the start: padding
            // between blocks would shift every later block.
            if (payload % line != 0 && b + 1 < blocks_num)
                mp_eligible = false;
            lib_size = align_up(lib_size + payload, line);
        }
        // One pattern key spans one payload region: the library's, or block 0's alone.
        if (b > 0 && (blocks[b].data_ptr || blocks[0].data_ptr))
            mp_eligible = false;
    }
    // Nothing is allocated when every block brought its own header and payload memory; m_allocator
    // then stays null.
    if (lib_size > 0) {
        m_allocator = getMemAllocator();
        size_t granted = 0;
        if (!m_allocator || !m_allocator->allocateMemory(lib_size, granted)) {
            KLOG_ERROR("registration of mem_block {} sz {} failed", 0, lib_size);
            throw std::bad_alloc();
        }
        // m_mem_obtained counts the amount the allocator reports as granted, not lib_size.
        m_mem_obtained += granted;
        register_library_memory(ring_count);
    }

    // This second pass must advance the cursor exactly as lib_size grew in the first: the header
    // region, then the payload region of each block, each rounded to the line. Otherwise chunks
    // would overlap or overrun the allocation.
    uint8_t* lib_cursor = m_allocator ? static_cast<uint8_t*>(m_allocator->addr()) : nullptr;
    uint32_t index = 0;
    uint32_t block0_key[Chunk::k_max_rings] = {};
    uint8_t* block0_addr = nullptr;
    uint64_t block0_len = 0;
    for (uint64_t b = 0; b < blocks_num; ++b) {
        const kvox_mem_block& block = blocks[b];
        // A block with no chunks is refused only in this pass; the first pass counted it as zero
        // bytes.
        if (block.chunks_num == 0) {
            KLOG_ERROR("chunks num 0 is invalid");
            throw std::invalid_argument("chunks_num invalid");
        }
        const uint64_t packets = m_chunk_size * block.chunks_num;
        uint8_t* hdr_mem = static_cast<uint8_t*>(block.app_hdr_ptr);
        if (app_hdrs && !hdr_mem) {
            hdr_mem = lib_cursor;
            lib_cursor += align_up(uint64_t{attr.app_hdr_stride_size} * packets, line);
        }
        uint8_t* payload_mem = static_cast<uint8_t*>(block.data_ptr);
        const uint64_t payload_len = uint64_t{attr.data_stride_size} * packets;
        if (!payload_mem) {
            payload_mem = lib_cursor;
            lib_cursor += align_up(payload_len, line);
        }
        uint32_t keys[Chunk::k_max_rings] = {};
        // Each ring gets a key for this block's payload. It is the library key when the block has
        // no data_ptr, or the application's key checked against the whole range when it supplies
        // keys. Otherwise it is a fresh registration that m_regs owns.
        for (int r = 0; r < ring_count; ++r) {
            if (!block.data_ptr) {
                keys[r] = m_lib_key[r];
            } else if (attr.attr_flags & KVOX_BUFFER_ATTR_USER_MKEYS) {
                keys[r] = block.data_mkey[r];
                // A key that does not hold the whole block would fail its packets one by one,
                // on the adapter, long after the stream was made.
                if (!m_rings[r]->user_key_holds(keys[r], payload_mem, payload_len)) {
                    KLOG_ERROR("key {:#x} of mem_block {} does not hold its {} bytes at {}",
                               keys[r], b, payload_len, static_cast<void*>(payload_mem));
                    throw_registration_failure(KVOX_ERR_MEM_REGISTRATION, payload_mem,
                                               payload_len);
                }
            } else {
                auto reg = std::make_unique<chunk_mem_reg>(payload_mem, payload_len, m_rings[r]);
                if (const kvox_status_t st = m_rings[r]->reg_mem(payload_mem, payload_len, reg->key);
                    st != KVOX_OK) {
                    reg->key = 0;
                    KLOG_ERROR("registration of chunk {} sz {} failed",
                               static_cast<void*>(payload_mem), payload_len);
                    throw_registration_failure(st, payload_mem, payload_len);
                }
                keys[r] = reg->key;
                m_regs.push_back(std::move(reg));
            }
        }
        // Block 0's keys and range are kept for the pattern layout when there is no library
        // allocation.
        if (b == 0) {
            std::copy(keys, keys + Chunk::k_max_rings, block0_key);
            block0_addr = payload_mem;
            block0_len = payload_len;
        }
        // Chunk j of a block holds packets j*m_chunk_size up to one before (j+1)*m_chunk_size.
        // With chunk size 4, chunk 2 starts at packet 8 in both the header and the payload region.
        for (uint64_t j = 0; j < block.chunks_num; ++j) {
            const uint64_t first = j * m_chunk_size;
            std::unique_ptr<UserHdrChunk> hdrs;
            if (app_hdrs)
                hdrs = std::make_unique<UserHdrChunk>(
                    hdr_mem + first * attr.app_hdr_stride_size, attr.app_hdr_stride_size,
                    m_chunk_size,
                    block.app_hdr_size_arr ? block.app_hdr_size_arr + first : nullptr);
            const uint16_t* sizes = block.data_size_arr ? block.data_size_arr + first : nullptr;
            // Only the first packet size of each chunk is checked against zero.
            if (sizes && sizes[0] == 0) {
                KLOG_ERROR("failed setting chunk {} in mem block {} starting size of {} is zero", j,
                           b, 0);
                throw ParamException("packet size is 0", KVOX_ERR_BAD_PARAM_2);
            }
            chunk_data ring_data[Chunk::k_max_rings];
            take_header_strides(ring_data, ring_count);
            auto chunk = std::make_unique<StaticChunk>(
                payload_mem + first * attr.data_stride_size, attr.data_stride_size, m_chunk_size,
                sizes, std::move(hdrs), ring_data, ring_count, keys, index++);
            if (!chunk->m_uniform_sizes)
                mp_eligible = false;
            // The free queue takes a raw pointer; m_chunks keeps ownership for the manager's
            // lifetime.
            m_free_q.push_back(chunk.get());
            m_chunks.push_back(std::move(chunk));
        }
    }

    // For each ring the library key is preferred, else block 0's key. When the layout is eligible
    // and a key exists, a failed layout creation disables MP WQEs on that ring only. An ineligible
    // layout disables them on every ring, and an eligible layout with no key leaves the ring as it
    // is.
    for (int r = 0; r < ring_count; ++r) {
        RingTX& ring = *m_rings[r];
        const uint32_t key = m_lib_key[r] ? m_lib_key[r] : block0_key[r];
        if (key && mp_eligible) {
            void* base = m_allocator ? m_allocator->addr() : block0_addr;
            const size_t len = m_allocator ? m_allocator->len() : block0_len;
            const kvox_status_t ret = ring.create_umr_layout(key, base, len);
            if (ret != KVOX_OK) {
                KLOG_ERROR("TX UMR Layout failed! = {}", ret);
                ring.disable_mp_wqe();
            }
        } else if (!mp_eligible) {
            KLOG_DEBUG("MP_WQE disabled for ring {}", r);
            ring.disable_mp_wqe();
        }
    }
}

// Asks each ring for m_chunk_size header strides for the next chunk, together with its header
// length, stride, key and template.
void ChunkMgr::take_header_strides(chunk_data* out, int ring_count) {
    for (int r = 0; r < ring_count; ++r) {
        RingTX& ring = *m_rings[r];
        out[r] = {ring.get_net_addr(m_chunk_size), ring.get_net_hdr_len(), ring.get_hdr_stride(),
                  ring.get_hdr_key(), ring.get_net_header_template()};
        // A ring with fewer strides than a chunk has packets cannot give it headers.
        if (!out[r].hdr_addr)
            throw std::invalid_argument("not enough network strides");
    }
}

// Generic chunks get header strides but no payload memory; their payload entries are written at
// commit.
void ChunkMgr::create_chunk(uint32_t index, int ring_count) {
    chunk_data ring_data[Chunk::k_max_rings];
    take_header_strides(ring_data, ring_count);
    auto chunk = std::make_unique<DynamicChunk>(m_chunk_size, ring_data, ring_count, index);
    m_free_q.push_back(chunk.get());
    m_chunks.push_back(std::move(chunk));
}

ChunkMgr::ChunkMgr(uint64_t chunk_size, uint64_t chunks_num, const tx_rings& rings, int ring_count)
    : m_rings(rings), m_chunk_size(chunk_size) {
    // A count outside 1 to k_max_rings is clamped before the rings are checked, so 0 becomes 1.
    ring_count = std::clamp(ring_count, 1, int{Chunk::k_max_rings});
    if (chunk_size == 0 || !rings[0] || (ring_count == 2 && !rings[1]))
        throw std::invalid_argument("kvox_buffer_attr invalid");
    for (int r = 0; r < ring_count; ++r) {
        const uint16_t avail = m_rings[r]->get_avail_packets_to_send();
        // Each ring is checked on its own here, unlike the minimum taken in the media constructor.
        if (avail < chunk_size) {
            KLOG_ERROR("ring: {} m_chunk_size_in_stride {} cannot be more than {}", r, chunk_size,
                       avail);
            throw std::invalid_argument("m_chunk_size_in_stride to big");
        }
    }
    // Indices run from 0, so they match positions in m_chunks; a chunks_num of 0 leaves every
    // queue empty.
    for (uint64_t i = 0; i < chunks_num; ++i)
        create_chunk(static_cast<uint32_t>(i), ring_count);
    KLOG_DEBUG("actual_q size: {} free_q size: {}, total stride num: {}", m_chunks.size(),
               m_free_q.size(), chunks_num * chunk_size);
}

// Returns null when the free queue is empty. Without to_user the chunk leaves the free queue but
// joins no other, so it is in no queue until a push_chunk_to_* call places it.
Chunk* ChunkMgr::get_next_avail_chunk(bool to_user) {
    std::lock_guard lock(m_mutex);
    Chunk* chunk = m_free_q.pop_front();
    if (chunk && to_user)
        m_user_q.push_back(chunk);
    return chunk;
}

Chunk* ChunkMgr::front_chunk_to_send() {
    std::lock_guard lock(m_mutex);
    // Peeks at the oldest handed-out chunk without removing it.
    Chunk* chunk = m_user_q.front();
    if (!chunk)
        KLOG_DEBUG("no chunk to send");
    return chunk;
}

void ChunkMgr::cycle_user_to_poll_q() {
    std::lock_guard lock(m_mutex);
    // The oldest handed-out chunk is the one moved, so posting follows hand-out order.
    Chunk* chunk = m_user_q.pop_front();
    if (!chunk) {
        KLOG_DEBUG("no chunk to move from user to poll");
        return;
    }
    m_poll_q.push_back(chunk);
}

void ChunkMgr::cycle_poll_to_free_q() {
    std::lock_guard lock(m_mutex);
    // A completion frees the oldest posted chunk. Its index is recorded only while staged lists
    // exist, and then at most one staged list, the oldest, can rejoin per completion.
    Chunk* chunk = m_poll_q.pop_front();
    if (!chunk) {
        KLOG_DEBUG("no chunk to move from poll to free");
        return;
    }
    if (!m_staged.empty())
        m_last_freed_index = chunk->m_chunk_index;
    m_free_q.push_back(chunk);
    if (!m_staged.empty())
        cycle_staged_to_free_q();
}

// Runs under m_mutex. The oldest staged list rejoins only when its first chunk directly follows
// the last freed one, with wrap: of 8 chunks, freeing index 7 releases a list that starts at 0.
bool ChunkMgr::cycle_staged_to_free_q() {
    if (m_staged.empty() || m_chunks.empty())
        return false;
    ChunkList& oldest = *m_staged.front();
    const Chunk* first = oldest.front();
    if (!first || first->m_chunk_index != (m_last_freed_index + 1) % m_chunks.size())
        return false;
    // The whole list goes to the back of the free queue in its own order, then the emptied list is
    // dropped.
    while (Chunk* chunk = oldest.pop_front())
        m_free_q.push_back(chunk);
    m_staged.pop_front();
    return true;
}

void ChunkMgr::skip_chunks_in_free_q(size_t n) {
    // An n of 0 returns before taking the lock.
    if (n == 0)
        return;
    std::lock_guard lock(m_mutex);
    auto staged = std::make_unique<ChunkList>();
    // Takes up to n chunks from the free front and stops early when the queue runs dry.
    for (size_t i = 0; i < n; ++i) {
        Chunk* chunk = m_free_q.pop_front();
        if (!chunk) {
            KLOG_DEBUG("no free chunk to skip, {} of {} skipped", i, n);
            break;
        }
        staged->push_back(chunk);
    }
    // An empty list is never staged: it would have no first chunk to match and would block every
    // later list.
    if (!staged->empty())
        m_staged.push_back(std::move(staged));
}

int ChunkMgr::cancel_all_unsent_chunks() {
    std::lock_guard lock(m_mutex);
    // Walking from the newest and pushing each unposted chunk to the free front leaves them at the
    // front in hand-out order, ahead of chunks already free.
    while (Chunk* chunk = m_user_q.back()) {
        m_user_q.erase(chunk);
        // A chunk already posted on one of its rings is in flight there: it returns to the
        // free queue through its completion, like every posted chunk.
        if (chunk->is_posted_anywhere())
            m_poll_q.push_back(chunk);
        else
            m_free_q.push_front(chunk);
    }
    // Always returns 0.
    return 0;
}

Chunk* ChunkMgr::front_chunk_free() {
    std::lock_guard lock(m_mutex);
    return m_free_q.front();
}

Chunk* ChunkMgr::front_chunk_in_poll() {
    std::lock_guard lock(m_mutex);
    return m_poll_q.front();
}

Chunk* ChunkMgr::back_chunk_in_poll() {
    std::lock_guard lock(m_mutex);
    return m_poll_q.back();
}

void ChunkMgr::take_back_newest_posted() {
    std::lock_guard lock(m_mutex);
    // Only the newest posted chunk can be taken back. It goes to the free front, so the next
    // hand-out gives it again.
    Chunk* chunk = m_poll_q.back();
    if (!chunk)
        return;
    m_poll_q.erase(chunk);
    chunk->unpost();
    m_free_q.push_front(chunk);
}

void ChunkMgr::release_posted_chunks() {
    std::lock_guard lock(m_mutex);
    // Posted chunks return first, in posting order, then the staged lists from the oldest, all at
    // the back of the free queue.
    while (Chunk* chunk = m_poll_q.pop_front()) {
        chunk->unpost();
        m_free_q.push_back(chunk);
    }
    // Nothing completes any more: staged chunks would wait for ever.
    while (!m_staged.empty()) {
        while (Chunk* chunk = m_staged.front()->pop_front())
            m_free_q.push_back(chunk);
        m_staged.pop_front();
    }
}

void ChunkMgr::print_all_chunks() const {
    for (size_t i = 0; i < m_chunks.size(); ++i) {
        KLOG_DEBUG("Chunk # {}: {}", i, static_cast<const void*>(m_chunks[i].get()));
        // Prints every ring slot of each chunk, whatever the stream's ring count, and does not
        // take m_mutex.
        for (int r = 0; r < Chunk::k_max_rings; ++r)
            m_chunks[i]->print(r);
    }
}

} // namespace kestavox
