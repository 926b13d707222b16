// The verbs objects of the software adapter: real verbs.h structs at the start of our own
// records, so the library reads them as usual and the provider finds its state again.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/adapter/completion_queue.h"
#include "platform/adapter/faults.h"
#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

class AdapterModel;

struct SwChannel {
    ibv_comp_channel channel{}; // first member: the library's view
    std::mutex mutex;           // guards events and cqs
    std::deque<ibv_cq*> events; // one entry per event counted on the channel's descriptor
    int cqs = 0;                // completion queues that report here
    LiveObject<ObjectKind::comp_channel> live;
};

struct SwCq {
    ibv_cq_ex cq{}; // first member: its prefix is the library's ibv_cq
    AdapterModel* adapter = nullptr;
    std::unique_ptr<CompletionQueue> queue;
    bool extended = false;
    bool ignore_overrun = false;
    uint32_t events_delivered = 0; // taken from the channel; guarded by the cq's mutex
    uint16_t moderation_count = 0;
    uint16_t moderation_period = 0;
    LiveObject<ObjectKind::cq> live;

    ibv_cq* verbs() { return ibv_cq_ex_to_cq(&cq); }
};

// Our record behind a verbs CQ, or null for a CQ the software adapter did not make.
KSWA_API SwCq* sw_cq(ibv_cq* cq);
SwChannel* sw_channel(ibv_comp_channel* channel);

// Engine side: posts one completion event on the CQ's channel when the CQ was armed through its
// doorbell and has a completion at or past the armed consumer index. True when posted.
KSWA_API bool signal_cq_if_armed(ibv_cq* cq);
// Posts one completion event unconditionally (tests of the channel).
KSWA_API bool post_cq_event(ibv_cq* cq);

} // namespace kestavox::swa
