// Failure injection and live-object counting shared by every part of the software adapter.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "platform/adapter/swa_api.h"
#include "platform/adapter/swa_test_api.h"

namespace kestavox::swa {

class KSWA_API Faults {
public:
    static Faults& instance();
    void arm(Fault op, int status, int times, int skip = 0);
    void clear();
    // 0 when the operation goes on, else the status it must fail with.
    int take(Fault op) {
        if (!m_any.load(std::memory_order_relaxed))
            return 0;
        return take_slow(op);
    }

private:
    struct Entry {
        int status = 0;
        int times = 0; // < 0: always
        int skip = 0;  // calls that succeed before the failures
    };
    int take_slow(Fault op);
    std::atomic<bool> m_any{false};
    std::mutex m_mutex; // guards m_entries
    std::array<Entry, static_cast<size_t>(Fault::count_)> m_entries{};
};

inline int fault(Fault op) {
    return Faults::instance().take(op);
}

KSWA_API void live_add(ObjectKind kind, long delta);

// Counts one live object of its kind for as long as it exists.
template <ObjectKind K> struct LiveObject {
    LiveObject() { live_add(K, 1); }
    LiveObject(const LiveObject&) { live_add(K, 1); }
    LiveObject& operator=(const LiveObject&) = default;
    ~LiveObject() { live_add(K, -1); }
};

void note_key_released_while_used();

// The id a key-id query reports: `actual`, unless a test asked for the previous one again.
uint32_t reported_key_id(uint32_t actual);

} // namespace kestavox::swa

namespace kestavox::swa {
// Socket-library knobs set through the test API.
KSWA_API size_t listing_null_entries();
KSWA_API bool extra_api_missing();
} // namespace kestavox::swa
