/*
 * Supplies the single table through which verbs calls are dispatched: a static table bound to
 * libibverbs, or a table the process exports under the symbol qfab_verbs_provider, chosen the
 * first time verbs() runs. Small wrappers turn libibverbs' inline functions into functions with
 * addresses so the table can hold them.
 */
#include "core/device/verbs_seam.h"

#include <dlfcn.h>

namespace kestavox {

namespace {

// Several libibverbs entry points are inline functions of verbs.h; these give them addresses.
ibv_cq_ex* create_cq_ex(ibv_context* context, ibv_cq_init_attr_ex* attr) {
    return ibv_create_cq_ex(context, attr);
}
int modify_cq(ibv_cq* cq, ibv_modify_cq_attr* attr) {
    return ibv_modify_cq(cq, attr);
}
int query_device_ex(ibv_context* context, const ibv_query_device_ex_input* input,
                    ibv_device_attr_ex* attr) {
    return ibv_query_device_ex(context, input, attr);
}
int query_rt_values_ex(ibv_context* context, ibv_values_ex* values) {
    return ibv_query_rt_values_ex(context, values);
}
ibv_device** get_device_list(int* num_devices) {
    return ibv_get_device_list(num_devices);
}

// The version and size fields let a reader check the table's layout, as verbs() does for an
// exported one.
const kvox_verbs_ops k_libibverbs = {
    .version = QFAB_VERBS_PROVIDER_VERSION,
    .size = sizeof(kvox_verbs_ops),
    .ack_cq_events = ibv_ack_cq_events,
    .create_comp_channel = ibv_create_comp_channel,
    .create_cq = ibv_create_cq,
    .create_cq_ex = create_cq_ex,
    .destroy_comp_channel = ibv_destroy_comp_channel,
    .destroy_cq = ibv_destroy_cq,
    .free_device_list = ibv_free_device_list,
    .get_cq_event = ibv_get_cq_event,
    .get_device_list = get_device_list,
    .get_device_name = ibv_get_device_name,
    .modify_cq = modify_cq,
    .query_device = ibv_query_device,
    .query_device_ex = query_device_ex,
    .query_rt_values_ex = query_rt_values_ex,
};

} // namespace

const kvox_verbs_ops& libibverbs_ops() {
    return k_libibverbs;
}

const kvox_verbs_ops& verbs() {
    // The function-local static runs the lookup once and thread-safely, so a provider that appears
    // later is not seen.
    static const kvox_verbs_ops* const table = [] {
        const auto* provider =
            static_cast<const kvox_verbs_ops*>(dlsym(RTLD_DEFAULT, "qfab_verbs_provider"));
        // A table of another layout would be read wrong: only a matching one is taken.
        const bool usable = provider && provider->version == QFAB_VERBS_PROVIDER_VERSION &&
                            provider->size >= sizeof(kvox_verbs_ops);
        // A larger size is accepted, which lets a provider table carry extra members after the
        // known ones.
        return usable ? provider : &k_libibverbs;
    }();
    return *table;
}

} // namespace kestavox
