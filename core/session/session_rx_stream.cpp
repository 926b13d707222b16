/*
 * Sets up one receive stream and turns its ring's completions into chunks for the application. The
 * constructor creates the statistics ring and runs init_session. init_session checks the arguments
 * against the device, builds the ring, the timestamp convertor and the packet-information filler,
 * and picks a chunk loop once. That loop is specialised for placement or striding layout, for the
 * convertor's concrete class, and for whether packet information is written.
 * kvox_in_get_next_chunk calls the loop through m_poll; it fills the completion, converts only the
 * timestamps it needs and records counters with account, which stat_records later copies into the
 * published records.
 */
#include "core/session/session_rx_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "core/device/device_collection.h"
#include "core/kestavox_envs.h"
#include "core/kestavox_exceptions.h"
#include "core/library_state.h"
#include "core/rx/rx_adapter_models.h"
#include "core/rx/rtp_rows.h"
#include "core/rx/rx_handler_dpp.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

constexpr uint32_t k_stat_ring_size = 0x200000;
constexpr uint32_t k_direction_rx = 2;
// Any of these attribute bits requires DPP support from the device, which init_session checks
// before building the ring.
constexpr uint64_t k_placement_bits =
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER |
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER |
    KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;
// While packets keep arriving, the stop flags and the clock are read every this many packets.
constexpr uint32_t k_clock_poll_interval = 64;

// The end of a poll's timeout, on a clock that does not step.
class Deadline {
public:
    // A timeout of zero or less leaves the deadline unarmed with m_end at 0, so the caller's loop
    // waits without a time limit. Otherwise microseconds become nanoseconds: 500 us puts m_end
    // 500000 ns past now.
    explicit Deadline(int timeout_us)
        : m_armed(timeout_us > 0), m_end(m_armed ? now() + int64_t{timeout_us} * 1000 : 0) {}
    bool armed() const { return m_armed; }
    bool passed() const { return now() >= m_end; }

private:
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool m_armed;
    int64_t m_end;
};

// Fills the fields every record shares: the type, the size stat_record_size gives for it, the
// stream id narrowed to 16 bits, and the calling thread and process. The body stays zeroed for the
// caller.
stat_message stat_header(uint16_t type, int stream_id) {
    stat_message m{};
    m.type = type;
    m.size = stat_record_size(type);
    m.session_id = static_cast<uint16_t>(stream_id);
    m.thread_id = static_cast<uint32_t>(get_thread_id());
    m.process_id = static_cast<uint32_t>(get_process_id());
    return m;
}

// Family, port (host order) and IPv4 address at the start of a start record's address field.
void put_address(sockaddr_storage& field, const sockaddr_in& address) {
    // The field is zeroed first. Its first eight bytes then hold the family and the port as 16-bit
    // host-order values, followed by the four address bytes as stored in s_addr. For example, a
    // port whose network bytes are 0x13 0x88 is stored as the value 5000.
    const uint16_t family = address.sin_family;
    const uint16_t port = ntohs(address.sin_port);
    std::memset(&field, 0, sizeof(field));
    auto* p = reinterpret_cast<uint8_t*>(&field);
    std::memcpy(p, &family, 2);
    std::memcpy(p + 2, &port, 2);
    std::memcpy(p + 4, &address.sin_addr.s_addr, 4);
}

