/*
 * Implements the in-process segment and the port that feeds it. Each port joins the process-wide
 * segment with its adapter's receive hook at construction and leaves at destruction. Committed
 * frames collect in a FrameBatch and go out together on flush. Each frame is offered to every
 * joined hook, the sender's included.
 */
#include "platform/adapter/wire_inproc.h"

#include <algorithm>
#include <mutex>

namespace kestavox::swa {

InprocSegment& InprocSegment::get() {
    static InprocSegment* s_segment = new InprocSegment();
    return *s_segment;
}

void InprocSegment::join(FrameReceiver* receiver) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // Joining twice is ignored, so a receiver is offered each frame only once.
    if (std::find(m_receivers.begin(), m_receivers.end(), receiver) == m_receivers.end())
        m_receivers.push_back(receiver);
}

void InprocSegment::leave(FrameReceiver* receiver) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_receivers.erase(std::remove(m_receivers.begin(), m_receivers.end(), receiver),
                      m_receivers.end());
}

void InprocSegment::deliver(const FrameView* frames, size_t count) {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // Runs under the shared lock, so leave() waits for deliveries in progress to finish.
    for (FrameReceiver* r : m_receivers)
        r->receive(frames, count);
}

size_t InprocSegment::members() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_receivers.size();
}

InprocPort::InprocPort(ReceiveHook& hook) : m_hook(hook) {
    InprocSegment::get().join(&m_hook);
}

InprocPort::~InprocPort() {
    InprocSegment::get().leave(&m_hook);
}

uint8_t* InprocPort::frame_room() {
    uint8_t* room = m_batch.reserve();
    // When the batch is full it is sent at once. After clear() the whole arena is free again, so
    // the second reserve succeeds.
    if (!room) {
        flush();
        room = m_batch.reserve();
    }
    return room;
}

void InprocPort::flush() {
    if (m_batch.empty())
        return;
    // The hand-off is reported before delivery, because delivery runs the receivers' code inside
    // this call.
    handing(m_batch.size());
    InprocSegment::get().deliver(m_batch.frames(), m_batch.size());
    m_sent.fetch_add(m_batch.size(), std::memory_order_relaxed);
    m_batch.clear();
}

} // namespace kestavox::swa
