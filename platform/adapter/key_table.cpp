/*
 * Keeps the adapter's memory keys in one map under one mutex and turns a key plus an address range
 * into host memory segments. add checks direct and extern keys against the process's mappings
 * before it locks, places a reference key inside its parent's host range, raises the users counts
 * of a pattern's elements and picks a fresh key value; remove lowers those counts again. describe
 * flattens one key into a KeyRange, and key_segments walks that KeyRange without touching the
 * table, so a caller may keep it until generation changes. translate does both steps at once.
 */
#include "platform/adapter/key_table.h"

#include <cstdio>
#include <cstring>

#include "platform/adapter/faults.h"
#include "platform/adapter/swa_debug.h"

namespace kestavox::swa {

bool KeyTable::host_range_usable(uint64_t addr, uint64_t len) {
    // Zero length is refused, and so is a range whose end wraps past 2^64 (addr 0xFFFFFFFFFFFFFFF0
    // with len 0x20 sums below addr).
    if (len == 0 || addr + len < addr)
        return false;
    const uint64_t end = addr + len;
    // The "e" mode flag (a glibc extension) opens the file close-on-exec.
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return false;
    // The mappings come in address order: walk them from `addr` on, with no gap, until `end`.
    uint64_t covered = addr;
    char line[512];
    // The walk stops as soon as the covered prefix reaches `end`, without reading the rest of the
    // file.
    while (covered < end && std::fgets(line, sizeof(line), maps)) {
        unsigned long long from = 0, to = 0;
        char perms[5] = {};
        // perms takes at most four characters, such as "rw-p"; a line that does not begin with a
        // range and permissions is skipped.
        if (std::sscanf(line, "%llx-%llx %4s", &from, &to, perms) != 3)
            continue;
        // A line longer than the buffer (a long path) continues in the next read.
        if (!std::strchr(line, '\n'))
            while (std::fgets(line, sizeof(line), maps) && !std::strchr(line, '\n')) {
            }
        // A mapping that ends at or below the covered point adds nothing.
        if (to <= covered)
            continue;
        // A hole before the next mapping, or a mapping that is not both readable and writable,
        // ends the walk short of `end`, so the result is false. Example: addr 0x1000, len 0x3000,
        // rw mappings 0x0-0x2000 and 0x2000-0x4000 take covered to 0x2000, then 0x4000, which
        // equals end: true.
        if (from > covered || perms[0] != 'r' || perms[1] != 'w')
            break;
        covered = to;
    }
    std::fclose(maps);
    return covered >= end;
}

uint32_t KeyTable::add(KeyEntry entry, qfab::status& st) {
    st = qfab::STATUS_OK;
    // The engine reads and writes the memory of these keys directly: like a kernel driver
    // pinning the pages of a registration, refuse memory that is not there to be used.
    if ((entry.kind == qfab::MKEY_DIRECT || entry.kind == qfab::MKEY_EXTERN) &&
        !host_range_usable(reinterpret_cast<uint64_t>(entry.host), entry.len)) {
        SWA_DEBUG("key over %#llx + %#llx refused: not mapped for reading and writing",
                  static_cast<unsigned long long>(entry.addr),
                  static_cast<unsigned long long>(entry.len));
        st = qfab::STATUS_INVALID_PARAM;
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reference key's `addr` is read as a pointer into its parent's host memory; it must lie
    // within the parent, and its length must fit in the rest. Example: a parent of 100 bytes with
    // want at offset 90 and len 20 leaves only 10 bytes, so the key is refused as out of range.
    if (entry.kind == qfab::MKEY_REFERENCE) {
        uint8_t* phost = nullptr;
        uint64_t plen = 0;
        // Only a direct, reference or extern parent has a host range; a missing parent, the sink
        // or a pattern all give NOT_FOUND.
        if (!host_range_locked(entry.parent_lkey, phost, plen)) {
            st = qfab::STATUS_NOT_FOUND;
            return 0;
        }
        auto* want = reinterpret_cast<uint8_t*>(entry.addr);
        if (want < phost || static_cast<uint64_t>(want - phost) > plen ||
            entry.len > plen - static_cast<uint64_t>(want - phost)) {
            st = qfab::STATUS_OUT_OF_RANGE;
            return 0;
        }
        entry.host = want;
    }
    // Every element is checked before any count is raised, so a refused pattern leaves no users
    // count changed.
    if (entry.kind == qfab::MKEY_PATTERN) {
        for (const PatternElement& e : entry.elements) {
            auto it = m_entries.find(e.lkey);
            // Elements are plain keys or the sink: a pattern inside a pattern is refused.
            if (it == m_entries.end()) {
                st = qfab::STATUS_NOT_FOUND;
                return 0;
            }
            if (it->second.kind == qfab::MKEY_PATTERN) {
                st = qfab::STATUS_INVALID_PARAM;
                return 0;
            }
        }
        for (const PatternElement& e : entry.elements)
            ++m_entries[e.lkey].users;
    }
    // 24-bit index and the adapter's index in the low byte; skip values still in use.
    uint32_t lkey = 0;
    // m_next starts at 1 and skips 0 when it wraps, so a key value is at least 0x100 and never
    // equals the refusal value 0. Example: m_next 5 on adapter 2 gives 0x502.
    do {
        lkey = (m_next << 8) | (m_adapter_index & 0xff);
        m_next = (m_next + 1) & 0xffffff;
        if (m_next == 0)
            m_next = 1;
    } while (m_entries.count(lkey) != 0);
    m_entries.emplace(lkey, std::move(entry));
    // Raised only after the map changes, so a reader that sees the new generation and describes
    // again finds the new key.
    m_generation.fetch_add(1, std::memory_order_release);
    return lkey;
}

void KeyTable::remove(uint32_t lkey) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(lkey);
    if (it == m_entries.end())
        return;
    // The key is still removed; the patterns that use it then fail to describe, since an element
    // lookup misses.
    if (it->second.users != 0) {
        SWA_DEBUG("key %#x released while %u pattern key(s) still use it", lkey, it->second.users);
        note_key_released_while_used();
    }
    if (it->second.kind == qfab::MKEY_PATTERN) {
        for (const PatternElement& e : it->second.elements) {
            auto user = m_entries.find(e.lkey);
            // The check on users keeps a count from wrapping below zero.
            if (user != m_entries.end() && user->second.users > 0)
                --user->second.users;
        }
    }
    m_entries.erase(it);
    m_generation.fetch_add(1, std::memory_order_release);
}

bool KeyTable::contains(uint32_t lkey) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.count(lkey) != 0;
}

