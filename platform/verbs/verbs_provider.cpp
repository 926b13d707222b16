/*
 * Implements the verbs provider table over the platform's software adapters. Device listing and
 * queries answer from the Platform's adapter models. CQs and completion channels are SwCq and
 * SwChannel records whose verbs struct comes first, so a verbs pointer casts back to the record,
 * and membership in s_cqs or s_channels decides whether a pointer is this provider's. Events flow
 * from signal_cq_if_armed or post_cq_event, which write one count to the channel's eventfd and
 * queue the CQ; get_cq_event takes one, and ack_cq_events acknowledges them. destroy_cq refuses
 * while delivered and acknowledged counts differ, and destroy_comp_channel refuses while CQs still
 * report to the channel.
 */
#include "platform/verbs/qfab_verbs_provider.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/adapter/engine.h"
#include "platform/adapter/platform.h"
#include "platform/verbs/verbs_objects.h"

namespace kestavox::swa {

namespace {

// Largest CQ the adapter makes, in entries.
constexpr int max_cqe = (1 << 22) - 1;

std::mutex s_objects_mutex; // guards s_cqs and s_channels
std::set<SwCq*> s_cqs;
std::set<SwChannel*> s_channels;

// A null context gives null without asking the platform.
AdapterModel* model_of(ibv_context* ctx) {
    return ctx ? Platform::get().find_by_context(ctx) : nullptr;
}

// Any nonzero injected fault status becomes EIO, the errno-style value verbs calls return.
int fail_errno(int status) {
    return status == 0 ? 0 : EIO;
}

// The smallest power of two at or above v: 0 and 1 give 1, and 9 gives 16.
uint32_t round_pow2(uint32_t v) {
    uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

void fill_device_attr(AdapterModel& a, ibv_device_attr& attr) {
    std::memset(&attr, 0, sizeof(attr));
    std::snprintf(attr.fw_ver, sizeof(attr.fw_ver), "14.1.%u", a.identity().index);
    const uint8_t* m = a.identity().mac;
    // The top three bytes are the first three MAC bytes, then the two bytes 0xff 0xfe, then the
    // last three MAC bytes; htobe64 stores it most significant byte first.
    uint64_t guid = (uint64_t{m[0]} << 56) | (uint64_t{m[1]} << 48) | (uint64_t{m[2]} << 40) |
                    (uint64_t{0xfffe} << 24) | (uint64_t{m[3]} << 16) | (uint64_t{m[4]} << 8) |
                    m[5];
    attr.node_guid = htobe64(guid);
    attr.sys_image_guid = attr.node_guid;
    attr.max_mr_size = ~uint64_t{0};
    // Low 12 bits clear: every power-of-two page size from 4096 bytes up.
    attr.page_size_cap = ~uint64_t{0xfff};
    attr.vendor_id = a.vendor_id();
    attr.vendor_part_id = a.device_id();
    attr.hw_ver = 1;
    attr.max_qp = 1 << 18;
    attr.max_qp_wr = 16384;
    attr.max_sge = 30;
    attr.max_cq = 1 << 16;
    attr.max_cqe = max_cqe;
    attr.max_mr = 1 << 24;
    attr.max_pd = 1 << 24;
    attr.phys_port_cnt = 1;
}

SwCq* make_cq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* channel,
              bool extended) {
    AdapterModel* a = model_of(ctx);
    SwChannel* ch = channel ? sw_channel(channel) : nullptr;
    // Refuses an unknown context, a count outside 1..max_cqe, and a channel that is not this
    // provider's or belongs to another context.
    if (!a || cqe < 1 || cqe > max_cqe || (channel && (!ch || channel->context != ctx))) {
        errno = EINVAL;
        return nullptr;
    }
    // One more entry than asked, rounded up to a power of two: a request for 2^n - 1 entries
    // gets exactly 2^n.
    uint32_t entries = round_pow2(static_cast<uint32_t>(cqe) + 1);
    auto sw = std::make_unique<SwCq>();
    sw->adapter = a;
    sw->extended = extended;
    // The number is reserved with a null placeholder before the queue is built, so a failed build
    // can free it; set publishes the queue only once it is ok.
    uint32_t cqn = a->cqs.insert(nullptr, a->number_prefix());
    sw->queue = std::make_unique<CompletionQueue>(cqn, entries, a->settings().cqe_size);
    if (!sw->queue->ok()) {
        a->cqs.erase(cqn);
        errno = ENOMEM;
        return nullptr;
    }
    a->cqs.set(cqn, sw->queue.get());
    ibv_cq* v = sw->verbs();
    v->context = ctx;
    v->channel = channel;
    v->cq_context = cq_context;
    v->handle = cqn;
    // The reported capacity is entries - 1, so a request for 100 reports 127, never fewer than
    // asked.
    v->cqe = static_cast<int>(entries - 1);
    sw->queue->set_verbs_cq(v);
    pthread_mutex_init(&v->mutex, nullptr);
    pthread_cond_init(&v->cond, nullptr);
    if (ch) {
        std::lock_guard<std::mutex> lock(ch->mutex);
        // destroy_comp_channel refuses while cqs is nonzero; refcnt mirrors it in the library's
        // view of the channel.
        ++ch->cqs;
        ++channel->refcnt;
    }
    std::lock_guard<std::mutex> lock(s_objects_mutex);
    s_cqs.insert(sw.get());
    // The caller owns the record through its verbs pointer; destroy_cq deletes it.
    return sw.release();
}

// --- the provider's entries ------------------------------------------------------------------

ibv_device** get_device_list(int* num_devices) {
    if (int st = fault(Fault::verbs_get_device_list)) {
        errno = fail_errno(st);
        return nullptr;
    }
    const auto& models = Platform::get().models();
    // One extra slot, zeroed by calloc, ends the list with a null entry.
    auto** list = static_cast<ibv_device**>(std::calloc(models.size() + 1, sizeof(ibv_device*)));
    if (!list) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < models.size(); ++i)
        list[i] = models[i]->ibdev();
    if (num_devices)
        *num_devices = static_cast<int>(models.size());
    // Balanced by free_device_list; a null list there changes nothing.
    live_add(ObjectKind::device_list, 1);
    return list;
}

void free_device_list(ibv_device** list) {
    if (!list)
        return;
    std::free(list);
    live_add(ObjectKind::device_list, -1);
}

const char* get_device_name(ibv_device* device) {
    // A name is returned only for devices the platform knows.
    return device && Platform::get().find_by_device(device) ? device->name : nullptr;
}

int query_device(ibv_context* ctx, ibv_device_attr* attr) {
    if (int st = fault(Fault::verbs_query_device))
        return fail_errno(st);
    AdapterModel* a = model_of(ctx);
    if (!a || !attr)
        return EINVAL;
    fill_device_attr(*a, *attr);
    return 0;
}

int query_device_ex(ibv_context* ctx, const ibv_query_device_ex_input* input,
                    ibv_device_attr_ex* attr) {
    if (int st = fault(Fault::verbs_query_device_ex))
        return fail_errno(st);
    AdapterModel* a = model_of(ctx);
    if (!a || !attr || (input && input->comp_mask != 0))
        return EINVAL;
    std::memset(attr, 0, sizeof(*attr));
    fill_device_attr(*a, attr->orig_attr);
    attr->hca_core_clock = a->clock().frequency_khz();
    // Every bit but the top one.
    attr->completion_timestamp_mask = ~uint64_t{0} >> 1;
    return 0;
}

int query_rt_values_ex(ibv_context* ctx, ibv_values_ex* values) {
    if (int st = fault(Fault::verbs_query_rt_values))
        return fail_errno(st);
    AdapterModel* a = model_of(ctx);
    if (!a || !values)
        return EINVAL;
    // Only the raw clock can be filled; comp_mask comes back with just the fields filled, so a
    // request for anything else succeeds with comp_mask 0.
    uint32_t asked = values->comp_mask;
    values->comp_mask = 0;
    if (asked & IBV_VALUES_MASK_RAW_CLOCK) {
        // The raw clock is the free-running counter, in the nanoseconds field.
        values->raw_clock.tv_sec = 0;
        values->raw_clock.tv_nsec = static_cast<long>(a->clock().ticks());
        values->comp_mask |= IBV_VALUES_MASK_RAW_CLOCK;
    }
    return 0;
}

ibv_comp_channel* create_comp_channel(ibv_context* ctx) {
    if (int st = fault(Fault::verbs_create_comp_channel)) {
        errno = fail_errno(st);
        return nullptr;
    }
    if (!model_of(ctx)) {
        errno = EINVAL;
        return nullptr;
    }
    auto ch = std::make_unique<SwChannel>();
    // A counter read one event at a time. A pipe would wake its reader as a synchronous
    // partner of the engine, on the engine's CPU, ahead of the engine's next departure.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
    if (fd < 0)
        return nullptr;
    ch->channel.context = ctx;
    ch->channel.fd = fd;
    ch->channel.refcnt = 0;
    std::lock_guard<std::mutex> lock(s_objects_mutex);
    s_channels.insert(ch.get());
    return &ch.release()->channel;
}

int destroy_comp_channel(ibv_comp_channel* channel) {
    SwChannel* ch = sw_channel(channel);
    if (!ch)
        return EINVAL;
    {
        std::lock_guard<std::mutex> lock(ch->mutex);
        // Checked under the channel mutex, which make_cq also takes to add a CQ.
        if (ch->cqs != 0)
            return EBUSY; // completion queues still report here
    }
    {
        std::lock_guard<std::mutex> lock(s_objects_mutex);
        // Unregistered before close and delete, so sw_channel no longer finds it.
        s_channels.erase(ch);
    }
    close(ch->channel.fd);
    delete ch;
    return 0;
}

ibv_cq* create_cq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* channel,
                  int comp_vector) {
    if (int st = fault(Fault::verbs_create_cq)) {
        errno = fail_errno(st);
        return nullptr;
    }
    if (comp_vector != 0) {
        errno = EINVAL;
        return nullptr;
    }
    SwCq* sw = make_cq(ctx, cqe, cq_context, channel, false);
    return sw ? sw->verbs() : nullptr;
}

