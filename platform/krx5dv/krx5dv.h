/*
 * Direct-verbs functions of the software adapter's provider: the description of a completion
 * queue for direct polling, and the adapter clock.
 */
#ifndef KRX5DV_H
#define KRX5DV_H

#include <stdint.h>

#include <infiniband/verbs.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KRX5DV_API __attribute__((visibility("default")))

enum krx5dv_obj_type {
    KRX5DV_OBJ_CQ = 1 << 0,
};

struct krx5dv_cq {
    void* buf;         /* CQE ring */
    uint32_t* dbrec;   /* word 0 consumer counter, word 1 arm command, big-endian */
    uint32_t cqe_cnt;  /* a power of two */
    uint32_t cqe_size; /* 64 or 128 */
    void* cq_uar;      /* points at a record whose first member is the doorbell page */
    uint32_t cqn;
    uint32_t reserved;
};

struct krx5dv_obj {
    struct {
        struct ibv_cq* in;
        struct krx5dv_cq* out;
    } cq;
};

/* Fills the descriptions that obj_type names; 0 or an errno value. */
KRX5DV_API int krx5dv_init_obj(struct krx5dv_obj* obj, uint64_t obj_type);

struct krx5dv_clock_info {
    uint64_t last_cycles; /* free-running counter at the time of the call */
    uint64_t nsec;        /* the same moment in adapter nanoseconds */
    uint32_t frequency_khz;
    uint32_t reserved;
};

/* 0 or an errno value. */
KRX5DV_API int krx5dv_get_clock_info(struct ibv_context* context,
                                     struct krx5dv_clock_info* clock_info);

#ifdef __cplusplus
}
#endif

#endif /* KRX5DV_H */
