/*
 * Tests LinuxDeviceQFAB over the software adapter through SwaDeviceTest. Init must read identity
 * and capabilities and make the reserved key once. Init failures injected with swa::fail must map
 * to their kvox statuses. Capability queries must answer only the requested bits and follow the
 * adapter's capability record fields. The file also checks the qfab-to-kvox status table. The
 * memory-key tests keep library and application keys apart, refuse repeated key values and build
 * pattern keys over mixed keys. The fixture's TearDown checks that live adapter objects return to
 * their baseline and that no key was released while still in use.
 */
#include <vector>

#include "core/device/qfab_status.h"
#include "platform/adapter/adapter_ids.h"
#include "swa_fixture.h"

using namespace kestavox;
using kestavox::test::SwaDeviceTest;

// After init(false), the vendor and device ids match the software adapter's constants, and the
// copied capability record matches the adapter's record.
TEST_F(SwaDeviceTest, InitReadsIdentityAndCapabilities) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    EXPECT_EQ(device_->get_vendor_id(), uint32_t{KVOX_SWA_PCI_VENDOR_ID});
    EXPECT_EQ(device_->get_device_id(), uint32_t{KVOX_SWA_DEFAULT_DEVICE_ID});
    ASSERT_NE(device_->get_hca_caps(), nullptr);
    EXPECT_EQ(device_->get_hca_caps()->device_frequency_khz,
              adapter_->get_hca_caps().device_frequency_khz);
    EXPECT_TRUE(device_->is_dpp_supported());
    EXPECT_TRUE(device_->is_klm_supported());
    EXPECT_EQ(device_->get_network_len(), 42);
    EXPECT_EQ(device_->get_vlan_id(), 0);
    sockaddr_in local{}, remote{};
    // Address resolution is not provided by this device type; it reports KVOX_ERR_NOT_IMPLEMENTED
    // even with null outputs.
    EXPECT_EQ(device_->resolve_address(local, remote, nullptr, nullptr), KVOX_ERR_NOT_IMPLEMENTED);
}

// Two more init(true) calls after init(false) keep the same reserved lkey and create no further
// adapter mkeys; the single counted key is the reserved one.
TEST_F(SwaDeviceTest, ReservedKeyIsMadeOncePerDevice) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    const uint32_t lkey = device_->get_reserved_lkey();
    const long keys = swa::live_count(swa::ObjectKind::mkey);
    ASSERT_EQ(device_->init(true), KVOX_OK);
    ASSERT_EQ(device_->init(true), KVOX_OK);
    EXPECT_EQ(device_->get_reserved_lkey(), lkey);
    // The reserved key's length is 128 bytes.
    EXPECT_EQ(device_->get_reserved_len(), 128u);
    EXPECT_EQ(swa::live_count(swa::ObjectKind::mkey), keys);
    EXPECT_EQ(device_->mkey_count(), 1u);
}

TEST_F(SwaDeviceTest, InitFailuresReportTheirStatus) {
    // Each case gives the adapter step to fail, the qfab status that step returns, the open flag
    // passed to init and the kvox status init must report.
    struct Case {
        swa::Fault fault;
        int qfab_status;
        bool open;
        kvox_status_t want;
    };
    const Case cases[] = {
        {swa::Fault::verbs_query_device, qfab::STATUS_FAILED, false, KVOX_ERR_NO_SUITABLE_DEVICE},
        {swa::Fault::adapter_open, qfab::STATUS_NO_DEVICE, true, KVOX_ERR_NO_SUITABLE_DEVICE},
        {swa::Fault::query_eqn, qfab::STATUS_FAILED, true, KVOX_ERR_INTERNAL},
        {swa::Fault::create_reserved_mkey, qfab::STATUS_INVALID_PARAM, false,
         KVOX_ERR_BAD_PARAM_MIX},
        {swa::Fault::mkey_get_id, qfab::STATUS_FAILED, false, KVOX_ERR_INTERNAL},
    };
    for (const Case& c : cases) {
        // Failures are labelled with the fault's integer value.
        SCOPED_TRACE(static_cast<int>(c.fault));
        // A fresh device is made per case and the fault is set after construction, so only init
        // meets it.
        auto device = make_device();
        swa::fail(c.fault, c.qfab_status);
        EXPECT_EQ(device->init(c.open), c.want);
        // Faults are cleared so the next case and TearDown start without them.
        swa::clear_faults();
    }
}

