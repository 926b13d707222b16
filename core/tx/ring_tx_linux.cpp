/*
 * Sets up a send ring over the socket library in a fixed order: the base RingTX::init runs first,
 * then a new SQLinux opens and configures the socket, the header the library resolved for the
 * connected socket becomes the template for the header memory, completion moderation is set on the
 * ring descriptor, and the data path is built last from the queue descriptors and the rate
 * calculator's pacing values. The ring descriptor is both the moderation target and the event
 * channel, and request_notification arms it by replaying the stored notification request.
 */
#include "core/tx/ring_tx_linux.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/device/device.h"
#include "core/kestavox_envs.h"
#include "platform/qsa/qsa_extra_api.h"
#include "utils/logger/kesta_logger.h"
#include "utils/qsa_library.h"

namespace kestavox {

namespace {

// Room for the resolved header; a header longer than this is refused rather than cut short.
constexpr size_t k_resolved_header_buf = 256;
// Completion moderation of a send ring: one event per this many completions or microseconds.
constexpr uint32_t k_moderation_count = 1024;
constexpr uint32_t k_moderation_period_us = 4095;

// Zeroed address handed out by reference while no send queue exists, so the getters return a valid
// reference before init.
const sockaddr_in s_no_address{};

} // namespace

RingTXLinux::RingTXLinux(const base_tx_ring_param& base, const derived_tx_ring_param& derived)
    : RingTX(base, derived) {}

RingTX* getTXRing(base_tx_ring_param& base, derived_tx_ring_param& derived) {
    return new RingTXLinux(base, derived);
}

kvox_status_t RingTXLinux::init(stat_message* ring_stats, uint32_t data_stride_size,
                                uint32_t packet_size) {
    // Nothing of the socket is created if the base part fails.
    kvox_status_t ret = RingTX::init(ring_stats, data_stride_size, packet_size);
    if (ret != KVOX_OK) {
        KLOG_CRITICAL("Base ring wasn't initialized!");
        return ret;
    }
    SQLinux* sq = new (std::nothrow) SQLinux(m_ttl);
    if (!sq) {
        KLOG_CRITICAL("No memory for SQ!");
        return KVOX_ERR_NO_MEMORY;
    }
    // The ring owns the queue from here on, so every early return below leaves it to be destroyed
    // with the ring.
    m_sq.reset(sq);
    // m_dst is kept so init_network_header can reconnect the socket to the same destination
    // between attempts.
    m_dst = {};
    m_dst.sin_family = AF_INET;
    m_dst.sin_port = htons(m_param.destination_port);
    inet_pton(AF_INET, m_param.destination_ip.c_str(), &m_dst.sin_addr);
    // On failure, init_status tells whether a descriptor or memory ran out.
    if (!sq->init(m_param)) {
        KLOG_ERROR("failed creating data socket");
        return sq->init_status();
    }
    m_ring_fd = sq->get_ring_fd();
    KLOG_DEBUG("ring fd is {}", m_ring_fd);
    if (const kvox_status_t st = init_network_header(sq->get_sock_fd()); st != KVOX_OK) {
        KLOG_ERROR("failed init_network_header");
        return st;
    }
    // A failure here returns KVOX_ERR_NOT_INITIALIZED, leaving the data path uncreated.
    qsa_modify_ring moderation{QSA_MODIFY_RING_CQ_MODERATION, static_cast<uint32_t>(m_ring_fd),
                               k_moderation_count, k_moderation_period_us};
    const int modified = get_qsa_api()->modify_ring(&moderation);
    if (modified != 0) {
        KLOG_ERROR("failed qsa_modify_ring ret = {}", modified);
        return KVOX_ERR_NOT_INITIALIZED;
    }
    // Only the command and ring descriptor matter; request_notification copies them into a fresh
    // request each time.
    m_notify = {QSA_MODIFY_RING_CQ_ARM, static_cast<uint32_t>(m_ring_fd), 0};
    const RateCalculator& calc = *m_param.rate_calc;
    m_ptp = calc.get_ptp_scheduling();
    // Until this runs get_dp_logic is null, and the inline helpers of RingTX return 0 or do
    // nothing.
    create_dp_logic(sq->get_dev_data(), sq->get_wq(), sq->get_cq(), calc.get_dummy_interval(),
                    calc.get_accumulator_seed());
    return KVOX_OK;
}

kvox_status_t RingTXLinux::init_network_header(int sock_fd) {
    const int attempts = KestaVoxEnvs::read_neigh_retrys();
    qsa_extra_api* api = get_qsa_api();
    // Each attempt either takes the header, stops on an error other than ENOTCONN, or reconnects
    // and tries again. With 3 attempts and an unresolved neighbour twice: fail, connect, fail,
    // connect, then the third resolves. With no api or no attempts it falls straight to the final
    // result.
    for (int i = 0; api && i < attempts; ++i) {
        uint8_t buf[k_resolved_header_buf] = {};
        // Goes in as the buffer size and comes back as the header length.
        uint16_t len = sizeof(buf);
        if (api->resolved_header(sock_fd, buf, &len) >= 0) {
            // A header the template cannot hold would overrun every stride.
            m_net_header = std::make_unique<NetHeader>(buf, std::min<size_t>(len, sizeof(buf)));
            if (!m_net_header->valid() || len > sizeof(buf)) {
                KLOG_ERROR("headers not prepared");
                return KVOX_ERR_NOT_INITIALIZED;
            }
            // The header memory may be more than the adapter or the process can give.
            if (const kvox_status_t st = prepare_headers(); st != KVOX_OK) {
                KLOG_ERROR("headers not prepared");
                return st;
            }
            return KVOX_OK;
        }
        // errno is read at once, before logging can change it.
        if (const int err = errno; err != ENOTCONN) {
            KLOG_ERROR("failed offloading connection to {}", m_param.destination_ip);
            return setup_status_of_errno(err);
        }
        // A failed reconnect ends the loop with the status its errno names.
        if (qsa_connect(sock_fd, reinterpret_cast<sockaddr*>(&m_dst), sizeof(m_dst)) < 0) {
            const int err = errno;
            KLOG_CRITICAL("failed connecting to {}", m_param.destination_ip);
            return setup_status_of_errno(err);
        }
    }
    KLOG_INFO("no neigh available, please try creating the session again");
    return KVOX_ERR_NOT_INITIALIZED;
}

kvox_status_t RingTXLinux::reg_mem(void* addr, size_t len, uint32_t& key) {
    // Without a device no key can be created.
    if (!m_device)
        return KVOX_ERR_BAD_PARAM_1;
    return m_device->create_direct_mkey(addr, len, false, key);
}

kvox_status_t RingTXLinux::get_event_channel(int* fd) {
    *fd = m_ring_fd;
    return KVOX_OK;
}

kvox_status_t RingTXLinux::request_notification(void*) {
    if (!m_dp_logic || !get_qsa_api())
        return KVOX_ERR_NOT_INITIALIZED;
    // Publishes the poller's completion consumer index before the ring is armed.
    m_dp_logic->get_poller().update_cq_ci();
    qsa_modify_ring request{m_notify.command, m_notify.ring_fd, 0, 0};
    const int ret = get_qsa_api()->modify_ring(&request);
    // 0 means armed, a positive result KVOX_ERR_BUSY, a negative one KVOX_ERR_INTERNAL.
    if (ret == 0)
        return KVOX_OK;
    if (ret > 0)
        return KVOX_ERR_BUSY;
    KLOG_DEBUG("failed qsa_request_notification ret = {}", ret);
    return KVOX_ERR_INTERNAL;
}

const sockaddr_in& RingTXLinux::get_source_address() const {
    // m_sq is set only by init, so before it the zero address is returned.
    return m_sq ? sq()->get_source() : s_no_address;
}

const sockaddr_in& RingTXLinux::get_destination_address() const {
    return m_sq ? sq()->get_destination() : s_no_address;
}

} // namespace kestavox
