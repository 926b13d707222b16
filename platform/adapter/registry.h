// Number-keyed registry of live adapter objects (queues, TIRs, rules, nodes), so that the engine
// and the control plane find objects by the numbers the library hands around.
//
// A registry does not own its objects: each one leaves its registry first thing when it is
// destroyed, before any part of it goes. So an object is whole while whoever found it holds the
// registry's lock (with, erase_if and any_of run their function under it). The engine's passes
// also keep what find and all give them until the pass ends, because a destroyed object waits
// for that (Engine::sync) after it left the registry; no other thread may use a pointer from
// find or all past the call.
//
// Lock order: an engine pass takes a registry's lock while it holds the engine's; nobody holds a
// registry's lock while waiting for the engine or taking another registry's.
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
    // Erases the object of number `n` when `may_go(object)` says so, in one step with the
    // question: nobody can find it in between. False when it stays, or there is none.
    template <typename Pred> bool erase_if(uint32_t n, Pred may_go) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(n);
        if (it == m_map.end() || !it->second || !may_go(*it->second))
            return false;
        m_map.erase(it);
        return true;
    }
    // Runs `f(object)` on the object of number `n`, which stays whole meanwhile; false (nothing
    // run) when there is none.
    template <typename F> bool with(uint32_t n, F f) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(n);
        if (it == m_map.end() || !it->second)
            return false;
        f(*it->second);
        return true;
    }
    // Whether `pred` holds for one of the objects, each whole while it is asked.
    template <typename Pred> bool any_of(Pred pred) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [n, obj] : m_map)
            if (obj && pred(static_cast<const T&>(*obj)))
                return true;
        return false;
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
    mutable std::mutex m_mutex; // guards m_map and m_next (and the objects, see above)
    std::map<uint32_t, T*> m_map;
    uint32_t m_next = 1;
};

} // namespace kestavox::swa
