#pragma once

#include "core/tx/ring_tx.h"

namespace kestavox {

// The send ring over a send queue of the socket-acceleration library. Its ring descriptor is
// also its event channel.
class RingTXLinux : public RingTX {
public:
    RingTXLinux(const base_tx_ring_param& base, const derived_tx_ring_param& derived);
    ~RingTXLinux() override = default;

    kvox_status_t init(stat_message* ring_stats, uint32_t data_stride_size,
                       uint32_t packet_size) override;
    kvox_status_t reg_mem(void* addr, size_t len, uint32_t& key) override;
    kvox_status_t get_event_channel(int* fd) override;
    // 9 when completions are already pending, so the caller polls instead of waiting.
    kvox_status_t request_notification(void* context) override;
    const sockaddr_in& get_source_address() const override;
    const sockaddr_in& get_destination_address() const override;
    // The rate of an open ring cannot be changed.
    kvox_status_t change_rate(kvox_out_rate_attr*) override { return KVOX_ERR_NOT_IMPLEMENTED; }

    // Takes the header the socket library resolved for the connected socket as the template
    // and lays out the header memory from it; retries while the neighbour is not resolved.
    kvox_status_t init_network_header(int sock_fd);

private:
    struct notification_request {
        uint32_t command;
        uint32_t ring_fd;
        uint64_t reserved;
    };

    SQLinux* sq() const { return static_cast<SQLinux*>(m_sq.get()); }

    notification_request m_notify{};
    sockaddr_in m_dst{};
    int m_ring_fd = -1;
};

} // namespace kestavox