bool KeyTable::lookup(uint32_t lkey, KeyEntry& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(lkey);
    if (it == m_entries.end())
        return false;
    out = it->second;
    return true;
}

size_t KeyTable::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

bool KeyTable::describe(uint32_t lkey, KeyRange& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(lkey);
    if (it == m_entries.end())
        return false;
    const KeyEntry& e = it->second;
    switch (e.kind) {
    case qfab::MKEY_RESERVED:
        // The sink has no host memory and no address space of its own.
        out = {KeyRange::Kind::sink, nullptr, 0, 0, {}, 0};
        return true;
    case qfab::MKEY_PATTERN:
        return describe_pattern_locked(e, out);
    case qfab::MKEY_REFERENCE:
        // A reference keeps the host pointer fixed by add, but is valid only while its parent key
        // exists.
        if (m_entries.count(e.parent_lkey) == 0)
            return false;
        break;
    case qfab::MKEY_DIRECT:
    case qfab::MKEY_EXTERN:
        break;
    }
    // For a zero-based key start() is 0, so `host` maps address 0.
    out = {KeyRange::Kind::plain, e.host, e.start(), e.len, {}, 0};
    return true;
}

bool KeyTable::describe_pattern_locked(const KeyEntry& e, KeyRange& out) const {
    out = {KeyRange::Kind::pattern, nullptr, e.start(), e.len, {}, 0};
    for (const PatternElement& el : e.elements) {
        auto it = m_entries.find(el.lkey);
        if (it == m_entries.end())
            return false;
        const KeyEntry& inner = it->second;
        if (inner.kind == qfab::MKEY_REFERENCE && m_entries.count(inner.parent_lkey) == 0)
            return false;
        if (inner.kind == qfab::MKEY_RESERVED)
            out.pieces.push_back({nullptr, ~uint64_t{0}, el.entry_size, el.stride});
        else
            out.pieces.push_back({inner.host, inner.len, el.entry_size, el.stride});
        // Example: elements with entry sizes 8 and 4 and a repeat count of 10 give a period of 12
        // and a length of 120, replacing the entry's own len.
        out.period += el.entry_size;
    }
    out.len = out.period * e.repeat_count;
    return true;
}

