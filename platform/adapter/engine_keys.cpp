/*
 * Holds the out-of-line paths of KeyCache. When find misses, fetch refills the slot from the key
 * table, first clearing every slot if the table's generation has moved. copy_other gathers data
 * from keys that are not plain: a sink gives zeros, and any other kind is copied piece by piece.
 * segments breaks a range into host segments for received data.
 */
#include "platform/adapter/engine_keys.h"

namespace kestavox::swa {

const KeyRange* KeyCache::fetch(uint32_t lkey, Slot& slot) {
    uint64_t generation = m_table.generation();
    if (generation != m_generation) {
        // A key came or went: every cached description may be stale.
        for (Slot& s : m_slots)
            s.valid = false;
        // Recording the generation here means the slots are cleared once per change, not on every
        // fetch.
        m_generation = generation;
    }
    KeyRange range;
    // An unknown key is not cached, so each lookup of it goes to the table again.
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
    if (!key_segments(r, addr, len, m_scratch))
        return GatherResult::out_of_range;
    for (const HostSegment& s : m_scratch) {
        auto n = static_cast<uint32_t>(s.len);
        // A segment without host memory reads as zeros, as the sink does.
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
    return key_segments(*r, addr, len, out) ? GatherResult::ok : GatherResult::out_of_range;
}

} // namespace kestavox::swa