TEST_F(SwaDeviceTest, OpeningWithoutAnAdapterIsRefused) {
    qfab::adapter* none = nullptr;
    LinuxDeviceQFAB bare(none, "127.0.0.1");
    // The base Device::init with open set reports KVOX_ERR_NOT_INITIALIZED when there is no
    // adapter.
    EXPECT_EQ(bare.Device::init(true), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(bare.init(false), KVOX_ERR_NO_SUITABLE_DEVICE); // no verbs context to ask
}

TEST_F(SwaDeviceTest, InvalidCapabilityRecordFailsInitAndQuery) {
    // The adapter's capability record is marked invalid before the device copies it.
    swa::set_caps_valid(*adapter_, false);
    device_ = make_device();
    EXPECT_EQ(device_->init(false), KVOX_ERR_INTERNAL);
    kvox_device_caps caps{};
    // The zeroed record stays: later queries answer from it and report nothing.
    EXPECT_EQ(device_->query_supported_capabilities(&caps, ~uint64_t{0}), KVOX_OK);
    EXPECT_EQ(caps.supported_caps, 0u);
}

namespace {

// Queries with the given mask and returns the supported bits; the EXPECT records a failed status
// but the value is still returned.
uint64_t query(Device& device, uint64_t mask) {
    kvox_device_caps caps{};
    EXPECT_EQ(device.query_supported_capabilities(&caps, mask), KVOX_OK);
    return caps.supported_caps;
}

// The default software adapter supports all five of these bits, as the test below checks.
constexpr uint64_t k_all_caps = KVOX_CAP_PTP_CLOCK | KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER |
                                KVOX_DEV_CAP_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER |
                                KVOX_DEV_CAP_RTP_DYNAMIC_HDS |
                                KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;

} // namespace

TEST_F(SwaDeviceTest, CapabilitiesAnswerOnlyWhatIsAsked) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    // A zero mask returns nothing, and bits outside k_all_caps are never reported even when asked
    // for.
    EXPECT_EQ(query(*device_, 0), 0u);
    EXPECT_EQ(query(*device_, 0x100 | 0x400000), 0u);
    EXPECT_EQ(query(*device_, k_all_caps), k_all_caps);
    // The loop visits all 64 bits, and bit becomes 0 after passing bit 63, which ends it. Each
    // supported bit asked alone comes back alone.
    for (uint64_t bit = 1; bit; bit <<= 1)
        if (k_all_caps & bit) {
            EXPECT_EQ(query(*device_, bit), bit);
        }
}

