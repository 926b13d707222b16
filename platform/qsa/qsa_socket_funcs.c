/*
 * The 45 socket and file functions of libqsa.so. Each forwards to the system's own function,
 * taken from the C library by handle so that it can never resolve to itself; the socket options
 * that belong to the platform are consumed on the way.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/qsa/qsa_internal.h"

/* Default visibility exports these definitions even when the library is built with hidden symbols,
   so the dynamic linker can bind callers to them. */
#define QSA_EXPORT __attribute__((visibility("default")))

/* The look-ups below are made by whichever threads call first, at once: each keeps its answer
 * with one atomic store of a pointer, and every thread finds the same answer. */
void* qsa_system_function(const char* name) {
    /* With RTLD_NOLOAD, dlopen returns a handle only if libc.so.6 is already loaded and never
       loads it. A null result is stored too, so the open is tried again on the next call. */
    static void* s_libc;
    void* libc = __atomic_load_n(&s_libc, __ATOMIC_ACQUIRE);
    if (!libc) {
        libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        __atomic_store_n(&s_libc, libc, __ATOMIC_RELEASE);
    }
    /* dlsym on the libc handle searches that library and its dependencies rather than the global
       scope, so it finds libc's definition instead of the one in this file. */
    return libc ? dlsym(libc, name) : NULL;
}

/* Declares `sys` as the system's function of the same type; fails with ENOSYS when absent. */
#define SYSTEM(name, fail_value)                                                                   \
    static __typeof__(name)* s_sys;                                                                \
    __typeof__(name)* sys = __atomic_load_n(&s_sys, __ATOMIC_ACQUIRE);                             \
    if (!sys) {                                                                                    \
        sys = (__typeof__(name)*)qsa_system_function(#name);                                       \
        __atomic_store_n(&s_sys, sys, __ATOMIC_RELEASE);                                           \
    }                                                                                              \
    if (!sys) {                                                                                    \
        errno = ENOSYS;                                                                            \
        return fail_value;                                                                         \
    }

QSA_EXPORT int socket(int domain, int type, int protocol) {
    /* Each use of SYSTEM declares its own static cache, so each function looks up its system
       counterpart on its own. A null answer is retried on the next call. */
    SYSTEM(socket, -1);
    int fd = sys(domain, type, protocol);
    /* The platform hears of a socket only when the system call succeeded; a failed call returns -1
       with the system's errno. */
    if (fd >= 0)
        qsa_socket_opened(fd, domain, type);
    return fd;
}

QSA_EXPORT int close(int fd) {
    SYSTEM(close, -1);
    /* The ring is released before the system close, while the number still names this socket;
       after close, another thread could be given the same number. Every descriptor passes through
       the hook, socket or not. */
    qsa_socket_closing(fd);
    return sys(fd);
}

/* From here on most functions forward unchanged. The platform hooks run only in socket, close,
   dup2, setsockopt and getsockopt. */
QSA_EXPORT int shutdown(int fd, int how) {
    SYSTEM(shutdown, -1);
    return sys(fd, how);
}

QSA_EXPORT int accept(int fd, __SOCKADDR_ARG addr, socklen_t* restrict len) {
    SYSTEM(accept, -1);
    return sys(fd, addr, len);
}

QSA_EXPORT int bind(int fd, __CONST_SOCKADDR_ARG addr, socklen_t len) {
    SYSTEM(bind, -1);
    return sys(fd, addr, len);
}

QSA_EXPORT int connect(int fd, __CONST_SOCKADDR_ARG addr, socklen_t len) {
    SYSTEM(connect, -1);
    return sys(fd, addr, len);
}

QSA_EXPORT int listen(int fd, int backlog) {
    SYSTEM(listen, -1);
    return sys(fd, backlog);
}

QSA_EXPORT int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    SYSTEM(setsockopt, -1);
    /* rc starts at 0. When the platform consumes the option, its result, with errno already set,
       is returned and the system never sees the option. */
    int rc = 0;
    if (qsa_platform_setsockopt(fd, level, name, value, len, &rc))
        return rc;
    return sys(fd, level, name, value, len);
}

QSA_EXPORT int getsockopt(int fd, int level, int name, void* restrict value,
                          socklen_t* restrict len) {
    SYSTEM(getsockopt, -1);
    int rc = 0;
    /* The table request getsockopt(-1, SOL_SOCKET, QSA_SO_EXTRA_API) is answered here, whether it
       succeeds or is refused, and never reaches the kernel. */
    if (qsa_platform_getsockopt(fd, level, name, value, len, &rc))
        return rc;
    return sys(fd, level, name, value, len);
}

QSA_EXPORT int fcntl(int fd, int cmd, ...) {
    SYSTEM(fcntl, -1);
    va_list ap;
    va_start(ap, cmd);
    /* Every fcntl argument is an int or a pointer, both passed in a register-sized slot. */
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return sys(fd, cmd, arg);
}

QSA_EXPORT int ioctl(int fd, unsigned long request, ...) {
    SYSTEM(ioctl, -1);
    va_list ap;
    va_start(ap, request);
    /* Follows fcntl's convention: one pointer-sized argument is read and passed on, whatever the
       request. */
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return sys(fd, request, arg);
}

QSA_EXPORT int getsockname(int fd, __SOCKADDR_ARG addr, socklen_t* restrict len) {
    SYSTEM(getsockname, -1);
    return sys(fd, addr, len);
}

QSA_EXPORT int getpeername(int fd, __SOCKADDR_ARG addr, socklen_t* restrict len) {
    SYSTEM(getpeername, -1);
    return sys(fd, addr, len);
}

QSA_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    SYSTEM(read, -1);
    return sys(fd, buf, n);
}

