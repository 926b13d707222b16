// The publisher inside the library: its drain timer on the high-priority event thread, and its
// walk over the stream registries.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/event_handler_threads.h"
#include "memory/log_capture.h"
#include "stat/fake_stat_sessions.h"

using namespace kestavox;
using namespace kestavox::test;

namespace {

// The library's clock and high-priority event thread, as start-up leaves them.
class EventThread {
public:
    EventThread() : m_clock(g_clock.exchange(std::make_shared<SysClock>())) {
        g_p_event_handler_manager_high.store(std::make_shared<EventHandlerManagerHigh>(nullptr));
    }
    ~EventThread() {
        g_p_event_handler_manager_high.store(nullptr); // joins the thread
        g_clock.store(m_clock);
    }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

private:
    std::shared_ptr<Clock> m_clock;
};

// Generous bound for the event thread on a loaded machine; no timing is measured.
constexpr auto k_patience = std::chrono::seconds(60);

class StatTx : public SessionTX {
public:
    explicit StatTx(int slot)
        : SessionTX(slot), fake(static_cast<uint16_t>(slot), 2, KVOX_STAT_RING_TX) {}
    bool is_busy() override { return false; }
    void do_db() override {}
    stat_session_records stat_records() override { return fake.stat_records(); }

    FakeStatSession fake;
};

class StatRx : public SessionRX, public FakeStatSession {
public:
    explicit StatRx(int id) : SessionRX(id), FakeStatSession(id, 1, KVOX_STAT_RING_RX) {}
};

SessionFactory stat_factory() {
    SessionFactory f;
    f.tx_generic = [](kvox_out_gen_stream_params*, int slot) -> std::shared_ptr<SessionTX> {
        return std::make_shared<StatTx>(slot);
    };
    f.rx = [](kvox_in_stream_type_t, sockaddr_in&, kvox_in_buffer_attr&, kvox_in_timestamp_format_t,
              kvox_in_flags_t,
              int id) -> std::shared_ptr<SessionRX> { return std::make_shared<StatRx>(id); };
    return f;
}

} // namespace

TEST(StatPublisherTimer, DrainRunsOnTheHighThreadByItself) {
    EventThread thread;
    StatEnabled stat; // made after the event thread, as start-up does
    FakeStatPublisher& pub = *stat.publisher;
    FakeStatSession tx{3, 1, KVOX_STAT_RING_TX};
    pub.sessions = {&tx};
    ASSERT_EQ(pub.kestavox_init(), KVOX_OK);
    EXPECT_EQ(pub.registered_timers(), 1);

    statistics reader{k_stat_data_size, static_cast<uint32_t>(getpid())};
    init_stat_info info;
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    reader.set_stat_config(stat_type_bit(KVOX_STAT_SESSION_RUN));
    // Each drain publishes the stream's run record once; the test never drains itself.
    int runs = 0;
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    stat_message m;
    while (runs < 3 && std::chrono::steady_clock::now() < give_up) {
        if (reader.pop_message(m))
            runs += m.type == KVOX_STAT_SESSION_RUN;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runs, 3);

    pub.stop_timer();
    EXPECT_EQ(pub.registered_timers(), 0);
    ASSERT_EQ(pub.kestavox_init(), KVOX_OK); // started again: one timer, not two
    EXPECT_EQ(pub.registered_timers(), 1);
    // The publisher goes while its timer is armed: it waits for the thread to let it go.
}

TEST(StatPublisherTimer, StoppedEventThreadFailsTheStart) {
    LogCapture log; // before the thread that logs
    EventThread thread;
    timer_statistics pub(k_stat_data_size, static_cast<uint32_t>(getpid()));
    g_p_event_handler_manager_high.load()->stop_thread();
    EXPECT_EQ(pub.kestavox_init(), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(log.count("Stat timer event initialization is failed"), 1u);
}

TEST(StatPublisherTimer, WithoutAnEventThreadNothingIsScheduled) {
    timer_statistics pub(k_stat_data_size, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(pub.kestavox_init(), KVOX_OK);
    EXPECT_EQ(pub.registered_timers(), 0);
}

TEST(StatPublisherRegistries, StreamsInAnySlotAreDrained) {
    StatEnabled stat;
    SessionCollection<SessionTX> tx_registry(stat_factory());
    SessionCollection<SessionRX> rx_registry(stat_factory());
    kvox_out_gen_stream_params params{};
    sockaddr_in local{};
    alignas(8) char buffers_storage[64] = {}; // the receive record is opaque here; unread
    auto& buffers = *reinterpret_cast<kvox_in_buffer_attr*>(buffers_storage);
    int id = -1;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(tx_registry.add_session(&params, id), KVOX_OK);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(rx_registry.add_session(KVOX_RAW_PACKET, local, buffers,
                                          KVOX_IN_TIMESTAMP_FORMAT_RAW, KVOX_IN_FLAG_NONE, id),
                  KVOX_OK);
    // One live stream each, in slots past their registries' counts.
    ASSERT_EQ(tx_registry.remove_session(0), KVOX_OK);
    ASSERT_EQ(tx_registry.remove_session(1), KVOX_OK);
    ASSERT_EQ(rx_registry.remove_session(0x800), KVOX_OK);
    g_p_tx_session_collection.store(&tx_registry);
    g_p_rx_session_collection.store(&rx_registry);

    timer_statistics pub(k_stat_data_size, static_cast<uint32_t>(getpid()));
    ASSERT_EQ(pub.kestavox_init(), KVOX_OK);
    statistics reader{k_stat_data_size, static_cast<uint32_t>(getpid())};
    init_stat_info info;
    ASSERT_EQ(reader.kvox_stat_init(info), 0);
    reader.set_stat_config(k_stat_all_types);
    pub.process_sessions_stats();

    std::map<int, int> per_stream;
    stat_message m;
    while (reader.pop_message(m))
        ++per_stream[m.session_id];
    g_p_tx_session_collection.store(nullptr);
    g_p_rx_session_collection.store(nullptr);
    // Run and ring records: two ring records for the transmit stream, one for the receive one.
    EXPECT_EQ(per_stream, (std::map<int, int>{{2, 3}, {0x801, 2}}));
}

TEST(StatPublisherTimer, ShutDownStopsTheDrainFirst) {
    EventThread thread;
    g_kestavox_lib.enable_stat = true;
    stat_init_globals(static_cast<uint32_t>(getpid()));
    stat_start();
    auto* pub = dynamic_cast<timer_statistics*>(g_kestavox_lib.p_stat.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->registered_timers(), 1);
    stat_stop(); // before shut-down deletes the registries the drain walks
    EXPECT_EQ(pub->registered_timers(), 0);
    g_kestavox_lib.enable_stat = false;
    stat_init_globals(0);
}
