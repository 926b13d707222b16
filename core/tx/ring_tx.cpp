/*
 * Send side of one stream index of a chunk. Construction checks the index and the rate calculator.
 * init finds the device by source IP and settles whether multi-packet WQEs are used.
 * prepare_headers fills and registers a ring of network-header strides, create_umr_layout joins
 * those strides with the data buffer into one pattern key, and create_dp_logic builds the sender
 * and completion state. commit and the dummy senders then post a chunk's entries, record per chunk
 * how many WQEs this ring used, and keep the PTP counters that decide whether the next request
 * starts with a compensation dummy.
 */
#include "core/tx/ring_tx.h"

#include <cstring>

#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/kestavox_envs.h"
#include "core/kestavox_exceptions.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

RingTX::RingTX(const base_tx_ring_param& base, const derived_tx_ring_param& derived)
    : m_param(derived), m_source_ip(derived.source_ip), m_num_strides(base.num_of_strides),
      m_stream_index(static_cast<int>(base.stream_index)), m_max_usr_hdr(base.max_usr_hdr),
      m_has_app_hdr(base.has_app_hdr), m_mp_wqe(base.mp_wqe), m_ttl(base.ttl) {
    // Chunks keep entries for two rings only; any other index would reach past them.
    if (base.stream_index >= Chunk::k_max_rings)
        throw ParamException("stream index out of range", KVOX_ERR_BAD_PARAM_MIX);
    if (!derived.rate_calc)
        throw ParamException("no rate calculator", KVOX_ERR_BAD_PARAM_MIX);
    // The rate factor is read once here; init uses it to turn multi-packet WQEs off.
    m_rate_factor = derived.rate_calc->get_rate_factor();
}

RingTX::~RingTX() {
    // The pattern key spans the header memory: it goes first.
    if (m_pattern_key && m_device && m_device->dereg_mem(m_pattern_key) != KVOX_OK)
        KLOG_ERROR("Failed dereg mem for lkey {}", m_pattern_key);
    if (m_hdr_base && m_device && m_device->dereg_mem(m_hdr_key) != KVOX_OK)
        KLOG_ERROR("Failed dereg mem for lkey {}", m_hdr_key);
}

kvox_status_t RingTX::init(stat_message* ring_stats, uint32_t data_stride_size,
                           uint32_t packet_size) {
    m_ring_stats = ring_stats;
    // Stats are optional: a null ring_stats gives the dp logic no tx stats block.
    m_ring_tx_stats = ring_stats ? &ring_stats->body.ring_tx : nullptr;
    m_data_stride_size = data_stride_size;
    m_packet_size = packet_size;
    // Without a device collection, the lookup fails like an unknown source IP.
    m_device = g_p_device_collection ? g_p_device_collection->get_device(m_source_ip) : nullptr;
    if (!m_device) {
        KLOG_ERROR("failed finding device with ip {}", m_source_ip);
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    }
    // A rate factor sends dummies between packets, which a multi-packet WQE cannot carry.
    if (m_rate_factor != 0) {
        m_mp_wqe = false;
        KLOG_DEBUG("MP_WQE disabled for ring");
    } else if (m_mp_wqe) {
        KLOG_DEBUG("MP_WQE enabled for ring");
    } else {
        KLOG_DEBUG("MP_WQE disabled for ring");
    }
    return KVOX_OK;
}

kvox_status_t RingTX::dereg_mem(uint32_t key) {
    return dereg_mem(m_device, key);
}

kvox_status_t RingTX::dereg_mem(const std::shared_ptr<Device>& device, uint32_t key) {
    if (!device)
        return KVOX_ERR_BAD_PARAM_1;
    return device->dereg_mem(key);
}

bool RingTX::user_key_holds(uint32_t key, const void* addr, size_t len) const {
    return m_device && m_device->user_mkey_holds(key, addr, len);
}

void RingTX::disable_mp_wqe() {
    m_mp_wqe = false;
    KLOG_DEBUG("MP_WQE disabled for ring {}", m_stream_index);
}