QSA_EXPORT ssize_t readv(int fd, const struct iovec* iov, int n) {
    SYSTEM(readv, -1);
    return sys(fd, iov, n);
}

QSA_EXPORT ssize_t recv(int fd, void* buf, size_t n, int flags) {
    SYSTEM(recv, -1);
    return sys(fd, buf, n, flags);
}

QSA_EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    SYSTEM(recvmsg, -1);
    return sys(fd, msg, flags);
}

QSA_EXPORT int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags,
                        struct timespec* timeout) {
    SYSTEM(recvmmsg, -1);
    return sys(fd, msgs, n, flags, timeout);
}

QSA_EXPORT ssize_t recvfrom(int fd, void* restrict buf, size_t n, int flags, __SOCKADDR_ARG addr,
                            socklen_t* restrict len) {
    SYSTEM(recvfrom, -1);
    return sys(fd, buf, n, flags, addr, len);
}

QSA_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    SYSTEM(write, -1);
    return sys(fd, buf, n);
}

QSA_EXPORT ssize_t writev(int fd, const struct iovec* iov, int n) {
    SYSTEM(writev, -1);
    return sys(fd, iov, n);
}

QSA_EXPORT ssize_t send(int fd, const void* buf, size_t n, int flags) {
    SYSTEM(send, -1);
    return sys(fd, buf, n, flags);
}

QSA_EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    SYSTEM(sendmsg, -1);
    return sys(fd, msg, flags);
}

QSA_EXPORT int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags) {
    SYSTEM(sendmmsg, -1);
    return sys(fd, msgs, n, flags);
}

QSA_EXPORT ssize_t sendto(int fd, const void* buf, size_t n, int flags, __CONST_SOCKADDR_ARG addr,
                          socklen_t len) {
    SYSTEM(sendto, -1);
    return sys(fd, buf, n, flags, addr, len);
}

QSA_EXPORT int select(int n, fd_set* restrict r, fd_set* restrict w, fd_set* restrict e,
                      struct timeval* restrict timeout) {
    SYSTEM(select, -1);
    return sys(n, r, w, e, timeout);
}

QSA_EXPORT int pselect(int n, fd_set* restrict r, fd_set* restrict w, fd_set* restrict e,
                       const struct timespec* restrict timeout, const __sigset_t* restrict mask) {
    SYSTEM(pselect, -1);
    return sys(n, r, w, e, timeout, mask);
}

QSA_EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
    SYSTEM(poll, -1);
    return sys(fds, n, timeout);
}

QSA_EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                     const __sigset_t* mask) {
    SYSTEM(ppoll, -1);
    return sys(fds, n, timeout, mask);
}

QSA_EXPORT int epoll_create(int size) {
    SYSTEM(epoll_create, -1);
    return sys(size);
}

QSA_EXPORT int epoll_create1(int flags) {
    SYSTEM(epoll_create1, -1);
    return sys(flags);
}

QSA_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    SYSTEM(epoll_ctl, -1);
    return sys(epfd, op, fd, event);
}

QSA_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int n, int timeout) {
    SYSTEM(epoll_wait, -1);
    return sys(epfd, events, n, timeout);
}

QSA_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int n, int timeout,
                           const __sigset_t* mask) {
    SYSTEM(epoll_pwait, -1);
    return sys(epfd, events, n, timeout, mask);
}

QSA_EXPORT int socketpair(int domain, int type, int protocol, int fds[2]) {
    SYSTEM(socketpair, -1);
    return sys(domain, type, protocol, fds);
}

QSA_EXPORT int pipe(int fds[2]) {
    SYSTEM(pipe, -1);
    return sys(fds);
}

QSA_EXPORT int open(const char* path, int flags, ...) {
    SYSTEM(open, -1);
    mode_t mode = 0;
    /* The mode argument exists only with O_CREAT or O_TMPFILE, so it is read only then; otherwise
       0 is passed and the system ignores it. */
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return sys(path, flags, mode);
}

QSA_EXPORT int creat(const char* path, mode_t mode) {
    SYSTEM(creat, -1);
    return sys(path, mode);
}

QSA_EXPORT int dup(int fd) {
    SYSTEM(dup, -1);
    return sys(fd);
}

QSA_EXPORT int dup2(int fd, int fd2) {
    SYSTEM(dup2, -1);
    /* dup2 closes fd2 silently when it is open, so the platform hook runs for it first. When fd
       equals fd2, dup2 closes nothing and the socket keeps its ring. */
    if (fd != fd2)
        qsa_socket_closing(fd2);
    return sys(fd, fd2);
}

QSA_EXPORT int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    SYSTEM(clone, -1);
    va_list ap;
    va_start(ap, arg);
    /* The optional parent tid, TLS and child tid; the system reads them only when flags ask. */
    void* ptid = va_arg(ap, void*);
    void* tls = va_arg(ap, void*);
    void* ctid = va_arg(ap, void*);
    va_end(ap);
    return sys(fn, stack, flags, arg, ptid, tls, ctid);
}

QSA_EXPORT pid_t fork(void) {
    SYSTEM(fork, -1);
    /* The platform is not told of the child; it inherits whatever state the parent's library held. */
    return sys();
}

/* A forwarded vfork would return into a frame the child then destroys under the parent; fork
   gives the same result for every caller that only execs or exits. */
QSA_EXPORT pid_t vfork(void) {
    /* Calls the exported fork above, so the child comes from the system's fork through that same
       cached look-up. */
    return fork();
}

QSA_EXPORT int daemon(int nochdir, int noclose) {
    SYSTEM(daemon, -1);
    return sys(nochdir, noclose);
}

QSA_EXPORT int sigaction(int sig, const struct sigaction* restrict act,
                         struct sigaction* restrict old) {
    SYSTEM(sigaction, -1);
    return sys(sig, act, old);
}
