#include "platform/adapter/engine_keys.h"

#include <algorithm>

namespace kestavox::swa {

const KeyRange* KeyCache::fetch(uint32_t lkey, Slot& slot) {
    uint64_t generation = m_table.generation();
    if (generation != m_generation) {
        // A key came or went: every cached description may be stale.
        for (Slot& s : m_slots)
            s.valid = false;
        m_generation = generation;
    }
    KeyRange range;
    if (!m_table.describe(lkey, range))
        return nullptr;
    slot.lkey = lkey;
    slot.range = range;
    slot.valid = true;
    return &slot.range;
}

GatherResult KeyCache::copy_other(const KeyRange& r, uint64_t addr, uint32_t len,
                                  FrameWriter& out) {
    if (r.kind == KeyRange::Kind::sink) {
        out.zeros(len);
        return GatherResult::ok;
    }
    m_scratch.clear();
    if (!pattern_segments(r, addr, len, m_scratch))
        return GatherResult::out_of_range;
    for (const HostSegment& s : m_scratch) {
        auto n = static_cast<uint32_t>(s.len);
        if (s.host)
            out.copy(s.host, n);
        else
            out.zeros(n);
    }
    return GatherResult::ok;
}

GatherResult KeyCache::segments(uint32_t lkey, uint64_t addr, uint64_t len,
                                std::vector<HostSegment>& out) {
    const KeyRange* r = find(lkey);
    if (!r)
        return GatherResult::unknown_key;
    if (r->kind == KeyRange::Kind::plain) {
        if (!in_range(*r, addr, len))
            return GatherResult::out_of_range;
        out.push_back({r->host + (addr - r->start), len});
        return GatherResult::ok;
    }
    if (r->kind == KeyRange::Kind::sink) {
        out.push_back({nullptr, len});
        return GatherResult::ok;
    }
    return pattern_segments(*r, addr, len, out) ? GatherResult::ok : GatherResult::out_of_range;
}

// As the key table translates a pattern key, from the pieces cached of it.
bool KeyCache::pattern_segments(const KeyRange& r, uint64_t addr, uint64_t len,
                                std::vector<HostSegment>& out) {
    if (r.period == 0 || !in_range(r, addr, len))
        return false;
    const size_t before = out.size();
    uint64_t off = addr - r.start;
    while (len > 0) {
        const uint64_t rep = off / r.period;
        uint64_t within = off % r.period;
        size_t i = 0;
        while (within >= r.pieces[i].entry_size) {
            within -= r.pieces[i].entry_size;
            ++i;
        }
        const PatternPiece& p = r.pieces[i];
        const uint64_t chunk = std::min(len, p.entry_size - within);
        if (p.host) {
            const uint64_t at = rep * p.stride + within; // from the inner key's first address
            if (at > p.inner_len || chunk > p.inner_len - at) {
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
