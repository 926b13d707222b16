/*
 * Finds each port directory of the chosen adapters under sysfs, opens every counter file there
 * once, and keeps the descriptors in per-counter vectors (one descriptor per port that has the
 * file) until the destructor closes them. Each read rereads every descriptor from offset 0 and
 * sums the ports, so one PortCounters or FlowCounters can be polled repeatedly without reopening
 * anything. Pairs of readings are then reduced with growth(), which treats a counter that went
 * backwards as restarted, and are turned into printed summaries, a late-departure bound, or a
 * split of a stream's loss.
 */
#include "tools/media/port_counters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <kestavox.h>

namespace kestavox::media {

namespace {

namespace fs = std::filesystem;

// Indexed by static_cast of PortCounter, so this order must match the enum's order exactly.
const char* const k_names[port_counter_count] = {"out_of_buffer",   "rx_discards",    "rx_too_long",
                                                 "tx_late_packets", "tx_late_max_ns", "tx_late_ns",
                                                 "rx_host_drops"};

// An empty or unreadable file reads 0; strtoull stops at the trailing newline sysfs leaves.
uint64_t read_number(int fd) {
    char text[32];
    return read_small_file(fd, text, sizeof(text)) ? std::strtoull(text, nullptr, 10) : 0;
}

// The ports of the adapter serving `if_name`, or of every adapter when it is "" or no adapter
// names it.
std::vector<fs::path> ports_of(const std::string& if_name) {
    // A set, non-empty SYSFS_PATH replaces /sys; for example "/tmp/fake" gives
    // /tmp/fake/class/infiniband.
    const char* root = std::getenv("SYSFS_PATH");
    const fs::path adapters = fs::path(root && *root ? root : "/sys") / "class" / "infiniband";
    std::error_code ec;
    std::vector<fs::path> chosen, all, ports;
    // The error_code overloads make a missing directory yield no entries instead of throwing.
    for (const fs::directory_entry& adapter : fs::directory_iterator(adapters, ec)) {
        all.push_back(adapter.path());
        if (!if_name.empty() && fs::exists(adapter.path() / "device" / "net" / if_name, ec))
            chosen.push_back(adapter.path());
    }
    // Nothing chosen, whether the name was empty or matched no adapter, means every adapter's
    // ports are read.
    for (const fs::path& adapter : chosen.empty() ? all : chosen)
        for (const fs::directory_entry& port : fs::directory_iterator(adapter / "ports", ec))
            ports.push_back(port.path());
    return ports;
}

// A descriptor is kept only when the open succeeds, so a counter a port lacks adds nothing to the
// sums.
bool open_into(const fs::path& file, std::vector<int>& files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    files.push_back(fd);
    return true;
}

// A counter with no open file sums to 0.
uint64_t sum_of(const std::vector<int>& files) {
    uint64_t v = 0;
    for (int fd : files)
        v += read_number(fd);
    return v;
}

void close_all(const std::vector<int>& files) {
    for (int fd : files)
        close(fd);
}

std::string drop_file(size_t reason) {
    return std::string("rx_drop_") + k_drop_reasons[reason];
}

// The growth of every drop reason that grew: ", rx_drop_<reason> N" each. `but_room`: not those
// that out_of_buffer and rx_too_long shown beside say again.
std::string drops_growth_text(const DropCounts& start, const DropCounts& end, bool but_room) {
    std::string text;
    for (size_t r = 0; r < drop_reason_count; ++r) {
        const std::string reason = k_drop_reasons[r];
        // Skipped by name, so renaming these entries in k_drop_reasons would make them print again
        // beside their flow counters.
        if (but_room && (reason == "no_wqe" || reason == "cq_full" || reason == "too_long"))
            continue;
        if (const uint64_t n = growth(start[r], end[r]); n != 0)
            text += ", " + drop_file(r) + " " + std::to_string(n);
    }
    return text;
}

} // namespace

// The order fixes the index of each reason in DropCounts and the file name drop_file builds from
// it.
const char* const k_drop_reasons[drop_reason_count] = {
    "inbox_full",    "no_rule",  "root_miss",       "table_miss", "no_forward",
    "steering_loop", "no_queue", "queue_not_ready", "no_wqe",     "too_long",
    "key_fault",     "cq_full",  "no_sequence",     "malformed",  "fragment"};

// m_found turns true as soon as any one file on any port opens.
PortCounters::PortCounters(const std::string& if_name) {
    for (const fs::path& port : ports_of(if_name)) {
        for (size_t c = 0; c < port_counter_count; ++c)
            m_found |= open_into(port / "hw_counters" / k_names[c], m_files[c]);
        for (size_t r = 0; r < drop_reason_count; ++r)
            m_found |= open_into(port / "hw_counters" / drop_file(r), m_drop_files[r]);
    }
}

PortCounters::~PortCounters() {
    for (const std::vector<int>& files : m_files)
        close_all(files);
    for (const std::vector<int>& files : m_drop_files)
        close_all(files);
}

// Summing per-port maxima would mean nothing, so the largest is taken: ports reading 3000 and 7000
// give 7000 here, while other counters give 10000.
uint64_t PortCounters::read(PortCounter c) const {
    if (c != PortCounter::tx_late_max_ns)
        return sum_of(m_files[static_cast<size_t>(c)]);
    uint64_t v = 0;
    for (int fd : m_files[static_cast<size_t>(c)])
        v = std::max(v, read_number(fd));
    return v;
}

PortCounts PortCounters::read_all() const {
    PortCounts counts;
    for (size_t c = 0; c < port_counter_count; ++c)
        counts.value[c] = read(static_cast<PortCounter>(c));
    for (size_t r = 0; r < drop_reason_count; ++r)
        counts.drops[r] = sum_of(m_drop_files[r]);
    return counts;
}

// The clock is read after the counters, so read_ns is never earlier than the values it
// accompanies; a failed clock call leaves 0.
LateReading PortCounters::read_late() const {
    LateReading r;
    r.packets = read(PortCounter::tx_late_packets);
    r.sum_ns = read(PortCounter::tx_late_ns);
    r.max_ns = read(PortCounter::tx_late_max_ns);
    if (kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &r.read_ns) != KVOX_OK)
        r.read_ns = 0;
    return r;
}

