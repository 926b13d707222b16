/*
 * Works out how much ordinary memory one more block can take by starting at no limit and lowering
 * it in turn by the system's available memory, the address-space limit and each memory control
 * group the process belongs to, recording which figure set the final value. Every figure is read
 * as text from files under the proc and cgroup roots in MemorySources, so tests can point them
 * elsewhere. A file that cannot be opened or parsed leaves the room as it was. memory_can_hold
 * adds the free, unreserved huge pages to that room and logs the limiting figure when a request
 * does not fit.
 */
#include "core/device/memory_room.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

// The default roots that every function here reads when no other sources are passed.
MemorySources g_memory_sources;

namespace {

// Returns nullopt only when the file cannot be opened, so an empty file gives an empty string.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the leading decimal after blanks and tabs and ignores what follows, so "2048 kB" gives
// 2048, while "max" or blank text gives nullopt.
std::optional<uint64_t> number_at(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (ec != std::errc{})
        return std::nullopt;
    return value;
}

// The value of `key` in a table of "key value" or "key: value [kB]" lines, in bytes when the
// table gives kB.
std::optional<uint64_t> table_value(const std::string& table, std::string_view key) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        const std::string_view l(line);
        // The key must be followed by ':' or ' ', so a longer key that merely starts with `key` is
        // skipped, and so is a line holding only the key.
        if (l.size() <= key.size() || l.substr(0, key.size()) != key ||
            (l[key.size()] != ':' && l[key.size()] != ' '))
            continue;
        // Example: "MemAvailable:   8000 kB" leaves "   8000 kB", which gives 8000 * 1024 =
        // 8192000 bytes.
        const std::string_view rest = l.substr(key.size() + 1);
        const std::optional<uint64_t> value = number_at(rest);
        if (value && rest.find("kB") != std::string_view::npos)
            return *value * 1024;
        // The first matching line decides, even when its number does not parse.
        return value;
    }
    return std::nullopt;
}

// Keeps the smaller figure together with its name; on a tie the bound recorded earlier stays.
void lower(MemoryRoom& room, uint64_t bytes, const char* bound) {
    if (bytes < room.bytes)
        room = {bytes, bound};
}

// MemAvailable is preferred; the machine's physical memory becomes the bound only when meminfo or
// that line is missing.
void lower_by_system(MemoryRoom& room, const MemorySources& sources) {
    const std::optional<std::string> meminfo = read_text(sources.proc + "/meminfo");
    std::optional<uint64_t> available;
    if (meminfo)
        available = table_value(*meminfo, "MemAvailable");
    if (available) {
        lower(room, *available, "memory the system has available");
        return;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        lower(room, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page),
              "memory of the machine");
}

void lower_by_address_space(MemoryRoom& room, const MemorySources& sources) {
    rlimit limit{};
    // With the limit unreadable or unlimited, the room is left alone.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    uint64_t used = 0;
    // The first field of statm is the process's whole virtual size in pages; times the page size,
    // that is what already counts against RLIMIT_AS.
    if (const std::optional<std::string> statm = read_text(sources.proc + "/self/statm"))
        if (const std::optional<uint64_t> pages = number_at(*statm);
            pages && sysconf(_SC_PAGESIZE) > 0)
            used = *pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Clamped at zero when the process is already over the limit, e.g. a 4 GiB limit with 5 GiB in
    // use gives 0.
    lower(room, limit.rlim_cur > used ? limit.rlim_cur - used : 0,
          "address-space limit (RLIMIT_AS)");
}

// The files of one cgroup hierarchy's memory controller.
struct CgroupFiles {
    // The root to which each group's path is appended.
    std::string mount;
    const char* limit;
    const char* usage;
    const char* inactive_file; // the key in memory.stat
};

