#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace kestavox {

// A shared pointer that threads read and replace concurrently; a reader's copy keeps the object
// alive after another thread replaced it.
//
// Readers never sleep: the clock is read through one of these by the high event thread without
// pause and by the application's threads at every call, and a reader that slept on a lock would
// be woken by the thread that held it, onto whatever CPU it last ran on (the adapter engine's,
// say, whose next departure then waits for it). Readers only count themselves in; a writer,
// rare (start-up, a clock or stream replaced), shuts the door on new readers and waits for
// those inside to leave. Neither std::atomic<std::shared_ptr> (the GCC 12 library releases its
// internal lock with relaxed ordering after a load) nor the shared-pointer atomic functions (a
// pool of mutexes, shared with every other pointer that hashes to the same one) would do.
template <typename T> class AtomicSharedPtr {
public:
    AtomicSharedPtr() = default;
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const {
        for (;;) {
            m_readers.fetch_add(1, std::memory_order_seq_cst);
            if (!m_writing.load(std::memory_order_seq_cst)) {
                std::shared_ptr<T> copy = m_ptr;
                m_readers.fetch_sub(1, std::memory_order_release);
                return copy;
            }
            m_readers.fetch_sub(1, std::memory_order_relaxed);
            while (m_writing.load(std::memory_order_acquire))
                pause();
        }
    }
    void store(std::shared_ptr<T> ptr) { exchange(std::move(ptr)); }
    // The pointer held before is released by the caller, outside the door.
    std::shared_ptr<T> exchange(std::shared_ptr<T> ptr) {
        bool idle = false;
        while (!m_writing.compare_exchange_weak(idle, true, std::memory_order_seq_cst)) {
            idle = false;
            pause();
        }
        while (m_readers.load(std::memory_order_seq_cst) != 0)
            pause();
        m_ptr.swap(ptr);
        m_writing.store(false, std::memory_order_release);
        return ptr;
    }

    // Takes the pointer without the door: only for a forked child, where a thread of the parent
    // that is gone may have been inside.
    std::shared_ptr<T> take_in_forked_child() noexcept { return std::move(m_ptr); }

private:
    // The other side holds the door for a copy of a shared pointer: no longer than a few
    // instructions, unless its thread was preempted there.
    static void pause() { std::this_thread::yield(); }

    std::shared_ptr<T> m_ptr;
    mutable std::atomic<int> m_readers{0};
    std::atomic<bool> m_writing{false};
};

} // namespace kestavox
