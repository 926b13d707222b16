// Packet-information records: what one completion becomes, and where it is written.
#include <endian.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/rx/packet_info_filler.h"

namespace kestavox {
namespace {

// A raw-format timestamp convertor for every filler in these tests.
std::shared_ptr<TSConvertInterface> raw_convertor() {
    return getTSconvertor(KVOX_IN_TIMESTAMP_FORMAT_RAW, 1'000'000,
                          std::make_shared<DevToHostTimePelor>());
}

TEST(PacketInfo, WithoutTheFlagNothingIsHandedOut) {
    auto filler = getPacketInfoFiller(KVOX_IN_FLAG_NONE, 1024, 42, 0, 1400, raw_convertor());
    ASSERT_NE(filler, nullptr);
    // Without the packet-information flag, the filler gives out no record array.
    EXPECT_EQ(filler->get_info_ptr(), nullptr);
    filler->fill_info(100, 0, 0); // nothing to write, nothing to crash
}

TEST(PacketInfo, RecordOfOneCompletion) {
    auto filler =
        getPacketInfoFiller(KVOX_IN_FLAG_PACKET_INFO, 1024, 42, 20, 1400, raw_convertor());
    ASSERT_NE(filler, nullptr);
    kvox_in_packet_info* records = filler->get_info_ptr();
    ASSERT_NE(records, nullptr);
    const uint8_t tag_bytes[4] = {0x12, 0x34, 0x56, 0x78};
    uint32_t tag;
    std::memcpy(&tag, tag_bytes, 4);
    // The timestamp is passed big-endian, as the completion stores it, and the record gets it in
    // host order.
    filler->fill_info(1000, tag, htobe64(0x1122334455667788));
    // The record's data size is the completion's byte count minus 42 and minus the header size,
    // 20.
    EXPECT_EQ(records[0].data_size, 1000 - 42 - 20);
    EXPECT_EQ(records[0].hdr_size, 20);
    // The flow id is the tag's last three bytes read big-endian: 0x34, 0x56 and 0x78 give
    // 0x345678, and the first byte is dropped.
    EXPECT_EQ(records[0].flow_id, 0x345678u);
    EXPECT_EQ(records[0].timestamp, 0x1122334455667788u);
}

TEST(PacketInfo, PayloadSizeStaysInsideTheStride) {
    auto filler = getPacketInfoFiller(KVOX_IN_FLAG_PACKET_INFO, 8, 42, 20, 1400, raw_convertor());
    kvox_in_packet_info* records = filler->get_info_ptr();
    // 50 bytes less the 62 subtracted would be negative, so the size is clamped to 0.
    filler->fill_info(50, 0, 0);   // shorter than its headers
    filler->fill_info(62, 0, 0);   // headers only
    filler->fill_info(2000, 0, 0); // more than the payload stride holds
    EXPECT_EQ(records[0].data_size, 0);
    EXPECT_EQ(records[1].data_size, 0);
    // 2000 bytes is clamped to the 1400-byte payload stride.
    EXPECT_EQ(records[2].data_size, 1400);
}

TEST(PacketInfo, EachChunkStartsAtTheFirstRecordAndWrapsAtTheStrideCount) {
    // Five work requests of 65536 strides: not a power of two.
    const uint32_t strides = 5 * 65536;
    auto filler =
        getPacketInfoFiller(KVOX_IN_FLAG_PACKET_INFO, strides, 0, 0, 9000, raw_convertor());
    kvox_in_packet_info* records = filler->get_info_ptr();
    for (uint32_t i = 0; i < strides; ++i)
        filler->fill_info(static_cast<uint16_t>(i & 0x1fff), 0, 0);
    // Record 65536 holds 65536 & 0x1fff, which is 0. That value is written in order, not by a wrap
    // at 65536.
    EXPECT_EQ(records[65536].data_size, 65536 & 0x1fff) << "no early wrap";
    EXPECT_EQ(records[strides - 1].data_size, (strides - 1) & 0x1fff);
    // This is call 327681, one past the stride count, so it writes record 0.
    filler->fill_info(7, 0, 0);
    EXPECT_EQ(records[0].data_size, 7) << "wrapped at the stride count";
    // get_info_ptr returns the same base each time, and the next fill writes from entry 0 again.
    EXPECT_EQ(filler->get_info_ptr(), records);
    filler->fill_info(9, 0, 0);
    EXPECT_EQ(records[0].data_size, 9) << "a new chunk writes from entry 0";
}

TEST(PacketInfo, PlacementRecordsGoToTheirStride) {
    auto filler = getPacketInfoFiller(KVOX_IN_FLAG_PACKET_INFO, 1024, 0, 0, 1400, raw_convertor());
    kvox_in_packet_info* records = filler->get_info_ptr();
    // The index wraps modulo the stride count: 1041 modulo 1024 is 17.
    filler->fill_info_at(1024 + 17, 300, 0, 0);
    EXPECT_EQ(records[17].data_size, 300);
}

} // namespace
} // namespace kestavox
