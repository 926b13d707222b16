// A media stream sent through the library's transmit API and received back through its receive
// API, as an application does it: the sender fills chunks with the format's packets and
// commits each frame a little ahead of its time; the receiver takes chunks with header-data
// split and hands every packet to a StreamCheck.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kestavox.h>

#include "tools/media/format.h"
#include "tools/media/holdups.h"
#include "tools/media/port_counters.h"
#include "tools/media/stream_check.h"

namespace kestavox::media {

// The library clock's steady partner for pacing: CLOCK_MONOTONIC in ns.
uint64_t monotonic_ns();
std::string address_text(const sockaddr_in& a);

// One SDP stream of a transmit stream (two for an ST 2022-7 pair): where it goes.
struct Leg {
    uint32_t media_block_index = 0;
    sockaddr_in source{};
    sockaddr_in destination{};
};

class MediaSender {
public:
    MediaSender(const Format& format, std::string sdp) : m_format(format), m_sdp(std::move(sdp)) {}
    ~MediaSender();
    MediaSender(const MediaSender&) = delete;
    MediaSender& operator=(const MediaSender&) = delete;

    // Commits each frame this long before its time (in fast pacing, the slack that keeps the
    // send queue's schedule unbroken while this thread waits for a core).
    void set_lead(uint64_t ns) { m_lead_ns = ns; }
    // Keeps at most `packets` sent and not yet taken by the receiving side, whose count of
    // packets taken `taken` gives: a sender that fell behind its time on a busy machine then
    // catches up no faster than the receiver takes its packets, and no receive buffer runs
    // over.
    void set_window(std::function<uint64_t()> taken, uint64_t packets) {
        m_taken = std::move(taken);
        m_window = packets;
    }
    // Reads the sending adapter's count of late packets before each frame is handed over, for
    // the receivers' judgement of the frame periods (Handovers::late_before).
    void set_engine_late(std::function<LateReading()> late) { m_late = std::move(late); }
    // Creates the stream; false with the reason.
    bool create(std::string& error);
    int id() const { return m_id; }
    const std::vector<Leg>& legs() const { return m_legs; }
    // Packets of one commit, once the stream exists.
    uint32_t chunk_packets() const { return m_chunk_packets; }
    uint64_t lead() const { return m_lead_ns; }
    // When each chunk was handed to the library, once the stream exists.
    Handovers* handovers() { return m_handovers.get(); }
    // Its calls into the library, timed, after run().
    const CallTimes& call_times() const { return m_calls; }

    // Sends packets, frame after frame at the format's rate, until `stop` is set (the frame
    // begun is finished first) or `packets` have gone; on the caller's thread. Frame k is due at
    // the epoch of the format's first_frame + k on the library clock: the first frame's commit
    // (and, for ancillary data, every frame's) is timed for the format's start time of it (the
    // epoch + TRO of ST 2110-21 video), the others follow it in the send queue. False with the
    // reason when the library refused.
    bool run(const std::atomic<bool>& stop, uint64_t packets, std::string& error);
    uint64_t packets_sent() const { return m_sent.load(std::memory_order_acquire); }
    uint64_t frames_sent() const { return packets_sent() / m_format.packets_per_frame(); }

    // Destroys the stream once its packets have left (waits at most `patience_ns`).
    kvox_status_t destroy(uint64_t patience_ns = 30'000'000'000ull);

private:
    const Format& m_format;
    std::string m_sdp;
    uint64_t m_lead_ns = 50'000'000;
    std::function<uint64_t()> m_taken;
    uint64_t m_window = 0;
    std::function<LateReading()> m_late;
    std::unique_ptr<Handovers> m_handovers;
    CallTimes m_calls;
    int m_id = -1;
    uint32_t m_chunk_packets = 0;
    uint16_t m_stride = 0;
    std::vector<uint16_t> m_sizes;
    std::vector<kvox_mem_block> m_blocks;
    std::vector<Leg> m_legs;
    std::atomic<uint64_t> m_sent{0};
};

class MediaReceiver {
public:
    MediaReceiver(const Format& format, uint32_t flow_id, double period_tolerance_ns)
        : m_format(format), m_flow_id(flow_id), m_check(format, flow_id, period_tolerance_ns) {}
    ~MediaReceiver();
    MediaReceiver(const MediaReceiver&) = delete;
    MediaReceiver& operator=(const MediaReceiver&) = delete;

    // A stream on the adapter of `local` with room for `packets`, header-data split at the
    // format's header size, taking the flow of `leg`; false with the reason. Packets up to
    // `max_packet` bytes fit (0: the format's largest).
    bool create(const sockaddr_in& local, const Leg& leg, uint32_t packets,
                kvox_in_timestamp_format_t timestamps, std::string& error, uint32_t max_packet = 0);
    int id() const { return m_id; }
    uint16_t header_stride() const { return m_hdr.stride_size; }
    uint16_t payload_stride() const { return m_data.stride_size; }
    uint32_t buffer_packets() const { return m_elems; }

    // The stream comes from `sender`: the check reads how late it handed its packets over.
    void judge_departures_of(MediaSender& sender) { m_check.set_handovers(sender.handovers()); }
    // How run() waits when nothing is ready: on the stream's event channel (the default: no
    // core spent on an idle stream), or spinning in kvox_in_get_next_chunk (the least latency,
    // a core per stream).
    void set_spin(bool spin) { m_spin = spin; }
    // Takes chunks and checks them until `stop` is set; on the caller's thread.
    bool run(const std::atomic<bool>& stop, std::string& error);
    StreamCheck& check() { return m_check; }
    // Its calls into the library, timed, after run().
    const CallTimes& call_times() const { return m_calls; }
    kvox_status_t destroy();

private:
    const Format& m_format;
    const uint32_t m_flow_id;
    StreamCheck m_check;
    int m_id = -1;
    uint32_t m_elems = 0;
    kvox_in_memblock m_data{};
    kvox_in_memblock m_hdr{};
    kvox_in_flow_attr m_flow{};
    bool m_attached = false;
    bool m_spin = false;
    CallTimes m_calls;
};

} // namespace kestavox::media
