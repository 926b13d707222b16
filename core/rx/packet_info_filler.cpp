/*
 * Builds a receive stream's packet-information writer. getPacketInfoFiller returns the no-op
 * NullInfoFiller when the stream's flags lack KVOX_IN_FLAG_PACKET_INFO, and otherwise a
 * PacketInfoFiller. That filler's constructor allocates its record array through a memory
 * allocator, which it keeps for as long as the array. When either the object or its array cannot
 * be allocated, the caller gets null, so memory exhaustion has one outcome.
 */
#include "core/rx/packet_info_filler.h"

#include <new>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

PacketInfoFiller::PacketInfoFiller(uint32_t strides, uint16_t net_len, uint16_t hdr_len,
                                   uint16_t payload_stride,
                                   std::shared_ptr<TSConvertInterface>& convertor)
    : PacketInfoFillerInt(strides, net_len, hdr_len, payload_stride, convertor),
      m_allocator(getMemAllocator()) {
    size_t granted = 0;
    // 64-bit: a placement-order buffer may hold up to 2^31 strides.
    const size_t bytes = (size_t{strides} + 1) * sizeof(kvox_in_packet_info);
    m_records = static_cast<kvox_in_packet_info*>(m_allocator->allocateMemory(bytes, granted));
    KLOG_DEBUG("strides {} net_len {} hdr_len{}", strides, net_len, hdr_len);
}

std::unique_ptr<PacketInfoFillerInt>
getPacketInfoFiller(kvox_in_flags_t flags, uint32_t strides, uint16_t net_len, uint16_t hdr_len,
                    uint16_t payload_stride, std::shared_ptr<TSConvertInterface> convertor) {
    if ((static_cast<uint32_t>(flags) & KVOX_IN_FLAG_PACKET_INFO) == 0)
        return std::unique_ptr<PacketInfoFillerInt>(new (std::nothrow) NullInfoFiller(
            strides, net_len, hdr_len, payload_stride, convertor));
    std::unique_ptr<PacketInfoFiller> filler(
        new (std::nothrow) PacketInfoFiller(strides, net_len, hdr_len, payload_stride, convertor));
    // The constructor does not report failure; an array that could not be allocated shows here as
    // null records(), and the unique_ptr then frees the half-built filler.
    if (!filler || !filler->records())
        return nullptr;
    return filler;
}

} // namespace kestavox
