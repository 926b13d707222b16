/*
 * Tests DeviceResourceCollection: creating, finding and removing per-device resources, refusing
 * duplicates and unknown kinds, and lookups that race with removal. SetUp puts a factory into
 * steering-layout slot 1 of the static factory table. That factory builds a FakeLayout whose
 * create() returns result_, so each test can choose whether creation succeeds. TearDown puts the
 * saved table back. Each test builds its own collection over the device initialised in SetUp. One
 * test restores the real factories to show that steering layouts depend on a flex-parser layout.
 */
#include <atomic>
#include <thread>

#include "core/device/device_resource_collection.h"
#include "core/steering/steering_layout.h"
#include "swa_fixture.h"

using namespace kestavox;
using kestavox::test::SwaDeviceTest;

namespace {

// A steering layout that works, to exercise the collection itself.
class FakeLayout : public steering::SteeringLayout {
public:
    // The device and param go to the base layout; create() returns the status given here, so the
    // fixture's result_ decides whether the collection keeps the layout.
    FakeLayout(std::shared_ptr<Device> device, uint64_t param, kvox_status_t result)
        : SteeringLayout(std::move(device), param), m_result(result) {}
    kvox_status_t create() override { return m_result; }
    bool is_empty() const override { return true; }

private:
    kvox_status_t m_result;
};

// The second field selects the factory slot (1 is the slot the fixture replaces) and the third is
// the param handed to the factory, which the first test reads back as 3.
constexpr DeviceResourceAttr k_rtp_steering{DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT, 1,
                                            3};
// Used only by the test that runs with the real factories.
constexpr DeviceResourceAttr k_ecpri_flex{DeviceResourceType::KVOX_RESOURCE_FLEX_PARSER_LAYOUT, 0,
                                          0};

class ResourceCollectionTest : public SwaDeviceTest {
protected:
    void SetUp() override {
        SwaDeviceTest::SetUp();
        // The whole table is kept in saved_ before one entry is overridden, so TearDown can
        // restore every slot.
        saved_ = DeviceResourceCollection::s_resource_factory_table;
        DeviceResourceCollection::s_resource_factory_table
            [DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT][1] =
                [this](std::shared_ptr<Device> device, uint64_t param) {
                    return std::make_shared<FakeLayout>(std::move(device), param, result_);
                };
        device_ = make_device();
        ASSERT_EQ(device_->init(false), KVOX_OK);
    }
    void TearDown() override {
        DeviceResourceCollection::s_resource_factory_table = saved_;
        SwaDeviceTest::TearDown();
    }

    DeviceResourceCollection::factory_table saved_;
    kvox_status_t result_ = KVOX_OK;
};

} // namespace

TEST_F(ResourceCollectionTest, CreateFindAndRemove) {
    DeviceResourceCollection collection;
    // A lookup before anything is created returns null rather than failing.
    EXPECT_EQ(
        collection.get_resource("127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
        nullptr);
    ASSERT_TRUE(collection.create_resource(device_, k_rtp_steering));
    auto layout =
        collection.get_resource("127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS);
    ASSERT_NE(layout, nullptr);
    // The param 3 from k_rtp_steering reached the layout through the factory.
    EXPECT_EQ(layout->get_param(), 3u);
    // A second one of the same kind is refused and the first stays.
    EXPECT_FALSE(collection.create_resource(device_, k_rtp_steering));
    EXPECT_EQ(
        collection.get_resource("127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
        layout);
    // The typed lookup of another class finds nothing.
    EXPECT_EQ(collection.get_resource("127.0.0.1", FlexLayoutType::KVOX_FLEX_LAYOUT_RTP_DHDS),
              nullptr);
    // The first removal finds the layout; the second reports false because nothing is left.
    EXPECT_TRUE(collection.remove_resource(device_, k_rtp_steering));
    EXPECT_FALSE(collection.remove_resource(device_, k_rtp_steering));
    EXPECT_EQ(
        collection.get_resource("127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
        nullptr);
    // A holder keeps its copy alive after removal.
    EXPECT_EQ(layout.use_count(), 1);
}

TEST_F(ResourceCollectionTest, FailedCreationKeepsNothing) {
    DeviceResourceCollection collection;
    // FakeLayout::create now fails, so the collection must not store the layout.
    result_ = KVOX_ERR_STEERING;
    EXPECT_FALSE(collection.create_resource(device_, k_rtp_steering));
    EXPECT_EQ(
        collection.get_resource("127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS),
        nullptr);
    // No factory is registered in slot 7, so creation is refused.
    EXPECT_FALSE(collection.create_resource(
        device_, {DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT, 7, 0}));
    // A type value outside the known resource types is refused as well.
    EXPECT_FALSE(collection.create_resource(device_, {static_cast<DeviceResourceType>(5), 0, 0}));
}

TEST_F(ResourceCollectionTest, SteeringLayoutsNeedTheirFlexParserLayout) {
    // The real factories come back for this test only, so the steering layout runs its own
    // create().
    DeviceResourceCollection::s_resource_factory_table = saved_;
    DeviceResourceCollection collection;
    const auto live = [](swa::ObjectKind kind) { return swa::live_count(kind); };
    // Live object counts from the software adapter are taken first so later checks can compare
    // against them.
    const long nodes = live(swa::ObjectKind::parser_graph_node);
    const long tables = live(swa::ObjectKind::flow_table);
    const long groups = live(swa::ObjectKind::flow_group);
    ASSERT_TRUE(collection.create_resource(device_, k_ecpri_flex));
    // Creating the flex-parser layout adds exactly one parser graph node.
    EXPECT_EQ(live(swa::ObjectKind::parser_graph_node), nodes + 1);
    // The steering layouts find their flex-parser layout among the library's resources; with
    // none there they refuse to be made (and touch nothing).
    EXPECT_FALSE(collection.create_resource(device_, k_rtp_steering));
    EXPECT_FALSE(collection.create_resource(
        device_, {DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT, 0, 0}));
    // The refused steering layouts created no flow tables or flow groups.
    EXPECT_EQ(live(swa::ObjectKind::flow_table), tables);
    EXPECT_EQ(live(swa::ObjectKind::flow_group), groups);
    EXPECT_TRUE(collection.remove_resource(device_, k_ecpri_flex));
    // Removing the flex-parser layout releases its node.
    EXPECT_EQ(live(swa::ObjectKind::parser_graph_node), nodes);
}

TEST_F(ResourceCollectionTest, LookupsRaceWithRemovalSafely) {
    DeviceResourceCollection collection;
    std::atomic<bool> stop{false};
    // The reader thread looks up the layout in a loop and discards the result while the main
    // thread creates and removes it 200 times; each create and remove must still succeed.
    std::thread reader([&] {
        while (!stop.load())
            collection.get_resource("127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS);
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(collection.create_resource(device_, k_rtp_steering));
        ASSERT_TRUE(collection.remove_resource(device_, k_rtp_steering));
    }
    // The reader is stopped and joined before the collection, which it uses by reference, goes out
    // of scope.
    stop.store(true);
    reader.join();
}