ibv_cq_ex* create_cq_ex(ibv_context* ctx, ibv_cq_init_attr_ex* attr) {
    if (int st = fault(Fault::verbs_create_cq_ex)) {
        errno = fail_errno(st);
        return nullptr;
    }
    // Only vector 0, no wc_flags, and the flags mask with at most the ignore-overrun flag are
    // accepted; a null attr is EINVAL, and anything else unsupported is EOPNOTSUPP.
    if (!attr || attr->comp_vector != 0 || attr->wc_flags != 0 ||
        (attr->comp_mask & ~uint32_t{IBV_CQ_INIT_ATTR_MASK_FLAGS}) != 0 ||
        (attr->flags & ~uint32_t{IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN}) != 0) {
        errno = attr ? EOPNOTSUPP : EINVAL;
        return nullptr;
    }
    SwCq* sw = make_cq(ctx, static_cast<int>(attr->cqe), attr->cq_context, attr->channel, true);
    if (!sw)
        return nullptr;
    // Set only when both the mask bit and the flag are present.
    sw->ignore_overrun = (attr->comp_mask & IBV_CQ_INIT_ATTR_MASK_FLAGS) &&
                         (attr->flags & IBV_CREATE_CQ_ATTR_IGNORE_OVERRUN);
    return &sw->cq;
}

