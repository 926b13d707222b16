#include "platform/adapter/port_counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
    case PortCounter::count_:
        break;
    }
    return "";
}

PortCounters::~PortCounters() {
    for (char* text : m_text)
        if (text)
            munmap(text, counter_text);
}

bool PortCounters::publish(const std::string& dir) {
    std::array<char*, count> text{};
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i)
        ok = (text[i] = map_counter_file(dir + "/" + name(static_cast<PortCounter>(i)))) != nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < count; ++i) {
        if (!ok) {
            if (text[i])
                munmap(text[i], counter_text);
            continue;
        }
        if (m_text[i])
            munmap(m_text[i], counter_text);
        m_text[i] = text[i];
        write_locked(i);
    }
    return ok;
}

void PortCounters::set(PortCounter c, uint64_t value) {
    const auto i = static_cast<size_t>(c);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_values[i] == value)
        return;
    m_values[i] = value;
    write_locked(i);
}

uint64_t PortCounters::get(PortCounter c) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values[static_cast<size_t>(c)];
}

void PortCounters::write_locked(size_t i) {
    if (!m_text[i])
        return;
    char text[counter_text + 1];
    std::snprintf(text, sizeof(text), "%20" PRIu64 "\n", m_values[i]);
    std::memcpy(m_text[i], text, counter_text);
}

} // namespace kestavox::swa
