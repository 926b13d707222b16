/*
 * Implements the parts of RingRX shared by every ring: freeing the owned completion handler, the
 * two polling paths and the alignment check for application memory. Both polling methods read the
 * handler once and answer RX_POLL_EMPTY while no flow has created it. Otherwise they poll one
 * completion and then report the handler's stride position as that poll left it.
 */
#include "core/rx/ring_rx.h"

#include "core/rx/rx_handler_dpp.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

RingRX::~RingRX() {
    // Taking the pointer out before deleting it means handler() can only return null afterwards,
    // never the freed object.
    delete m_handler.exchange(nullptr);
}

int RingRX::get_next_pkt(uint16_t& byte_count, uint32_t& flow_tag, uint64_t& timestamp,
                         uint32_t& first_stride, uint32_t& consumed) {
    RxHandler* h = handler();
    if (!h)
        return RX_POLL_EMPTY;
    const int result = h->poll_cqe(byte_count, flow_tag, timestamp);
    // Read after the poll so the stride position reflects the completion just returned.
    first_stride = h->first_stride_index();
    consumed = h->strides_consumed();
    return result;
}

int RingRX::get_next_pkt_dpp(bool clean, uint16_t& byte_count, uint32_t& flow_tag,
                             uint64_t& timestamp, uint32_t& first, uint32_t& last,
                             uint32_t& first_stride, uint32_t& consumed) {
    RxHandler* h = handler();
    if (!h)
        return RX_POLL_EMPTY;
    const int result = h->poll_cqe_dpp(clean, byte_count, flow_tag, timestamp, first, last);
    first_stride = h->first_stride_index();
    consumed = h->strides_consumed();
    return result;
}

bool RingRX::validate_user_mem(uint64_t addr, bool placement) {
    if (addr == 0)
        return true;
    // For example, an address 64 bytes into a 4096-byte page passes outside placement order but
    // fails in it.
    const long alignment = placement ? get_page_size() : get_cacheline_size();
    // A non-positive size from the helpers skips the check instead of dividing by it.
    if (alignment > 0 && addr % static_cast<uint64_t>(alignment) != 0) {
        KLOG_ERROR("address {} given by user must be aligned to {} bytes",
                   reinterpret_cast<void*>(addr), alignment);
        return false;
    }
    return true;
}

} // namespace kestavox