// The stream's timestamp conversion inline, for the adapter's representation that the session
// sets up (DevToHostTimePelor); the same results as the convertor classes.
struct RawTs {
    // Ignores the convertor: the result is the adapter value after DevToHostTimePelor::to_host,
    // with no scaling.
    explicit RawTs(const TSConvertInterface&) {}
    uint64_t operator()(uint64_t raw) const { return DevToHostTimePelor::to_host(raw); }
};
struct RawNanoTs {
    // fast_limit is the largest tick count whose product with factor stays within 4e18 ns; factor
    // 2.5 gives 1.6e18 ticks. With a factor below 1 the quotient is capped at 4e18 ticks, so the
    // product stays below 4e18 ns. Larger tick counts go through RawNanoTsConvertor::ticks_to_ns.
    explicit RawNanoTs(const TSConvertInterface& c)
        : factor(static_cast<const RawNanoTsConvertor&>(c).factor()),
          fast_limit(static_cast<uint64_t>(std::min(k_fast_ns / factor, k_fast_ns))) {}
    uint64_t operator()(uint64_t raw) const {
        const uint64_t ticks = DevToHostTimePelor::to_host(raw);
        // Far below 2^63 ns the product converts through the signed instruction, without the
        // range checks that the general conversion needs.
        if (ticks <= fast_limit) [[likely]]
            return static_cast<uint64_t>(
                static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(ticks)) * factor));
        return RawNanoTsConvertor::ticks_to_ns(ticks, factor);
    }
    static constexpr double k_fast_ns = 4e18; // 126 years
    double factor;
    uint64_t fast_limit;
};
// Converts the host-order value with RTCTsConvertor::rtc_to_ns; init_session accepts this format
// only on models for which has_rt_clock is true.
struct RtcTs {
    explicit RtcTs(const TSConvertInterface&) {}
    uint64_t operator()(uint64_t raw) const {
        return RTCTsConvertor::rtc_to_ns(DevToHostTimePelor::to_host(raw));
    }
};

} // namespace

// m_stat is created and tagged with the stream id before init_session runs, so it exists even when
// set-up fails part way. The set-up result is kept in m_init_status, not thrown.
SessionRxStream::SessionRxStream(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                                 kvox_in_buffer_attr& buffer_attr,
                                 kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t flags,
                                 int id)
    : SessionRX(id), m_stat(std::make_unique<session_stat>(
                         k_stat_ring_size, static_cast<uint32_t>(get_process_id()))) {
    m_stat->set_session_id(static_cast<uint16_t>(id));
    m_init_status = KVOX_ERR_INTERNAL; // until the set-up has run
    m_init_status = init_session(rx_type, local_nic_addr, buffer_attr, timestamp_format, flags);
}

// Releases members in the reverse of their declaration order, the same order implicit destruction
// would use. The filler goes before the convertor it was given, then the ring, and the statistics
// ring last.
SessionRxStream::~SessionRxStream() {
    m_info.reset();
    m_convertor.reset();
    m_ring.reset();
    m_stat.reset();
}

