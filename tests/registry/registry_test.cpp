/*
 * Tests SessionCollection for transmit and receive streams. They cover the capacity read from the
 * environment, slot rotation, lookups by id, failed creation, removal rules, frame-period groups
 * and their doorbell timers, and lookups from several threads at once. Sessions come from the fake
 * factory, which follows the fixture's setup at the moment each one is created. HighManager
 * installs a global high-priority manager so that group timers have an event thread to register
 * with. Tests that use find_tx_session or find_rx_session point the global collection at their
 * registry first and clear it afterwards.
 */
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time/event_handler_threads.h"
#include "fake_sessions.h"
#include "time/manual_clock.h"
#include "time/manual_manager.h"

using namespace kestavox;
using test::FakeSetup;
using test::FakeTx;
using test::MapSize;

namespace {

using TxRegistry = SessionCollection<SessionTX>;
using RxRegistry = SessionCollection<SessionRX>;

class TxRegistryTest : public ::testing::Test {
protected:
    void make(const char* size) {
        // The size variable only lives during construction, so the capacity is read when the
        // registry is built.
        MapSize env(size);
        reg = std::make_unique<TxRegistry>(test::fake_factory(setup));
    }
    kvox_status_t add(int& id) {
        // A null parameter is enough here, because the fake factory never reads it.
        return reg->add_session(static_cast<kvox_out_stream_params*>(nullptr), id);
    }
    int add_ok() {
        int id = -1;
        EXPECT_EQ(add(id), KVOX_OK);
        return id;
    }
    // The cast is valid only because the fake factory built every session in this registry.
    FakeTx& fake(int id) { return static_cast<FakeTx&>(*reg->get_session(id)); }

    FakeSetup setup;
    std::unique_ptr<TxRegistry> reg;
};

// Installs a global high-priority manager for the group timers while it lives.
template <typename Manager> class HighManager {
public:
    template <typename... Args>
    explicit HighManager(Args&&... args) : manager(std::make_shared<Manager>(args...)) {
        // Installed in a global atomic; the destructor clears it, so later tests see no manager.
        g_p_event_handler_manager_high.store(manager);
    }
    ~HighManager() { g_p_event_handler_manager_high.store(nullptr); }
    std::shared_ptr<Manager> manager;
};

} // namespace

TEST(RegistryCapacity, FromTheSetting) {
    struct Case {
        const char* text;
        uint64_t want;
    };
    // 0 would open no stream at all: it is a bad value, as "0x10" (read as 0) is.
    const Case cases[] = {{nullptr, 2000}, {"4", 4},        {"0", 2000},
                          {"0x10", 2000},  {"2048", 2048},  {"2049", 2048},
                          {"30000", 2048}, {"30001", 2000}, {"abc", 2000}};
    // A value from 1 to 2048 is kept, and a value from 2049 to 30000 is clamped to 2048. Anything
    // above 30000, anything that is not a number, and zero all give the default of 2000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        MapSize env(c.text);
        EXPECT_EQ(TxRegistry(test::fake_factory(FakeSetup{})).capacity(), c.want);
        EXPECT_EQ(RxRegistry(test::fake_factory(FakeSetup{})).capacity(), c.want);
    }
}

// The free-slot search goes on from the last slot it handed out: after slot 3 is removed, the next
// stream gets 3, and after slot 1 is removed, it gets 1. Slot 0 is tried first, so with slots 0
// and 2 free the next two streams get 0 and then 2.
TEST_F(TxRegistryTest, SlotsRotateAndSlotZeroComesFirst) {
    make("4");
    for (int want = 0; want < 4; ++want)
        EXPECT_EQ(add_ok(), want);
    int id = -1;
    EXPECT_EQ(add(id), KVOX_ERR_RESOURCE_LIMIT);
    EXPECT_EQ(reg->count(), 4u);

    ASSERT_EQ(reg->remove_session(3), KVOX_OK);
    EXPECT_EQ(add_ok(), 3);
    ASSERT_EQ(reg->remove_session(1), KVOX_OK);
    EXPECT_EQ(add_ok(), 1);
    ASSERT_EQ(reg->remove_session(2), KVOX_OK);
    ASSERT_EQ(reg->remove_session(0), KVOX_OK);
    EXPECT_EQ(add_ok(), 0) << "slot 0 whatever the counter says";
    EXPECT_EQ(add_ok(), 2);
}