FlowCounters::FlowCounters(const std::string& if_name, const sockaddr_in& destination) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &destination.sin_addr, ip, sizeof(ip));
    const std::string name = std::string(ip) + ":" + std::to_string(ntohs(destination.sin_port));
    for (const fs::path& port : ports_of(if_name)) {
        const fs::path dir = port / "flows" / name;
        m_found |= open_into(dir / "out_of_buffer", m_out_of_buffer);
        m_found |= open_into(dir / "rx_too_long", m_too_long);
        m_found |= open_into(dir / "rx_host_drops", m_host_drops);
        for (size_t r = 0; r < drop_reason_count; ++r)
            m_found |= open_into(dir / drop_file(r), m_drop_files[r]);
    }
}

FlowCounters::~FlowCounters() {
    close_all(m_out_of_buffer);
    close_all(m_too_long);
    close_all(m_host_drops);
    for (const std::vector<int>& files : m_drop_files)
        close_all(files);
}

FlowCounts FlowCounters::read() const {
    FlowCounts counts{sum_of(m_out_of_buffer), sum_of(m_too_long), sum_of(m_host_drops)};
    for (size_t r = 0; r < drop_reason_count; ++r)
        counts.drops[r] = sum_of(m_drop_files[r]);
    return counts;
}

bool read_small_file(int fd, char* text, size_t size) {
    // pread at offset 0 rereads the same descriptor from its start each time without seeking; size
    // - 1 leaves room for the terminator.
    const ssize_t got = pread(fd, text, size - 1, 0);
    if (got <= 0)
        return false;
    text[got] = '\0';
    return true;
}

