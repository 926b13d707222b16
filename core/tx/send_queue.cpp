/*
 * Opens and configures the UDP socket behind a send queue through the socket-acceleration library,
 * then reads back the hardware queue descriptors that the data path writes directly. The
 * constructor opens the socket and keeps its errno; init then applies QoS and the multicast TTL,
 * attaches an external-memory ring profile, binds the source, connects, stops the receive side,
 * reads the ring and queue descriptors, and last applies the rate limit that the rate calculator
 * derives for the adapter. Every failure returns false, and init_status names the cause only where
 * an errno says a descriptor or memory ran out.
 */
#include "core/tx/send_queue.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "core/tx/rate_calculator.h"
#include "platform/qsa/qsa_extra_api.h"
#include "utils/logger/kesta_logger.h"
#include "utils/qsa_library.h"

namespace kestavox {

namespace {

// Socket options the send socket is set up with (levels 0 = IPPROTO_IP, 1 = SOL_SOCKET).
constexpr int k_level_ip = 0;
constexpr int k_level_socket = 1;
// These are the Linux numbers of SO_PRIORITY, IP_TOS, IP_MULTICAST_IF, IP_MULTICAST_TTL and
// SO_REUSEADDR.
constexpr int k_opt_priority = 12;
constexpr int k_opt_tos = 1;
constexpr int k_opt_multicast_if = 32;
constexpr int k_opt_multicast_ttl = 33;
constexpr int k_opt_reuse_addr = 2;
// A destination without a port still needs a connected socket for the header to resolve.
constexpr uint16_t k_dummy_port = 12345;
// Used with k_dummy_port only for the connect when the destination port is 0; m_dst keeps the real
// address.
constexpr const char* k_dummy_group = "224.0.0.0";

std::string address_text(const sockaddr_in& addr) {
    // Zeroed so that even a failed conversion leaves a terminated string.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return text;
}

// An address text inet_pton refuses must not become 0.0.0.0 silently.
bool make_address(const std::string& ip, uint16_t port, sockaddr_in& out) {
    // out is reset even when the text does not parse.
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

} // namespace

qsa_extra_api* get_qsa_api() {
    return static_cast<qsa_extra_api*>(g_p_qsa_api);
}

kvox_status_t setup_status_of_errno(int err) {
    // errno 0, which init_hw_related sets when no cause is known, falls to the default.
    switch (err) {
    case EMFILE:
    case ENFILE:
        return KVOX_ERR_RESOURCE_LIMIT;
    case ENOMEM:
    case ENOBUFS:
        return KVOX_ERR_NO_MEMORY;
    default:
        return KVOX_ERR_NOT_INITIALIZED;
    }
}

SQLinux::SQLinux(uint32_t ttl) : m_ttl(ttl) {
    // With no qsa_socket the descriptor stays -1 and the errno 0, so init reports
    // KVOX_ERR_NOT_INITIALIZED.
    if (qsa_socket) {
        m_sock_fd = qsa_socket(AF_INET, SOCK_DGRAM, 0);
        // Kept because init runs later, after other calls may have changed errno.
        if (m_sock_fd < 0)
            m_sock_errno = errno;
    }
}

SQLinux::~SQLinux() {
    if (m_sock_fd != -1 && qsa_close)
        qsa_close(m_sock_fd);
}

bool SQLinux::set_qos(const kvox_qos_attr& qos) {
    // A zero priority or DSCP leaves that option untouched; both options take a one-byte value.
    if (qos.priority) {
        const uint8_t priority = qos.priority;
        if (qsa_setsockopt(m_sock_fd, k_level_socket, k_opt_priority, &priority, 1) < 0) {
            KLOG_CRITICAL("failed settings SO_PRIORITY {}", priority);
            return false;
        }
    }
    if (qos.dscp) {
        // DSCP fills the upper six bits of the TOS byte: dscp 46 gives tos 184.
        const uint8_t tos = static_cast<uint8_t>(qos.dscp << 2);
        if (qsa_setsockopt(m_sock_fd, k_level_ip, k_opt_tos, &tos, 1) < 0) {
            KLOG_CRITICAL("failed settings IP_TOS {}", tos);
            return false;
        }
    }
    return true;
}

bool SQLinux::add_ring_profile() {
    qsa_extra_api* api = get_qsa_api();
    if (!api) {
        KLOG_CRITICAL("qsa_api is null");
        return false;
    }
    // The key the library returns for this profile is the only field of the ring request below
    // that is not fixed.
    qsa_ring_profile profile{0, QSA_RING_EXTERNAL_MEM};
    int key = 0;
    const int ret = api->add_ring_profile(&profile, &key);
    KLOG_DEBUG("added ring profile with type QSA_RING_EXTERNAL_MEM and got ret {}", ret);
    if (ret != 0) {
        KLOG_CRITICAL("failed getting ring profile");
        return false;
    }
    qsa_ring_request request{9, 10, static_cast<uint32_t>(key), 0, 2};
    const int set =
        qsa_setsockopt(m_sock_fd, k_level_socket, QSA_SO_RING_PROFILE, &request, sizeof(request));
    if (set < 0) {
        KLOG_CRITICAL("failed setting ring profile {} errno {}", key, errno);
        return false;
    }
    KLOG_DEBUG("setsockopt for ring profile with key {} and got {}", key, set);
    return true;
}

bool SQLinux::bind_source(const derived_tx_ring_param& param) {
    const int reuse = 1;
    // A failure here is only logged; binding goes ahead.
    if (qsa_setsockopt(m_sock_fd, k_level_socket, k_opt_reuse_addr, &reuse, sizeof(reuse)) < 0)
        KLOG_DEBUG("failed setting SO_REUSEADDR {} errno {}", m_sock_fd, errno);
    if (!make_address(param.source_ip, param.source_port, m_src)) {
        KLOG_CRITICAL("failed binding to address {}", param.source_ip);
        return false;
    }
    const int ret = qsa_bind(m_sock_fd, reinterpret_cast<sockaddr*>(&m_src), sizeof(m_src));
    if (ret < 0) {
        KLOG_CRITICAL("failed binding to address {}", param.source_ip);
        return false;
    }
    KLOG_DEBUG("called bind to source addr {} port {} got {}", param.source_ip, param.source_port,
               ret);
    // With port 0 the system picks the port; it is read back with the plain getsockname so
    // get_source reports the real one.
    if (param.source_port == 0) {
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        if (getsockname(m_sock_fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
            KLOG_CRITICAL("failed querying source port used with source address {}",
                          param.source_ip);
            return false;
        }
        m_src.sin_port = bound.sin_port;
    }
    return true;
}

bool SQLinux::init(const derived_tx_ring_param& param) {
    // The constructor's socket call failed; its saved errno decides the status.
    if (m_sock_fd < 0) {
        KLOG_WARN("socket sys call failed");
        m_init_status = setup_status_of_errno(m_sock_errno);
        return false;
    }
    KLOG_DEBUG("created socket fd {}", m_sock_fd);
    if (param.qos && !set_qos(*param.qos))
        return false;
    // A TTL the socket refuses is only warned about.
    if (m_ttl &&
        qsa_setsockopt(m_sock_fd, k_level_ip, k_opt_multicast_ttl, &m_ttl, sizeof(m_ttl)) < 0)
        KLOG_WARN("failed settings MC TTL {}", m_ttl);
    // The ring profile is attached before the socket is bound and connected.
    if (!add_ring_profile() || !bind_source(param))
        return false;

    if (!make_address(param.destination_ip, param.destination_port, m_dst)) {
        KLOG_CRITICAL("failed connecting to {}", param.destination_ip);
        return false;
    }
    // Sends multicast out through the source address; a refusal is only warned about.
    if (qsa_setsockopt(m_sock_fd, k_level_ip, k_opt_multicast_if, &m_src.sin_addr,
                       sizeof(m_src.sin_addr)) < 0)
        KLOG_WARN("failed to set IP_MULTICAST_IF {}, with setsockopt", param.source_ip);
    sockaddr_in connect_to = m_dst;
    if (param.destination_port == 0)
        make_address(k_dummy_group, k_dummy_port, connect_to);
    const int ret =
        qsa_connect(m_sock_fd, reinterpret_cast<sockaddr*>(&connect_to), sizeof(connect_to));
    // Receive is stopped whether or not connect succeeded; connect's result is checked afterwards.
    if (qsa_setsockopt(m_sock_fd, k_level_socket, QSA_SO_STOP_RX, nullptr, 0) < 0)
        KLOG_WARN("failed to shutdown rx side, this can cause to performance degradation");
    if (ret < 0) {
        KLOG_CRITICAL("failed connecting to {}", address_text(connect_to));
        return false;
    }
    KLOG_DEBUG("called connect to addr {} port {} got {}", address_text(connect_to),
               ntohs(connect_to.sin_port), ret);

    // A failure leaves the adapter identity zero, which the rate calculation refuses; one for
    // want of a descriptor or memory says so.
    if (!init_hw_related(connect_to) &&
        (m_init_status = setup_status_of_errno(errno)) != KVOX_ERR_NOT_INITIALIZED)
        return false;
    // Any failure from here on reports KVOX_ERR_NOT_INITIALIZED.
    m_init_status = KVOX_ERR_NOT_INITIALIZED;
    if (!param.rate_calc) {
        KLOG_WARN("failed calculating rate");
        return false;
    }
    // The adapter identity must be set before calculate uses it.
    param.rate_calc->set_device_id(m_dev.device_id);
    if (param.rate_calc->calculate() != KVOX_OK) {
        KLOG_WARN("failed calculating rate");
        return false;
    }
    const uint32_t rate = param.rate_calc->get_rate();
    // A rate of 0 applies no limit.
    if (rate)
        return set_rate_limit(rate, param.typical_packet_size, param.burst_bytes);
    return true;
}

bool SQLinux::init_hw_related(sockaddr_in& connected_to) {
    qsa_extra_api* api = get_qsa_api();
    if (!api) {
        // errno 0 makes the caller's status KVOX_ERR_NOT_INITIALIZED.
        errno = 0;
        return false;
    }
    m_ring_fd = api->ring_of_socket(m_sock_fd, reinterpret_cast<sockaddr*>(&connected_to),
                                    sizeof(connected_to));
    if (m_ring_fd == -1) {
        // errno is restored after the log, so the caller maps ring_of_socket's own error.
        const int err = errno;
        KLOG_CRITICAL("failed retrieving ring fd {}", err);
        errno = err;
        return false;
    }
    qsa_hw_descriptors d;
    // Zeroed so a call that fills nothing leaves valid_mask 0 and fails the check.
    std::memset(&d, 0, sizeof(d));
    const int ret = api->hardware_descriptors(m_ring_fd, &d);
    // Bit 0 of valid_mask must be set. A negative result becomes errno, so -12 gives ENOMEM and
    // KVOX_ERR_NO_MEMORY; a positive result or a missing bit gives errno 0.
    if (ret != 0 || !(d.valid_mask & 1)) {
        KLOG_CRITICAL("failed retrieving hw descriptors ret {} mask {}", ret, d.valid_mask);
        errno = ret < 0 ? -ret : 0;
        return false;
    }
    describe_send_queue(d, m_dev, m_wq, m_cq);
    return true;
}

void describe_send_queue(const qsa_hw_descriptors& d, kestavox_dev_data& dev, kestavox_hw_wq& wq,
                         kestavox_hw_cq& cq) {
    dev = {d.vendor_id, d.device_id, d.hw_revision};
    wq.buf = d.sq_buf;
    wq.wqe_cnt = d.sq_wqe_cnt;
    wq.stride = d.sq_stride;
    wq.dbrec = d.sq_dbrec;
    // The doorbell register is the doorbell page plus a byte offset.
    wq.db_reg = static_cast<uint8_t*>(d.sq_db_page) + d.sq_db_offset;
    wq.wq_num = d.sqn;
    cq.buf = d.cq_buf;
    cq.dbrec = d.cq_dbrec;
    cq.cqe_cnt = d.cq_cqe_cnt;
    cq.cqe_size = d.cq_cqe_size;
    cq.cqn = d.cqn;
    cq.cons_index_ptr = d.cq_cons_index;
}

bool SQLinux::set_rate_limit(uint32_t rate_kbps, uint32_t typical_packet_size,
                             uint32_t max_burst_bytes) {
    KLOG_DEBUG("setsockopt for rate limit with rate {} typical {} b {}", rate_kbps,
               typical_packet_size, max_burst_bytes);
    // The typical packet size is cast to 16 bits for the library's record.
    qsa_rate_limit limit{rate_kbps, max_burst_bytes, static_cast<uint16_t>(typical_packet_size), 0};
    if (qsa_setsockopt(m_sock_fd, k_level_socket, QSA_SO_RATE_LIMIT, &limit, sizeof(limit)) < 0) {
        KLOG_CRITICAL("failed setting rate limit {} errno {}", rate_kbps, errno);
        return false;
    }
    return true;
}

} // namespace kestavox
