#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>

#include <kestavox.h>

#include "core/rx/packet_info_filler.h"
#include "core/rx/ring_rx_qfab.h"
#include "core/session/session_rx.h"
#include "core/time/ts_convertor.h"
#include "utils/stat/session_stat.h"
#include "utils/stat/stat_source.h"

namespace kestavox {

class RxHandler;
class RxHandlerDpp;

// One receive stream: its ring, its timestamp convertor and packet-information writer, and its
// statistics. kvox_in_get_next_chunk polls the ring on the caller's thread until it has a chunk
// of packets; it takes no lock and allocates nothing, and must not run on two threads at once
// for one stream.
class SessionRxStream final : public SessionRX, public StatSource {
public:
    SessionRxStream(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                    kvox_in_buffer_attr& buffer_attr, kvox_in_timestamp_format_t timestamp_format,
                    kvox_in_flags_t flags, int id);
    ~SessionRxStream() override;

    kvox_status_t attach_flow(const kvox_in_flow_attr& flow) override;
    kvox_status_t detach_flow(const kvox_in_flow_attr& flow) override;
    kvox_status_t attach_flow_ex(const kvox_in_flow_attr_ex& flow) override;
    kvox_status_t detach_flow_ex(const kvox_in_flow_attr_ex& flow) override;
    kvox_status_t kvox_in_get_next_chunk(size_t min_chunk_size_in_strides,
                                         size_t max_chunk_size_in_strides, int timeout, int flags,
                                         kvox_in_completion& completion) override;
    kvox_status_t get_event_channel(int* fd) override;
    kvox_status_t request_notification(void* context) override;
    void close() override { m_closing.store(true, std::memory_order_relaxed); }

    stat_session_records stat_records() override;

    RingRXQFAB* ring() const { return m_ring.get(); }
    uint16_t attached_flows() const { return m_attached.load(std::memory_order_relaxed); }

private:
    // The chunk loop of one kind of stream: placement order or striding, with or without
    // packet information, for one timestamp convertor; chosen once at set-up so that nothing
    // per packet goes through a virtual call.
    using poll_fn = kvox_status_t (SessionRxStream::*)(RxHandler&, size_t, size_t, int,
                                                       kvox_in_completion&);
    template <class Conv, bool Info>
    kvox_status_t poll_striding(RxHandler& handler, size_t min, size_t max, int timeout,
                                kvox_in_completion& completion);
    template <class Conv, bool Info>
    kvox_status_t poll_placement(RxHandler& handler, size_t min, size_t max, int timeout,
                                 kvox_in_completion& completion);
    template <bool Info> poll_fn select_poll() const;

    // RTP header-data split: whether the packet in buffer stride `stride` was split where its
    // pixels start (see rtp_rows_hold).
    bool rows_hold(uint64_t stride, uint16_t byte_count) const;
    kvox_status_t init_session(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                               kvox_in_buffer_attr& buffer_attr,
                               kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t flags);
    void init_stat_records(const kvox_in_buffer_attr& buffer_attr);
    // Statistics of one finished chunk, and the ring position after it.
    void account(uint64_t packets, uint64_t bytes, const RxHandler& handler) {
        m_packets.store(m_packets.load(std::memory_order_relaxed) + packets,
                        std::memory_order_relaxed);
        m_bytes.store(m_bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
        m_position.store(uint64_t{handler.first_stride_index()} << 32 | handler.strides_consumed(),
                         std::memory_order_relaxed);
    }

    std::unique_ptr<session_stat> m_stat;
    stat_message m_start{};
    stat_message m_run{};
    stat_message m_ring_stat{};
    stat_message m_stop{};
    std::unique_ptr<RingRXQFAB> m_ring;
    std::shared_ptr<TSConvertInterface> m_convertor;
    std::unique_ptr<PacketInfoFillerInt> m_info;
    std::atomic<uint16_t> m_attached{0};
    std::atomic<bool> m_closing{false};
    kvox_in_stream_type_t m_rx_type = KVOX_RAW_PACKET;
    poll_fn m_poll = nullptr;
    // RTP header-data split streams check each packet's row headers: its padded header starts
    // m_row_hdr_skip bytes into its header stride and is m_row_hdr_len long, and m_row_headers
    // of its bytes come before its payload.
    bool m_check_rows = false;
    uint32_t m_row_hdr_skip = 0;
    uint32_t m_row_hdr_len = 0;
    uint32_t m_row_headers = 0;

    // Written by the polling thread (single writer, relaxed), read by the statistics drain,
    // which copies them into the records it publishes.
    std::atomic<uint64_t> m_packets{0};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_position{0}; // first stride index << 32 | strides consumed
    std::atomic<uint64_t> m_notifications{0};
    // Serialises the start record and the statistics ring, whose one producer is the session:
    // attaches may come from several threads.
    std::mutex m_stat_mutex;
};

} // namespace kestavox
