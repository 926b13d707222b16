// Number-keyed registry of live adapter objects (queues, TIRs, rules, nodes), so that the engine
// and the control plane find objects by the numbers the library hands around.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace kestavox::swa {

template <typename T> class Registry {
public:
    // Registers `obj` under a new number: `prefix` in the high bits, a 20-bit counter below.
    uint32_t insert(T* obj, uint32_t prefix) {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t n = 0;
        do {
            n = prefix | m_next;
            m_next = m_next >= 0xfffff ? 1 : m_next + 1;
        } while (m_map.count(n) != 0);
        m_map.emplace(n, obj);
        return n;
    }
    // Replaces the object of a number reserved with insert(nullptr, ...).
    void set(uint32_t n, T* obj) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map[n] = obj;
    }
    void erase(uint32_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map.erase(n);
    }
    T* find(uint32_t n) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(n);
        return it == m_map.end() ? nullptr : it->second;
    }
    std::vector<T*> all() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<T*> out;
        for (const auto& [n, obj] : m_map)
            out.push_back(obj);
        return out;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map.size();
    }

private:
    mutable std::mutex m_mutex; // guards m_map and m_next
    std::map<uint32_t, T*> m_map;
    uint32_t m_next = 1;
};

} // namespace kestavox::swa