kvox_status_t RingTX::prepare_headers() {
    m_net_hdr_len = m_net_header->get_len();
    const uint64_t line = static_cast<uint64_t>(get_cacheline_size());
    // Header plus the largest user header, rounded up to whole cache lines. With 64-byte lines, 42
    // + 20 = 62 gives 64 and 42 + 30 = 72 gives 128, so every stride starts on a line.
    const uint64_t stride = (uint64_t{m_net_hdr_len} + m_max_usr_hdr + line - 1) / line * line;
    KLOG_DEBUG("network len {} max_usr_hdr {} stride length is {}", m_net_hdr_len, m_max_usr_hdr,
               stride);
    // Strides are addressed with 16 bits in the pattern key and the chunks.
    if (stride > UINT16_MAX || m_num_strides == 0) {
        KLOG_ERROR("Headers registration failed ret = {}", KVOX_ERR_BAD_PARAM_MIX);
        return KVOX_ERR_BAD_PARAM_MIX;
    }
    m_hdr_stride = static_cast<uint16_t>(stride);
    // The total header size is checked for overflow before anything is allocated.
    if (__builtin_mul_overflow(stride, m_num_strides, &m_hdr_len)) {
        KLOG_ERROR("Headers registration failed ret = {}", KVOX_ERR_NO_MEMORY);
        return KVOX_ERR_NO_MEMORY;
    }
    m_allocator = getMemAllocator();
    size_t granted = 0;
    void* base = m_allocator ? m_allocator->allocateMemory(m_hdr_len, granted) : nullptr;
    if (!base) {
        KLOG_ERROR("Headers registration failed ret = {}", KVOX_ERR_NO_MEMORY);
        return KVOX_ERR_NO_MEMORY;
    }
    // The allocator may grant more than was asked; all of it is zeroed, counted and registered.
    std::memset(base, 0, granted);
    m_mem_obtained += granted;
    uint8_t* bytes = static_cast<uint8_t*>(base);
    // Each stride starts with a copy of the network template; the rest of the stride stays zero
    // for a user header.
    for (uint64_t i = 0; i < m_num_strides; ++i)
        std::memcpy(bytes + i * stride, m_net_header->get_buf(), m_net_hdr_len);
    const kvox_status_t ret = reg_mem(base, granted, m_hdr_key);
    if (ret != KVOX_OK) {
        KLOG_ERROR("Headers registration failed ret = {}", ret);
        return ret;
    }
    // m_hdr_base is set only after registration succeeds, so the destructor deregisters m_hdr_key
    // only when it holds a registration.
    m_hdr_base = bytes;
    KLOG_DEBUG("done preparing raw network header in address {} with size {} lkey {:#x} total "
               "header allocated {}",
               base, m_hdr_len, m_hdr_key, granted);
    return KVOX_OK;
}

// Hands out consecutive strides. A request for more strides than the ring holds gets null. One
// that passes the end restarts at stride 0: with 8 strides, next 6 and a request of 3, it returns
// stride 0 and next becomes 3.
uint8_t* RingTX::get_net_addr(size_t strides) {
    if (!m_hdr_base || strides > m_num_strides)
        return nullptr;
    if (m_next_stride + strides > m_num_strides) {
        KLOG_CRITICAL("not enough network strides allocated, checksum issues might occur");
        m_next_stride = 0;
    }
    uint8_t* addr = m_hdr_base + m_next_stride * m_hdr_stride;
    m_next_stride += strides;
    return addr;
}

