#pragma once

#include <cstdint>

#include "utils/stat/stat_message.h"

namespace kestavox {

class session_stat;

// What the statistics drain reads from one stream: its ring and the records the stream keeps
// current. Null members are skipped.
struct stat_session_records {
    session_stat* ring = nullptr;
    stat_message* run = nullptr;
    stat_message* rings[2] = {}; // one ring record per network stream (transmit: up to two)
    uint32_t ring_count = 0;
    stat_message* stop = nullptr;
};

// Implemented by the sessions whose statistics are published.
class StatSource {
public:
    virtual stat_session_records stat_records() = 0;

protected:
    ~StatSource() = default;
};

} // namespace kestavox
