#pragma once

#include <cstdint>
#include <memory>

#include <kestavox.h>

#include "core/device/mem_allocator.h"
#include "core/time/ts_convertor.h"

namespace kestavox {

// How a stream's packets are described: the constant part of every record.
struct packet_info_format {
    uint32_t headers;        // network and header bytes counted in each byte count
    uint16_t hdr_len;        // the header stride
    uint16_t payload_stride; // the most payload a stride holds

    // One record, the timestamp already in the stream's format. Payload bytes are what the
    // packet brought beyond its headers, never more than a stride holds.
    kvox_in_packet_info make(uint16_t byte_count, uint32_t flow_tag, uint64_t timestamp) const {
        const uint32_t payload = byte_count > headers ? byte_count - headers : 0;
        kvox_in_packet_info info;
        info.data_size = static_cast<uint16_t>(payload < payload_stride ? payload : payload_stride);
        info.hdr_size = hdr_len;
        info.flow_id = __builtin_bswap32(flow_tag) & 0xFFFFFF;
        info.timestamp = timestamp;
        return info;
    }
};

// Writes one kvox_in_packet_info record per delivered packet into an array the stream owns; the
// array is handed out with every chunk and rewritten by the next one.
class PacketInfoFillerInt {
public:
    // `strides`: strides of the stream's buffer; `net_len`: network header bytes counted in each
    // byte count (0 for raw streams); `hdr_len`: the header stride; `payload_stride`: the most
    // payload a stride holds.
    PacketInfoFillerInt(uint32_t strides, uint16_t net_len, uint16_t hdr_len,
                        uint16_t payload_stride, std::shared_ptr<TSConvertInterface>& convertor)
        : m_format{uint32_t{hdr_len} + net_len, hdr_len, payload_stride}, m_strides(strides),
          m_convertor(convertor) {}
    virtual ~PacketInfoFillerInt() = default;
    PacketInfoFillerInt(const PacketInfoFillerInt&) = delete;
    PacketInfoFillerInt& operator=(const PacketInfoFillerInt&) = delete;

    // Starts a chunk: the record array (null without packet information), written from 0 on.
    virtual kvox_in_packet_info* get_info_ptr() = 0;
    // The next record: byte count, flow tag and timestamp as the completion stores them.
    virtual void fill_info(uint16_t byte_count, uint32_t flow_tag, uint64_t raw_timestamp) = 0;
    // Placement order: the record of the packet in stride `index`, so that record i of a chunk
    // describes the chunk's stride i.
    virtual void fill_info_at(uint32_t index, uint16_t byte_count, uint32_t flow_tag,
                              uint64_t raw_timestamp) = 0;

    const packet_info_format& format() const { return m_format; }
    uint32_t strides() const { return m_strides; }

protected:
    packet_info_format m_format;
    uint32_t m_strides;
    uint32_t m_index = 0;
    std::shared_ptr<TSConvertInterface> m_convertor;
};

// Streams without packet information: nothing is written and nothing is handed out.
class NullInfoFiller final : public PacketInfoFillerInt {
public:
    using PacketInfoFillerInt::PacketInfoFillerInt;
    kvox_in_packet_info* get_info_ptr() override { return nullptr; }
    void fill_info(uint16_t, uint32_t, uint64_t) override {}
    void fill_info_at(uint32_t, uint16_t, uint32_t, uint64_t) override {}
};

class PacketInfoFiller final : public PacketInfoFillerInt {
public:
    // Allocates (strides + 1) records; records() is null when that failed.
    PacketInfoFiller(uint32_t strides, uint16_t net_len, uint16_t hdr_len, uint16_t payload_stride,
                     std::shared_ptr<TSConvertInterface>& convertor);

    kvox_in_packet_info* get_info_ptr() override {
        m_index = 0;
        return m_records;
    }
    void fill_info(uint16_t byte_count, uint32_t flow_tag, uint64_t raw_timestamp) override {
        m_records[m_index] =
            m_format.make(byte_count, flow_tag, m_convertor->convert(raw_timestamp));
        m_index = m_index + 1 >= m_strides ? 0 : m_index + 1;
    }
    void fill_info_at(uint32_t index, uint16_t byte_count, uint32_t flow_tag,
                      uint64_t raw_timestamp) override {
        m_records[index % m_strides] =
            m_format.make(byte_count, flow_tag, m_convertor->convert(raw_timestamp));
    }

    kvox_in_packet_info* records() const { return m_records; }

private:
    std::unique_ptr<MemAllocator> m_allocator;
    kvox_in_packet_info* m_records = nullptr;
};

// The writer a stream's flags ask for; null when memory is exhausted.
std::unique_ptr<PacketInfoFillerInt>
getPacketInfoFiller(kvox_in_flags_t flags, uint32_t strides, uint16_t net_len, uint16_t hdr_len,
                    uint16_t payload_stride, std::shared_ptr<TSConvertInterface> convertor);

} // namespace kestavox