// What the groups from `path` up to the hierarchy's root leave, the tightest of them.
void lower_by_groups(MemoryRoom& room, const CgroupFiles& files, std::string path) {
    // Stripping trailing slashes turns the root path "/" into "", which the loop reads as the
    // mount directory itself.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    for (;;) {
        const std::string dir = files.mount + path;
        const std::optional<std::string> limit_text = read_text(dir + "/" + files.limit);
        // "max" (v2) reads as no number: no limit at this level.
        if (const std::optional<uint64_t> limit =
                limit_text ? number_at(*limit_text) : std::nullopt) {
            uint64_t used = 0;
            if (const std::optional<std::string> usage = read_text(dir + "/" + files.usage))
                used = number_at(*usage).value_or(0);
            if (const std::optional<std::string> stat = read_text(dir + "/memory.stat")) {
                const uint64_t inactive = table_value(*stat, files.inactive_file).value_or(0);
                // Inactive file cache is not counted as use, and the result is clamped at zero.
                used = used > inactive ? used - inactive : 0;
            }
            // Example: limit 1000, usage 700 and inactive 200 leave 500 in use, so 500 bytes of
            // room.
            lower(room, *limit > used ? *limit - used : 0, "memory limit of the control group");
        }
        if (path.empty())
            return;
        // Moves to the parent: "/a/b" becomes "/a", then "", which reads the hierarchy root and
        // then ends the loop.
        const size_t up = path.rfind('/');
        path.resize(up == std::string::npos ? 0 : up);
    }
}

void lower_by_cgroup(MemoryRoom& room, const MemorySources& sources) {
    const std::optional<std::string> own = read_text(sources.proc + "/self/cgroup");
    if (!own)
        return;
    std::istringstream lines(*own);
    // "id:controllers:path"; the unified hierarchy (v2) has no controllers listed.
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        // Commas on both ends make ",memory," match only the whole controller name in a list such
        // as "cpu,memory"; an empty list gives ",,", the mark of the unified hierarchy.
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        // A v2 line and a v1 memory line can both be present, and each can lower the room.
        if (controllers == ",,")
            lower_by_groups(room, {sources.cgroup, "memory.max", "memory.current", "inactive_file"},
                            path);
        else if (controllers.find(",memory,") != std::string::npos)
            lower_by_groups(room,
                            {sources.cgroup + "/memory", "memory.limit_in_bytes",
                             "memory.usage_in_bytes", "total_inactive_file"},
                            path);
    }
}

} // namespace

// The order of the steps matters only for which bound is named on a tie, because lower keeps the
// first of equal figures.
MemoryRoom memory_room(const MemorySources& sources) {
    MemoryRoom room;
    lower_by_system(room, sources);
    lower_by_address_space(room, sources);
    lower_by_cgroup(room, sources);
    return room;
}

uint64_t free_huge_page_bytes(const MemorySources& sources) {
    const std::optional<std::string> meminfo = read_text(sources.proc + "/meminfo");
    if (!meminfo)
        return 0;
    // The HugePages_ lines carry no kB and stay counts, while Hugepagesize is in kB and so comes
    // back in bytes.
    const uint64_t free = table_value(*meminfo, "HugePages_Free").value_or(0);
    const uint64_t reserved = table_value(*meminfo, "HugePages_Rsvd").value_or(0);
    const uint64_t size = table_value(*meminfo, "Hugepagesize").value_or(0);
    // Example: 10 free, 2 reserved and 2048 kB pages give 8 * 2097152 = 16777216 bytes; any
    // missing figure reads as 0.
    return free > reserved ? (free - reserved) * size : 0;
}

bool memory_can_hold(uint64_t bytes, const char* what) {
    const MemoryRoom room = memory_room();
    const uint64_t huge = free_huge_page_bytes();
    // The request fits when it is within the room or when the part above the room fits in free
    // huge pages; the subtraction runs only when bytes exceeds room.bytes, so it cannot wrap.
    if (bytes <= room.bytes || bytes - room.bytes <= huge)
        return true;
    KLOG_ERROR("{} of {} bytes cannot be held: the {} leaves {} bytes, and {} bytes of huge pages "
               "are free",
               what, bytes, room.bound, room.bytes, huge);
    return false;
}

} // namespace kestavox
