// A receive ring's set-up: geometry, buffer memory and its layout, and the tear-down.

#include "core/rx/ring_rx_qfab.h"

#include <arpa/inet.h>

#include "core/device/device_collection.h"
#include "core/device/memory_room.h"
#include "core/rx/rx_buffer_size.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// The three placement-order flags; check_stream refuses more than one of them, and the constructor
// tests them in this same order.
constexpr uint64_t k_placement_bits =
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER |
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER |
    KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;

} // namespace

RingRXQFAB::RingRXQFAB(kvox_in_stream_type_t rx_type, const sockaddr_in& local_nic_addr,
                       kvox_in_buffer_attr& buffer_attr,
                       kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t in_flags)
    : RingRX(rx_type, buffer_attr.attr_flags, timestamp_format, in_flags), m_local(local_nic_addr) {
    const uint64_t flags = buffer_attr.attr_flags;
    // Only the first flag found counts; its mask keeps the low 16, 32 or 13 bits of the sequence
    // number.
    if (flags & KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER) {
        m_protocol = qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN;
        m_seqn_mask = 0xffff;
    } else if (flags & KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER) {
        m_protocol = qfab::QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN;
        m_seqn_mask = 0xffffffff;
    } else if (flags & KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER) {
        m_protocol = qfab::QFAB_IBQ_PROTOCOL_ECPRI;
        m_seqn_mask = 0x1fff;
    }
    // Placement is recorded in the geometry before init_ring runs, because check_stream,
    // rx_stream_geometry and the memory checks all read is_placement().
    if (m_protocol != k_no_placement) {
        KLOG_INFO("DPP is enabled, dpp protocol {}", m_protocol);
        m_geometry.placement = true;
    }
    // The constructor does not throw for a stream it cannot build: the result stays in m_status
    // and is read through get_status().
    m_status = init_ring(buffer_attr);
}