int modify_cq(ibv_cq* cq, ibv_modify_cq_attr* attr) {
    if (int st = fault(Fault::verbs_modify_cq))
        return fail_errno(st);
    SwCq* sw = sw_cq(cq);
    // Only moderation may be asked for; a mask of 0 succeeds and changes nothing.
    if (!sw || !attr || (attr->attr_mask & ~uint32_t{IBV_CQ_ATTR_MODERATE}) != 0)
        return EINVAL;
    if (attr->attr_mask & IBV_CQ_ATTR_MODERATE) {
        // The verbs CQ mutex guards the moderation fields.
        pthread_mutex_lock(&cq->mutex);
        sw->moderation_count = attr->moderate.cq_count;
        sw->moderation_period = attr->moderate.cq_period;
        pthread_mutex_unlock(&cq->mutex);
    }
    return 0;
}

int destroy_cq(ibv_cq* cq) {
    if (int st = fault(Fault::verbs_destroy_cq))
        return fail_errno(st);
    SwCq* sw = sw_cq(cq);
    if (!sw)
        return EINVAL;
    pthread_mutex_lock(&cq->mutex);
    // For example, 3 events taken through get_cq_event and 2 acknowledged gives EBUSY.
    bool unacked = cq->comp_events_completed != sw->events_delivered;
    pthread_mutex_unlock(&cq->mutex);
    // Events taken but not acknowledged, or a receive queue still completing here: refused,
    // where the kernel would hang or fail. The queue leaves the adapter in the same step as it
    // is found unused (a receive queue made on it meanwhile would have kept it).
    if (unacked || !sw->adapter->cqs.erase_if(sw->queue->cqn(), [](const CompletionQueue& q) {
            return q.receive_queues() == 0;
        }))
        return EBUSY;
    {
        std::lock_guard<std::mutex> lock(s_objects_mutex);
        // Once unregistered, sw_cq no longer finds the CQ, so signal_cq_if_armed and post_cq_event
        // stop posting to it; the engine sync then waits out a pass already past that check.
        s_cqs.erase(sw);
    }
    // A pass under way may still post the queue's event; none can after it.
    sw->adapter->engine().sync();
    if (SwChannel* ch = sw_channel(cq->channel)) {
        std::lock_guard<std::mutex> lock(ch->mutex);
        // Queued entries for this CQ are dropped so get_cq_event cannot hand it out; their counts
        // stay on the eventfd, and get_cq_event absorbs a surplus count by reading again when the
        // deque is empty.
        for (auto it = ch->events.begin(); it != ch->events.end();)
            it = (*it == cq) ? ch->events.erase(it) : it + 1;
        --ch->cqs;
        --cq->channel->refcnt;
    }
    pthread_mutex_destroy(&cq->mutex);
    pthread_cond_destroy(&cq->cond);
    delete sw;
    return 0;
}

