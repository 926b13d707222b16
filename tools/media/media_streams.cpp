#include "tools/media/media_streams.h"

#include <arpa/inet.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/media/status_text.h"

namespace kestavox::media {

namespace {

// Most packets a chunk carries: a few dozen lines of video, so that a frame is a handful of
// commits.
constexpr uint32_t max_chunk_packets = 256;
// Audio is committed a millisecond at a time.
constexpr uint64_t audio_commit_ns = 1'000'000;
// Video keeps two frames of chunks: one being sent, one being filled.
constexpr uint32_t video_frames_of_chunks = 2;
constexpr uint32_t other_chunks = 64;
// Bounds a wait for the library's queues, so that a fault ends the run instead of hanging it.
constexpr uint64_t patience_ns = 30'000'000'000ull;
constexpr uint64_t retry_pause_ns = 50'000;
// A timed commit rings its doorbell from the library's timer at its time, and an adapter starts
// on a doorbell some microseconds after it rang: a video stream that starts late is late at every
// read of an ST 2110-21 receiver. Committed this much ahead, a frame starts early enough, and no
// more than a few packets early (ST 2110-21 VRX_FULL is 8 packets and more).
constexpr uint64_t doorbell_lead_ns = 20'000;
// How long a spinning poll for received packets waits, in us, and a wait on the event channel,
// in ms: how soon the receiving thread sees that it is to stop.
constexpr int spin_timeout_us = 20'000;
constexpr int wait_timeout_ms = 20;
constexpr size_t poll_max_packets = 4096;

void sleep_ns(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    nanosleep(&ts, nullptr);
}

// Packets of one commit: a whole number of them per frame.
uint32_t chunk_packets_of(const Format& f) {
    const uint32_t ppf = f.packets_per_frame();
    if (ppf == 1) {
        const auto period = static_cast<uint64_t>(f.period_ns());
        return static_cast<uint32_t>(
            std::max<uint64_t>(1, audio_commit_ns / std::max<uint64_t>(1, period)));
    }
    for (uint32_t c = std::min(ppf, max_chunk_packets); c > 1; --c) {
        if (ppf % c == 0)
            return c;
    }
    return 1;
}

// The library clock (TAI on the system clock, ST 2110-10's time scale).
uint64_t library_now() {
    uint64_t now = 0;
    kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now);
    return now;
}

// Makes a call into the library, timed among `calls` under `name`: one that stalls is the
// library's unless the machine took the thread meanwhile.
template <typename Call> kvox_status_t timed(CallTimes& calls, const char* name, Call call) {
    const uint64_t t0 = monotonic_ns();
    const kvox_status_t rc = call();
    calls.add(name, monotonic_ns() - t0);
    return rc;
}

} // namespace

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

std::string address_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

MediaSender::~MediaSender() {
    if (m_id >= 0)
        destroy();
}

bool MediaSender::create(std::string& error) {
    const uint32_t ppf = m_format.packets_per_frame();
    m_chunk_packets = chunk_packets_of(m_format);
    const uint32_t chunks = ppf > 1 ? ppf / m_chunk_packets * video_frames_of_chunks : other_chunks;
    m_stride = static_cast<uint16_t>((m_format.max_packet_size() + 63) / 64 * 64);
    // Chunks go round the buffer in order, so with a whole number of frames in it every packet
    // slot always holds the same packet of a frame, and its size is fixed at creation.
    m_sizes.resize(size_t{m_chunk_packets} * chunks);
    for (size_t i = 0; i < m_sizes.size(); ++i)
        m_sizes[i] = static_cast<uint16_t>(m_format.packet_size(static_cast<uint32_t>(i % ppf)));
    m_handovers = std::make_unique<Handovers>(m_chunk_packets);
    m_blocks.assign(1, kvox_mem_block{});
    m_blocks[0].data_size_arr = m_sizes.data();
    m_blocks[0].chunks_num = chunks;
    kvox_buffer_attr attr{};
    attr.chunk_size_in_strides = m_chunk_packets;
    attr.mem_block_array = m_blocks.data();
    attr.mem_block_array_len = 1;
    attr.data_stride_size = m_stride;
    // DSCP AF41, the class media networks give live video and audio.
    kvox_qos_attr qos{34, 0};
    const kvox_status_t rc = kvox_out_create_stream(m_sdp.c_str(), &attr, &qos,
                                                    m_format.library_packets_per_frame(), 0, &m_id);
    if (rc != KVOX_OK) {
        m_id = -1;
        error = status_text("kvox_out_create_stream", rc);
        return false;
    }
    // The SDP streams the library made, by media block: one, or the two of an ST 2022-7 pair.
    m_legs.clear();
    for (uint32_t block = 0; block < 16; ++block) {
        Leg leg;
        leg.media_block_index = block;
        if (kvox_out_query_address(m_id, block, &leg.source, &leg.destination) == KVOX_OK)
            m_legs.push_back(leg);
    }
    if (m_legs.empty()) {
        error = "the stream reports no destination";
        return false;
    }
    return true;
}

