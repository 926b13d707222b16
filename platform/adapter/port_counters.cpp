/*
 * Publishes port and per-destination counters as small text files, each value held both in memory
 * and in a shared mapping of its file that is rewritten in place on every change. publish makes
 * the hw_counters and flows directories under a port directory, maps one file per port counter,
 * then one folder of files per known destination; add_destination maps a new destination's files
 * at once if publish has already run, else at the next publish. The values, the mappings, the flow
 * map and the flows directory are all guarded by one mutex. File names put the drop reasons after
 * the named counters, and a destination folder only gets files for the drops a destination counts.
 */
#include "platform/adapter/port_counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kestavox::swa {

namespace {
// The count right-aligned in a fixed width and a newline: rewritten in place, never resized.
constexpr size_t counter_text = 21;

char* map_counter_file(const std::string& path) {
    // O_TRUNC and then ftruncate leave a file of exactly counter_text zero bytes, ready to be
    // mapped.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    void* map = ftruncate(fd, counter_text) == 0
                    ? mmap(nullptr, counter_text, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    // The descriptor can be closed at once: the shared mapping stays valid without it.
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<char*>(map);
}

void unmap_counter_file(char*& text) {
    if (text)
        munmap(text, counter_text);
    text = nullptr;
}

void write_counter(char* text, uint64_t value) {
    if (!text)
        return;
    char line[counter_text + 1];
    // A uint64_t has at most 20 digits, so it always fits the 20-wide field; 42 becomes 18 spaces,
    // "42" and a newline. The line's extra byte is for the terminating NUL, which is not copied.
    std::snprintf(line, sizeof(line), "%20" PRIu64 "\n", value);
    std::memcpy(text, line, counter_text);
}

bool make_dir(const std::string& path) {
    // An existing directory counts as made, so publishing again over the same directory succeeds.
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Maps one file per name in `dir` (an empty name: no file), each showing its value; false
// (nothing left mapped) when one cannot be.
template <size_t N>
bool map_counter_files(const std::string& dir, const std::array<std::string, N>& names,
                       std::array<char*, N>& text, const std::array<uint64_t, N>& values) {
    // The new mappings are built aside, so a failure leaves the mappings already in `text` as they
    // were and unmaps only the new ones.
    std::array<char*, N> made{};
    for (size_t i = 0; i < N; ++i) {
        if (names[i].empty())
            continue;
        made[i] = map_counter_file(dir + "/" + names[i]);
        if (!made[i]) {
            for (char*& t : made)
                unmap_counter_file(t);
            return false;
        }
    }
    for (size_t i = 0; i < N; ++i) {
        // Each old mapping is replaced and the new file shows the current value; a slot with no
        // name stays null, and write_counter skips it.
        unmap_counter_file(text[i]);
        text[i] = made[i];
        write_counter(text[i], values[i]);
    }
    return true;
}

// The files of the counters `Counter` names, then one per drop reason (`of_destination`: only
// those a destination counts).
template <typename Counter, size_t N>
std::array<std::string, N> counter_names(bool of_destination) {
    constexpr size_t first = static_cast<size_t>(Counter::count_);
    // count_ is the number of named counters, so the drop names start at index `first`; names left
    // empty for drops a destination does not count get no file.
    static_assert(first + PortCounters::drop_count_of == N, "every counter named");
    std::array<std::string, N> names;
    for (size_t i = 0; i < first; ++i)
        names[i] = PortCounters::name(static_cast<Counter>(i));
    for (size_t i = 0; i < PortCounters::drop_count_of; ++i)
        if (!of_destination || for_destination(static_cast<RxDrop>(i)))
            names[first + i] = PortCounters::name(static_cast<RxDrop>(i));
    return names;
}
} // namespace

const char* PortCounters::name(PortCounter c) {
    switch (c) {
    case PortCounter::out_of_buffer:
        return "out_of_buffer";
    case PortCounter::rx_discards:
        return "rx_discards";
    case PortCounter::rx_too_long:
        return "rx_too_long";
    case PortCounter::rx_host_drops:
        return "rx_host_drops";
    case PortCounter::tx_late_packets:
        return "tx_late_packets";
    case PortCounter::tx_late_max_ns:
        return "tx_late_max_ns";
    case PortCounter::tx_late_ns:
        return "tx_late_ns";
    case PortCounter::count_:
        break;
    }
    return "";
}

const char* PortCounters::name(FlowCounter c) {
    switch (c) {
    case FlowCounter::out_of_buffer:
        return "out_of_buffer";
    case FlowCounter::rx_too_long:
        return "rx_too_long";
    case FlowCounter::rx_host_drops:
        return "rx_host_drops";
    case FlowCounter::count_:
        break;
    }
    return "";
}

std::string PortCounters::name(RxDrop why) {
    static const char* const reasons[] = {
        "inbox_full",    "no_rule",  "root_miss",       "table_miss", "no_forward",
        "steering_loop", "no_queue", "queue_not_ready", "no_wqe",     "too_long",
        "key_fault",     "cq_full",  "no_sequence",     "malformed",  "fragment"};
    static_assert(std::size(reasons) == drop_count_of, "a name for every reason");
    const auto i = static_cast<size_t>(why);
    // A value beyond the known reasons gives an empty name, and so no file.
    return i < drop_count_of ? std::string("rx_drop_") + reasons[i] : std::string();
}

std::string PortCounters::folder(const Destination& d) {
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", d.ip >> 24, (d.ip >> 16) & 0xff,
                  (d.ip >> 8) & 0xff, d.ip & 0xff, static_cast<unsigned>(d.port));
    return text;
}

const std::array<std::string, PortCounters::count_of>& PortCounters::port_names() {
    // Built once, on the first call.
    static const auto names = counter_names<PortCounter, count_of>(false);
    return names;
}

const std::array<std::string, PortCounters::flow_count_of>& PortCounters::flow_names() {
    static const auto names = counter_names<FlowCounter, flow_count_of>(true);
    return names;
}

PortCounters::~PortCounters() {
    // Only the mappings go; the files stay on disk with their last values.
    for (char*& text : m_text)
        unmap_counter_file(text);
    for (auto& [d, f] : m_flows)
        for (char*& text : f.text)
            unmap_counter_file(text);
}

bool PortCounters::publish(const std::string& port_dir) {
    // The directories are made before the lock is taken.
    const std::string counters = port_dir + "/hw_counters";
    const std::string flows = port_dir + "/flows";
    if (!make_dir(counters) || !make_dir(flows))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // When the port files cannot be mapped, m_flows_dir stays unset, so later destinations are not
    // published either.
    if (!map_counter_files(counters, port_names(), m_text, m_values))
        return false;
    m_flows_dir = flows;
    bool ok = true;
    for (auto& [d, f] : m_flows)
        ok = publish_flow_locked(d, f) && ok;
    return ok;
}

bool PortCounters::publish_flow_locked(const Destination& d, Flow& f) {
    const std::string dir = m_flows_dir + "/" + folder(d);
    return make_dir(dir) && map_counter_files(dir, flow_names(), f.text, f.values);
}

void PortCounters::set(PortCounter c, uint64_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    set_locked(static_cast<size_t>(c), value);
}

void PortCounters::set_locked(size_t i, uint64_t value) {
    // An unchanged value does not rewrite its file.
    if (m_values[i] == value)
        return;
    m_values[i] = value;
    write_counter(m_text[i], value);
}

uint64_t PortCounters::get(PortCounter c) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values[static_cast<size_t>(c)];
}

