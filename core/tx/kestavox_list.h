#pragma once

#include <cstdint>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

// The link embedded in an element of a KestaVoxList. An unlinked node points to itself.
template <typename T> struct list_node {
    list_node* next = this;
    list_node* prev = this;
    T* obj = nullptr; // null for a list's head

    list_node() = default;
    list_node(const list_node&) = delete;
    list_node& operator=(const list_node&) = delete;
    bool is_linked() const { return next != this; }
};

// A circular doubly linked list with a sentinel over nodes embedded in the elements, so that
// moving an element between queues allocates nothing. `Accessor::node(T&)` gives the node.
// The list owns no element; destroying it leaves the elements alone.
template <typename T, typename Accessor> class KestaVoxList {
public:
    KestaVoxList() = default;
    KestaVoxList(const KestaVoxList&) = delete;
    KestaVoxList& operator=(const KestaVoxList&) = delete;

    bool empty() const { return m_size == 0; }
    uint64_t size() const { return m_size; }
    T* front() const { return m_head.next->obj; }
    T* back() const { return m_head.prev->obj; }

    void push_back(T* obj) {
        if (!obj) {
            KLOG_AT((log_site{"push_back", __LINE__}), spdlog::level::warn,
                    "Got nullptr object - ignoring");
            return;
        }
        link(Accessor::node(*obj), m_head.prev, obj);
    }
    void push_front(T* obj) {
        if (!obj) {
            KLOG_AT((log_site{"push_front", __LINE__}), spdlog::level::warn,
                    "Got nullptr object - ignoring");
            return;
        }
        link(Accessor::node(*obj), &m_head, obj);
    }
    // Unlinks `obj`, which must be an element of this list.
    void erase(T* obj) {
        if (!obj) {
            KLOG_AT((log_site{"erase", __LINE__}), spdlog::level::warn,
                    "Got nullptr object - ignoring");
            return;
        }
        list_node<T>& n = Accessor::node(*obj);
        if (!n.is_linked())
            return;
        n.prev->next = n.next;
        n.next->prev = n.prev;
        n.next = n.prev = &n;
        --m_size;
    }
    // The front element, unlinked; null when empty.
    T* pop_front() {
        T* obj = front();
        if (obj)
            erase(obj);
        return obj;
    }

    template <typename F> void for_each(F&& f) const {
        for (list_node<T>* n = m_head.next; n != &m_head; n = n->next)
            f(*n->obj);
    }

private:
    // A node in two lists would corrupt both: refuse it.
    void link(list_node<T>& n, list_node<T>* after, T* obj) {
        if (n.is_linked()) {
            KLOG_ERROR("Buff is already a member in a list!");
            return;
        }
        n.obj = obj;
        n.prev = after;
        n.next = after->next;
        after->next->prev = &n;
        after->next = &n;
        ++m_size;
    }

    list_node<T> m_head;
    uint64_t m_size = 0;
};

} // namespace kestavox