bool MediaSender::run(const std::atomic<bool>& stop, uint64_t packets, std::string& error) {
    const uint32_t ppf = m_format.packets_per_frame();
    // Frame times on the library clock, waited for on the monotonic one.
    const uint64_t mono0 = monotonic_ns();
    const uint64_t clock0 = library_now();
    // Ancillary data has no pacing of its own: every frame waits for its time (a frame of
    // video or audio follows the one before it in the send queue).
    const bool timed_frames = m_format.kind() == Kind::st2110_40;
    // Video is read against an ST 2110-21 schedule from each frame's first packet on.
    const bool video = m_format.kind() == Kind::st2110_20 || m_format.kind() == Kind::st2110_22 ||
                       m_format.kind() == Kind::st2022_6;
    uint64_t n = m_sent.load();
    bool first = n == 0;
    // A frame once begun is finished, so that receivers see whole frames: `stop` ends the run
    // between frames only (the waits inside a frame are bounded by the patience).
    auto stopped = [&] { return n % ppf == 0 && stop.load(std::memory_order_acquire); };
    // Told to stop inside a frame, it waits for the receivers to take its packets no longer
    // than the patience in all: a receiver that stopped taking them holds the frame up no more.
    uint64_t finish_by = 0;
    auto waited_enough = [&] {
        if (!stop.load(std::memory_order_acquire))
            return false;
        const uint64_t now = monotonic_ns();
        if (finish_by == 0)
            finish_by = now + patience_ns;
        return now >= finish_by;
    };
    // Every call into the library is timed.
    CallTimes& calls = m_calls;
    calls.start();
    while (!stopped() && n < packets) {
        // Packet n belongs to frame n / ppf (audio: packet time n); its chunk is committed the
        // lead before the frame's time.
        const uint64_t frame = n / ppf;
        const uint64_t frame_time = mul_div(m_format.identity().first_frame + frame,
                                            m_format.period_num(), m_format.period_den());
        const uint64_t due = frame_time > clock0 ? mono0 + (frame_time - clock0) : mono0;
        for (uint64_t now = monotonic_ns(); due > now + m_lead_ns && !stopped();
             now = monotonic_ns())
            sleep_ns(std::min<uint64_t>(due - m_lead_ns - now, 20'000'000));
        while (m_taken && n + m_chunk_packets > m_taken() + m_window && !stopped() &&
               !waited_enough())
            sleep_ns(retry_pause_ns);
        if (stopped())
            break;
        calls.mark(monotonic_ns());
        void* data = nullptr;
        kvox_status_t rc;
        const uint64_t give_up = monotonic_ns() + patience_ns;
        while ((rc = timed(calls, "kvox_out_get_next_chunk",
                           [&] { return kvox_out_get_next_chunk(m_id, &data, nullptr); })) ==
                   KVOX_ERR_NO_FREE_CHUNK &&
               !stopped() && monotonic_ns() < give_up)
            sleep_ns(retry_pause_ns);
        if (rc == KVOX_ERR_NO_FREE_CHUNK && stopped())
            break;
        if (rc != KVOX_OK) {
            error = status_text("kvox_out_get_next_chunk", rc);
            return false;
        }
        for (uint32_t i = 0; i < m_chunk_packets; ++i)
            m_format.build(n + i, static_cast<uint8_t*>(data) + size_t{i} * m_stride);
        // A timed commit is due when the frame's first packet is (for video of an ST 2110-21
        // sender type the epoch + TRO, where a receiver starts reading it), less the doorbell's
        // lead, said relative to the library clock now: that holds whichever time base
        // absolute send times count.
        uint64_t time = 0;
        kvox_commit_flags_t flags = 0;
        const bool frame_start = n % ppf == 0;
        const uint64_t now = frame_start ? library_now() : 0;
        if (first || (timed_frames && frame_start)) {
            const uint64_t start = m_format.start_time(frame) - (video ? doorbell_lead_ns : 0);
            time = start > now ? start - now : 1;
            flags = KVOX_COMMIT_RELATIVE_TIME;
        }
        // The chunk is handed over with the commit the library takes. Before a frame's first
        // packet is handed over, none of it can have left late.
        LateReading late;
        if (frame_start && m_late)
            late = m_late();
        m_handovers->begin(n, library_now(), frame_start && m_late ? &late : nullptr);
        for (;;) {
            rc = timed(calls, "kvox_out_commit",
                       [&] { return kvox_out_commit(m_id, time, flags); });
            if (rc != KVOX_ERR_SEND_QUEUE_FULL || monotonic_ns() >= give_up)
                break;
            sleep_ns(retry_pause_ns);
        }
        m_handovers->end(n, library_now());
        if (rc != KVOX_OK) {
            kvox_out_cancel_unsent_chunks(m_id);
            error = status_text("kvox_out_commit", rc);
            return false;
        }
        first = false;
        n += m_chunk_packets;
        m_sent.store(n, std::memory_order_release);
    }
    return true;
}

