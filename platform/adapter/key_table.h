// The adapter's memory-key table: translates (key, address, length) into host memory for the
// adapter's engine. Shared between the control plane and the engine thread, so it is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/adapter/swa_api.h"
#include "platform/qfab/qfab.h"

namespace kestavox::swa {

// A piece of host memory; `host` is null for the reserved sink (writes are discarded, reads
// give zeros).
struct HostSegment {
    uint8_t* host;
    uint64_t len;
};

struct PatternElement {
    uint32_t lkey;
    uint64_t entry_size;
    uint64_t stride;
};

struct KeyEntry {
    qfab::mkey_kind kind;
    uint32_t flags;
    uint64_t addr;             // address the key was created with
    uint64_t len;              // bytes covered (pattern: one repetition times the repeat count)
    uint8_t* host;             // host memory of the first byte (direct, reference, extern)
    uint32_t foreign_lkey = 0; // extern: the value the adapter did not create
    uint32_t parent_lkey = 0;  // reference: the key it lies in
    uint64_t repeat_count = 0; // pattern
    std::vector<PatternElement> elements; // pattern
    uint32_t users = 0;                   // live pattern keys that refer to this key

    bool zero_based() const { return (flags & qfab::MKEY_FLAGS_ZERO_BASED) != 0; }
    // First valid address of the key's own address space.
    uint64_t start() const { return zero_based() ? 0 : addr; }
};

// One element of a pattern key as the engine caches it: its entries in the host memory of the
// key it lies in (null host: the sink).
struct PatternPiece {
    uint8_t* host;      // host memory of the inner key's first address; null: the sink
    uint64_t inner_len; // the inner key's length (unbounded for the sink)
    uint64_t entry_size;
    uint64_t stride;
};

// What the engine caches of a key: a plain key (direct, reference, extern) is one host range;
// the sink discards writes and reads as zeros; a pattern key is its pieces, repeated.
struct KeyRange {
    enum class Kind { plain, sink, pattern } kind = Kind::plain;
    uint8_t* host = nullptr; // plain: host memory of `start`
    uint64_t start = 0;      // first valid address of the key's address space
    uint64_t len = 0;
    // Pattern: one repetition's pieces in order, and its length (their entry sizes' sum).
    std::vector<PatternPiece> pieces;
    uint64_t period = 0;

    // Whether [addr, addr + len) lies within the key's address space.
    bool contains(uint64_t addr, uint64_t len) const {
        return addr >= start && addr - start <= this->len && len <= this->len - (addr - start);
    }
};

// Appends the host segments of [addr, addr + len) of a described key; false (nothing appended)
// when the range lies outside the key or, for a pattern, outside one of its elements.
KSWA_API bool key_segments(const KeyRange& r, uint64_t addr, uint64_t len,
                           std::vector<HostSegment>& out);

class KSWA_API KeyTable {
public:
    explicit KeyTable(uint32_t adapter_index) : m_adapter_index(adapter_index) {}

    // Adds an entry and returns its new key value; 0 when the entry is refused. A key over host
    // memory (direct, extern) is refused unless all of it is mapped readable and writable.
    uint32_t add(KeyEntry entry, qfab::status& st);
    // True when [addr, addr + len) is mapped readable and writable in this process: no part
    // unmapped, inaccessible or read-only, and no wrap past the top of the address space.
    static bool host_range_usable(uint64_t addr, uint64_t len);
    void remove(uint32_t lkey);
    bool contains(uint32_t lkey) const;
    bool lookup(uint32_t lkey, KeyEntry& out) const;
    size_t size() const;

    // Appends the host segments of [addr, addr + len) in key `lkey`; false (and nothing
    // appended) when the key is unknown or the range lies outside it.
    bool translate(uint32_t lkey, uint64_t addr, uint64_t len, std::vector<HostSegment>& out) const;

    // False when the key is unknown (or a reference whose parent is gone, or a pattern with
    // such an element).
    bool describe(uint32_t lkey, KeyRange& out) const;
    // Changes whenever a key is added or removed, so that cached descriptions can be dropped.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    // Host range of the key's first byte and length, for keys that are plain host ranges.
    bool host_range_locked(uint32_t lkey, uint8_t*& host, uint64_t& len) const;
    bool describe_pattern_locked(const KeyEntry& e, KeyRange& out) const;

    uint32_t m_adapter_index;
    uint32_t m_next = 1;
    mutable std::mutex m_mutex; // guards m_entries and m_next
    std::unordered_map<uint32_t, KeyEntry> m_entries;
    std::atomic<uint64_t> m_generation{0};
};

} // namespace kestavox::swa