std::string interface_of(const in_addr& ip) {
    kvox_device* devices = nullptr;
    size_t count = 0;
    std::string name;
    if (kvox_get_supported_devices_list(&devices, &count) != KVOX_OK)
        return name;
    // The first device and address that match win; the list is freed on every path once it was
    // obtained.
    for (size_t i = 0; i < count && name.empty(); ++i) {
        for (size_t a = 0; a < devices[i].ip_count && name.empty(); ++a)
            if (devices[i].ip_list[a].ipv4.s_addr == ip.s_addr)
                name = devices[i].if_name;
    }
    kvox_free_supported_devices_list(devices);
    return name;
}

uint64_t growth(uint64_t start, uint64_t end) {
    // growth(100, 130) is 30; growth(100, 40) is 40, taking a counter that went back as started
    // anew from 0.
    return end >= start ? end - start : end;
}

uint64_t growth(const PortCounts& start, const PortCounts& end, PortCounter c) {
    return growth(start[c], end[c]);
}

uint64_t late_bound(const LateReading& start, const LateReading& end) {
    const uint64_t sum = growth(start.sum_ns, end.sum_ns);
    // The min keeps the bound no higher than the port's recorded maximum: a sum grown by 12000 ns
    // with max 5000 gives 5000, one grown by 3000 gives 3000.
    if (sum != 0)
        return std::min(sum, end.max_ns);
    // An adapter that keeps no sum: the latest it ever counted.
    return growth(start.packets, end.packets) != 0 ? end.max_ns : 0;
}

std::string receive_growth_text(const PortCounts& start, const PortCounts& end) {
    char text[192];
    std::snprintf(text, sizeof(text),
                  "out_of_buffer %" PRIu64 ", rx_discards %" PRIu64
                  " (frames), rx_host_drops %" PRIu64 ", rx_too_long %" PRIu64,
                  growth(start, end, PortCounter::out_of_buffer),
                  growth(start, end, PortCounter::rx_discards),
                  growth(start, end, PortCounter::rx_host_drops),
                  growth(start, end, PortCounter::rx_too_long));
    // The drop reasons are appended to the fixed part, which snprintf truncates at 191 characters.
    return text + drops_growth_text(start.drops, end.drops, false);
}

std::string flow_growth_text(const FlowCounts& start, const FlowCounts& end) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "out_of_buffer %" PRIu64 ", rx_too_long %" PRIu64 ", rx_host_drops %" PRIu64,
                  growth(start.out_of_buffer, end.out_of_buffer),
                  growth(start.rx_too_long, end.rx_too_long),
                  growth(start.rx_host_drops, end.rx_host_drops));
    return text + drops_growth_text(start.drops, end.drops, true);
}

std::string late_text(const PortCounts& start, const PortCounts& end) {
    const uint64_t late = growth(start, end, PortCounter::tx_late_packets);
    if (late == 0)
        return "";
    char text[128];
    // For example, one late packet with max 7000 ns prints "1 packet left up to 7.0 µs late"; the
    // max is ns divided by 1e3 and the sum by 1e6.
    int n = std::snprintf(text, sizeof(text), "%" PRIu64 " packet%s left up to %.1f µs late", late,
                          late == 1 ? "" : "s",
                          static_cast<double>(end[PortCounter::tx_late_max_ns]) / 1e3);
    // The total is added only when the sum grew, so an adapter that keeps no sum shows count and
    // maximum alone.
    if (const uint64_t sum = growth(start, end, PortCounter::tx_late_ns); sum != 0 && n > 0)
        std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), " (%.1f ms in all)",
                      static_cast<double>(sum) / 1e6);
    return text;
}

LossSplit split_loss(uint64_t lost, const FlowCounts& start, const FlowCounts& end) {
    const uint64_t host = growth(start.rx_host_drops, end.rx_host_drops);
    const uint64_t counted = growth(start.out_of_buffer, end.out_of_buffer) +
                             growth(start.rx_too_long, end.rx_too_long) + host;
    LossSplit split;
    // The caps keep unexplained from going below zero: lost 10 with out_of_buffer 4, too_long 1,
    // host 2 gives counted 7, host 2, unexplained 3; lost 5 gives counted 5, host 2, unexplained
    // 0.
    split.counted = std::min(lost, counted);
    split.host = std::min(split.counted, host);
    split.unexplained = lost - split.counted;
    return split;
}

} // namespace kestavox::media