TEST_F(SwaDeviceTest, CapabilityBitsFollowTheRecord) {
    struct Case {
        const char* field;
        uint64_t value;
        uint64_t mask;
        uint64_t want;
    };
    // Each case sets one capability field before init and checks what one mask returns. For
    // example, under mask 0x6 a dpp_wire_protocol of 0x2 answers 0x4 and 0x1 answers 0x2. With it
    // at 0, only PTP clock and dynamic HDS remain. A flow-match-sample count of 2 drops dynamic
    // HDS and 3 keeps it.
    const Case cases[] = {
        {"dpp_wire_protocol", 0x2, 0x6, 0x4},
        {"dpp_wire_protocol", 0x1, 0x6, 0x2},
        {"dpp_wire_protocol", 0x0, k_all_caps, KVOX_CAP_PTP_CLOCK | KVOX_DEV_CAP_RTP_DYNAMIC_HDS},
        {"dpp", 0, k_all_caps, KVOX_CAP_PTP_CLOCK | KVOX_DEV_CAP_RTP_DYNAMIC_HDS},
        {"sq_ts_format", 0, KVOX_CAP_PTP_CLOCK, 0},
        {"rq_ts_format", 0, KVOX_CAP_PTP_CLOCK, 0},
        {"max_num_parse_graph_flow_match_sample", 2, KVOX_DEV_CAP_RTP_DYNAMIC_HDS, 0},
        {"max_num_parse_graph_flow_match_sample", 3, KVOX_DEV_CAP_RTP_DYNAMIC_HDS,
         KVOX_DEV_CAP_RTP_DYNAMIC_HDS},
        {"max_parse_graph_header_length_base_value", 11, KVOX_DEV_CAP_RTP_DYNAMIC_HDS, 0},
        {"flow_table_caps.reformat_flow_action_caps.max_size_reformat_insert_buff", 79,
         KVOX_DEV_CAP_RTP_DYNAMIC_HDS, 0},
        {"flow_table_caps.receive.modify_flow_action_caps.copy_fields_support.metadata_reg_c_1", 0,
         KVOX_DEV_CAP_RTP_DYNAMIC_HDS, 0},
        {"flow_table_caps.receive.modify_flow_action_caps.set_fields_support.outer_ethertype", 0,
         KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER, 0},
        {"general_object_types_parse_graph_node", 0,
         KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER | KVOX_DEV_CAP_RTP_DYNAMIC_HDS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << "=" << c.value);
        // The platform is reset per case so one case's field value does not carry over; adapter_
        // is taken again from the list after the reset.
        ASSERT_TRUE(swa::reset_platform());
        adapter_ = swa::adapters().front();
        ASSERT_TRUE(swa::set_cap(*adapter_, c.field, c.value));
        auto device = make_device();
        ASSERT_EQ(device->init(false), KVOX_OK);
        EXPECT_EQ(query(*device, c.mask), c.want);
    }
}

// Changing a field after init does not change the answer, because the device answers from the
// record it read during init.
TEST_F(SwaDeviceTest, CapabilityRecordIsCopiedOnce) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    ASSERT_TRUE(swa::set_cap(*adapter_, "dpp", 0));
    EXPECT_EQ(query(*device_, KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER),
              uint64_t{KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER});
}