// Checks that need no allocation come first. Then the device is looked up and initialised by the
// NIC's IPv4 address and the ring is created; only after that come the convertor and filler, which
// take the ring's geometry. Each failure returns its own status without rolling back; members
// built so far stay and are released by the destructor.
kvox_status_t SessionRxStream::init_session(kvox_in_stream_type_t rx_type,
                                            sockaddr_in& local_nic_addr,
                                            kvox_in_buffer_attr& buffer_attr,
                                            kvox_in_timestamp_format_t timestamp_format,
                                            kvox_in_flags_t flags) {
    const auto type = static_cast<uint32_t>(rx_type);
    if (type > KVOX_APP_PROTOCOL_PAYLOAD) {
        KLOG_ERROR("unsupported rx_type {}", type);
        return KVOX_ERR_BAD_PARAM_1;
    }
    m_rx_type = rx_type;
    const kvox_in_memblock* data = buffer_attr.data;
    const kvox_in_memblock* hdr = buffer_attr.hdr;
    // A data block is required, and no block's max_size may be below its min_size. When attr_flags
    // equals exactly the ECPRI symbol/PRB placement bit, a header block must also have max_size
    // equal to min_size.
    if (!data || data->max_size < data->min_size || (hdr && hdr->max_size < hdr->min_size) ||
        (buffer_attr.attr_flags ==
             KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER &&
         hdr && hdr->max_size != hdr->min_size)) {
        KLOG_ERROR("invalid max min sizes");
        return KVOX_ERR_BAD_PARAM_3;
    }
    const std::string ip = kestavox_inet_ntoa(local_nic_addr.sin_addr);
    // A missing device collection is treated like an unknown address: both end in
    // KVOX_ERR_NO_SUITABLE_DEVICE.
    const std::shared_ptr<Device> device =
        g_p_device_collection ? g_p_device_collection->get_device(ip) : nullptr;
    if (!device) {
        KLOG_CRITICAL("Device with IP={} was not found", ip);
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    }
    if (const kvox_status_t rc = device->init(true); rc != KVOX_OK) {
        KLOG_CRITICAL("Device initialization failed ret={}", static_cast<int>(rc));
        return rc;
    }
    if ((buffer_attr.attr_flags & k_placement_bits) && !device->is_dpp_supported()) {
        KLOG_ERROR("KVOX_IN_BUFFER_ATTER_<*>_PLACEMENT_ORDER flags are not supported by device");
        return KVOX_ERR_HW_ISSUE;
    }
    // Real-time stamps come from the adapter's PTP clock: a model without one cannot give them.
    if (timestamp_format == KVOX_IN_TIMESTAMP_FORMAT_RTC &&
        !has_rt_clock(device->get_device_id())) {
        KLOG_ERROR("device id {:#x} has no real-time clock for KVOX_IN_TIMESTAMP_FORMAT_RTC",
                   device->get_device_id());
        return KVOX_ERR_BAD_PARAM_4;
    }
    // Header-data split needs KLM support; for KVOX_APP_PROTOCOL_PAYLOAD streams a header block
    // skips this check.
    if (hdr && rx_type != KVOX_APP_PROTOCOL_PAYLOAD) {
        if (!device->is_klm_supported()) {
            KLOG_ERROR("Header data split is not supported for {} device", device->get_if_name());
            return KVOX_ERR_BAD_PARAM_3;
        }
        KLOG_DEBUG("buffer attribute - requested payload pointer: {}, header pointer: {}",
                   data->ptr, hdr->ptr);
    } else {
        KLOG_DEBUG("buffer attribute - requested payload pointer: {}, header pointer: N/A",
                   data->ptr);
    }

    // nothrow new reports an allocation failure as null; a ring that was constructed can still
    // have failed, which get_status reports next.
    m_ring.reset(new (std::nothrow)
                     RingRXQFAB(rx_type, local_nic_addr, buffer_attr, timestamp_format, flags));
    if (!m_ring) {
        KLOG_WARN("failed allocating ring");
        return KVOX_ERR_NO_MEMORY;
    }
    if (const kvox_status_t rc = m_ring->get_status(); rc != KVOX_OK) {
        KLOG_ERROR("failed allocating ring {}", static_cast<int>(rc));
        return rc;
    }
    // The model is checked after the ring is created; on failure the ring stays in m_ring until
    // destruction.
    if (!is_rx_supported_model(device->get_device_id())) {
        KLOG_ERROR("invalid device id {}", device->get_device_id());
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    }
    const qfab::adapter_hca_capabilities* caps = device->get_hca_caps();
    // The device frequency in kHz feeds the convertor, or 0 when the device reports no
    // capabilities. A format getTSconvertor does not map gives null and KVOX_ERR_BAD_PARAM_4.
    m_convertor = getTSconvertor(timestamp_format, caps ? caps->device_frequency_khz : 0,
                                 std::make_shared<DevToHostTimePelor>());
    if (!m_convertor) {
        KLOG_ERROR("invalid timestamp_format");
        return KVOX_ERR_BAD_PARAM_4;
    }
    // Raw streams pass a network length of 0 to the filler; every other type passes the ring's
    // net_len.
    const uint16_t net_len = rx_type == KVOX_RAW_PACKET ? 0 : m_ring->net_len();
    m_info = getPacketInfoFiller(flags, m_ring->buffer_strides(), net_len, m_ring->hdr_stride(),
                                 m_ring->payload_stride(), m_convertor);
    if (!m_info) {
        KLOG_WARN("failed allocating ring");
        return KVOX_ERR_NO_MEMORY;
    }
    const bool info = (static_cast<uint32_t>(flags) & KVOX_IN_FLAG_PACKET_INFO) != 0;
    // select_poll leaves m_poll null for a convertor class it does not know, which the check below
    // turns into KVOX_ERR_BAD_PARAM_4.
    m_poll = info ? select_poll<true>() : select_poll<false>();
    // Row checks run only for header-data split in striding layout with a header buffer.
    m_check_rows = m_ring->hds_enabled() && !m_ring->is_placement() && m_ring->hdr_base();
    if (m_check_rows) {
        // A raw stream's header stride starts with the network headers.
        m_row_hdr_skip = rx_type == KVOX_RAW_PACKET ? m_ring->net_len() : 0;
        m_row_hdr_len = m_ring->hdr_stride() - m_row_hdr_skip;
        // Worked values for a non-raw stream: hdr_stride 20 and net_len 42 give a skip of 0, a
        // header length of 20 and 62 bytes before the payload. A 1262-byte packet then has 1200
        // payload bytes in rows_hold.
        m_row_headers = uint32_t{m_ring->hdr_stride()} + m_ring->net_len();
    }
    if (!m_poll) {
        KLOG_ERROR("invalid timestamp_format");
        return KVOX_ERR_BAD_PARAM_4;
    }
    KLOG_DEBUG("created ring successfully net len {} strides {}", m_ring->net_len(),
               m_ring->buffer_strides());
    // Statistics records are built only once every check has passed, since the stop record reads
    // the ring's library memory.
    init_stat_records(buffer_attr);
    return KVOX_OK;
}

