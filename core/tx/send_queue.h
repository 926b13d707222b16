#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/device/hw_queues.h"
#include "core/tx/tx_ring_params.h"

struct qsa_extra_api;
struct qsa_hw_descriptors;

namespace kestavox {

// The socket library's extra interface; null while the library offers none.
qsa_extra_api* get_qsa_api();

// The status that names why setting up a send queue failed, from the failed call's errno: no
// descriptor left (EMFILE, ENFILE) is KVOX_ERR_RESOURCE_LIMIT, no memory (ENOMEM, ENOBUFS)
// KVOX_ERR_NO_MEMORY, anything else KVOX_ERR_NOT_INITIALIZED.
kvox_status_t setup_status_of_errno(int err);

// The adapter identity and the send and completion queue records that the socket library's
// hardware-descriptor record describes.
void describe_send_queue(const qsa_hw_descriptors& d, kestavox_dev_data& dev, kestavox_hw_wq& wq,
                         kestavox_hw_cq& cq);

// A send queue whose descriptors the transmit data path writes and polls directly.
class SQ {
public:
    virtual ~SQ() = default;
    virtual bool init(const derived_tx_ring_param& param) = 0;
    virtual kvox_status_t request_notification(void*) { return KVOX_OK; }
    virtual int get_ring_fd() const { return -1; }
    virtual int get_sock_fd() const { return -1; }
};

// The send queue behind a UDP socket of the socket-acceleration library: the socket only sets
// the queue up (addresses, QoS, rate limit); no packet goes through the socket calls.
class SQLinux : public SQ {
public:
    // Opens the socket; `ttl` 0 leaves the socket's multicast TTL alone.
    explicit SQLinux(uint32_t ttl = 0);
    ~SQLinux() override;
    SQLinux(const SQLinux&) = delete;
    SQLinux& operator=(const SQLinux&) = delete;

    bool init(const derived_tx_ring_param& param) override;
    // The status of a failed init: what it ran out of, or KVOX_ERR_NOT_INITIALIZED.
    kvox_status_t init_status() const { return m_init_status; }
    // Reads the ring descriptor and the hardware queue descriptors of the connected socket.
    bool init_hw_related(sockaddr_in& connected_to);
    bool set_rate_limit(uint32_t rate_kbps, uint32_t typical_packet_size, uint32_t max_burst_bytes);
    int get_ring_fd() const override { return m_ring_fd; }
    int get_sock_fd() const override { return m_sock_fd; }

    const sockaddr_in& get_destination() const { return m_dst; }
    const sockaddr_in& get_source() const { return m_src; }
    const kestavox_hw_cq& get_cq() const { return m_cq; }
    const kestavox_hw_wq& get_wq() const { return m_wq; }
    const kestavox_dev_data& get_dev_data() const { return m_dev; }

private:
    bool set_qos(const kvox_qos_attr& qos);
    bool add_ring_profile();
    bool bind_source(const derived_tx_ring_param& param);

    sockaddr_in m_dst{};
    sockaddr_in m_src{};
    kestavox_hw_cq m_cq;
    kestavox_hw_wq m_wq;
    kestavox_dev_data m_dev;
    int m_sock_fd = -1;
    int m_sock_errno = 0;
    int m_ring_fd = -1;
    uint32_t m_ttl = 0;
    kvox_status_t m_init_status = KVOX_ERR_NOT_INITIALIZED;
};

} // namespace kestavox