kvox_status_t RingTX::create_umr_layout(uint32_t data_key, void* data, size_t data_len) {
    if (!m_device || !m_hdr_base || m_packet_size <= m_net_hdr_len)
        return KVOX_ERR_BAD_PARAM_MIX;
    // Stride i of the pattern reads m_net_hdr_len bytes of header stride i, then packet size minus
    // that many bytes of data stride i, so each stride appears as one whole packet; the packet
    // must be longer than the header.
    std::vector<mem_desc> blocks{
        {m_hdr_key, reinterpret_cast<uint64_t>(m_hdr_base), m_hdr_len, m_hdr_stride, m_net_hdr_len},
        {data_key, reinterpret_cast<uint64_t>(data), data_len,
         static_cast<uint16_t>(m_data_stride_size),
         static_cast<uint16_t>(m_packet_size - m_net_hdr_len)}};
    const kvox_status_t ret =
        m_device->create_pattern_mkey(blocks, m_hdr_base, m_num_strides, false, m_pattern_key);
    if (ret != KVOX_OK) {
        KLOG_CRITICAL("pattern mkey failed = {}", ret);
        return ret;
    }
    // The entry spans the whole pattern; commit narrows its addr and length for each multi-packet
    // send.
    m_pattern_entry = {
        reinterpret_cast<uint64_t>(m_hdr_base),
        static_cast<uint32_t>((uint64_t{m_data_stride_size} + m_hdr_stride) * m_num_strides),
        m_pattern_key};
    return KVOX_OK;
}

void RingTX::create_dp_logic(const kestavox_dev_data& dev, const kestavox_hw_wq& wq,
                             const kestavox_hw_cq& cq, double dummy_interval, double seed) {
    m_dp_logic = std::make_unique<DpLogic>(dev, wq, cq, dummy_interval, seed, m_ring_tx_stats);
}

size_t RingTX::commit(Chunk& chunk, uint64_t& time, size_t packets, size_t first, bool completion,
                      bool no_trailing_dummies) {
    kesta_sge* sges = chunk.m_sges[m_stream_index].get();
    if (!m_dp_logic || !sges || packets == 0 || first + packets > chunk.m_chunk_size)
        return 0;
    // Each packet has two entries in this ring's array, so packet `first` starts at entry 2 x
    // first.
    sges += 2 * first;
    uint16_t& free = m_dp_logic->get_free_wqes();
    SenderInterface& sender = m_dp_logic->get_sender();
    // Set by the last PTP compensation update: 1 when the request must start with a dummy.
    const size_t leading = m_ptp.leading_dummies;
    // The pattern key lays every packet out at the ring's packet size: a multi-packet WQE reads
    // the right bytes only for a chunk whose packets all have exactly that size.
    const bool multi_packet = m_mp_wqe && !no_trailing_dummies && chunk.m_uniform_sizes &&
                              chunk.m_packet_size[m_stream_index] == m_packet_size;
    size_t written;
    if (multi_packet) {
        // In the pattern key's address space packet i of the ring is packet-size bytes at
        // base + i x packet size: its network header followed by its payload.
        const uint64_t packet = chunk.m_chunk_index * chunk.m_chunk_size + first;
        const uint16_t size = static_cast<uint16_t>(m_packet_size);
        // For example, chunk 2 of size 100 with first 10 is packet 210, at base + 210 x packet
        // size.
        m_pattern_entry.addr = reinterpret_cast<uint64_t>(m_hdr_base) + packet * size;
        m_pattern_entry.length = static_cast<uint32_t>(size * packets);
        written = sender.mp_send(sges, m_pattern_entry, packets, free, time, size, completion,
                                 no_trailing_dummies, leading);
    } else {
        written = sender.send(sges, packets, free, time, completion, no_trailing_dummies, leading);
    }
    uint64_t& wqe_count = chunk.m_wqe_count[m_stream_index];
    if (written == 0) {
        // Nothing was written: a multi-packet attempt still records one WQE, a per-packet one
        // none.
        wqe_count = multi_packet ? 1 : 0;
        return 0;
    }
    // A multi-packet send that wrote exactly `packets` WQEs counts as one; otherwise each packet
    // counts, and any WQEs beyond the packets (dummies) are added to m_extra_wqes.
    wqe_count = (multi_packet && written == packets) ? 1 : packets;
    chunk.m_extra_wqes[m_stream_index] += static_cast<uint32_t>(written - packets);
    update_ptp_compensation(written);
    return written;
}