// dynamic_cast tries the three convertor classes in turn. The first match picks the Conv functor
// whose inline conversion gives that class's results, and the ring's layout picks placement or
// striding.
template <bool Info> SessionRxStream::poll_fn SessionRxStream::select_poll() const {
    const bool placement = m_ring->is_placement();
    if (dynamic_cast<const RawTsConvertor*>(m_convertor.get()))
        return placement ? &SessionRxStream::poll_placement<RawTs, Info>
                         : &SessionRxStream::poll_striding<RawTs, Info>;
    if (dynamic_cast<const RawNanoTsConvertor*>(m_convertor.get()))
        return placement ? &SessionRxStream::poll_placement<RawNanoTs, Info>
                         : &SessionRxStream::poll_striding<RawNanoTs, Info>;
    if (dynamic_cast<const RTCTsConvertor*>(m_convertor.get()))
        return placement ? &SessionRxStream::poll_placement<RtcTs, Info>
                         : &SessionRxStream::poll_striding<RtcTs, Info>;
    return nullptr;
}

// Prepares the four records once. The stop record takes the ring's library memory and the number
// of memory blocks now; packet and byte counts are filled later by stat_records.
void SessionRxStream::init_stat_records(const kvox_in_buffer_attr& buffer_attr) {
    m_start = stat_header(KVOX_STAT_SESSION_START, m_stream_id);
    m_start.body.start.streams = 1;
    m_run = stat_header(KVOX_STAT_SESSION_RUN, m_stream_id);
    m_run.body.run.direction = k_direction_rx;
    m_stop = stat_header(KVOX_STAT_SESSION_STOP, m_stream_id);
    m_stop.body.stop.memory = m_ring->library_memory();
    m_stop.body.stop.mem_blocks = buffer_attr.num_of_elems;
    m_ring_stat = stat_header(KVOX_STAT_RING_RX, m_stream_id);
}

