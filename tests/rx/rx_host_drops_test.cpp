// Datagrams the host drops before the packet wire takes them (its receive ring full) are counted
// for their destination, one by one, where their sender numbers them: the host counts only
// how many frames it dropped, not whose.
#include <chrono>

#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

using RxHostDrops = RxOnWire;

TEST_P(RxHostDrops, EveryDatagramIsPlacedOrCountedForItsDestination) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const kvox_in_flow_attr f = flow(k_loopback, own_port(8), 0x51);
    ASSERT_EQ(kvox_in_attach_flow(m_id, const_cast<kvox_in_flow_attr*>(&f)), KVOX_OK);
    // A connected socket numbers its datagrams one after another, as the host's senders do.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(connect(udp, reinterpret_cast<const sockaddr*>(&f.local_addr), sizeof(f.local_addr)),
              0);
    const std::vector<uint8_t> payload(1200, 0x5A);
    uint64_t sent = 0;
    const auto send_all = [&](int count) {
        for (int i = 0; i < count; ++i)
            sent += send(udp, payload.data(), payload.size(), 0) ==
                    static_cast<ssize_t>(payload.size());
    };
    const auto drain = [&] {
        // The engine is stepped by hand: until then, what arrives waits in the port's ring.
        for (int idle = 0; idle < 3;)
            idle = engine().step() == 0 ? idle + 1 : 0;
    };
    const auto accounted = [&] {
        return rx_counters().completed + destination_counter(f, "out_of_buffer") +
               destination_counter(f, "rx_host_drops");
    };
    const swa::RxCounters start = rx_counters();
    const uint64_t discards = port_counter("rx_discards");
    // Some 36 MB while nobody takes them: beyond its ring, the host drops them (fewer than half
    // the numbers a flow has, or the gap could be a sender starting anew). The next one shows
    // the gap in the flow's numbers.
    send_all(30'000);
    drain();
    // The ring hands the last one over once its block closes, a millisecond on.
    const uint64_t before_last = accounted();
    send_all(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accounted() == before_last && std::chrono::steady_clock::now() < give_up)
        engine().step();
    close(udp);
    if (port_counter("rx_discards") == discards)
        GTEST_SKIP() << "the host dropped nothing: its ring held all " << sent << " datagrams";

    const swa::RxCounters end = rx_counters();
    const uint64_t placed = end.completed - start.completed;
    const uint64_t no_room = destination_counter(f, "out_of_buffer");
    const uint64_t host = destination_counter(f, "rx_host_drops");
    EXPECT_GT(host, 0u);
    EXPECT_EQ(placed + no_room + host, sent)
        << placed << " placed, " << no_room << " without room, " << host << " dropped by the host";
    EXPECT_GE(port_counter("rx_host_drops"), host);
}

INSTANTIATE_TEST_SUITE_P(Wires, RxHostDrops, testing::Values("packet"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

} // namespace
} // namespace kestavox::test
