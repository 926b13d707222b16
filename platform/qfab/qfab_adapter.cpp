// The adapter object, memory keys and receive queues of the control-plane interface.
#include <cstdlib>
#include <cstring>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/faults.h"
#include "platform/adapter/swa_debug.h"
#include "platform/qfab/qfab.h"

using kestavox::swa::Fault;
using kestavox::swa::fault;
using kestavox::swa::KeyEntry;
using kestavox::swa::live_add;
using kestavox::swa::ObjectKind;

namespace qfab {

namespace {
// Zero is rejected explicitly because 0 & (0 - 1) is also 0. For example, 8 & 7 is 0, so 8 passes,
// while 12 & 11 is 8, so 12 fails.
bool is_pow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
// Makes a new receive queue visible to the engine under its number, or releases it when its
// memory could not be had.
status publish_rq(kestavox::swa::AdapterModel& model, uint32_t rqn, rq* q, bool allocated,
                  rq*& out) {
    // On failure the destructor of rq does the cleanup: it erases the reserved number from the
    // registry, syncs the engine and gives back the completion-queue part taken before
    // construction.
    if (!allocated) {
        delete q;
        return STATUS_NO_MEMORY;
    }
    // Replaces the null placeholder reserved at creation, so the number resolves to the queue only
    // once it is fully constructed.
    model.rqs.set(rqn, q);
    model.engine().receive_queue_created();
    out = q;
    return STATUS_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// adapter

adapter::adapter(kestavox::swa::AdapterModel& model) : m_model(model), m_generator(*this) {
    // The root receive table is built with the adapter and stored in the model, so it exists
    // before any rule or table is made. It is marked created directly rather than through a create
    // call.
    flow_table_attr root{};
    root.type = FLOW_TABLE_TYPE_NIC_RX;
    root.level = 0;
    root.log_size = 16;
    m_model.root_table =
        std::shared_ptr<flow_table>(new flow_table(*this, m_model.next_object_id(), root, true));
    m_model.root_table->m_created = true;
}

adapter::~adapter() = default;

std::string adapter::get_name() const {
    return m_model.identity().name;
}

status adapter::open() {
    // Every entry point asks the fault switch first. A nonzero code is returned unchanged as the
    // status, before any argument check or change of state.
    if (int st = fault(Fault::adapter_open))
        return st;
    m_model.mark_opened();
    return STATUS_OK;
}

status adapter::query_eqn(uint32_t& eqn, uint32_t cpu_vector) {
    if (int st = fault(Fault::query_eqn))
        return st;
    // open() must have succeeded first. Only completion vector 0 is accepted.
    if (!m_model.opened())
        return STATUS_DEVICE_CLOSED;
    if (cpu_vector != 0)
        return STATUS_INVALID_PARAM; // one completion vector
    eqn = m_model.eqn();
    return STATUS_OK;
}

ibv_context* adapter::get_ibv_context() const {
    return m_model.ibctx();
}

status adapter::create_ibv_pd(void* pd) {
    if (int st = fault(Fault::create_ibv_pd))
        return st;
    if (!pd)
        return STATUS_INVALID_PARAM;
    m_model.set_app_pd(pd);
    return STATUS_OK;
}

status adapter::get_hca_caps_frequency_khz(uint32_t& khz) const {
    if (int st = fault(Fault::get_frequency))
        return st;
    khz = m_model.clock().frequency_khz();
    return STATUS_OK;
}

status adapter::get_real_time(uint64_t& ns) const {
    if (int st = fault(Fault::get_real_time))
        return st;
    // The clock reports success as a bool, which is mapped to STATUS_OK or STATUS_FAILED.
    return m_model.clock().real_time_ns(ns) ? STATUS_OK : STATUS_FAILED;
}

bool adapter::is_hca_caps_valid() const {
    return m_model.caps_valid();
}

adapter_hca_capabilities adapter::get_hca_caps() const {
    // The copied capabilities get the clock's frequency written over them, so this and
    // get_hca_caps_frequency_khz report the same value.
    adapter_hca_capabilities caps = m_model.caps();
    caps.device_frequency_khz = m_model.clock().frequency_khz();
    return caps;
}

uint32_t adapter::get_td() const {
    return m_model.transport_domain();
}

// ---------------------------------------------------------------------------------------------
// memory keys

mkey::mkey(adapter& owner, mkey_kind kind, uint32_t lkey, void* addr)
    : m_adapter(owner), m_kind(kind), m_lkey(lkey), m_addr(addr) {
    live_add(ObjectKind::mkey, 1);
}

mkey::~mkey() {
    // Removing the entry from the key table means the lkey stops resolving once the mkey is
    // deleted. Pattern and reference keys built on it hold only that number.
    m_adapter.model().keys().remove(m_lkey);
    live_add(ObjectKind::mkey, -1);
}

status mkey::get_id(uint32_t& lkey) const {
    if (int st = fault(Fault::mkey_get_id))
        return st;
    // Callers are given reported_key_id of the table's key, not m_lkey itself.
    lkey = kestavox::swa::reported_key_id(m_lkey);
    return STATUS_OK;
}

status mkey::get_address(void*& addr) const {
    if (int st = fault(Fault::mkey_get_address))
        return st;
    addr = m_addr;
    return STATUS_OK;
}

status adapter::register_key(KeyEntry&& entry, void* addr, mkey*& out) {
    status st = STATUS_OK;
    // The kind is read before the entry is moved into the table. When add reports a failure
    // through st, no mkey is allocated and out is left untouched. On success the caller owns the
    // new mkey, and deleting it unregisters the entry.
    mkey_kind kind = entry.kind;
    uint32_t lkey = m_model.keys().add(std::move(entry), st);
    if (st != STATUS_OK)
        return st;
    out = new mkey(*this, kind, lkey, addr);
    return STATUS_OK;
}

status adapter::create_direct_mkey(void* addr, size_t len, uint32_t flags, mkey*& out) {
    if (int st = fault(Fault::create_direct_mkey))
        return st;
    // ZERO_BASED is the only flag accepted. host is set so the model can reach the memory
    // directly.
    if (!addr || len == 0 || (flags & ~MKEY_FLAGS_ZERO_BASED) != 0)
        return STATUS_INVALID_PARAM;
    KeyEntry e{};
    e.kind = MKEY_DIRECT;
    e.flags = flags;
    e.addr = reinterpret_cast<uint64_t>(addr);
    e.len = len;
    e.host = static_cast<uint8_t*>(addr);
    return register_key(std::move(e), addr, out);
}

status adapter::create_reserved_mkey(uint32_t type, void* addr, size_t len, uint32_t flags,
                                     mkey*& out) {
    if (int st = fault(Fault::create_reserved_mkey))
        return st;
    // Only the sink type with no flags is accepted. addr and len are not checked, and no host
    // pointer is recorded.
    if (type != RESERVED_MKEY_TYPE_SINK || flags != 0)
        return STATUS_INVALID_PARAM;
    KeyEntry e{};
    e.kind = MKEY_RESERVED;
    e.addr = reinterpret_cast<uint64_t>(addr);
    e.len = len;
    return register_key(std::move(e), addr, out);
}

status adapter::create_pattern_mkey(void* addr, uint32_t flags, size_t repeat_count,
                                    size_t num_elements, const pattern_mkey_element* elements,
                                    mkey*& out) {
    if (int st = fault(Fault::create_pattern_mkey))
        return st;
    if (repeat_count == 0 || num_elements == 0 || !elements ||
        (flags & ~MKEY_FLAGS_ZERO_BASED) != 0)
        return STATUS_INVALID_PARAM;
    KeyEntry e{};
    e.kind = MKEY_PATTERN;
    e.flags = flags;
    e.addr = reinterpret_cast<uint64_t>(addr);
    e.repeat_count = repeat_count;
    uint64_t period = 0;
    for (size_t i = 0; i < num_elements; ++i) {
        const pattern_mkey_element& el = elements[i];
        // Every element must name a key of this same adapter and have a nonzero entry size. The
        // first bad element rejects the whole call before anything is registered.
        if (!el.key || el.entry_size == 0 || &el.key->m_adapter != this)
            return STATUS_INVALID_PARAM;
        e.elements.push_back({el.key->m_lkey, el.entry_size, el.stride});
        period += el.entry_size;
    }
    // The length counts entry sizes only, not strides. For example, elements of 64 and 128 bytes
    // with repeat_count 4 give a period of 192 and a length of 768.
    e.len = period * repeat_count;
    return register_key(std::move(e), addr, out);
}

status adapter::create_ref_mkey(mkey* parent, void* addr, size_t len, mkey*& out) {
    if (int st = fault(Fault::create_ref_mkey))
        return st;
    // The parent must belong to this adapter. Only its lkey is recorded in the entry.
    if (!parent || !addr || len == 0 || &parent->m_adapter != this)
        return STATUS_INVALID_PARAM;
    KeyEntry e{};
    e.kind = MKEY_REFERENCE;
    e.addr = reinterpret_cast<uint64_t>(addr);
    e.len = len;
    e.parent_lkey = parent->m_lkey;
    return register_key(std::move(e), addr, out);
}

status adapter::create_extern_mkey(void* addr, size_t len, uint32_t lkey, mkey*& out) {
    if (int st = fault(Fault::create_extern_mkey))
        return st;
    if (!addr || len == 0)
        return STATUS_INVALID_PARAM;
    KeyEntry e{};
    e.kind = MKEY_EXTERN;
    e.addr = reinterpret_cast<uint64_t>(addr);
    e.len = len;
    e.host = static_cast<uint8_t*>(addr);
    // The caller's lkey is stored as given; it is not looked up in the key table.
    e.foreign_lkey = lkey;
    return register_key(std::move(e), addr, out);
}

// ---------------------------------------------------------------------------------------------
// receive queues

basic_rq::basic_rq(adapter& owner, uint32_t rqn, uint32_t wqe_num, uint32_t wqe_size)
    : m_adapter(owner), m_rqn(rqn), m_wqe_num(wqe_num), m_wqe_size(wqe_size),
      m_state(RQ_STATE_RST) {
    // Only striding queues pass a nonzero count, so ibq queues get no WQE buffer. For example,
    // 1024 WQEs of 64 bytes allocate 65536 bytes.
    if (wqe_num != 0)
        m_buf = kestavox::swa::alloc_pages(static_cast<size_t>(wqe_num) * wqe_size);
    // Every queue gets a 64-byte doorbell record. The create calls treat a null result as an
    // allocation failure.
    m_dbrec = static_cast<uint32_t*>(kestavox::swa::alloc_pages(64));
    live_add(ObjectKind::rq, 1);
}

basic_rq::~basic_rq() {
    std::free(m_buf);
    std::free(m_dbrec);
    live_add(ObjectKind::rq, -1);
}

status basic_rq::get_id(uint32_t& rqn) const {
    rqn = m_rqn;
    return STATUS_OK;
}

status basic_rq::modify_state(rq_state state) {
    if (int st = fault(Fault::rq_modify_state))
        return st;
    // Only RDY, RST and ERR are accepted, and no order is enforced between them: any state may
    // follow any other.
    if (state != RQ_STATE_RDY && state != RQ_STATE_RST && state != RQ_STATE_ERR)
        return STATUS_INVALID_PARAM;
    // The release store pairs with the acquire load in get_state, so a thread that sees the new
    // state also sees writes made before the change.
    __atomic_store_n(&m_state, static_cast<uint32_t>(state), __ATOMIC_RELEASE);
    return STATUS_OK;
}

rq_state basic_rq::get_state() const {
    return static_cast<rq_state>(__atomic_load_n(&m_state, __ATOMIC_ACQUIRE));
}

rq::rq(adapter& owner, uint32_t rqn, const striding_rq_attr& attr)
    : basic_rq(owner, rqn, attr.wqe_num, attr.wqe_size), m_placement(false), m_striding(attr) {}

rq::rq(adapter& owner, uint32_t rqn, const ibq_rq_attr& attr, qfab_ibq_protocol protocol,
       uint32_t mkey)
    : basic_rq(owner, rqn, 0, 0), m_placement(true), m_ibq(attr), m_protocol(protocol),
      m_mkey(mkey) {}

// The engine reads the whole queue while it delivers: the queue leaves the engine's sight
// (the registry, then the end of the pass under way) before any part of it is destroyed. Only
// then may its completion queue go.
rq::~rq() {
    kestavox::swa::AdapterModel& model = m_adapter.model();
    model.rqs.erase(m_rqn);
    model.engine().sync();
    model.cqs.with(cqn(), [](kestavox::swa::CompletionQueue& cq) { cq.remove_receive_queue(); });
}

namespace {
// A receive queue about to be made on completion queue `cqn` takes its part in it: the CQ stays
// until the queue goes (its destructor gives the part back). False when there is no such CQ.
bool take_completion_queue(kestavox::swa::AdapterModel& model, uint32_t cqn) {
    // with runs the lambda only when cqn is registered and returns false otherwise, so no part is
    // taken for an unknown queue.
    return model.cqs.with(cqn, [](kestavox::swa::CompletionQueue& cq) { cq.add_receive_queue(); });
}
} // namespace

status adapter::create_striding_rq(const striding_rq_attr& attr, rq*& out) {
    if (int st = fault(Fault::create_striding_rq))
        return st;
    // The limits are: stride_size from 1 to 65535, num_strides a power of two up to 2^24, wqe_num
    // a power of two up to 65536, and wqe_size a power of two from 16 to 1024. For example, a
    // wqe_size of 48 is rejected and 64 is accepted.
    if (attr.stride_size == 0 || attr.stride_size > 0xffff || !is_pow2(attr.num_strides) ||
        attr.num_strides > (1u << 24) || !is_pow2(attr.wqe_num) || attr.wqe_num > 0x10000 ||
        !is_pow2(attr.wqe_size) || attr.wqe_size < 16 || attr.wqe_size > 1024 ||
        attr.ts_format > TS_FORMAT_REAL_TIME)
        return STATUS_INVALID_PARAM;
    // The CQ part is taken before a number is reserved, so every later failure path goes through
    // the rq destructor, which gives it back.
    if (!take_completion_queue(m_model, attr.cqn))
        return STATUS_NOT_FOUND;
    // The number is reserved with a null entry; publish_rq fills it in or the destructor erases
    // it.
    uint32_t rqn = m_model.rqs.insert(nullptr, m_model.number_prefix());
    auto* q = new rq(*this, rqn, attr);
    // A striding queue counts as allocated only when both its WQE buffer and its doorbell record
    // exist.
    return publish_rq(m_model, rqn, q, q->get_wq_buf() && q->get_dbrec(), out);
}

status adapter::create_ibq_rq(const ibq_rq_attr& attr, qfab_ibq_protocol protocol, uint32_t mkey,
                              rq*& out) {
    if (int st = fault(Fault::create_ibq_rq))
        return st;
    adapter_hca_capabilities caps = m_model.caps();
    // Each protocol needs its own bit in dpp_wire_protocol. For example, caps of 0x3 allow both
    // RTP forms but not ECPRI, which needs 0x10.
    bool proto_ok =
        (protocol == QFAB_IBQ_PROTOCOL_RTP_SEQN && (caps.dpp_wire_protocol & 0x1)) ||
        (protocol == QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN && (caps.dpp_wire_protocol & 0x2)) ||
        (protocol == QFAB_IBQ_PROTOCOL_ECPRI && (caps.dpp_wire_protocol & 0x10));
    if (!caps.dpp || !proto_ok)
        return STATUS_NOT_SUPPORTED;
    if (attr.stride_size == 0 || attr.stride_size > 0xffff || !is_pow2(attr.num_strides) ||
        attr.num_strides > (1u << 24) || attr.ts_format > TS_FORMAT_REAL_TIME ||
        attr.scatter_offset > caps.dpp_max_scatter_offset)
        return STATUS_INVALID_PARAM;
    // The key is looked up first, so a missing key returns before any CQ part is taken and nothing
    // needs undoing.
    if (!m_model.keys().contains(mkey) || !take_completion_queue(m_model, attr.cqn))
        return STATUS_NOT_FOUND;
    uint32_t rqn = m_model.rqs.insert(nullptr, m_model.number_prefix());
    auto* q = new rq(*this, rqn, attr, protocol, mkey);
    // An ibq queue has no WQE buffer, so only its doorbell record decides success.
    return publish_rq(m_model, rqn, q, q->get_dbrec() != nullptr, out);
}

} // namespace qfab
