/*
 * Fills the description of the software completion queue behind an ibv_cq so it can be polled
 * directly, and reads the adapter clock of the adapter found for a context; both return 0 or an
 * errno value.
 */
#include "platform/krx5dv/krx5dv.h"

#include <cerrno>

#include "platform/adapter/platform.h"
#include "platform/verbs/verbs_objects.h"

using namespace kestavox::swa;

extern "C" int krx5dv_init_obj(struct krx5dv_obj* obj, uint64_t obj_type) {
    // A nonzero value from fault() fails the call with EIO before any argument is checked.
    if (int st = fault(Fault::krx5dv_init_obj))
        return st ? EIO : 0;
    // obj_type must be exactly the CQ bit; any other value gives EINVAL.
    if (!obj || obj_type != KRX5DV_OBJ_CQ || !obj->cq.out)
        return EINVAL;
    SwCq* sw = sw_cq(obj->cq.in);
    if (!sw)
        return EINVAL;
    CompletionQueue& q = *sw->queue;
    krx5dv_cq& out = *obj->cq.out;
    out.buf = q.buf();
    out.dbrec = q.dbrec();
    out.cqe_cnt = q.cqe_cnt();
    out.cqe_size = q.cqe_size();
    out.cq_uar = q.uar_record();
    out.cqn = q.cqn();
    out.reserved = 0;
    return 0;
}

extern "C" int krx5dv_get_clock_info(struct ibv_context* context,
                                     struct krx5dv_clock_info* clock_info) {
    if (int st = fault(Fault::krx5dv_get_clock_info))
        return st ? EIO : 0;
    AdapterModel* a = context ? Platform::get().find_by_context(context) : nullptr;
    if (!a || !clock_info)
        return EINVAL;
    uint32_t khz = a->clock().frequency_khz();
    uint64_t ticks = a->clock().ticks();
    clock_info->last_cycles = ticks;
    // ticks * 1,000,000 / kHz gives nanoseconds, with a 128-bit product so large tick counts do
    // not overflow; at 1,000,000 kHz, 5,000 ticks are 5,000 ns.
    clock_info->nsec =
        static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1'000'000 / khz);
    clock_info->frequency_khz = khz;
    clock_info->reserved = 0;
    return 0;
}
