#pragma once

#include <memory>

namespace kestavox {

// A shared pointer that threads read and replace concurrently; a reader's copy keeps the object
// alive after another thread replaced it.
//
// Not std::atomic<std::shared_ptr>: the GCC 12 library releases its internal lock with relaxed
// ordering after a load, so nothing orders a reader's access before the next writer's. The
// shared-pointer atomic functions use a lock pool and are correctly ordered.
template <typename T> class AtomicSharedPtr {
public:
    AtomicSharedPtr() = default;
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const { return std::atomic_load(&m_ptr); }
    void store(std::shared_ptr<T> ptr) { std::atomic_store(&m_ptr, std::move(ptr)); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> ptr) {
        return std::atomic_exchange(&m_ptr, std::move(ptr));
    }

    // Takes the pointer without the lock of the atomic functions: only for a forked child, where
    // a thread of the parent that is gone may have left that lock taken.
    std::shared_ptr<T> take_in_forked_child() noexcept { return std::move(m_ptr); }

private:
    std::shared_ptr<T> m_ptr;
};

} // namespace kestavox
