/*
 * Holds the shared parts of the wire: the receive hook, the in-process frame batch, port
 * statistics and the choice of port for an adapter. The hook counts every frame that reaches an
 * adapter and forwards it to at most one subscriber. open_wire_port uses the in-process port when
 * the settings choose it, otherwise tries a packet port. If that fails, it falls back to
 * in-process under automatic, or to a port that drops every frame.
 */
#include "platform/adapter/wire.h"

#include <mutex>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_formats.h"
#include "platform/adapter/swa_debug.h"
#include "platform/adapter/wire_inproc.h"
#include "platform/adapter/wire_packet.h"

namespace kestavox::swa {

namespace {
constexpr size_t arena_bytes = 256 * 1024;

// The wire of an adapter whose explicitly chosen wire could not be opened: it carries nothing,
// and says so in its counts.
class DeadPort : public WirePort {
public:
    // The room is a full max_frame, so the engine can build any frame in it before it is
    // discarded.
    DeadPort() : m_room(max_frame) {}
    const char* kind() const override { return "none"; }
    uint8_t* frame_room() override { return m_room.data(); }
    // Each commit is still reported as a hand-off and counted as dropped, so the engine hears of
    // every frame and stats() shows the loss.
    void commit(uint32_t, uint64_t, bool, uint8_t) override {
        handing(1);
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    bool enable_receive() override { return false; }

private:
    std::vector<uint8_t> m_room;
};
} // namespace

void ReceiveHook::receive(const FrameView* frames, size_t count) {
    // Counting comes before the subscriber check, so frames() and bytes() include frames that
    // arrive while nobody is subscribed.
    count_frames(frames, count);
    // Deliveries take the shared lock, so several threads deliver together while subscribe() and
    // on_arrival() wait for them. Once subscribe(nullptr) returns, no delivery to the old
    // subscriber is still running.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    if (!m_subscriber)
        return;
    m_subscriber->receive(frames, count);
    // The callback runs after the subscriber has taken the frames, still under the shared lock.
    if (m_arrived)
        m_arrived(m_arrived_context);
}

void ReceiveHook::receive_in_pass(const FrameView* frames, size_t count) {
    count_frames(frames, count);
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // No arrival callback here: this path already runs in the adapter's own engine pass.
    if (m_subscriber)
        m_subscriber->receive_in_pass(frames, count);
}

void ReceiveHook::count_frames(const FrameView* frames, size_t count) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; ++i)
        bytes += frames[i].len;
    // Relaxed adds are enough because these are statistics, not ordered against the frames.
    m_frames.fetch_add(count, std::memory_order_relaxed);
    m_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void ReceiveHook::subscribe(FrameReceiver* receiver) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_subscriber = receiver;
}

void ReceiveHook::on_arrival(void (*arrived)(void*), void* context) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_arrived = arrived;
    m_arrived_context = context;
}

bool ReceiveHook::subscribed() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_subscriber != nullptr;
}

FrameBatch::FrameBatch() : m_arena(arena_bytes) {
    // Reserving max_frames views up front keeps commit's push_back from reallocating.
    m_frames.reserve(max_frames);
}

void FrameBatch::clear() {
    m_frames.clear();
    m_used = 0;
}

WireStats WirePort::stats() const {
    WireStats s;
    s.sent = m_sent.load(std::memory_order_relaxed);
    s.dropped = m_dropped.load(std::memory_order_relaxed);
    s.received = m_received.load(std::memory_order_relaxed);
    return s;
}

std::unique_ptr<WirePort> open_wire_port(const AdapterIdentity& identity,
                                         const SwaSettings& settings, ReceiveHook& hook) {
    if (settings.wire == Wire::inproc)
        return std::make_unique<InprocPort>(hook);
    std::string why;
    std::unique_ptr<WirePort> port =
        PacketPort::open(identity, settings.allow_external, hook, why,
                         settings.rx_ring ? PacketReceive::ring : PacketReceive::per_frame,
                         settings.link_mbps, settings.udp_segment);
    if (port)
        return port;
    // Under automatic, a packet port that cannot open is not an error, and the in-process wire
    // takes over.
    if (settings.wire == Wire::automatic) {
        SWA_DEBUG("%s: no packet socket on %s (%s); using the in-process wire",
                  identity.name.c_str(), identity.ifname.c_str(), why.c_str());
        return std::make_unique<InprocPort>(hook);
    }
    // Start-up found the packet wire could open; something changed since (the interface went
    // or gained a route). The user must hear of it: what the adapter sends now goes nowhere.
    SWA_NOTICE("%s: the packet wire on %s cannot open (%s); frames are dropped",
               identity.name.c_str(), identity.ifname.c_str(), why.c_str());
    return std::make_unique<DeadPort>();
}

} // namespace kestavox::swa
