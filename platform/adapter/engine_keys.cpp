#include "platform/adapter/engine_keys.h"

#include <cstring>

namespace kestavox::swa {

namespace {
bool in_range(const KeyRange& r, uint64_t addr, uint64_t len) {
    return addr >= r.start && addr - r.start <= r.len && len <= r.len - (addr - r.start);
}
} // namespace

const KeyRange* KeyCache::find(uint32_t lkey) {
    uint64_t generation = m_table.generation();
    if (generation != m_generation) {
        // A key came or went: every cached description may be stale.
        for (Slot& s : m_slots)
            s.valid = false;
        m_generation = generation;
    }
    // Key values carry their table index above the adapter byte.
    Slot& slot = m_slots[(lkey >> 8) % m_slots.size()];
    if (slot.valid && slot.lkey == lkey)
        return &slot.range;
    KeyRange range;
    if (!m_table.describe(lkey, range))
        return nullptr;
    slot.lkey = lkey;
    slot.range = range;
    slot.valid = true;
    return &slot.range;
}

GatherResult KeyCache::copy(uint32_t lkey, uint64_t addr, uint64_t len, uint8_t* dst) {
    const KeyRange* r = find(lkey);
    if (!r)
        return GatherResult::unknown_key;
    switch (r->kind) {
    case KeyRange::Kind::plain:
        if (!in_range(*r, addr, len))
            return GatherResult::out_of_range;
        std::memcpy(dst, r->host + (addr - r->start), len);
        return GatherResult::ok;
    case KeyRange::Kind::sink:
        std::memset(dst, 0, len);
        return GatherResult::ok;
    case KeyRange::Kind::pattern:
        break;
    }
    m_scratch.clear();
    if (!m_table.translate(lkey, addr, len, m_scratch))
        return GatherResult::out_of_range;
    for (const HostSegment& s : m_scratch) {
        if (s.host)
            std::memcpy(dst, s.host, s.len);
        else
            std::memset(dst, 0, s.len);
        dst += s.len;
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
    return m_table.translate(lkey, addr, len, out) ? GatherResult::ok : GatherResult::out_of_range;
}

} // namespace kestavox::swa
