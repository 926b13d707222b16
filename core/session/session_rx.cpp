/*
 * Answers a buffer-size query by forwarding to calc_rx_buffer_size and logging the outcome.
 */
#include "core/session/session_rx.h"

#include "core/rx/rx_buffer_size.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

kvox_status_t SessionRX::calc_buffer_size(kvox_in_stream_type_t rx_type,
                                          sockaddr_in& local_nic_addr,
                                          kvox_in_buffer_attr& buffer_attr,
                                          size_t* payload_size_out, size_t* hdr_size_out,
                                          bool placement) {
    const kvox_status_t status = calc_rx_buffer_size(rx_type, local_nic_addr, buffer_attr,
                                                     payload_size_out, hdr_size_out, placement);
    // On success the payload size is logged, and the header size only when a pointer for it was
    // passed; on failure, only the status is logged.
    if (status == KVOX_OK)
        KLOG_DEBUG("user needs to allocate {} bytes of payload, header size {}", *payload_size_out,
                   hdr_size_out ? *hdr_size_out : 0);
    else
        KLOG_DEBUG("status {}", static_cast<int>(status));
    return status;
}

} // namespace kestavox