// s_session_id is shared by every TxRegistry. With slot 0 held, slots 1 and 2 alternate, and the
// counter must stay within 0 to 2 over 10,000 cycles.
TEST_F(TxRegistryTest, SearchCounterStaysBelowTheCapacity) {
    make("3");
    add_ok();
    for (int i = 0; i < 10000; ++i) {
        const int id = add_ok();
        ASSERT_EQ(reg->remove_session(id), KVOX_OK);
        ASSERT_GE(TxRegistry::s_session_id, 0);
        ASSERT_LT(TxRegistry::s_session_id, 3);
    }
}

TEST_F(TxRegistryTest, FullRegistryRefusesStreams) {
    make("1");
    add_ok();
    int id = -7;
    EXPECT_EQ(add(id), KVOX_ERR_RESOURCE_LIMIT);
    // A refused creation does not write the id.
    EXPECT_EQ(id, -7);
    // With a capacity of 1, id 1 lies past the last slot.
    EXPECT_EQ(reg->get_session(1), nullptr);
    EXPECT_EQ(reg->remove_session(1), KVOX_ERR_BAD_PARAM_1);
}

TEST_F(TxRegistryTest, LookupRules) {
    make("4");
    add_ok();
    // The global pointer is set so that find_tx_session searches this registry.
    g_p_tx_session_collection.store(reg.get());
    struct Case {
        int id;
        bool found;
    };
    // Ids that are negative, past the capacity, or carrying the receive bit name no transmit
    // stream.
    for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, false}, Case{4, false},
                         Case{k_rx_stream_id_bit, false}, Case{k_rx_stream_id_bit | 1, false}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(reg->get_session(c.id) != nullptr, c.found);
        EXPECT_EQ(find_tx_session(c.id) != nullptr, c.found);
        EXPECT_EQ(find_tx_session(c.id, KLOG_HERE) != nullptr, c.found);
        EXPECT_EQ(find_rx_session(c.id), nullptr);
    }
    g_p_tx_session_collection.store(nullptr);
    // With no global registry installed, every lookup finds nothing.
    EXPECT_EQ(find_tx_session(0), nullptr);
}

