// The soak run's last line: what it checked and, for each check that failed, that one by name.
#pragma once

#include <cstdint>
#include <string>

namespace kestavox::soak {

struct SoakChecks {
    uint64_t sent = 0;
    uint64_t lost = 0;
    uint64_t counted = 0; // of the lost, counted by the adapter for the streams' destinations
    uint64_t bad = 0;
    uint64_t stalls = 0; // calls into the library stalled beyond what the machine took
    bool steady = true;  // heap in use, descriptors, mappings and threads where they were
    bool kept = false;   // resident memory grew by what the allocator keeps, not what is in use
    bool cleaned_up = true;
};

// Whether the run passed the checks of its packets and calls.
inline bool whole(const SoakChecks& c) {
    return c.lost == c.counted && c.bad == 0 && c.sent != 0 && c.stalls == 0;
}

inline std::string soak_result(const SoakChecks& c) {
    std::string line;
    auto add = [&line](const std::string& part) { line += (line.empty() ? "" : ", ") + part; };
    auto count = [](uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (c.sent == 0)
        add("NOTHING SENT");
    else if (c.lost > c.counted || c.bad != 0) {
        if (c.lost > c.counted)
            add(count(c.lost - c.counted, "PACKET LOST", "PACKETS LOST") + " beyond the " +
                std::to_string(c.counted) + " the adapter counted");
        if (c.bad != 0)
            add(count(c.bad, "PACKET BAD", "PACKETS BAD"));
    } else if (c.counted != 0) {
        add("nothing lost beyond the " + std::to_string(c.counted) +
            " packets the adapter counted, nothing bad");
    } else {
        add("nothing lost or bad");
    }
    if (c.stalls != 0)
        add(count(c.stalls, "CALL INTO THE LIBRARY STALLED", "CALLS INTO THE LIBRARY STALLED"));
    if (!c.steady)
        add("RESOURCES GREW");
    else if (c.kept)
        add("resources steady (resident memory grew by what the allocator keeps, not by what is "
            "in use)");
    else
        add("resources steady");
    if (!c.cleaned_up)
        add("kvox_cleanup failed");
    return "result: " + line;
}

} // namespace kestavox::soak