// What the buffer checks of the entry points refuse, refused again here: the ring is also built
// with argument verification off, and a stream it cannot lay out must not exist.
kvox_status_t RingRXQFAB::check_stream(const kvox_in_buffer_attr& buffer_attr) const {
    if (!buffer_attr.data) {
        KLOG_ERROR("data pointer is null");
        return KVOX_ERR_BAD_PARAM_3;
    }
    const uint64_t placement_bits = buffer_attr.attr_flags & k_placement_bits;
    // x & (x - 1) clears the lowest set bit, so it is non-zero only when two or more placement
    // flags are set; bits 0b0110 give 0b0100 and are refused, while 0b0100 alone gives 0.
    if (placement_bits & (placement_bits - 1)) {
        KLOG_ERROR("buffer_attr->attr_flags param isn't set correctly, only one of "
                   "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER options can be used");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (m_rx_type == KVOX_RAW_PACKET && is_placement()) {
        KLOG_ERROR("KVOX_RAW_PACKET is not supported with "
                   "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER buffer_attr->attr_flags");
        return KVOX_ERR_BAD_PARAM_3;
    }
    // An application-payload stream is accepted only with a header block and eCPRI placement
    // order; any other combination is refused.
    if (m_rx_type == KVOX_APP_PROTOCOL_PAYLOAD &&
        (!buffer_attr.hdr || m_protocol != qfab::QFAB_IBQ_PROTOCOL_ECPRI)) {
        // The skipped application header is the header block's size.
        KLOG_ERROR("KVOX_APP_PROTOCOL_PAYLOAD needs a header block and "
                   "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (buffer_attr.data->max_size == 0) {
        KLOG_ERROR("payload size is 0");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (hds_enabled()) {
        // The adapter pads every packet's headers to one size: a header stride of any other
        // size would shift each payload stride by the difference.
        const uint16_t size = buffer_attr.hdr ? buffer_attr.hdr->max_size : 0;
        const int needed = hds_header_size();
        // A non-zero hds_header_size() names the one size allowed; zero allows either the plain or
        // the CSRC header size. A missing header block counts as size 0 and is always refused.
        if (needed != 0 ? size != needed
                        : size != k_hds_header_size && size != k_hds_csrc_header_size) {
            if (needed != 0)
                KLOG_WARN("RTP dynamic header data split needs a header block of {} bytes, got {}",
                          needed, size);
            else
                KLOG_WARN("RTP dynamic header data split needs a header block of {} bytes ({} "
                          "with CSRC parsing), got {}",
                          k_hds_header_size, k_hds_csrc_header_size, size);
            return KVOX_ERR_BAD_PARAM_3;
        }
    }
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::init_ring(kvox_in_buffer_attr& buffer_attr) {
    const std::string ip = kestavox_inet_ntoa(m_local.sin_addr);
    // A null device collection is treated like an unknown address: the stream is refused as a bad
    // second parameter.
    m_device = g_p_device_collection ? g_p_device_collection->get_device(ip) : nullptr;
    if (!m_device) {
        KLOG_ERROR("failed finding device with ip {}", ip);
        return KVOX_ERR_BAD_PARAM_2;
    }
    // Validation comes before the geometry, so the geometry never sees a combination check_stream
    // refuses.
    if (const kvox_status_t rc = check_stream(buffer_attr); rc != KVOX_OK)
        return rc;
    if (const kvox_status_t rc =
            rx_stream_geometry(m_rx_type, buffer_attr, *m_device, is_placement(), m_geometry);
        rc != KVOX_OK)
        return rc;
    // A geometry that yields no strides would leave the queue with nothing to fill, so the stream
    // is refused before any memory is made.
    if (m_geometry.strides == 0) {
        KLOG_ERROR("{} elements give no strides", buffer_attr.num_of_elems);
        return KVOX_ERR_BAD_PARAM_3;
    }
    // Outside placement order, the caller's element count is replaced by the count the geometry
    // actually lays out, so the application sees the real size; placement order keeps the
    // requested count.
    if (!is_placement())
        buffer_attr.num_of_elems = static_cast<uint32_t>(m_geometry.elements);
    KLOG_DEBUG("net header len {} stride_sz {} hdr_stride_sz {} payload_stride_sz {}",
               m_geometry.net_len, m_geometry.queue_stride, m_geometry.hdr_stride,
               m_geometry.payload_stride);

    // Memory comes before the layout: the layout reads each region's address, size and key.
    if (const kvox_status_t rc = allocate_memory(buffer_attr); rc != KVOX_OK)
        return rc;
    if (const kvox_status_t rc = create_memory_layout(); rc != KVOX_OK) {
        KLOG_WARN("memory layout failed {}", static_cast<int>(rc));
        return rc;
    }
    // Stride sizes are written back only once everything succeeded, and the header stride only for
    // a non-empty header block.
    buffer_attr.data->stride_size = m_geometry.payload_stride;
    if (buffer_attr.hdr && buffer_attr.hdr->max_size != 0)
        buffer_attr.hdr->stride_size = m_geometry.hdr_stride;
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::allocate_memory(kvox_in_buffer_attr& buffer_attr) {
    kvox_in_memblock& data = *buffer_attr.data;
    kvox_in_memblock* hdr = buffer_attr.hdr;
    KLOG_DEBUG("rx_type {}, local addr {}, local port {} buffer_attr: num_of_elems {}",
               static_cast<int>(m_rx_type), kestavox_inet_ntoa(m_local.sin_addr),
               ntohs(m_local.sin_port), buffer_attr.num_of_elems);
    KLOG_DEBUG("data_sz min/max {}/{}, hdr_sz min/max {}/{}, timestamp {} in_flags {}",
               data.min_size, data.max_size, hdr ? hdr->min_size : 0, hdr ? hdr->max_size : 0,
               static_cast<int>(m_timestamp_format), static_cast<int>(m_in_flags));
    // Every region starts empty: the later steps tell a used region by its non-zero size.
    for (MemoryRegion& r : m_memory)
        r = MemoryRegion{};
    if (data.max_size < data.min_size || (hdr && hdr->max_size < hdr->min_size)) {
        KLOG_ERROR("invalid max min sizes");
        return KVOX_ERR_BAD_PARAM_3;
    }

    // The blocks the library makes are weighed together before the first is made: a stream the
    // system cannot hold is refused with nothing filled.
    const bool split = m_geometry.hdr_stride != 0;
    // Header bytes count only when there is a split and no application header pointer; payload
    // bytes count only when there is no application data pointer. For example, application payload
    // with a library-made header block weighs hdr_bytes() alone.
    const uint64_t library_bytes = (split && !hdr->ptr ? m_geometry.hdr_bytes() : 0) +
                                   (data.ptr ? 0 : m_geometry.payload_bytes());
    if (library_bytes != 0 && !memory_can_hold(library_bytes, "a receive buffer"))
        return KVOX_ERR_NO_MEMORY;

    const bool data_pre = (m_attr_flags & KVOX_IN_BUFFER_ATTER_DATA_PREREGISTERED) != 0;
    const bool hdr_pre = (m_attr_flags & KVOX_IN_BUFFER_ATTER_HDR_PREREGISTERED) != 0;
    kvox_status_t status = KVOX_OK;
    // With a split, region 0 is the header block and region 1 the payload; otherwise the payload
    // is region 0. create_direct_layout and create_umr_layout both rely on this numbering.
    if (split) {
        status = allocate_mem_block(*hdr, m_geometry.hdr_bytes(), 0, hdr_pre);
        if (status == KVOX_OK)
            status = allocate_mem_block(data, m_geometry.payload_bytes(), 1, data_pre);
    } else {
        status = allocate_mem_block(data, m_geometry.payload_bytes(), 0, data_pre);
    }
    if (status != KVOX_OK)
        return status;

    // Decided once, so every key this stream registers is of the same kind, zero-based or not.
    const bool zero_based = is_placement() && m_device->is_klm_supported() &&
                            (!hdr || m_rx_type == KVOX_APP_PROTOCOL_PAYLOAD);
    for (int i = 0; i < 4; ++i) {
        MemoryRegion& r = m_memory[i];
        if (r.size == 0)
            continue;
        // A region the application registered keeps its own key, and nothing is added to
        // m_registered for it.
        if (r.pre_registered) {
            KLOG_DEBUG("use pre-registered addr {} size {} with lkey {:#x}",
                       reinterpret_cast<void*>(r.addr), r.size, r.lkey);
            continue;
        }
        uint32_t lkey = 0;
        const kvox_status_t reg =
            m_device->create_direct_mkey(reinterpret_cast<void*>(r.addr), r.size, zero_based, lkey);
        // Keys registered before a failure stay in m_registered until the destructor clears it.
        if (reg != KVOX_OK) {
            KLOG_CRITICAL("failed registering {}memory addr {} size {} ret {}",
                          zero_based ? "zero based " : "", reinterpret_cast<void*>(r.addr), r.size,
                          static_cast<int>(reg));
            return reg;
        }
        KLOG_DEBUG("registered addr {} size {} with lkey {:#x}", reinterpret_cast<void*>(r.addr),
                   r.size, lkey);
        r.lkey = lkey;
        // Afterwards the layout code reads r.lkey the same way for application and library
        // regions.
        r.pre_registered = true;
        m_registered.push_back(std::make_unique<RegMemLkeyHandler>(lkey, m_device));
    }
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::allocate_mem_block(kvox_in_memblock& block, uint64_t size, int region,
                                             bool pre_registered) {
    MemoryRegion& r = m_memory[region];
    if (block.ptr) {
        if (!validate_user_mem(reinterpret_cast<uint64_t>(block.ptr), is_placement())) {
            KLOG_ERROR("user provided not aligned payload address {}", block.ptr);
            return KVOX_ERR_BAD_PARAM_3;
        }
        // The adapter would write the stream's packets through whatever the key names: one the
        // application never registered here (or has deregistered) names no memory of its own.
        if (pre_registered && !m_device->is_user_mkey(block.mkey)) {
            KLOG_ERROR("memory key {:#x} of block {} is not registered on this device", block.mkey,
                       block.ptr);
            return KVOX_ERR_MEM_REGISTRATION;
        }
        // Nor may it write past what the key registered: a key of part of the block is as bad a
        // key as one never registered, whatever the adapter would make of it later.
        if (pre_registered && !m_device->user_mkey_holds(block.mkey, block.ptr, size)) {
            KLOG_ERROR("memory key {:#x} does not hold block {} of {} bytes", block.mkey, block.ptr,
                       size);
            return KVOX_ERR_MEM_REGISTRATION;
        }
        r.addr = reinterpret_cast<uint64_t>(block.ptr);
        r.lkey = block.mkey;
        r.pre_registered = pre_registered;
    } else {
        // The key of a pre-registered block names memory the application registered: a block
        // the library allocates has none, and trusting the field would hand the adapter
        // whatever key it holds.
        if (pre_registered) {
            KLOG_ERROR("a pre-registered block needs its memory: the pointer is null");
            return KVOX_ERR_BAD_PARAM_3;
        }
        std::unique_ptr<MemAllocator> allocator = getMemAllocator();
        size_t granted = 0;
        // Each block gets its own allocator, kept in m_allocators so the memory lives as long as
        // the ring.
        void* addr = allocator->allocateMemory(size, granted);
        if (!addr) {
            KLOG_ERROR("failed allocating {} bytes of receive memory", size);
            return KVOX_ERR_NO_MEMORY;
        }
        m_allocators.push_back(std::move(allocator));
        r.addr = reinterpret_cast<uint64_t>(addr);
        // Counts the granted bytes rather than the size requested, and the block's pointer is
        // written back so the caller learns where its buffer is.
        m_library_memory += granted;
        block.ptr = addr;
    }
    // The size is set for both kinds of block; it marks the region as used.
    r.size = size;
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::create_memory_layout() {
    // The geometry's pattern decides the layout: a key that interleaves several regions, or one
    // block the queue runs through directly.
    if (m_geometry.pattern) {
        KLOG_DEBUG("using KLM");
        return create_umr_layout();
    }
    KLOG_DEBUG("using non-KLM direct memory mapping");
    return create_direct_layout();
}

kvox_status_t RingRXQFAB::create_direct_layout() {
    // A direct layout covers a single region, so a split header block, which fills region 1, is
    // refused here.
    if (m_memory[1].size != 0) {
        KLOG_ERROR("multiple memory addresses is not support");
        return KVOX_ERR_BAD_PARAM_MIX;
    }
    // The queue's strides run over the block one after the other.
    m_wqe_region = 0;
    m_payload_base = reinterpret_cast<uint8_t*>(m_memory[0].addr);
    KLOG_DEBUG("header start {} payload start {} hdr_stride_sz {}", static_cast<void*>(m_hdr_base),
               static_cast<void*>(m_payload_base), m_geometry.hdr_stride);
    return KVOX_OK;
}

kvox_status_t RingRXQFAB::create_umr_layout() {
    const rx_geometry& g = m_geometry;
    m_layout.clear();
    int payload_region = 0;
    // A sink entry directs the given number of bytes of each packet to the device's reserved
    // memory rather than to any stream buffer.
    const auto sink = [&](uint16_t bytes) {
        m_layout.push_back({m_device->get_reserved_lkey(),
                            reinterpret_cast<uint64_t>(m_device->get_reserved_addr()),
                            m_device->get_reserved_len(), bytes, bytes});
    };
    if (m_rx_type == KVOX_RAW_PACKET && g.hdr_stride == 0) {
        KLOG_ERROR("UMR is not supposed to be used as stream is raw and header wasn't set!");
        return KVOX_ERR_INTERNAL;
    }
    // Entries follow the order of bytes in a packet: dropped network headers, then the header
    // stride, the payload stride and the padding to the queue stride.
    if (g.dropped_net != 0)
        sink(g.dropped_net);
    if (g.hdr_stride != 0) {
        // A raw stream's header block holds each packet's network headers and application
        // header.
        m_hdr_base = reinterpret_cast<uint8_t*>(m_memory[0].addr);
        m_layout.push_back(
            {m_memory[0].lkey, m_memory[0].addr, m_memory[0].size, g.hdr_stride, g.hdr_stride});
        payload_region = 1;
    }
    const MemoryRegion& payload = m_memory[payload_region];
    m_payload_base = reinterpret_cast<uint8_t*>(payload.addr);
    m_layout.push_back(
        {payload.lkey, payload.addr, payload.size, g.payload_stride, g.payload_stride});
    // For example, a queue stride of 2048 with a packet limit of 1600 adds a 448-byte sink to each
    // queue stride.
    if (g.queue_stride > g.packet_limit)
        sink(static_cast<uint16_t>(g.queue_stride - g.packet_limit));
    for (size_t i = 0; i < m_layout.size(); ++i)
        KLOG_DEBUG("mems[{}] key {:#x} stride_size {} byte_count {}", i, m_layout[i].lkey,
                   m_layout[i].stride_size, m_layout[i].entry_size);

    // The pattern takes the first region after those in use: 1 without a header block, 2 with one.
    m_wqe_region = payload_region + 1;
    MemoryRegion& pattern = m_memory[m_wqe_region];
    const uint64_t repeats = g.elements;
    pattern.addr = m_memory[0].addr;
    // It repeats once per element from region 0's address; for example, 1024 elements of 2048
    // bytes span 2 MiB.
    pattern.size = uint64_t{g.queue_stride} * repeats;
    uint32_t lkey = 0;
    const kvox_status_t rc = m_device->create_pattern_mkey(
        m_layout, reinterpret_cast<void*>(pattern.addr), repeats, is_placement(), lkey);
    // On failure no key is kept, and the code is returned to init_ring and so ends up in m_status.
    if (rc == KVOX_OK) {
        pattern.lkey = lkey;
        pattern.pre_registered = true;
        m_pattern_key = std::make_unique<RegMemLkeyHandler>(lkey, m_device);
    }
    for (int i = 0; i < 4; ++i)
        KLOG_DEBUG("m_memory[{}] key {:#x} len {} addr {}", i, m_memory[i].lkey, m_memory[i].size,
                   reinterpret_cast<void*>(m_memory[i].addr));
    return rc;
}

RingRXQFAB::~RingRXQFAB() {
    {
        // Flows are detached under the ring's mutex, the same lock that attach and detach
        // presumably take.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ecpri_handle >= 0)
            detach_ecpri_flow();
        // Each pass removes the first entry, either through detach_hds_flow or by erasing it when
        // that fails, so the loop ends even when a detach keeps failing.
        while (!m_hds_flows.empty()) {
            const kvox_in_flow_attr flow = m_hds_flows.begin()->first;
            if (detach_hds_flow(flow) != KVOX_OK)
                m_hds_flows.erase(flow);
        }
        for (auto& [flow, entry] : m_flows) {
            if (m_device)
                m_device->detach_flow(entry.second);
            release_flow(flow);
        }
    }
    // The completion queue is cleaned after every flow is gone, and before the queues themselves
    // are released.
    if (RxHandler* h = handler())
        h->cleanCq();
    release_queues();
    // Keys: the pattern key first, then the keys it covers.
    m_pattern_key.reset();
    m_registered.clear();
    m_flows.clear();
    m_hds_flows.clear();
    // The memory goes only after every key that names it, and the device goes last because the key
    // handlers and flows above refer to it.
    m_allocators.clear();
    m_device.reset();
}

} // namespace kestavox