void PortCounters::set_drops(const std::array<uint64_t, drop_count_of>& values) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < drop_count_of; ++i)
        set_locked(slot(static_cast<RxDrop>(i)), values[i]);
}

uint64_t PortCounters::get(RxDrop why) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values[slot(why)];
}

void PortCounters::add_destination(const Destination& d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A destination added twice keeps its existing values and files.
    auto [it, added] = m_flows.try_emplace(d);
    if (added && !m_flows_dir.empty())
        publish_flow_locked(d, it->second);
}

bool PortCounters::count(const Destination& d, FlowCounter c, uint64_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return count_locked(d, static_cast<size_t>(c), n);
}

bool PortCounters::count(const Destination& d, RxDrop why, uint64_t n) {
    // A drop that a destination does not count is refused without taking the lock.
    if (!for_destination(why))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return count_locked(d, flow_slot(why), n);
}

bool PortCounters::count_locked(const Destination& d, size_t i, uint64_t n) {
    auto it = m_flows.find(d);
    // Counting for a destination that was never added does nothing and returns false.
    if (it == m_flows.end())
        return false;
    Flow& f = it->second;
    f.values[i] += n;
    write_counter(f.text[i], f.values[i]);
    return true;
}

uint64_t PortCounters::get(const Destination& d, FlowCounter c) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_flows.find(d);
    // An unknown destination reads as zero.
    return it == m_flows.end() ? 0 : it->second.values[static_cast<size_t>(c)];
}

uint64_t PortCounters::get(const Destination& d, RxDrop why) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_flows.find(d);
    return it == m_flows.end() ? 0 : it->second.values[flow_slot(why)];
}

} // namespace kestavox::swa
