/*
 * Verbs provider of a platform: the libibverbs calls the library makes, as one table of function
 * pointers with libibverbs' own signatures. A platform that offers its own verbs objects exports
 * one such table under the C symbol `qfab_verbs_provider`; the library looks it up once and uses
 * it for that platform's adapters. The objects are the ordinary verbs.h structs.
 */
#ifndef QFAB_VERBS_PROVIDER_H
#define QFAB_VERBS_PROVIDER_H

#include <infiniband/verbs.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QFAB_VERBS_PROVIDER_VERSION 1

/* Kept sorted by name. */
struct qfab_verbs_ops {
    unsigned int version; /* QFAB_VERBS_PROVIDER_VERSION */
    unsigned int size;    /* sizeof(struct qfab_verbs_ops) */
    void (*ack_cq_events)(struct ibv_cq* cq, unsigned int nevents);
    struct ibv_comp_channel* (*create_comp_channel)(struct ibv_context* context);
    struct ibv_cq* (*create_cq)(struct ibv_context* context, int cqe, void* cq_context,
                                struct ibv_comp_channel* channel, int comp_vector);
    struct ibv_cq_ex* (*create_cq_ex)(struct ibv_context* context,
                                      struct ibv_cq_init_attr_ex* cq_attr);
    int (*destroy_comp_channel)(struct ibv_comp_channel* channel);
    int (*destroy_cq)(struct ibv_cq* cq);
    void (*free_device_list)(struct ibv_device** list);
    int (*get_cq_event)(struct ibv_comp_channel* channel, struct ibv_cq** cq, void** cq_context);
    struct ibv_device** (*get_device_list)(int* num_devices);
    const char* (*get_device_name)(struct ibv_device* device);
    int (*modify_cq)(struct ibv_cq* cq, struct ibv_modify_cq_attr* attr);
    int (*query_device)(struct ibv_context* context, struct ibv_device_attr* device_attr);
    int (*query_device_ex)(struct ibv_context* context,
                           const struct ibv_query_device_ex_input* input,
                           struct ibv_device_attr_ex* attr);
    int (*query_rt_values_ex)(struct ibv_context* context, struct ibv_values_ex* values);
};

extern __attribute__((visibility("default"))) const struct qfab_verbs_ops qfab_verbs_provider;

#ifdef __cplusplus
}
#endif

#endif /* QFAB_VERBS_PROVIDER_H */