TEST(QfabStatus, ConversionTable) {
    // 0 maps to KVOX_OK; -2 and -3 map to no suitable device; -8 and -12 map to a bad parameter
    // mix; every other listed code, positive ones included, maps to KVOX_ERR_INTERNAL.
    const std::pair<int, kvox_status_t> cases[] = {
        {0, KVOX_OK},
        {-1, KVOX_ERR_INTERNAL},
        {-2, KVOX_ERR_NO_SUITABLE_DEVICE},
        {-3, KVOX_ERR_NO_SUITABLE_DEVICE},
        {-4, KVOX_ERR_INTERNAL},
        {-7, KVOX_ERR_INTERNAL},
        {-8, KVOX_ERR_BAD_PARAM_MIX},
        {-9, KVOX_ERR_INTERNAL},
        {-11, KVOX_ERR_INTERNAL},
        {-12, KVOX_ERR_BAD_PARAM_MIX},
        {-13, KVOX_ERR_INTERNAL},
        {1, KVOX_ERR_INTERNAL},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(convert_qfab_to_kvox_error(in), want) << in;
}

// ---------------------------------------------------------------------------------------------
// Memory keys.

TEST_F(SwaDeviceTest, DirectKeysAndUserRegistrations) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    std::vector<char> memory(4096);
    uint32_t lib = 0, user = 0;
    // create_direct_mkey makes a library key and reg_user_mem an application key; the two must
    // have distinct values.
    ASSERT_EQ(device_->create_direct_mkey(memory.data(), 2048, false, lib), KVOX_OK);
    ASSERT_EQ(device_->reg_user_mem(memory.data() + 2048, 2048, true, user), KVOX_OK);
    EXPECT_NE(lib, user);
    EXPECT_EQ(device_->mkey_count(), 2u); // and the reserved key
    EXPECT_EQ(device_->user_mkey_count(), 1u);

    EXPECT_EQ(device_->dereg_user_mem(lib), KVOX_ERR_BAD_PARAM_1); // not an application key
    EXPECT_EQ(device_->dereg_mem(user), KVOX_ERR_BAD_PARAM_1);     // not a library key
    // After a successful deregistration, the same key is unknown and a second attempt reports
    // KVOX_ERR_BAD_PARAM_1.
    EXPECT_EQ(device_->dereg_user_mem(user), KVOX_OK);
    EXPECT_EQ(device_->dereg_user_mem(user), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(device_->dereg_mem(lib), KVOX_OK);
    EXPECT_EQ(device_->dereg_mem(lib), KVOX_ERR_BAD_PARAM_1);
}

TEST_F(SwaDeviceTest, RepeatedKeyValuesAreRefused)
{
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    const long keys = swa::live_count(swa::ObjectKind::mkey);
    std::vector<char> memory(4096);
    uint32_t user = 0, again = 0, lib = 0, lib_again = 0;
    ASSERT_EQ(device_->reg_user_mem(memory.data(), 1024, false, user), KVOX_OK);
    // The adapter hands out the previous key id again on the next key creation. reg_user_mem
    // refuses it with KVOX_ERR_MEM_REGISTRATION, while direct and pattern keys are refused with
    // KVOX_ERR_NO_MEMORY.
    swa::repeat_next_key_id();
    EXPECT_EQ(device_->reg_user_mem(memory.data() + 1024, 1024, false, again),
              KVOX_ERR_MEM_REGISTRATION);
    ASSERT_EQ(device_->create_direct_mkey(memory.data() + 2048, 1024, false, lib), KVOX_OK);
    swa::repeat_next_key_id();
    EXPECT_EQ(device_->create_direct_mkey(memory.data() + 3072, 1024, false, lib_again),
              KVOX_ERR_NO_MEMORY);
    std::vector<mem_desc> blocks = {
        {user, reinterpret_cast<uint64_t>(memory.data()), 1024, 64, 64}};
    uint32_t pattern = 0;
    swa::repeat_next_key_id();
    EXPECT_EQ(device_->create_pattern_mkey(blocks, nullptr, 16, true, pattern),
              KVOX_ERR_NO_MEMORY);
    // The refused keys are gone; the first ones stay.
    EXPECT_EQ(swa::live_count(swa::ObjectKind::mkey), keys + 2);
    EXPECT_EQ(device_->dereg_user_mem(user), KVOX_OK);
    EXPECT_EQ(device_->dereg_mem(lib), KVOX_OK);
}

TEST_F(SwaDeviceTest, KeyCreationFailuresLeaveNothingBehind) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    const long keys = swa::live_count(swa::ObjectKind::mkey);
    char memory[256];
    uint32_t lkey = 0;
    // The adapter's STATUS_NO_DEVICE surfaces as KVOX_ERR_NO_SUITABLE_DEVICE.
    swa::fail(swa::Fault::create_direct_mkey, qfab::STATUS_NO_DEVICE);
    EXPECT_EQ(device_->create_direct_mkey(memory, sizeof(memory), false, lkey),
              KVOX_ERR_NO_SUITABLE_DEVICE);
    // A failure while reading the key id after creation gives KVOX_ERR_INTERNAL, and the key
    // already made is released, as the live count shows.
    swa::fail(swa::Fault::mkey_get_id);
    EXPECT_EQ(device_->reg_user_mem(memory, sizeof(memory), false, lkey), KVOX_ERR_INTERNAL);
    EXPECT_EQ(swa::live_count(swa::ObjectKind::mkey), keys);
}

