// The in-process wire: one segment joining every software adapter of the process, like ports of
// one switch that floods every frame. It needs no privilege and no interface.
#pragma once

#include <shared_mutex>
#include <vector>

#include "platform/adapter/wire.h"

namespace kestavox::swa {

class KSWA_API InprocSegment {
public:
    // The process's segment; it is never destroyed, so engines may run during exit.
    static InprocSegment& get();

    void join(FrameReceiver* receiver);
    void leave(FrameReceiver* receiver);
    // Offers every frame to every receiver on the segment, the sender's own included.
    void deliver(const FrameView* frames, size_t count);
    size_t members() const;

private:
    InprocSegment() = default;
    mutable std::shared_mutex m_mutex; // guards m_receivers (shared while delivering)
    std::vector<FrameReceiver*> m_receivers;
};

class InprocPort : public WirePort {
public:
    explicit InprocPort(ReceiveHook& hook);
    ~InprocPort() override;
    const char* kind() const override { return "inproc"; }
    uint8_t* frame_room() override;
    void commit(uint32_t len, uint64_t departure_ns, bool, uint8_t) override {
        m_batch.commit(len, departure_ns);
    }
    void flush() override;

private:
    ReceiveHook& m_hook;
    FrameBatch m_batch;
};

} // namespace kestavox::swa