TEST_F(TxRegistryTest, FailedCreationLeavesIdAndSlotsAlone) {
    make("4");
    struct Case {
        const char* name;
        FakeSetup setup;
        kvox_status_t want;
    };
    const Case cases[] = {
        {"set-up failed", {.status = KVOX_ERR_HW_ISSUE}, KVOX_ERR_HW_ISSUE},
        {"allocation failed", {.throws = 1}, KVOX_ERR_NO_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup = c.setup;
        int id = -7;
        EXPECT_EQ(add(id), c.want);
        EXPECT_EQ(id, -7);
        EXPECT_EQ(reg->count(), 0u);
        EXPECT_EQ(reg->get_session(0), nullptr);
    }
    setup = {.throws = 2};
    int id = -7;
    // Any other exception leaves add_session uncaught.
    EXPECT_THROW(add(id), std::invalid_argument) << "the entry point maps other exceptions";
    setup = {};
    // Getting slot 0 shows that the failures before it left every slot free.
    EXPECT_EQ(add_ok(), 0);
}

TEST_F(TxRegistryTest, LibrarySessionSetUpFailureLeavesNoStream) {
    MapSize env("4");
    // This registry uses the library's own factory, which turns down a null parameter of either
    // kind as argument 1.
    TxRegistry library_default;
    int id = -7;
    EXPECT_EQ(library_default.add_session(static_cast<kvox_out_gen_stream_params*>(nullptr), id),
              KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(library_default.add_session(static_cast<kvox_out_stream_params*>(nullptr), id),
              KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(id, -7);
    EXPECT_EQ(library_default.count(), 0u);
}

TEST_F(TxRegistryTest, RemovalRules) {
    make("4");
    setup.busy = true;
    const int busy = add_ok();
    // is_busy throwing HwException makes removal fail with that status.
    setup = {.busy_throws = KVOX_ERR_HW_ISSUE};
    const int broken = add_ok();
    setup = {};
    int generic = -1;
    ASSERT_EQ(reg->add_session(static_cast<kvox_out_gen_stream_params*>(nullptr), generic),
              KVOX_OK);

    EXPECT_EQ(reg->remove_session(busy), KVOX_ERR_BUSY);
    EXPECT_NE(reg->get_session(busy), nullptr);
    EXPECT_EQ(reg->remove_session(broken), KVOX_ERR_HW_ISSUE);
    // Neither failed removal takes the session out of the registry.
    EXPECT_EQ(reg->count(), 3u);

    std::weak_ptr<SessionTX> held = reg->get_session(generic);
    std::shared_ptr<SessionTX> in_call = reg->get_session(generic);
    // Removal drops only the registry's reference; in_call still owns the session until it is
    // reset.
    EXPECT_EQ(reg->remove_session(generic), KVOX_OK);
    EXPECT_EQ(reg->get_session(generic), nullptr);
    EXPECT_FALSE(held.expired()) << "a running call keeps its session";
    in_call.reset();
    EXPECT_TRUE(held.expired());

    // A removed id, -1, the capacity itself and the receive bit are all rejected.
    for (int id : {generic, -1, 4, k_rx_stream_id_bit}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(reg->remove_session(id), KVOX_ERR_BAD_PARAM_1);
    }
    fake(busy).set_busy(false);
    EXPECT_EQ(reg->remove_session(busy), KVOX_OK);
    // Only the broken session is left.
    EXPECT_EQ(reg->count(), 1u);
}

// Sessions with the same nonzero frame period share one group; a period of 0 joins no group.
TEST_F(TxRegistryTest, SessionsOfOneFramePeriodShareAGroup) {
    make("8");
    setup.period = 40e6;
    const int a = add_ok();
    const int b = add_ok();
    setup.period = 20e6;
    add_ok();
    setup.period = 0;
    add_ok();
    EXPECT_EQ(reg->group_size(40e6), 2u);
    EXPECT_EQ(reg->group_size(20e6), 1u);
    EXPECT_EQ(reg->group_size(0), 0u);

    test::ManualClock clock(0);
    HighManager<test::ManualManager> high;
    uint64_t time = 1'000;
    // A period with no group throws std::out_of_range instead of returning false.
    EXPECT_THROW(reg->register_timer(33e6, time), std::out_of_range);
    EXPECT_TRUE(reg->register_timer(40e6, time));
    // This first step runs before the clock reaches the timer, so its result is not checked.
    high.manager->step();
    clock.set(time);
    // The one timer that fires rings every member of the 40e6 group.
    EXPECT_EQ(high.manager->step(), 1u);
    EXPECT_EQ(fake(a).doorbells.load(), 1);
    EXPECT_EQ(fake(b).doorbells.load(), 1);

    ASSERT_EQ(reg->remove_session(a), KVOX_OK);
    EXPECT_EQ(reg->group_size(40e6), 1u);
    EXPECT_EQ(reg->group_size(20e6), 1u) << "groups stay when members leave";
}

// A commit within 10 us after a pending group timer is rung by that timer.
TEST(TxGroup, DoorbellTimersMerge) {
    // Without a high manager, registration fails and nothing is left pending.
    test::ManualClock clock(0);
    auto a = std::make_shared<FakeTx>(FakeSetup{}, 0);
    auto b = std::make_shared<FakeTx>(FakeSetup{}, 1);
    SessionTxGroup group(a);
    uint64_t time = 1'000;
    EXPECT_FALSE(group.register_db_event(time)) << "no event thread";
    EXPECT_EQ(group.pending_timers(), 0);

    HighManager<test::ManualManager> high;
    group.add_session(b);
    struct Step {
        uint64_t time;
        int registered;
    };
    // Times are in ns, and a timer joins a pending one within 10,000 ns. 4,000 and 900 join the
    // timer at 1,000. 30,000 starts a second timer and 40,000 joins it. 40,001 is 10,001 past
    // 30,000, so it starts a third.
    for (const Step s : {Step{1'000, 1}, Step{4'000, 1}, Step{900, 1}, Step{30'000, 2},
                         Step{40'000, 2}, Step{40'001, 3}}) {
        SCOPED_TRACE(s.time);
        uint64_t t = s.time;
        EXPECT_TRUE(group.register_db_event(t));
        EXPECT_EQ(group.registered_timers(), s.registered);
    }
    // Removing a session that is not a member leaves the group's size unchanged.
    group.remove_session(std::make_shared<FakeTx>(FakeSetup{}, 2)); // not a member
    EXPECT_EQ(group.size(), 2u);

    clock.set(40'001);
    // At 40,001 all three timers are due, and each one rings both members once.
    EXPECT_EQ(high.manager->step(), 3u);
    EXPECT_EQ(a->doorbells.load(), 3);
    EXPECT_EQ(b->doorbells.load(), 3);
    EXPECT_EQ(group.pending_timers(), 0);
}

// Receive ids are the slot number with bit 0x800 set, so slot 0 gives 0x800.
TEST(RxRegistry, IdsCarryBit0x800) {
    MapSize env("4");
    FakeSetup setup;
    RxRegistry reg(test::fake_factory(setup));
    g_p_rx_session_collection.store(&reg);
    sockaddr_in local{};
    // The record's layout comes with the receive path; the fakes never read it.
    alignas(8) unsigned char attr_storage[256] = {};
    auto* attr = reinterpret_cast<kvox_in_buffer_attr*>(attr_storage);
    auto add = [&](int& id) {
        return reg.add_session(KVOX_RAW_PACKET, local, *attr, KVOX_IN_TIMESTAMP_FORMAT_RAW,
                               KVOX_IN_FLAG_NONE, id);
    };
    int id = -1;
    ASSERT_EQ(add(id), KVOX_OK);
    EXPECT_EQ(id, 0x800);
    EXPECT_EQ(reg.get_session(id)->get_stream_id(), 0x800);
    EXPECT_NE(find_rx_session(id), nullptr);
    EXPECT_NE(find_rx_session(id, KLOG_HERE), nullptr);
    // Without the bit, an id names no receive stream.
    EXPECT_EQ(reg.get_session(0), nullptr) << "a transmit-style id";
    EXPECT_EQ(find_tx_session(id), nullptr);

    setup.status = KVOX_ERR_NO_SUITABLE_DEVICE;
    int failed = -1;
    EXPECT_EQ(add(failed), KVOX_ERR_NO_SUITABLE_DEVICE);
    // Failed creations write no id and use up no slot.
    EXPECT_EQ(failed, -1) << "a creation that fails writes no id";
    EXPECT_EQ(reg.count(), 1u);
    setup = {.throws = 1};
    EXPECT_EQ(add(failed), KVOX_ERR_NO_MEMORY);
    setup = {};

    // Removal takes the slot index, so 0 removes the stream whose id is 0x800.
    EXPECT_EQ(reg.remove_session(0), KVOX_OK) << "bit 0x800 is not required for removal";
    EXPECT_EQ(reg.count(), 0u);
    // 0x800 is not a slot index; 0x804 is slot 4, past a capacity of 4; 0x1800 carries an extra
    // bit.
    for (int bad : {0x800, -1, 0x804, 0x1800}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(reg.remove_session(bad), KVOX_ERR_BAD_PARAM_1);
    }
    g_p_rx_session_collection.store(nullptr);
}

// Lookups run without the registry lock while other threads create and remove streams.
TEST(RegistryConcurrency, LookupsDuringCreationAndRemoval) {
    MapSize env("8");
    FakeSetup setup;
    TxRegistry reg(test::fake_factory(setup));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Readers try ids -1 to 9, which include invalid ids and ids past the capacity of 8, and ring
    // whatever they find through a shared_ptr that keeps the session alive.
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (!stop.load())
                for (int id = -1; id < 10; ++id)
                    if (std::shared_ptr<SessionTX> s = reg.get_session(id))
                        s->do_db();
        });
    std::vector<std::thread> writers;
    // Each writer creates and at once removes a stream, 2000 times.
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                int id = -1;
                if (reg.add_session(static_cast<kvox_out_stream_params*>(nullptr), id) == KVOX_OK)
                    reg.remove_session(id);
            }
        });
    for (auto& w : writers)
        w.join();
    stop.store(true);
    for (auto& t : threads)
        t.join();
    // Every stream created was removed again.
    EXPECT_EQ(reg.count(), 0u);
}

// The event thread rings a group's members while streams join and leave it.
TEST(RegistryConcurrency, GroupTimersWhileMembersChange) {
    MapSize env("8");
    test::ManualClock clock(0);
    HighManager<EventHandlerManagerHigh> high(nullptr);
    // Every session has the same period, so all of them join one group.
    FakeSetup setup{.period = 40e6};
    {
        TxRegistry reg(test::fake_factory(setup));
        int anchor = -1;
        ASSERT_EQ(reg.add_session(static_cast<kvox_out_stream_params*>(nullptr), anchor), KVOX_OK);
        std::thread committer([&] {
            for (uint64_t t = 1; t <= 500; ++t) {
                // The 100,000 ns spacing is beyond the 10,000 ns merge window, so every commit
                // registers its own timer.
                uint64_t time = t * 100'000;
                reg.register_timer(40e6, time);
                clock.set(time);
            }
        });
        // Meanwhile the main thread keeps adding members to the group and removing them.
        for (int i = 0; i < 500; ++i) {
            int id = -1;
            if (reg.add_session(static_cast<kvox_out_stream_params*>(nullptr), id) == KVOX_OK)
                reg.remove_session(id);
        }
        committer.join();
    } // the registry's group waits for its last timer
}