bool KeyTable::host_range_locked(uint32_t lkey, uint8_t*& host, uint64_t& len) const {
    auto it = m_entries.find(lkey);
    if (it == m_entries.end())
        return false;
    const KeyEntry& e = it->second;
    if (e.kind != qfab::MKEY_DIRECT && e.kind != qfab::MKEY_REFERENCE &&
        e.kind != qfab::MKEY_EXTERN)
        return false;
    host = e.host;
    len = e.len;
    return true;
}

bool KeyTable::translate(uint32_t lkey, uint64_t addr, uint64_t len,
                         std::vector<HostSegment>& out) const {
    KeyRange r;
    // The description is taken under the lock; the segments are computed after it is released.
    return describe(lkey, r) && key_segments(r, addr, len, out);
}

bool key_segments(const KeyRange& r, uint64_t addr, uint64_t len, std::vector<HostSegment>& out) {
    switch (r.kind) {
    case KeyRange::Kind::sink:
        // The sink accepts any address and length and yields one null segment.
        out.push_back({nullptr, len});
        return true;
    case KeyRange::Kind::plain:
        if (!r.contains(addr, len))
            return false;
        // An empty range inside the key succeeds without appending.
        if (len != 0)
            out.push_back({r.host + (addr - r.start), len});
        return true;
    case KeyRange::Kind::pattern:
        break;
    }
    // A zero period (no elements, or only zero entry sizes) is refused, which also keeps the
    // division below from dividing by zero.
    if (r.period == 0 || !r.contains(addr, len))
        return false;
    const size_t before = out.size();
    uint64_t off = addr - r.start;
    while (len > 0) {
        // Example: pieces of 8 and 4 (period 12) at off 30 give rep 2 and within 6, which falls in
        // the first piece with 2 bytes left in it.
        const uint64_t rep = off / r.period;
        uint64_t within = off % r.period;
        size_t i = 0;
        // The loop stays within the pieces, since within is below the period, the sum of their
        // sizes.
        while (within >= r.pieces[i].entry_size) {
            within -= r.pieces[i].entry_size;
            ++i;
        }
        const PatternPiece& p = r.pieces[i];
        const uint64_t chunk = std::min(len, p.entry_size - within);
        if (p.host) {
            // Example: stride 16, rep 2 and within 6 give byte 38 of the inner key, and it must
            // hold the whole chunk.
            const uint64_t at = rep * p.stride + within; // from the inner key's first address
            if (at > p.inner_len || chunk > p.inner_len - at) {
                // Trimming back to the size on entry keeps the rule that a failure appends
                // nothing.
                out.resize(before);
                return false;
            }
            out.push_back({p.host + at, chunk});
        } else {
            out.push_back({nullptr, chunk});
        }
        off += chunk;
        len -= chunk;
    }
    return true;
}

} // namespace kestavox::swa
