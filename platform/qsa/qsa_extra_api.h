/*
 * Extra interface of the software adapter's socket library (libqsa.so): the table that
 * getsockopt(-1, SOL_SOCKET, QSA_SO_EXTRA_API) hands out, the records its entries take, and the
 * socket options that belong to the platform.
 */
#ifndef QSA_EXTRA_API_H
#define QSA_EXTRA_API_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Socket options of level SOL_SOCKET consumed by the library, never passed to the kernel. */
#define QSA_SO_EXTRA_API 2800    /* getsockopt(-1, ...): pointer to struct qsa_extra_api */
#define QSA_SO_RING_PROFILE 2810 /* struct qsa_ring_request (20 bytes) */
#define QSA_SO_STOP_RX 2821      /* no value: the socket's receive side is not used */
#define QSA_SO_RATE_LIMIT 47     /* struct qsa_rate_limit (12 bytes) */

#define QSA_RING_EXTERNAL_MEM 1

struct qsa_ring_profile {
    uint32_t comp_mask;
    uint32_t ring_type; /* QSA_RING_EXTERNAL_MEM */
};

struct qsa_ring_request {
    uint32_t comp_mask;
    uint32_t placement;
    uint32_t ring_profile_key;
    uint32_t reserved;
    uint32_t sharing;
};

struct qsa_rate_limit {
    uint32_t rate_kbps; /* 0: no limit */
    uint32_t max_burst_bytes;
    uint16_t typical_pkt_size;
    uint16_t reserved;
};

/* 200 bytes: the hardware queues behind a ring. */
struct qsa_hw_descriptors {
    uint32_t valid_mask; /* bit 0: the queue descriptors below are filled */
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t hw_revision;
    void* sq_buf;
    uint32_t sq_wqe_cnt;
    uint32_t sq_stride;
    uint32_t* sq_dbrec;
    void* cq_buf;
    uint32_t* cq_dbrec;
    uint32_t cq_cqe_cnt;
    uint32_t cq_cqe_size;
    uint32_t cqn;
    uint32_t reserved0;
    uint64_t reserved1;
    uint32_t* cq_cons_index; /* where the poller publishes its consumer counter */
    uint32_t sqn;
    uint32_t reserved2;
    void* sq_db_page;
    uint32_t sq_db_page_size;
    uint32_t sq_db_offset; /* of the 64-bit doorbell register inside sq_db_page */
    uint8_t reserved3[88];
};

#define QSA_MODIFY_RING_CQ_MODERATION 1 /* arg0 completion count, arg1 period in us */
#define QSA_MODIFY_RING_CQ_ARM 2

struct qsa_modify_ring {
    uint32_t command;
    uint32_t ring_fd;
    uint32_t arg0;
    uint32_t arg1;
};

typedef int (*qsa_unsupported_fn)(void);

/* Entries by byte offset; the unnamed ones answer -1 with errno ENOSYS. */
struct qsa_extra_api {
    qsa_unsupported_fn entries_0x00[8];
    /* 0x40: the ring of a socket: its descriptor, readable after an armed completion. */
    int (*ring_of_socket)(int fd, const struct sockaddr* dst, socklen_t len);
    qsa_unsupported_fn entries_0x48[4];
    /* 0x68 */
    int (*add_ring_profile)(const struct qsa_ring_profile* profile, int* key);
    /* 0x70: Ethernet/IPv4/UDP header of a connected socket (42 bytes, 46 with a VLAN tag). */
    int (*resolved_header)(int fd, void* buf, uint16_t* len);
    /* 0x78 */
    int (*hardware_descriptors)(int ring_fd, struct qsa_hw_descriptors* desc);
    qsa_unsupported_fn entries_0x80[2];
    /* 0x90: 0 done (armed); for an arm, above 0 completions already pending; below 0 failure */
    int (*modify_ring)(struct qsa_modify_ring* request);
    qsa_unsupported_fn entry_0x98;
    /* 0xa0: the adapters (qfab::adapter pointers, owned by this library); count in/out */
    int (*list_adapters)(void** adapters, size_t* count);
    qsa_unsupported_fn entry_0xa8;
};

#ifdef __cplusplus
static_assert(sizeof(qsa_hw_descriptors) == 200, "hardware-descriptor record");
static_assert(offsetof(qsa_hw_descriptors, cq_cons_index) == 80, "consumer index");
static_assert(offsetof(qsa_hw_descriptors, sq_db_offset) == 108, "doorbell offset");
static_assert(offsetof(qsa_extra_api, ring_of_socket) == 0x40, "entry 0x40");
static_assert(offsetof(qsa_extra_api, add_ring_profile) == 0x68, "entry 0x68");
static_assert(offsetof(qsa_extra_api, resolved_header) == 0x70, "entry 0x70");
static_assert(offsetof(qsa_extra_api, hardware_descriptors) == 0x78, "entry 0x78");
static_assert(offsetof(qsa_extra_api, modify_ring) == 0x90, "entry 0x90");
static_assert(offsetof(qsa_extra_api, list_adapters) == 0xa0, "entry 0xa0");
}
#endif

#endif /* QSA_EXTRA_API_H */