int get_cq_event(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) {
    SwChannel* ch = sw_channel(channel);
    if (!ch || !cq || !cq_context) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        uint64_t one = 0;
        // A failed read returns -1 with read's errno.
        if (read(channel->fd, &one, sizeof(one)) != sizeof(one))
            return -1;
        std::lock_guard<std::mutex> lock(ch->mutex);
        if (ch->events.empty())
            continue; // the event of a CQ destroyed meanwhile
        ibv_cq* got = ch->events.front();
        ch->events.pop_front();
        *cq = got;
        *cq_context = got->cq_context;
        // The pop and the count both happen under the channel mutex, which destroy_cq takes to
        // purge this CQ's entries before deleting it.
        SwCq* sw = reinterpret_cast<SwCq*>(got);
        pthread_mutex_lock(&got->mutex);
        ++sw->events_delivered;
        pthread_mutex_unlock(&got->mutex);
        return 0;
    }
}

void ack_cq_events(ibv_cq* cq, unsigned int nevents) {
    if (!sw_cq(cq))
        return;
    pthread_mutex_lock(&cq->mutex);
    // Wakes one waiter on cq->cond after counting the acknowledgements.
    cq->comp_events_completed += nevents;
    pthread_cond_signal(&cq->cond);
    pthread_mutex_unlock(&cq->mutex);
}

} // namespace

SwCq* sw_cq(ibv_cq* cq) {
    // The pointer is only compared against the registry, never dereferenced, so a foreign CQ gives
    // null.
    auto* sw = reinterpret_cast<SwCq*>(cq);
    std::lock_guard<std::mutex> lock(s_objects_mutex);
    return s_cqs.count(sw) ? sw : nullptr;
}

SwChannel* sw_channel(ibv_comp_channel* channel) {
    auto* ch = reinterpret_cast<SwChannel*>(channel);
    std::lock_guard<std::mutex> lock(s_objects_mutex);
    return s_channels.count(ch) ? ch : nullptr;
}

bool post_cq_event(ibv_cq* cq) {
    SwCq* sw = sw_cq(cq);
    // A CQ made without a channel posts nothing.
    SwChannel* ch = sw ? sw_channel(cq->channel) : nullptr;
    if (!ch)
        return false;
    std::lock_guard<std::mutex> lock(ch->mutex);
    const uint64_t one = 1;
    // The write and the push happen under the same channel mutex, so the eventfd count and the
    // deque stay in step; a failed write queues nothing.
    if (write(ch->channel.fd, &one, sizeof(one)) != sizeof(one))
        return false;
    ch->events.push_back(cq);
    return true;
}

bool signal_cq_if_armed(ibv_cq* cq) {
    SwCq* sw = sw_cq(cq);
    // An event is posted only when take_doorbell_event reports the queue's doorbell arming as due.
    if (!sw || !sw->queue->take_doorbell_event())
        return false;
    return post_cq_event(cq);
}

} // namespace kestavox::swa

// Positional initialisation: entries must follow the member order of qfab_verbs_ops, and version
// and size let the library check the layout.
extern "C" const struct qfab_verbs_ops qfab_verbs_provider = {
    QFAB_VERBS_PROVIDER_VERSION,
    sizeof(struct qfab_verbs_ops),
    kestavox::swa::ack_cq_events,
    kestavox::swa::create_comp_channel,
    kestavox::swa::create_cq,
    kestavox::swa::create_cq_ex,
    kestavox::swa::destroy_comp_channel,
    kestavox::swa::destroy_cq,
    kestavox::swa::free_device_list,
    kestavox::swa::get_cq_event,
    kestavox::swa::get_device_list,
    kestavox::swa::get_device_name,
    kestavox::swa::modify_cq,
    kestavox::swa::query_device,
    kestavox::swa::query_device_ex,
    kestavox::swa::query_rt_values_ex,
};
