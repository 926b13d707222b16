// The engine's view of the key table: a few recently used keys are kept as plain host ranges, so
// that gathering a WQE's data costs one table lookup per new key rather than one per segment.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/adapter/key_table.h"

namespace kestavox::swa {

enum class GatherResult { ok, unknown_key, out_of_range };

class KeyCache {
public:
    explicit KeyCache(const KeyTable& table) : m_table(table) {}

    // Copies [addr, addr + len) of key `lkey` to `dst` (the sink reads as zeros).
    GatherResult copy(uint32_t lkey, uint64_t addr, uint64_t len, uint8_t* dst);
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
    const KeyRange* find(uint32_t lkey);

    const KeyTable& m_table;
    uint64_t m_generation = ~uint64_t{0};
    std::array<Slot, 8> m_slots{};
    std::vector<HostSegment> m_scratch;
};

} // namespace kestavox::swa
