#include "platform/adapter/port_counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kestavox::swa {

namespace {
// The count right-aligned in a fixed width and a newline: rewritten in place, never resized.
constexpr size_t counter_text = 21;

char* map_counter_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    void* map = ftruncate(fd, counter_text) == 0
                    ? mmap(nullptr, counter_text, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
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
    std::snprintf(line, sizeof(line), "%20" PRIu64 "\n", value);
    std::memcpy(text, line, counter_text);
}

bool make_dir(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Maps one file per name in `dir`, each showing its value; false (nothing left mapped) when
// one cannot be.
template <typename Counter, size_t N>
bool map_counter_files(const std::string& dir, std::array<char*, N>& text,
                       const std::array<uint64_t, N>& values) {
    std::array<char*, N> made{};
    for (size_t i = 0; i < N; ++i) {
        made[i] = map_counter_file(dir + "/" + PortCounters::name(static_cast<Counter>(i)));
        if (!made[i]) {
            for (char*& t : made)
                unmap_counter_file(t);
            return false;
        }
    }
    for (size_t i = 0; i < N; ++i) {
        unmap_counter_file(text[i]);
        text[i] = made[i];
        write_counter(text[i], values[i]);
    }
    return true;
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
    case FlowCounter::count_:
        break;
    }
    return "";
}

std::string PortCounters::folder(const Destination& d) {
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", d.ip >> 24, (d.ip >> 16) & 0xff,
                  (d.ip >> 8) & 0xff, d.ip & 0xff, static_cast<unsigned>(d.port));
    return text;
}

PortCounters::~PortCounters() {
    for (char*& text : m_text)
        unmap_counter_file(text);
    for (auto& [d, f] : m_flows)
        for (char*& text : f.text)
            unmap_counter_file(text);
}

bool PortCounters::publish(const std::string& port_dir) {
    const std::string counters = port_dir + "/hw_counters";
    const std::string flows = port_dir + "/flows";
    if (!make_dir(counters) || !make_dir(flows))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!map_counter_files<PortCounter>(counters, m_text, m_values))
        return false;
    m_flows_dir = flows;
    bool ok = true;
    for (auto& [d, f] : m_flows)
        ok = publish_flow_locked(d, f) && ok;
    return ok;
}

bool PortCounters::publish_flow_locked(const Destination& d, Flow& f) {
    const std::string dir = m_flows_dir + "/" + folder(d);
    return make_dir(dir) && map_counter_files<FlowCounter>(dir, f.text, f.values);
}

void PortCounters::set(PortCounter c, uint64_t value) {
    const auto i = static_cast<size_t>(c);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_values[i] == value)
        return;
    m_values[i] = value;
    write_counter(m_text[i], value);
}

uint64_t PortCounters::get(PortCounter c) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values[static_cast<size_t>(c)];
}

void PortCounters::add_destination(const Destination& d) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, added] = m_flows.try_emplace(d);
    if (added && !m_flows_dir.empty())
        publish_flow_locked(d, it->second);
}

bool PortCounters::count(const Destination& d, FlowCounter c, uint64_t n) {
    const auto i = static_cast<size_t>(c);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_flows.find(d);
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
    return it == m_flows.end() ? 0 : it->second.values[static_cast<size_t>(c)];
}

} // namespace kestavox::swa
