// Frames no sender should send, on both wires of the software adapter: each is dropped before it
// reaches the stream, reported as a bad packet (17), or delivered as the host's UDP takes it,
// the good frames around it arrive intact, and nothing is read or written out of bounds (the
// sanitizer build checks that).
#include <chrono>
#include <functional>

#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

// A frame to the flow's group with `change` applied after the checksums were computed, unless
// `sums_after` asks for them to be computed over the changed frame.
struct Hostile {
    const char* name;
    size_t payload;
    std::function<void(std::vector<uint8_t>&)> change;
    bool sums_after;
    bool bad_packet;        // reported as 17 rather than dropped
    bool delivered = false; // delivered whole, as the host's UDP takes it
    // The port's drop counter it raises (none checked: the kernel may refuse it on the packet
    // wire), and whether its destination's does too: a frame that names the flow's address and
    // port, a rule of which would have taken it.
    const char* counter = nullptr;
    bool of_destination = false;
};

void set_be16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

// `n` bytes more in the IPv4 packet, after the UDP datagram, which keeps its own length: the
// host's UDP takes the datagram by that and leaves the rest as padding (RFC 768).
void pad_inside_the_packet(std::vector<uint8_t>& f, size_t n) {
    f.insert(f.end(), n, 0xA5);
    set_be16(f, 16, static_cast<uint16_t>(f.size() - 14));
}

constexpr const char* k_malformed = "rx_drop_malformed";
constexpr const char* k_fragment = "rx_drop_fragment";

const Hostile k_hostile[] = {
    {"runt", 100, [](auto& f) { f.resize(10); }, false, false},
    {"Ethernet header only", 100, [](auto& f) { f.resize(14); }, false, false},
    {"IPv4 header cut", 100, [](auto& f) { f.resize(30); }, false, false, false, k_malformed},
    {"IPv4 header length 4", 100, [](auto& f) { f[14] = 0x44; }, true, false, false, k_malformed},
    {"IPv4 header longer than the frame", 0, [](auto& f) { f[14] = 0x4f; }, true, false, false,
     k_malformed},
    {"IPv4 total length below its header", 100, [](auto& f) { set_be16(f, 16, 19); }, true, false,
     false, k_malformed, true},
    {"datagram cut short", 400, [](auto& f) { f.resize(200); }, false, false, false, k_malformed,
     true},
    {"UDP length below its header", 100, [](auto& f) { set_be16(f, 38, 4); }, true, false, false,
     k_malformed, true},
    {"UDP length beyond the IPv4 payload", 100, [](auto& f) { set_be16(f, 38, 8 + 101); }, false,
     false, false, k_malformed, true},
    {"UDP length short of the IPv4 payload", 50, [](auto& f) { pad_inside_the_packet(f, 30); },
     true, false, true},
    {"UDP length 8 in a longer IPv4 payload", 0, [](auto& f) { pad_inside_the_packet(f, 50); },
     true, false, true},
    {"first fragment", 100, [](auto& f) { set_be16(f, 20, 0x2000); }, true, false, false,
     k_fragment, true},
    {"middle fragment", 100, [](auto& f) { set_be16(f, 20, 0x2010); }, true, false, false,
     k_fragment},
    {"later fragment", 100, [](auto& f) { set_be16(f, 20, 0x0010); }, true, false, false,
     k_fragment},
    {"not UDP", 100, [](auto& f) { f[23] = 6; }, true, false, false, "rx_drop_no_rule"},
    // The adapter takes every frame up to its largest; a packet longer than its stride is
    // reported, whatever its length.
    {"larger than a stride", 3000, nullptr, false, true},
    {"jumbo frame", 8900, nullptr, false, true},
    {"beyond the largest frame", 9300, nullptr, false, false, false, "rx_drop_too_long", true},
    {"bad IPv4 checksum", 100, [](auto& f) { f[24] ^= 0x10; }, false, true},
    {"bad UDP checksum", 100, [](auto& f) { f.back() ^= 0x10; }, false, true},
};

using RxHostile = RxOnWire;

TEST_P(RxHostile, DroppedOrReportedNeverDelivered) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const kvox_in_flow_attr f = flow(0xEFFF4D01, own_port(0), 0x99); // 239.255.77.1
    ASSERT_EQ(kvox_in_attach_flow(m_id, const_cast<kvox_in_flow_attr*>(&f)), KVOX_OK);
    uint32_t seq = 0;
    for (const Hostile& h : k_hostile) {
        SCOPED_TRACE(h.name);
        const std::vector<uint8_t> before = pattern_payload(120, seq++);
        const std::vector<uint8_t> after = pattern_payload(130, seq++);
        const std::vector<uint8_t> payload = pattern_payload(h.payload, seq++);
        std::vector<uint8_t> bad = frame(datagram(f, payload));
        if (h.change)
            h.change(bad);
        if (h.sums_after)
            bad = swa::test::with_reference_checksums(bad, true, true);
        const uint64_t port_before = h.counter ? port_counter(h.counter) : 0;
        const uint64_t destination_before = h.counter ? destination_counter(f, h.counter) : 0;
        put({frame(datagram(f, before)), bad, frame(datagram(f, after))});
        std::vector<std::vector<uint8_t>> want = {before, after};
        if (h.delivered)
            want.insert(want.begin() + 1, payload);

        std::vector<std::vector<uint8_t>> got;
        int bad_packets = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got.size() < want.size() && std::chrono::steady_clock::now() < give_up) {
            engine().step();
            kvox_in_completion c{};
            const kvox_status_t rc = kvox_in_get_next_chunk(m_id, 0, 64, 0, 0, &c);
            ASSERT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_RX_BAD_PACKET) << rc;
            bad_packets += rc == KVOX_ERR_RX_BAD_PACKET;
            for (uint32_t i = 0; i < c.chunk_size; ++i) {
                const auto* p = static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * 1400;
                got.emplace_back(p, p + c.packet_info_arr[i].data_size);
            }
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(bad_packets, h.bad_packet ? 1 : 0);
        if (!h.counter)
            continue;
        // The frame went before the last good one: the port has counted it. On the loopback
        // the host's own frames may raise the port's counters too, never the destination's.
        const uint64_t raised = port_counter(h.counter) - port_before;
        if (on_packet_wire())
            EXPECT_GE(raised, 1u) << h.counter;
        else
            EXPECT_EQ(raised, 1u) << h.counter;
        EXPECT_EQ(destination_counter(f, h.counter) - destination_before,
                  h.of_destination ? 1u : 0u)
            << h.counter << " of the flow's destination";
    }
}

INSTANTIATE_TEST_SUITE_P(Wires, RxHostile, testing::Values("inproc", "packet"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

} // namespace
} // namespace kestavox::test
