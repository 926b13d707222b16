/*
 * Tracks the process's IPv4 datagram sockets, keyed by descriptor, through the C hooks
 * qsa_socket_opened and qsa_socket_closing, and keeps each socket's platform options in one
 * mutex-guarded map. Ring profiles registered with add_profile get 1-based keys, and set_profile
 * checks a socket's request against them. ring_of then builds the socket's SendQueue on first use,
 * on the adapter found from the bound address or loopback, and returns the ring's event
 * descriptor. describe and modify take that descriptor and find the ring by searching every
 * socket. At exit the table marks itself gone, and a forked child leaves the parent's rings
 * undestroyed.
 */
#include "platform/qsa/qsa_sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/adapter/interface_probe.h"
#include "platform/adapter/platform.h"
#include "platform/qsa/qsa_internal.h"

namespace kestavox::swa::qsa {

namespace {

// Sets errno and returns -1, the socket-call convention; add_profile, describe and modify instead
// return a negative status directly.
int fail(int err) {
    errno = err;
    return -1;
}

} // namespace

// The interface holding addr is matched by name first; failing that, each model's own interface is
// probed and its upper interfaces searched, so an address on an interface stacked over an
// adapter's interface still finds that adapter.
AdapterModel* adapter_for_address(uint32_t addr) {
    std::string ifname = interface_of_address(addr);
    if (ifname.empty())
        return nullptr;
    // Cleared after the interface lookup succeeds, so only an error from listing the interfaces
    // can reach no_adapter_errno.
    errno = 0;
    Platform& p = Platform::get();
    if (AdapterModel* a = p.find_by_ifname(ifname))
        return a;
    for (const auto& m : p.models()) {
        InterfaceInfo info;
        if (!probe_interface(m->identity().ifname, info))
            continue;
        for (const std::string& up : info.uppers)
            if (up == ifname)
                return m.get();
    }
    // Probe failures of single models are skipped, not reported: clearing errno makes the caller's
    // no_adapter_errno give ENODEV.
    errno = 0;
    return nullptr;
}

namespace {
// False once the table is gone (library unloaded or process exiting): sockets closed after that
// by other exit handlers go to the system untouched.
std::atomic<bool> s_table_gone{false};
} // namespace

SocketTable& SocketTable::get() {
    // A function-local static, built on first use and destroyed among the process's exit handlers,
    // which is when s_table_gone is set.
    static SocketTable s_table;
    return s_table;
}

SocketTable::SocketTable() : m_owner(getpid()) {}

SocketTable::~SocketTable() {
    // Set first, so hooks run during or after destruction pass straight to the system.
    s_table_gone.store(true);
    if (getpid() == m_owner)
        return;
    // A forked child's copies of the rings are the parent's adapter's: releasing them would take
    // the locks of engine threads the child does not have, held perhaps at the fork. They are
    // kept, out of the way.
    alignas(Sockets) static unsigned char s_parents[sizeof(Sockets)];
    // Placement-new into static storage that is never destructed: the child's SocketState records
    // and their rings are never destroyed, and the moved-from map no longer owns them.
    new (s_parents) Sockets(std::move(m_sockets));
}

bool SocketTable::alive() {
    return !s_table_gone.load();
}

// A reused descriptor number replaces any stale entry, destroying its old state and ring under the
// lock.
void SocketTable::opened(int fd) {
    auto state = std::make_unique<SocketState>();
    state->fd = fd;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets[fd] = std::move(state);
}

void SocketTable::closing(int fd) {
    // The state is moved out under the lock and destroyed when `gone` leaves scope, after the lock
    // is released, so a ring's teardown runs without m_mutex held. Untracked descriptors are
    // ignored.
    std::unique_ptr<SocketState> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sockets.find(fd);
        if (it == m_sockets.end())
            return;
        gone = std::move(it->second);
        m_sockets.erase(it);
    }
}

bool SocketTable::tracked(int fd) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sockets.count(fd) != 0;
}

int SocketTable::set_profile(int fd, const qsa_ring_request& alloc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return fail(ENOTSOCK);
    // Keys are indexes + 1 into m_profiles: after two add_profile calls, keys 1 and 2 pass, while
    // 0 and 3 give EINVAL. Only the request is stored, not a copy of the profile.
    if (alloc.ring_profile_key == 0 || alloc.ring_profile_key > m_profiles.size())
        return fail(EINVAL);
    it->second->alloc = alloc;
    it->second->has_profile = true;
    return 0;
}

int SocketTable::stop_rx(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return fail(ENOTSOCK);
    it->second->rx_stopped = true;
    return 0;
}

int SocketTable::set_priority(int fd, uint8_t priority) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return fail(ENOTSOCK);
    it->second->priority = priority;
    return 0;
}

int SocketTable::set_rate_limit(int fd, const qsa_rate_limit& limit) {
    // A slot lasts typical_size * 8 / rate: a limit without a packet size means nothing.
    if (limit.rate_kbps != 0 && limit.typical_pkt_size == 0)
        return fail(EINVAL);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return fail(ENOTSOCK);
    SocketState& s = *it->second;
    // Stored even before a ring exists, so ring_of applies it when it builds one; an existing ring
    // takes it at once.
    s.rate_limit = RateLimit{limit.rate_kbps, limit.max_burst_bytes, limit.typical_pkt_size};
    s.has_rate_limit = true;
    if (s.ring)
        s.ring->set_rate_limit(s.rate_limit);
    return 0;
}

