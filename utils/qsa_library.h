#pragma once

// The socket-acceleration library, loaded at start-up: its socket functions, bound by name into
// the qsa_ pointers, and its extra interface.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <kestavox.h>

// In the order they are looked up.
// clang-format off
#define KVOX_QSA_FUNCTIONS(X)                                                                      \
    X(socket) X(close) X(shutdown) X(accept) X(bind) X(connect) X(listen) X(setsockopt)            \
    X(getsockopt) X(fcntl) X(ioctl) X(getsockname) X(getpeername) X(read) X(readv) X(recv)         \
    X(recvmsg) X(recvmmsg) X(recvfrom) X(write) X(writev) X(send) X(sendmsg) X(sendmmsg)           \
    X(sendto) X(select) X(pselect) X(poll) X(ppoll) X(epoll_create) X(epoll_create1)               \
    X(epoll_ctl) X(epoll_wait) X(epoll_pwait) X(socketpair) X(pipe) X(open) X(creat) X(dup)        \
    X(dup2) X(clone) X(fork) X(vfork) X(daemon) X(sigaction)
// clang-format on

extern "C" {
#define KVOX_DECLARE_QSA_POINTER(name) extern KVOX_API decltype(&::name) qsa_##name;
KVOX_QSA_FUNCTIONS(KVOX_DECLARE_QSA_POINTER)
#undef KVOX_DECLARE_QSA_POINTER

// Binds every qsa_ pointer from the loaded library; true when all 45 were found.
KVOX_API bool kestavox_set_qsa_func_pointers(void* handle);
}

namespace kestavox {

// The name start-up loads; tests point it elsewhere to see a missing library.
extern const char* g_qsa_library_name;
constexpr int k_qsa_extra_api_option = 2800;

// The extra interface: a table of function pointers the library calls by byte offset.
extern void* g_p_qsa_api;
extern void* g_qsa_lib_handle;

// Start-up's platform step: presets the environment for the verbs stack and the socket library,
// loads and binds the library, fetches its extra interface, lists the adapters and maps every
// IPv4 interface to a device. 0, 5, 6, 8, 13 or 21.
kvox_status_t os_init_library_post_globals_init();
// Shut-down's platform step: unloads the library; 6 when it was not loaded.
kvox_status_t os_close_library();

} // namespace kestavox
