// The engine's view of the key table: a few recently used keys are kept as plain host ranges (a
// pattern key as its pieces), so that gathering a WQE's data or placing a received frame costs
// one table lookup per new key rather than a locked lookup per segment.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/adapter/engine_checksum.h"
#include "platform/adapter/key_table.h"

namespace kestavox::swa {

enum class GatherResult { ok, unknown_key, out_of_range };

class KSWA_API KeyCache {
public:
    explicit KeyCache(const KeyTable& table) : m_table(table) {}

    // Appends [addr, addr + len) of key `lkey` to the frame (the sink reads as zeros).
    GatherResult copy(uint32_t lkey, uint64_t addr, uint32_t len, FrameWriter& out) {
        const KeyRange* r = find(lkey);
        if (!r)
            return GatherResult::unknown_key;
        if (r->kind != KeyRange::Kind::plain)
            return copy_other(*r, addr, len, out);
        if (!r->contains(addr, len))
            return GatherResult::out_of_range;
        out.copy(r->host + (addr - r->start), len);
        return GatherResult::ok;
    }
    // Appends the host segments of [addr, addr + len) of key `lkey`.
    GatherResult segments(uint32_t lkey, uint64_t addr, uint64_t len,
                          std::vector<HostSegment>& out);

private:
    struct Slot {
        uint32_t lkey = 0;
        bool valid = false;
        KeyRange range;
    };
    // Null when the key is unknown.
    const KeyRange* find(uint32_t lkey) {
        // Key values carry their table index above the adapter byte.
        Slot& slot = m_slots[(lkey >> 8) % m_slots.size()];
        if (m_table.generation() == m_generation && slot.valid && slot.lkey == lkey)
            return &slot.range;
        return fetch(lkey, slot);
    }
    const KeyRange* fetch(uint32_t lkey, Slot& slot);
    GatherResult copy_other(const KeyRange& r, uint64_t addr, uint32_t len, FrameWriter& out);

    const KeyTable& m_table;
    uint64_t m_generation = ~uint64_t{0};
    std::array<Slot, 8> m_slots{};
    std::vector<HostSegment> m_scratch;
};

} // namespace kestavox::swa