TEST_F(SwaDeviceTest, PatternKeyOverLibraryUserAndForeignKeys) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    std::vector<char> headers(64 * 16), payload(1024 * 16), foreign(256 * 16);
    uint32_t lib = 0, user = 0;
    ASSERT_EQ(device_->create_direct_mkey(headers.data(), headers.size(), false, lib), KVOX_OK);
    ASSERT_EQ(device_->reg_user_mem(payload.data(), payload.size(), false, user), KVOX_OK);
    const long before = swa::live_count(swa::ObjectKind::mkey);

    // The same key as both a library and an application key cannot happen here; the library
    // key is looked up first, the application key gets a reference key over the block, and an
    // unknown key value an external key.
    std::vector<mem_desc> blocks = {
        {lib, reinterpret_cast<uint64_t>(headers.data()), headers.size(), 64, 64},
        {user, reinterpret_cast<uint64_t>(payload.data()), payload.size(), 1024, 1000},
        {0xABCDE, reinterpret_cast<uint64_t>(foreign.data()), foreign.size(), 256, 200},
    };
    uint32_t pattern = 0;
    ASSERT_EQ(device_->create_pattern_mkey(blocks, nullptr, 16, true, pattern), KVOX_OK);
    EXPECT_EQ(swa::live_count(swa::ObjectKind::mkey), before + 3); // pattern, ref, extern

    // The pattern key goes before the keys it refers to.
    EXPECT_EQ(device_->dereg_mem(pattern), KVOX_OK);
    EXPECT_EQ(swa::live_count(swa::ObjectKind::mkey), before);
    // Releasing the pattern key first meant no key it used was released while still referenced.
    EXPECT_EQ(swa::keys_released_while_used(), 0);
    EXPECT_EQ(device_->dereg_user_mem(user), KVOX_OK);
    EXPECT_EQ(device_->dereg_mem(lib), KVOX_OK);
}

TEST_F(SwaDeviceTest, PatternKeyFailureMidwayLeavesNoKey) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    std::vector<char> payload(4096);
    uint32_t user = 0;
    ASSERT_EQ(device_->reg_user_mem(payload.data(), payload.size(), false, user), KVOX_OK);
    const long before = swa::live_count(swa::ObjectKind::mkey);
    std::vector<mem_desc> blocks = {
        {user, reinterpret_cast<uint64_t>(payload.data()), 2048, 1024, 1000},
        {0x777, reinterpret_cast<uint64_t>(payload.data() + 2048), 2048, 1024, 1000},
    };
    uint32_t pattern = 0;
    // Each fault stops creation at a different step: the external key, the pattern key or reading
    // its id. Each one reports KVOX_ERR_INTERNAL and leaves the live count unchanged.
    for (swa::Fault fault : {swa::Fault::create_extern_mkey, swa::Fault::create_pattern_mkey,
                             swa::Fault::mkey_get_id}) {
        SCOPED_TRACE(static_cast<int>(fault));
        swa::fail(fault);
        EXPECT_EQ(device_->create_pattern_mkey(blocks, nullptr, 2, false, pattern),
                  KVOX_ERR_INTERNAL);
        EXPECT_EQ(swa::live_count(swa::ObjectKind::mkey), before);
        swa::clear_faults();
    }
    EXPECT_EQ(device_->dereg_user_mem(user), KVOX_OK);
}

// The device is destroyed while it still holds a library key, an application key and a pattern key
// over that application key.
TEST_F(SwaDeviceTest, DestroyingTheDeviceReleasesEveryKey) {
    device_ = make_device();
    ASSERT_EQ(device_->init(false), KVOX_OK);
    std::vector<char> memory(4096);
    uint32_t a = 0, b = 0, p = 0;
    ASSERT_EQ(device_->create_direct_mkey(memory.data(), 1024, false, a), KVOX_OK);
    ASSERT_EQ(device_->reg_user_mem(memory.data() + 1024, 1024, false, b), KVOX_OK);
    std::vector<mem_desc> blocks = {
        {b, reinterpret_cast<uint64_t>(memory.data() + 1024), 1024, 64, 64}};
    ASSERT_EQ(device_->create_pattern_mkey(blocks, nullptr, 16, true, p), KVOX_OK);
    device_.reset(); // TearDown checks the live counts
}
