#pragma once

// The library belongs to the process that started it. A process forked from it inherits a copy
// of everything the library holds (streams, adapters, event threads, statistics segments, the
// log), but not the threads that run it, and the adapter's queues stay the parent's: a child can
// neither use that copy nor release it without harm to the parent. In such a child every entry
// point answers KVOX_ERR_NOT_INITIALIZED at once, kvox_is_initialized answers false, the library
// cannot be started again, and nothing of the parent's is released, neither by kvox_cleanup nor
// when the child exits.
//
// The child is told apart by fork's own handlers (pthread_atfork), so the entry points pay
// nothing: the child finds the shut-down gate shut and only that refusal asks which it is. A
// child made without those handlers (vfork, which may only exec or _exit, or a raw clone system
// call) is not recognised.

#include <sys/types.h>

#include <atomic>

#include <kestavox.h>

namespace kestavox {

namespace forked_child_detail {
extern std::atomic<bool> g_forked_child;
}

// True in a process forked from one in which the library had been started.
inline bool is_forked_child() noexcept {
    return forked_child_detail::g_forked_child.load(std::memory_order_relaxed);
}

// Start-up marks the process as the library's owner before it makes anything; the caller holds
// g_init_mutex.
void note_library_started() noexcept;

// True once the library has been started in this process (or in the one it was forked from).
bool library_ever_started() noexcept;

// The answer of every entry point in a forked child: KVOX_ERR_NOT_INITIALIZED. The first one
// says on standard error, once, whose the library is (the parent's log is not the child's to
// write).
kvox_status_t refuse_in_forked_child(const char* function) noexcept;

} // namespace kestavox
