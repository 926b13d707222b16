// The wire behind the software adapters: what an engine hands its frames to and what delivers
// frames to an adapter's receive side. Two kinds exist: an in-process segment joining every
// adapter of the process, and packet sockets on the served Linux interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/adapter/engine_formats.h"
#include "platform/adapter/swa_api.h"
#include "platform/adapter/swa_settings.h"

namespace kestavox::swa {

struct AdapterIdentity;

struct FrameView {
    const uint8_t* data;
    uint32_t len;
    uint64_t time_ns; // departure time on transmit, arrival time on receive (TAI)
    // Received: the frame's checksums are right by how it was made (a datagram the port cut
    // out of a segmented send and summed as it copied it), so nobody sums them again.
    bool sums_right = false;
    // Received: datagrams of the frame's flow that the host dropped right before it, as the
    // port could tell (see PacketPort); the adapter counts them for the flow's destination.
    uint32_t host_lost = 0;
};

// Takes frames off the wire: an adapter's receive side, or a test's tap. Called with batches,
// on whatever thread delivers them (the sending engine's thread, inside its pass, on the
// in-process segment; the adapter's own engine thread on a packet socket). It must not join or
// leave from inside, nor wait for any engine's locks: a receive side that has work to do on
// its own adapter queues the frames and does it in its own engine's pass.
class KSWA_API FrameReceiver {
public:
    virtual ~FrameReceiver() = default;
    virtual void receive(const FrameView* frames, size_t count) = 0;
    // The same, called by the adapter's own engine inside its pass (a packet port hands over
    // what it took off its receive ring): the frames stay valid only for the call, and may be
    // handled at once instead of queued. By default they are taken as any others.
    virtual void receive_in_pass(const FrameView* frames, size_t count) { receive(frames, count); }
};

// An adapter's receive hook: counts what reaches the adapter and hands it on to the receive
// side that subscribed, if any.
class KSWA_API ReceiveHook : public FrameReceiver {
public:
    void receive(const FrameView* frames, size_t count) override;
    void receive_in_pass(const FrameView* frames, size_t count) override;
    // One subscriber at a time; null unsubscribes, after which no delivery to the old one runs.
    void subscribe(FrameReceiver* receiver);
    // Called after every delivery to the subscriber through receive(), from whichever thread
    // delivered: the adapter's engine, which may be asleep, takes the frames in its next pass.
    void on_arrival(void (*arrived)(void*), void* context);
    bool subscribed() const;
    uint64_t frames() const { return m_frames.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    void count_frames(const FrameView* frames, size_t count);

    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_bytes{0};
    // Guards m_subscriber and m_arrived (shared while delivering).
    mutable std::shared_mutex m_mutex;
    FrameReceiver* m_subscriber = nullptr;
    void (*m_arrived)(void*) = nullptr;
    void* m_arrived_context = nullptr;
};

// Frames built for the in-process wire, back to back in one arena and offered to the segment
// together.
class FrameBatch {
public:
    static constexpr size_t max_frames = 64;
    static constexpr size_t frame_align = 64; // each frame starts on its own cache line

    FrameBatch();
    // Room for one frame of up to the largest frame size; null when the batch is full.
    uint8_t* reserve() {
        if (m_frames.size() >= max_frames || m_used + max_frame > m_arena.size())
            return nullptr;
        return m_arena.data() + m_used;
    }
    void commit(uint32_t len, uint64_t departure_ns) {
        m_frames.push_back({m_arena.data() + m_used, len, departure_ns});
        m_used += (len + frame_align - 1) / frame_align * frame_align;
    }
    bool empty() const { return m_frames.empty(); }
    size_t size() const { return m_frames.size(); }
    const FrameView* frames() const { return m_frames.data(); }
    void clear();

private:
    std::vector<uint8_t> m_arena;
    size_t m_used = 0;
    std::vector<FrameView> m_frames;
};

// What a port tells the engine as it hands frames to the host: the moment a system call takes
// them is the moment they leave, however long the call then spends delivering them (on the
// loopback the host's whole receive path runs inside the send).
class HandOff {
public:
    virtual ~HandOff() = default;
    // The next `frames` frames committed, in commit order, go to the host now.
    virtual void handing(size_t frames) = 0;
};

struct WireStats {
    uint64_t sent = 0;
    uint64_t dropped = 0; // refused by the wire (full ring, frame the interface will not carry)
    uint64_t received = 0;
};

// One adapter's connection to the wire. The engine builds each frame straight in the place the
// wire sends it from (a slot of the packet ring, the in-process batch): the frame is written
// once, and never copied again on its way out.
class KSWA_API WirePort {
public:
    virtual ~WirePort() = default;
    virtual const char* kind() const = 0;
    // Room for the next frame, of up to the largest frame size; never null. The same room comes
    // back until a frame is committed in it.
    virtual uint8_t* frame_room() = 0;
    // Sends (or queues for the next flush) the frame built in the room. `udp_sum_right`: the
    // engine computed the frame's UDP checksum itself, so a port need not check it again.
    // `finish`: the checksums (0x80 IPv4 header, 0x40 UDP, as a work request asks) the port is
    // to fill in; only a port that finishes_checksums() is given any.
    virtual void commit(uint32_t len, uint64_t departure_ns, bool udp_sum_right,
                        uint8_t finish = 0) = 0;
    // Whether the port fills in the checksums a frame asks for itself, where the host's output
    // does not write them anyway: the engine then leaves them to it.
    virtual bool finishes_checksums() const { return false; }
    // Sends the frames still queued: the end of an engine pass.
    virtual void flush() {}
    // Starts delivering received frames to the adapter's hook (a packet socket opens its
    // receive side only when someone listens). False when it cannot.
    virtual bool enable_receive() { return true; }
    // Hands frames waiting on the wire to the adapter's hook; how many it handed.
    virtual size_t poll_receive(size_t budget) {
        (void)budget;
        return 0;
    }
    // A descriptor that becomes readable when received frames wait, for an engine with
    // nothing else to do to sleep on; -1 when there is none.
    virtual int receive_fd() const { return -1; }
    // Frames the host dropped before the port took them (a full receive ring, a frame kept only
    // in part), since the port opened. Called by the engine inside its pass: it must be cheap.
    virtual uint64_t host_drops() { return 0; }
    // Realtime pacing: how long before its departure a frame may be handed to the port, where
    // every send costs a system call and one call can take many frames.
    virtual uint64_t send_ahead_ns() const { return 0; }
    WireStats stats() const;
    // Told of every hand-off from now on (null: none).
    virtual void set_hand_off(HandOff* hand_off) { m_hand_off = hand_off; }

protected:
    void handing(size_t frames) {
        if (m_hand_off && frames != 0)
            m_hand_off->handing(frames);
    }

    HandOff* m_hand_off = nullptr;
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_received{0};
};

// The port the settings choose for an adapter: `inproc`, `packet` on its served interface, or
// for `auto` a packet port where the process may open packet sockets and the in-process segment
// otherwise. Frames for the adapter go to `hook`.
std::unique_ptr<WirePort> open_wire_port(const AdapterIdentity& identity,
                                         const SwaSettings& settings, ReceiveHook& hook);

} // namespace kestavox::swa
