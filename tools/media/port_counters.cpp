#include "tools/media/port_counters.h"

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

const char* const k_names[port_counter_count] = {"out_of_buffer", "rx_discards", "rx_too_long",
                                                 "tx_late_packets", "tx_late_max_ns"};

uint64_t read_number(int fd) {
    char text[32];
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    return std::strtoull(text, nullptr, 10);
}

} // namespace

PortCounters::PortCounters(const std::string& if_name) {
    namespace fs = std::filesystem;
    const char* root = std::getenv("SYSFS_PATH");
    const fs::path adapters = fs::path(root && *root ? root : "/sys") / "class" / "infiniband";
    std::error_code ec;
    std::vector<fs::path> chosen, all;
    for (const fs::directory_entry& adapter : fs::directory_iterator(adapters, ec)) {
        all.push_back(adapter.path());
        if (!if_name.empty() && fs::exists(adapter.path() / "device" / "net" / if_name, ec))
            chosen.push_back(adapter.path());
    }
    for (const fs::path& adapter : chosen.empty() ? all : chosen) {
        for (const fs::directory_entry& port : fs::directory_iterator(adapter / "ports", ec)) {
            for (size_t c = 0; c < port_counter_count; ++c) {
                const fs::path file = port.path() / "hw_counters" / k_names[c];
                const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    m_files[c].push_back(fd);
                    m_found = true;
                }
            }
        }
    }
}

PortCounters::~PortCounters() {
    for (const std::vector<int>& files : m_files)
        for (int fd : files)
            close(fd);
}

uint64_t PortCounters::read(PortCounter c) const {
    uint64_t v = 0;
    for (int fd : m_files[static_cast<size_t>(c)]) {
        const uint64_t n = read_number(fd);
        v = c == PortCounter::tx_late_max_ns ? std::max(v, n) : v + n;
    }
    return v;
}

PortCounts PortCounters::read_all() const {
    PortCounts counts;
    for (size_t c = 0; c < port_counter_count; ++c)
        counts.value[c] = read(static_cast<PortCounter>(c));
    return counts;
}

std::string interface_of(const in_addr& ip) {
    kvox_device* devices = nullptr;
    size_t count = 0;
    std::string name;
    if (kvox_get_supported_devices_list(&devices, &count) != KVOX_OK)
        return name;
    for (size_t i = 0; i < count && name.empty(); ++i) {
        for (size_t a = 0; a < devices[i].ip_count && name.empty(); ++a)
            if (devices[i].ip_list[a].ipv4.s_addr == ip.s_addr)
                name = devices[i].if_name;
    }
    kvox_free_supported_devices_list(devices);
    return name;
}

uint64_t growth(const PortCounts& start, const PortCounts& end, PortCounter c) {
    return end[c] >= start[c] ? end[c] - start[c] : end[c];
}

std::string receive_growth_text(const PortCounts& start, const PortCounts& end) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "out_of_buffer %" PRIu64 ", rx_discards %" PRIu64 ", rx_too_long %" PRIu64,
                  growth(start, end, PortCounter::out_of_buffer),
                  growth(start, end, PortCounter::rx_discards),
                  growth(start, end, PortCounter::rx_too_long));
    return text;
}

std::string late_text(const PortCounts& start, const PortCounts& end) {
    const uint64_t late = growth(start, end, PortCounter::tx_late_packets);
    if (late == 0)
        return "";
    char text[96];
    std::snprintf(text, sizeof(text), "%" PRIu64 " packet%s left up to %.1f µs late", late,
                  late == 1 ? "" : "s",
                  static_cast<double>(end[PortCounter::tx_late_max_ns]) / 1e3);
    return text;
}

LossSplit split_loss(uint64_t lost, const PortCounts& start, const PortCounts& end) {
    const uint64_t port = growth(start, end, PortCounter::out_of_buffer) +
                          growth(start, end, PortCounter::rx_discards) +
                          growth(start, end, PortCounter::rx_too_long);
    LossSplit split;
    split.counted = std::min(lost, port);
    split.unexplained = lost - split.counted;
    return split;
}

} // namespace kestavox::media