kvox_status_t MediaSender::destroy(uint64_t patience) {
    if (m_id < 0)
        return KVOX_OK;
    const uint64_t give_up = monotonic_ns() + patience;
    // Destroying takes back what still waits for its send time: let the last frame's come.
    const uint64_t sent = packets_sent();
    if (sent != 0) {
        const uint64_t last = m_format.start_time((sent - 1) / m_format.packets_per_frame()) +
                              static_cast<uint64_t>(m_format.period_ns());
        for (uint64_t now = library_now(); now < last && monotonic_ns() < give_up;
             now = library_now())
            sleep_ns(std::min<uint64_t>(last - now, 20'000'000));
    }
    kvox_out_cancel_unsent_chunks(m_id);
    kvox_status_t rc;
    while ((rc = kvox_out_destroy_stream(m_id)) == KVOX_ERR_BUSY && monotonic_ns() < give_up)
        sleep_ns(1'000'000);
    if (rc == KVOX_OK)
        m_id = -1;
    return rc;
}

MediaReceiver::~MediaReceiver() {
    if (m_id >= 0)
        destroy();
}

bool MediaReceiver::create(const sockaddr_in& local, const Leg& leg, uint32_t packets,
                           kvox_in_timestamp_format_t timestamps, std::string& error,
                           uint32_t max_packet) {
    sockaddr_in nic = local;
    nic.sin_port = 0;
    m_data = {};
    m_data.min_size = 0;
    m_data.max_size = static_cast<uint16_t>(std::max(max_packet, m_format.max_packet_size()) -
                                            m_format.header_size());
    m_hdr = {};
    m_hdr.min_size = m_hdr.max_size = static_cast<uint16_t>(m_format.header_size());
    kvox_in_buffer_attr attr{};
    attr.num_of_elems = packets;
    attr.data = &m_data;
    attr.hdr = &m_hdr;
    kvox_status_t rc = kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &nic, &attr, timestamps,
                                             KVOX_IN_FLAG_PACKET_INFO, &m_id);
    if (rc != KVOX_OK) {
        m_id = -1;
        error = status_text("kvox_in_create_stream", rc);
        return false;
    }
    m_elems = attr.num_of_elems;
    m_flow = {};
    m_flow.local_addr = leg.destination;
    m_flow.remote_addr.sin_family = AF_INET;
    m_flow.remote_addr.sin_addr = leg.source.sin_addr;
    m_flow.flow_id = m_flow_id;
    rc = kvox_in_attach_flow(m_id, &m_flow);
    if (rc != KVOX_OK) {
        error = status_text("kvox_in_attach_flow", rc);
        return false;
    }
    m_attached = true;
    return true;
}

bool MediaReceiver::run(const std::atomic<bool>& stop, std::string& error) {
    int channel = -1;
    kvox_status_t rc = m_spin ? KVOX_OK : kvox_get_event_channel(m_id, &channel);
    if (rc != KVOX_OK) {
        error = status_text("kvox_get_event_channel", rc);
        return false;
    }
    kvox_in_completion c{};
    m_calls.start();
    while (!stop.load(std::memory_order_acquire)) {
        // Spinning, the call waits for a packet itself, up to its timeout; else it takes what
        // is ready.
        uint64_t t0 = monotonic_ns();
        m_calls.mark(t0);
        if (m_spin) {
            rc = kvox_in_get_next_chunk(m_id, 1, poll_max_packets, spin_timeout_us, 0, &c);
            t0 += uint64_t{spin_timeout_us} * 1000;
        } else {
            rc = kvox_in_get_next_chunk(m_id, 0, poll_max_packets, 0, 0, &c);
        }
        const uint64_t t1 = monotonic_ns();
        m_calls.add("kvox_in_get_next_chunk", t1 > t0 ? t1 - t0 : 0);
        // A bad packet (17) ends its chunk early: the packets before it are still good.
        if (rc != KVOX_OK && rc != KVOX_ERR_RX_BAD_PACKET) {
            error = status_text("kvox_in_get_next_chunk", rc);
            return false;
        }
        if (c.chunk_size != 0)
            m_check.chunk(c, m_hdr.stride_size, m_data.stride_size, library_now());
        if (rc == KVOX_ERR_RX_BAD_PACKET)
            m_check.reported_bad();
        if (m_spin || c.chunk_size != 0 || rc != KVOX_OK)
            continue;
        // Nothing was ready: arm the channel (busy: something came meanwhile) and sleep on it.
        rc = timed(m_calls, "kvox_request_notification",
                   [this] { return kvox_request_notification(m_id); });
        if (rc == KVOX_ERR_BUSY)
            continue;
        if (rc != KVOX_OK) {
            error = status_text("kvox_request_notification", rc);
            return false;
        }
        pollfd p{channel, POLLIN, 0};
        if (poll(&p, 1, wait_timeout_ms) < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

kvox_status_t MediaReceiver::destroy() {
    if (m_id < 0)
        return KVOX_OK;
    if (m_attached) {
        kvox_in_detach_flow(m_id, &m_flow);
        m_attached = false;
    }
    const kvox_status_t rc = kvox_in_destroy_stream(m_id);
    if (rc == KVOX_OK)
        m_id = -1;
    return rc;
}

} // namespace kestavox::media