void RingTX::update_ptp_compensation(size_t written) {
    if (!g_is_enable_ptp_hw_rt_clock || !m_ptp.enabled)
        return;
    ptp_rt_clock_scheduling& p = m_ptp;
    // Expected time is posted WQEs times the ideal gap, numerator over denominator ns. Actual time
    // is the firmware's time for them plus the compensation dummies, burst element over
    // granularity over burst size each. With gap 1000/1, t = 100, element 29000, granularity 1 and
    // bursts of 30: expected 100000, actual 96666, difference 3334. That is at least the threshold
    // of 29000 / 30 x 0.5 = 483, so one dummy is added.
    const uint64_t t = p.wqes_posted += written;
    const uint64_t expected =
        p.kvox_ipg_ns_denominator ? t * p.kvox_ipg_ns_numerator / p.kvox_ipg_ns_denominator : 0;
    uint64_t actual = 0;
    if (p.device_time_granularity && p.packets_burst_size)
        actual = (t + p.compensation_dummies) * p.pp_time_element / p.device_time_granularity /
                 p.packets_burst_size;
    const int64_t difference = static_cast<int64_t>(expected - actual);
    // Each compensation dummy adds one packet's share of a burst to the actual time of later
    // checks, so the lead shrinks by about that much.
    if (difference >= p.compensation_threshold_ns) {
        ++p.compensation_dummies;
        p.leading_dummies = 1;
    } else {
        p.leading_dummies = 0;
    }
    p.last_expected_time = expected;
    p.last_actual_time = actual;
    p.last_difference = difference;
}

size_t RingTX::send_dummies(Chunk& chunk, uint16_t count, bool completion) {
    kesta_sge* sges = chunk.m_sges[m_stream_index].get();
    if (count == 0 || !m_dp_logic || !sges)
        return 0;
    const size_t written = m_dp_logic->get_sender().send_dummy_packets(
        sges[0], m_dp_logic->get_free_wqes(), count, completion, true);
    // Dummies count among the posted WQEs that the next compensation check multiplies by the ideal
    // gap.
    if (written) {
        chunk.m_extra_wqes[m_stream_index] += static_cast<uint32_t>(written);
        m_ptp.wqes_posted += written;
    }
    return written;
}

size_t RingTX::send_completion_dummy(Chunk& chunk) {
    kesta_sge* sges = chunk.m_sges[m_stream_index].get();
    if (!m_dp_logic || !sges)
        return 0;
    const size_t written = m_dp_logic->get_sender().send_dummy_packets(
        sges[0], m_dp_logic->get_free_wqes(), 1, true, false);
    chunk.m_extra_wqes[m_stream_index] += static_cast<uint32_t>(written);
    m_ptp.wqes_posted += written;
    return written;
}

size_t RingTX::wqes_needed(size_t steps) {
    // With no dp logic, the sender's never-fits count makes every fit check fail.
    if (!m_dp_logic)
        return SenderSG::k_never_fits;
    return m_dp_logic->get_sender().get_wqes_amount(steps, false, m_ptp.leading_dummies, false);
}

size_t RingTX::worst_case_wqes(size_t steps) const {
    const double interval = m_dp_logic ? m_dp_logic->get_dummy_interval() : 0;
    // One leading dummy at most, and with the accumulator just short of the interval one
    // dummy more than the steps alone bring.
    size_t wqes = steps + 1;
    // For 100 steps at interval 4: 101 + 25 + 1 = 127 WQEs.
    if (interval > 0)
        wqes += static_cast<size_t>(static_cast<double>(steps) / interval) + 1;
    return wqes;
}

bool RingTX::can_complete_send(size_t packets, int extra) {
    if (!m_dp_logic)
        return false;
    // Signed 64-bit arithmetic, so a negative `extra` lowers the need instead of wrapping.
    const int64_t needed = static_cast<int64_t>(wqes_needed(packets)) + extra;
    return int64_t{m_dp_logic->get_free_wqes()} >= needed;
}

double RingTX::get_gap_dummies(double period_ns, double packets) const {
    // The gap is counted in slots of the ring's rate limit; without a calculator it is 0.
    return m_param.rate_calc ? m_param.rate_calc->get_gap_slots(period_ns, packets) : 0;
}

} // namespace kestavox