// Copies the polling thread's relaxed counters into the run and ring records and returns pointers
// to this object's members. The start record is not among them, since attach_flow sends it itself.
stat_session_records SessionRxStream::stat_records() {
    m_run.body.run.packets = m_packets.load(std::memory_order_relaxed);
    m_run.body.run.notifications = m_notifications.load(std::memory_order_relaxed);
    m_ring_stat.body.ring_rx.packets = m_packets.load(std::memory_order_relaxed);
    m_ring_stat.body.ring_rx.bytes = m_bytes.load(std::memory_order_relaxed);
    // m_position packs the first stride index in the upper 32 bits and the strides consumed in the
    // lower 32. For example, 0x0000000500000040 gives first_stride 5 and strides_used 64.
    const uint64_t position = m_position.load(std::memory_order_relaxed);
    m_ring_stat.body.ring_rx.first_stride = static_cast<uint32_t>(position >> 32);
    m_ring_stat.body.ring_rx.strides_used = static_cast<uint32_t>(position);
    stat_session_records r;
    r.ring = m_stat.get();
    r.run = &m_run;
    r.rings[0] = &m_ring_stat;
    r.ring_count = 1;
    r.stop = &m_stop;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Flows and notification.

kvox_status_t SessionRxStream::attach_flow(const kvox_in_flow_attr& flow) {
    // The attach count rises only on success, but the log line and the start record below are
    // produced whatever the ring returned.
    const kvox_status_t status = m_ring->attach_flow(flow);
    if (status == KVOX_OK)
        m_attached.fetch_add(1, std::memory_order_relaxed);
    KLOG_DEBUG("attached to local {}, port {} remote {} port {}, flow {} attached_num {}",
               kestavox_inet_ntoa(flow.local_addr.sin_addr), ntohs(flow.local_addr.sin_port),
               kestavox_inet_ntoa(flow.remote_addr.sin_addr), ntohs(flow.remote_addr.sin_port),
               flow.flow_id, m_attached.load(std::memory_order_relaxed));
    // Every attach overwrites slot 0 of the source and destination fields, so each start record
    // carries only the latest flow.
    std::lock_guard<std::mutex> lock(m_stat_mutex);
    // The record's layout is shared with readers: what the stream listens on goes first.
    put_address(m_start.body.start.source[0], flow.local_addr);
    put_address(m_start.body.start.destination[0], flow.remote_addr);
    m_stat->send_stat(m_start);
    return status;
}

kvox_status_t SessionRxStream::attach_flow_ex(const kvox_in_flow_attr_ex& flow) {
    const kvox_status_t status = m_ring->attach_flow_ex(flow);
    if (status != KVOX_OK) {
        KLOG_ERROR("Failed to attach flow, status {}", static_cast<int>(status));
        return status;
    }
    // Unlike attach_flow, this path sends no start record; the logged number is the attach count
    // including this attach.
    const uint16_t attached = m_attached.fetch_add(1, std::memory_order_relaxed) + 1;
    KLOG_DEBUG("Attached flow {} was successful", attached);
    return KVOX_OK;
}

kvox_status_t SessionRxStream::detach_flow(const kvox_in_flow_attr& flow) {
    // The attach count falls only when the ring accepts the detach, so a failed detach keeps
    // kvox_in_get_next_chunk polling.
    const kvox_status_t status = m_ring->detach_flow(flow);
    if (status == KVOX_OK)
        m_attached.fetch_sub(1, std::memory_order_relaxed);
    return status;
}

kvox_status_t SessionRxStream::detach_flow_ex(const kvox_in_flow_attr_ex& flow) {
    const kvox_status_t status = m_ring->detach_flow_ex(flow);
    if (status == KVOX_OK)
        m_attached.fetch_sub(1, std::memory_order_relaxed);
    return status;
}

kvox_status_t SessionRxStream::get_event_channel(int* fd) {
    return m_ring->get_event_channel(fd);
}

kvox_status_t SessionRxStream::request_notification(void* context) {
    const kvox_status_t status = m_ring->request_notification(context);
    // Only accepted requests are counted in the run record's notifications.
    if (status == KVOX_OK)
        m_notifications.fetch_add(1, std::memory_order_relaxed);
    return status;
}

// ---------------------------------------------------------------------------------------------
// The data path.

kvox_status_t SessionRxStream::kvox_in_get_next_chunk(size_t min_chunk_size_in_strides,
                                                      size_t max_chunk_size_in_strides, int timeout,
                                                      int /*flags*/,
                                                      kvox_in_completion& completion) {
    // The completion is zeroed first, so every early return hands back a chunk of 0 strides with
    // null pointers and no flags.
    std::memset(&completion, 0, sizeof(completion));
    RxHandler* handler = m_ring ? m_ring->handler() : nullptr;
    const uint16_t attached = m_attached.load(std::memory_order_relaxed);
    // With no flow attached, the call returns at once whether or not the ring has a handler; only
    // a missing handler is logged.
    if (attached == 0)
        return KVOX_ERR_NOT_READY;
    if (!handler) {
        KLOG_ERROR("attached number: {} is hw ready: {}", attached, false);
        return KVOX_ERR_NOT_READY;
    }
    // min is capped to max here, so min 32 with max 16 asks for 16. The flags argument is ignored.
    return (this->*m_poll)(*handler, std::min(min_chunk_size_in_strides, max_chunk_size_in_strides),
                           max_chunk_size_in_strides, timeout, completion);
}

bool SessionRxStream::rows_hold(uint64_t stride, uint16_t byte_count) const {
    const RingRXQFAB& ring = *m_ring;
    // Bytes past m_row_headers are the payload, 0 when the packet is no longer than that. The
    // header and payload addresses are the stride's slots in the two buffers, the header one
    // advanced by m_row_hdr_skip.
    const uint32_t payload = byte_count > m_row_headers ? byte_count - m_row_headers : 0;
    return rtp_rows_hold(ring.hdr_base() + stride * ring.hdr_stride() + m_row_hdr_skip,
                         m_row_hdr_len, ring.payload_base() + stride * ring.payload_stride(),
                         payload);
}

// The chunk loop. While packets keep coming the loop only polls and describes them; the exit
// and closing flags and the clock are read when the queue is empty and every
// k_clock_poll_interval packets, which bounds how long a stop waits.
template <class Conv, bool Info>
kvox_status_t SessionRxStream::poll_striding(RxHandler& handler, size_t min, size_t max,
                                             int timeout, kvox_in_completion& completion) {
    // The Conv functor is built per call from the convertor, so the per-packet conversion is
    // inline.
    const Conv convert(*m_convertor);
    const RingRXQFAB& ring = *m_ring;
    // The stride the next packet takes; the chunk's packets follow it stride by stride, and no
    // chunk runs past the buffer's last stride.
    const uint64_t position = uint64_t{handler.first_stride_index()} + handler.strides_consumed();
    completion.data_ptr = ring.payload_base() + position * ring.payload_stride();
    if (uint8_t* hdr = ring.hdr_base())
        completion.hdr_ptr = hdr + position * ring.hdr_stride();
    kvox_in_packet_info* __restrict const info = m_info->get_info_ptr();
    completion.packet_info_arr = info;
    [[maybe_unused]] const packet_info_format format = m_info->format();
    // A chunk stops at the buffer's end. With 1024 strides, position 1000 and max 64, room is 24
    // and cap is 24; at position 1024 or beyond cap is 0 and the call returns at once with
    // chunk_size 0.
    const uint64_t room = ring.buffer_strides() > position ? ring.buffer_strides() - position : 0;
    const size_t cap = max < room ? max : static_cast<size_t>(room);
    if (cap == 0)
        return KVOX_OK;
    // While the library is exiting, min drops to 0, so the first empty poll ends the call instead
    // of waiting.
    if (is_exiting())
        min = 0;
    if (min > cap)
        min = cap;

    // The deadline counts from here. When it is unarmed, a wait on an empty queue ends only when
    // min is met, on a stop or on a close.
    const Deadline deadline(timeout);
    RxHandler::PollState st = handler.begin_poll();
    size_t n = 0;
    // target starts at min and, once reached, jumps to cap. With min 4 and cap 16 the loop keeps
    // polling past 4 packets until it has 16 or meets the first empty poll.
    size_t target = min;
    uint64_t bytes = 0;
    uint64_t first_raw = 0;
    uint64_t last_raw = 0;
    int result = RX_POLL_EMPTY;
    bool more = false;
    kvox_status_t status = KVOX_OK;
    for (;;) {
        uint16_t byte_count = 0;
        uint32_t flow_tag = 0;
        uint64_t timestamp = 0;
        result = handler.poll_cqe(st, byte_count, flow_tag, timestamp);
        if (result == RX_POLL_PACKET || result == RX_POLL_LAST_STRIDE) [[likely]] {
            if (n == 0)
                first_raw = timestamp;
            last_raw = timestamp;
            // A packet that fails the row check ends the chunk before it is counted and sets
            // KVOX_ERR_RX_BAD_PACKET; the packets before it are still returned.
            if (m_check_rows && !rows_hold(position + n, byte_count)) [[unlikely]] {
                status = KVOX_ERR_RX_BAD_PACKET;
                break;
            }
            // Records go to consecutive entries from 0, matching the chunk's consecutive strides;
            // without Info there is no per-packet conversion.
            if constexpr (Info)
                info[n] = format.make(byte_count, flow_tag, convert(timestamp));
            ++n;
            bytes += byte_count;
            // The packet took the buffer's last stride, so the chunk ends here and is marked as
            // having more pending.
            if (result == RX_POLL_LAST_STRIDE) {
                more = true;
                break;
            }
            if (n >= target) {
                target = cap;
                if (n >= target)
                    break;
            }
            // Only every 64th packet (the 64th, 128th and so on) falls through to the stop and
            // clock checks.
            if (n % k_clock_poll_interval != 0) [[likely]]
                continue;
        } else if (result == RX_POLL_EMPTY) {
            // An empty queue ends the chunk once min is met; before that it falls through to the
            // stop and deadline checks and polls again.
            if (n >= min)
                break;
        } else {
            if (result == RX_POLL_BAD_PACKET)
                status = KVOX_ERR_RX_BAD_PACKET;
            break;
        }
        if (is_exiting() || m_closing.load(std::memory_order_relaxed)) [[unlikely]]
            break;
        if (deadline.armed() && deadline.passed())
            break;
    }
    // end_poll runs before accounting and before any throw, so the handler's consumed position is
    // current when account reads it.
    handler.end_poll(st);

    completion.chunk_size = static_cast<uint32_t>(n);
    account(n, bytes, handler);
    if (n != 0) {
        completion.timestamp_first = convert(first_raw);
        completion.timestamp_last = convert(last_raw);
        // Stopping at cap on a packet rather than on an empty queue means more may be waiting, so
        // MORE_PENDING is set. Only the first and last raw timestamps are converted here.
        if (result != RX_POLL_EMPTY && n == cap)
            more = true;
        if (more)
            completion.flags = KVOX_IN_COMPLETION_FLAG_MORE_PENDING;
    }
    // A poll error throws only after the chunk so far has been written to the completion and
    // counted.
    if (result == RX_POLL_ERROR)
        throw HwException("RX poll failed", KVOX_ERR_HW_ISSUE);
    return status;
}

template <class Conv, bool Info>
kvox_status_t SessionRxStream::poll_placement(RxHandler& base, size_t min, size_t max, int timeout,
                                              kvox_in_completion& completion) {
    // The static cast holds only because select_poll picks this loop when the ring reports
    // placement order.
    auto& handler = static_cast<RxHandlerDpp&>(base);
    const Conv convert(*m_convertor);
    const RingRXQFAB& ring = *m_ring;
    // Records go to the entry of their stride, so that the chunk's records start where its
    // first stride is.
    kvox_in_packet_info* __restrict const info = m_info->get_info_ptr();
    completion.packet_info_arr = info;
    [[maybe_unused]] const packet_info_format format = m_info->format();
    // Indices from the handler are masked onto buffer entries; with 1024 strides, index 1030 lands
    // on entry 6. cap is the smaller of max and the buffer's stride count.
    const uint32_t index_mask = ring.buffer_strides() - 1;
    const size_t cap = max < ring.buffer_strides() ? max : ring.buffer_strides();
    if (cap == 0)
        return KVOX_OK;
    if (is_exiting())
        min = 0;
    if (min > cap)
        min = cap;

    const Deadline deadline(timeout);
    RxHandler::PollState st = handler.begin_poll();
    size_t n = 0;
    size_t target = min;
    uint64_t bytes = 0;
    uint64_t first_raw = 0;
    uint64_t last_raw = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    int result = RX_POLL_EMPTY;
    bool more = false;
    kvox_status_t status = KVOX_OK;
    for (;;) {
        uint16_t byte_count = 0;
        uint32_t flow_tag = 0;
        uint64_t timestamp = 0;
        const uint32_t old_last = last;
        // The handler reports the chunk's first and last indices through first and last, and n ==
        // 0 tells it that a new chunk starts.
        result = handler.poll(st, n == 0, byte_count, flow_tag, timestamp, first, last);
        if (result == RX_POLL_PACKET || result == RX_POLL_LAST_STRIDE) [[likely]] {
            if (n == 0)
                first_raw = timestamp;
            last_raw = timestamp;
            if constexpr (Info) {
                // The first packet, and any packet after which last moved, is recorded at last; a
                // packet that left last unchanged is recorded at first.
                const uint32_t index = n == 0 || last != old_last ? last : first;
                info[index & index_mask] = format.make(byte_count, flow_tag, convert(timestamp));
            }
            ++n;
            bytes += byte_count;
            if (result == RX_POLL_LAST_STRIDE) {
                more = true;
                break;
            }
            if (n >= target) {
                target = cap;
                if (n >= target)
                    break;
            }
            if (n % k_clock_poll_interval != 0) [[likely]]
                continue;
        } else if (result == RX_POLL_EMPTY) {
            if (n >= min)
                break;
        } else {
            // A range break leaves the next chunk's first packet at the head of the queue: the
            // chunk ends here instead of waiting for packets that cannot join it.
            if (result == RX_POLL_RANGE_BREAK)
                more = true;
            else if (result == RX_POLL_BAD_PACKET)
                status = KVOX_ERR_RX_BAD_PACKET;
            break;
        }
        if (is_exiting() || m_closing.load(std::memory_order_relaxed)) [[unlikely]]
            break;
        if (deadline.armed() && deadline.passed())
            break;
    }
    handler.end_poll(st);

    completion.chunk_size = static_cast<uint32_t>(n);
    account(n, bytes, handler);
    if (n != 0) {
        // Pointers are set only after the loop, from the masked first index the handler reported.
        // The header pointer is left null for KVOX_APP_PROTOCOL_PAYLOAD streams.
        const uint64_t stride = first & index_mask;
        completion.timestamp_first = convert(first_raw);
        completion.timestamp_last = convert(last_raw);
        completion.data_ptr = ring.payload_base() + stride * ring.payload_stride();
        if (uint8_t* hdr = ring.hdr_base(); hdr && m_rx_type != KVOX_APP_PROTOCOL_PAYLOAD)
            completion.hdr_ptr = hdr + stride * ring.hdr_stride();
        completion.seqn_first = first;
        // packet_info_arr is advanced to the first stride's entry, since records were written at
        // their masked stride index rather than from 0.
        if (info)
            completion.packet_info_arr = info + stride;
        if (result != RX_POLL_EMPTY && n == cap)
            more = true;
        if (more)
            completion.flags = KVOX_IN_COMPLETION_FLAG_MORE_PENDING;
    }
    if (result == RX_POLL_ERROR)
        throw HwException("RX poll failed", KVOX_ERR_HW_ISSUE);
    return status;
}

} // namespace kestavox
