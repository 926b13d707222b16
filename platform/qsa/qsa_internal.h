/* Hooks between the socket functions (C) and the platform side of libqsa.so (C++). */
#ifndef QSA_INTERNAL_H
#define QSA_INTERNAL_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The system's own function of that name (never one of ours); null when it has none. */
void* qsa_system_function(const char* name);

void qsa_socket_opened(int fd, int domain, int type);
/* Before the descriptor is closed (or replaced by dup2): releases its ring and queues. */
void qsa_socket_closing(int fd);
/* 1 when the option belongs to the platform (the result is in *rc, errno set), else 0. */
int qsa_platform_setsockopt(int fd, int level, int name, const void* value, socklen_t len, int* rc);
int qsa_platform_getsockopt(int fd, int level, int name, void* value, socklen_t* len, int* rc);

#ifdef __cplusplus
}
#endif

#endif /* QSA_INTERNAL_H */
