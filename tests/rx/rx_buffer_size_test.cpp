/*
 * Tests receive-buffer sizing: next_pow2 rounding, the stride and WQE geometry chosen for an
 * element count, and calc_rx_buffer_size, which sets the data and header stride sizes and reports
 * byte totals. Before each test the fixture registers one loopback device in the global
 * collection, and after it drops the collection, so the sizing call can find a device for the
 * local address. The size helper resets every attribute and pre-fills both outputs with 777, so an
 * output the call leaves alone still reads 777.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "core/device/device_collection.h"
#include "core/device/device_qfab.h"
#include "core/rx/rx_buffer_size.h"
#include "platform/adapter/swa_test_api.h"

using namespace kestavox;

// An input above 0x80000000 has no 32-bit power of two above it, so the expected result is 0.
TEST(RxBufferSize, NextPowerOfTwo) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},          {1, 1},       {2, 2},       {3, 4},
        {1000, 1024},    {1024, 1024}, {1442, 2048}, {0x80000000u, 0x80000000u},
        {0x80000001u, 0}};
    for (const auto& [in, want] : cases)
        EXPECT_EQ(next_pow2(in), want) << in;
}

TEST(RxBufferSize, Geometry) {
    struct Case {
        uint32_t elems;
        bool placement;
        uint32_t strides, wqes;
    };
    // Past 4 x 65536 elements the WQE count grows by whole multiples of 65536 (0x4FFFF stays at 4,
    // 0x50000 gives 5) and stops at 20; below that four WQEs share strides rounded up to a power
    // of two, at least 1024. Placement uses one WQE, and 0 elements then give 0 strides.
    const Case cases[] = {
        {1000, false, 1024, 4},         {0, false, 1024, 4},
        {100000, false, 32768, 4},      {0x4FFFF, false, 65536, 4},
        {0x50000, false, 65536, 5},     {0x150000, false, 65536, 20},
        {0xFFFFFFFF, false, 65536, 20}, {0, true, 0, 1},
        {1000, true, 1024, 1},          {4096, true, 4096, 1},
    };
    for (const Case& c : cases) {
        const rx_geometry g = rx_buffer_geometry(c.elems, c.placement);
        EXPECT_EQ(g.strides, c.strides) << c.elems;
        EXPECT_EQ(g.wqes, c.wqes) << c.elems;
        EXPECT_EQ(g.elements, uint64_t{c.strides} * c.wqes) << c.elems;
    }
}

namespace {

class BufferSizeTest : public testing::Test {
protected:
    void SetUp() override {
        g_p_device_collection = std::make_unique<DeviceCollection>();
        qfab::adapter* adapter = swa::adapters().front();
        auto device = std::make_shared<LinuxDeviceQFAB>(adapter, "127.0.0.1");
        ASSERT_EQ(device->init(false), KVOX_OK);
        g_p_device_collection->add_device("127.0.0.1", device);
        local_.sin_family = AF_INET;
        local_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override { g_p_device_collection.reset(); }

    // A negative hdr_size leaves attr_.hdr null, so no header block is described; with_hdr_out
    // false passes a null header-bytes output.
    kvox_status_t size(kvox_in_stream_type_t type, uint32_t elems, uint16_t data_max,
                       int hdr_size = -1, bool with_hdr_out = true, bool placement = false) {
        data_ = {};
        data_.max_size = data_max;
        hdr_ = {};
        attr_ = {};
        attr_.num_of_elems = elems;
        attr_.data = &data_;
        if (hdr_size >= 0) {
            hdr_.min_size = hdr_.max_size = static_cast<uint16_t>(hdr_size);
            attr_.hdr = &hdr_;
        }
        payload_ = hdr_bytes_ = 777;
        return calc_rx_buffer_size(type, local_, attr_, &payload_,
                                   with_hdr_out ? &hdr_bytes_ : nullptr, placement);
    }

    sockaddr_in local_{};
    kvox_in_memblock data_{}, hdr_{};
    kvox_in_buffer_attr attr_{};
    size_t payload_ = 0, hdr_bytes_ = 0;
};

} // namespace

TEST_F(BufferSizeTest, ApplicationPacketsSplitAtTheHeader) {
    ASSERT_EQ(size(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    EXPECT_EQ(data_.stride_size, 1400);
    EXPECT_EQ(payload_, 5734400u); // 1400 x 1024 x 4
    EXPECT_EQ(hdr_bytes_, 0u);
    EXPECT_EQ(attr_.num_of_elems, 1000u); // never written here
}

TEST_F(BufferSizeTest, RawPacketsCarryTheNetworkHeaders) {
    ASSERT_EQ(size(KVOX_RAW_PACKET, 1000, 1400), KVOX_OK);
    EXPECT_EQ(data_.stride_size, 2048); // next power of two of 1400 + 42
    EXPECT_EQ(payload_, 8388608u);
    EXPECT_EQ(hdr_bytes_, 0u);

    // With a header block the raw stream splits; the header stride holds the network headers.
    ASSERT_EQ(size(KVOX_RAW_PACKET, 1000, 1400, 20), KVOX_OK);
    // 42 network header bytes plus the 20-byte header; the total 62 x 4096 counts 4 WQEs of 1024
    // strides for 1000 elements.
    EXPECT_EQ(hdr_.stride_size, 62);
    EXPECT_EQ(data_.stride_size, 1400);
    EXPECT_EQ(hdr_bytes_, 62u * 4096);

    // Without a place for the header size, the header travels in the payload stride.
    ASSERT_EQ(size(KVOX_RAW_PACKET, 1000, 1400, 20, false), KVOX_OK);
    // 1400 + 62: the payload stride carries the header and network bytes too.
    EXPECT_EQ(data_.stride_size, 1462);
    EXPECT_EQ(payload_, 1462u * 4096);
}

TEST_F(BufferSizeTest, StrideLimits) {
    // 10 + 42 bytes round up to 64.
    ASSERT_EQ(size(KVOX_RAW_PACKET, 1000, 10), KVOX_OK);
    EXPECT_EQ(data_.stride_size, 64);
    // 40000 + 42 would round past 8192, which is where the stride stops.
    ASSERT_EQ(size(KVOX_RAW_PACKET, 1000, 40000), KVOX_OK);
    EXPECT_EQ(data_.stride_size, 8192);
    // A 65500-byte header plus 42 network bytes no longer fits a 16-bit stride size.
    EXPECT_EQ(size(KVOX_RAW_PACKET, 1000, 100, 65500), KVOX_ERR_RESOURCE_LIMIT);
    // A split stride beyond the 16-bit field is refused rather than cut.
    EXPECT_EQ(size(KVOX_APP_PROTOCOL_PACKET, 1000, 65000, 1000, false), KVOX_ERR_RESOURCE_LIMIT);
}

TEST_F(BufferSizeTest, PlacementOrderStreams) {
    ASSERT_EQ(size(KVOX_APP_PROTOCOL_PAYLOAD, 1000, 1400, 16, true, true), KVOX_OK);
    EXPECT_EQ(data_.stride_size, 1400); // the skipped header takes no room
    EXPECT_EQ(payload_, 1400u * 1024);
    ASSERT_EQ(size(KVOX_APP_PROTOCOL_PAYLOAD, 0, 1400, 16, true, true), KVOX_OK);
    EXPECT_EQ(payload_, 0u);
}

// A null payload output is refused as the fourth parameter before any attribute is looked at.
TEST_F(BufferSizeTest, Refusals) {
    EXPECT_EQ(calc_rx_buffer_size(KVOX_RAW_PACKET, local_, attr_, nullptr, nullptr, false),
              KVOX_ERR_BAD_PARAM_4);
    data_.max_size = 1400;
    hdr_.min_size = 16;
    hdr_.max_size = 32;
    attr_.data = &data_;
    attr_.hdr = &hdr_;
    // Set to a nonzero value to show that a refusal writes 0 to the payload output; header min and
    // max differ here.
    payload_ = 5;
    EXPECT_EQ(
        calc_rx_buffer_size(KVOX_APP_PROTOCOL_PACKET, local_, attr_, &payload_, nullptr, false),
        KVOX_ERR_BAD_PARAM_3);
    EXPECT_EQ(payload_, 0u);
    attr_.data = nullptr;
    EXPECT_EQ(size_t{0}, payload_);
    EXPECT_EQ(
        calc_rx_buffer_size(KVOX_APP_PROTOCOL_PACKET, local_, attr_, &payload_, nullptr, false),
        KVOX_ERR_BAD_PARAM_3);
    sockaddr_in elsewhere = local_;
    // Only the loopback address has a registered device, so this local address is refused as the
    // second parameter.
    elsewhere.sin_addr.s_addr = htonl(0xC0000263);
    attr_.data = &data_;
    attr_.hdr = nullptr;
    EXPECT_EQ(calc_rx_buffer_size(KVOX_RAW_PACKET, elsewhere, attr_, &payload_, nullptr, false),
              KVOX_ERR_BAD_PARAM_2);
}