int SocketTable::add_profile(const qsa_ring_profile& profile, int& key) {
    if (int st = fault(Fault::qsa_add_ring_profile))
        return st;
    if (profile.ring_type != QSA_RING_EXTERNAL_MEM)
        return -EOPNOTSUPP; // only external-memory rings are offered
    std::lock_guard<std::mutex> lock(m_mutex);
    m_profiles.push_back(profile);
    // The new size is the new profile's index + 1, so the first profile gets key 1.
    key = static_cast<int>(m_profiles.size());
    return 0;
}

int SocketTable::ring_of(int fd, const sockaddr_in& dst) {
    if (fault(Fault::qsa_socket_ring))
        return fail(EIO);
    sockaddr_in src{};
    socklen_t len = sizeof(src);
    // Read before taking the lock; a getsockname failure returns -1 with its own errno.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&src), &len) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return fail(ENOTSOCK);
    SocketState& s = *it->second;
    // Later calls return the same ring whatever dst they pass, since ring_dst is set only when the
    // ring is built.
    if (s.ring)
        return s.ring->event_fd();
    if (!s.has_profile)
        return fail(EINVAL);
    AdapterModel* a = nullptr;
    errno = 0;
    if (src.sin_addr.s_addr != htonl(INADDR_ANY))
        a = adapter_for_address(src.sin_addr.s_addr);
    else if ((ntohl(dst.sin_addr.s_addr) >> 24) == 127)
        a = Platform::get().find_by_ifname("lo");
    if (!a)
        return fail(no_adapter_errno());
    // Sized from the adapter's settings; a failed construction reports its errno through error().
    auto ring = std::make_unique<SendQueue>(*a, a->settings().sq_wqes, a->settings().cqe_size);
    if (!ring->ok())
        return fail(ring->error());
    if (s.has_rate_limit)
        ring->set_rate_limit(s.rate_limit);
    s.ring_dst = dst;
    s.ring = std::move(ring);
    // Counts the ring as a live object for as long as this state keeps it.
    s.ring_live.emplace();
    return s.ring->event_fd();
}

SendQueue* SocketTable::ring_by_fd_locked(int ring_fd) {
    // A linear search over every socket; the caller must hold m_mutex.
    for (auto& [fd, s] : m_sockets)
        if (s->ring && s->ring->event_fd() == ring_fd)
            return s->ring.get();
    return nullptr;
}

int SocketTable::describe(int ring_fd, qsa_hw_descriptors& d) {
    if (int st = fault(Fault::qsa_hw_descriptors))
        return st;
    std::lock_guard<std::mutex> lock(m_mutex);
    SendQueue* sq = ring_by_fd_locked(ring_fd);
    if (!sq)
        return -EBADF;
    // Zeroed first, so any field not set below reads 0.
    std::memset(&d, 0, sizeof(d));
    AdapterModel& a = sq->adapter();
    d.vendor_id = a.vendor_id();
    d.device_id = a.device_id();
    d.hw_revision = 1;
    d.sq_buf = sq->wqe_buf();
    d.sq_wqe_cnt = sq->wqe_cnt();
    d.sq_stride = SendQueue::wqe_stride;
    d.sq_dbrec = sq->dbrec();
    d.cq_buf = sq->cq().buf();
    d.cq_dbrec = sq->cq().dbrec();
    d.cq_cqe_cnt = sq->cq().cqe_cnt();
    d.cq_cqe_size = sq->cq().cqe_size();
    d.cqn = sq->cq().cqn();
    d.cq_cons_index = sq->cons_index();
    d.sqn = sq->sqn();
    d.sq_db_page = sq->doorbell_page();
    d.sq_db_page_size = 4096;
    d.sq_db_offset = SendQueue::doorbell_offset;
    d.valid_mask = 1;
    return 0;
}

int SocketTable::modify(const qsa_modify_ring& r) {
    if (int st = fault(Fault::qsa_modify_ring))
        return st;
    std::lock_guard<std::mutex> lock(m_mutex);
    SendQueue* sq = ring_by_fd_locked(static_cast<int>(r.ring_fd));
    if (!sq)
        return -EBADF;
    // Moderation passes arg0 and arg1 to the send queue, arming returns the queue's own status,
    // and any other command gives -EINVAL.
    switch (r.command) {
    case QSA_MODIFY_RING_CQ_MODERATION:
        sq->set_moderation(r.arg0, r.arg1);
        return 0;
    case QSA_MODIFY_RING_CQ_ARM:
        return sq->arm();
    default:
        return -EINVAL;
    }
}

} // namespace kestavox::swa::qsa

using kestavox::swa::qsa::SocketTable;

extern "C" void qsa_socket_opened(int fd, int domain, int type) {
    // The low four bits hold the socket type, which masks off flags such as SOCK_NONBLOCK and
    // SOCK_CLOEXEC that callers OR into it.
    if (domain == AF_INET && (type & 0xf) == SOCK_DGRAM && SocketTable::alive())
        SocketTable::get().opened(fd);
}

// Once the table is gone, closes are not tracked.
extern "C" void qsa_socket_closing(int fd) {
    if (SocketTable::alive())
        SocketTable::get().closing(fd);
}
