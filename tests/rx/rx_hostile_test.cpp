// Frames no sender should send, on both wires of the software adapter: each is dropped before it
// reaches the stream, reported as a bad packet (17), or delivered as the host's UDP takes it,
// the good frames around it arrive intact, and nothing is read or written out of bounds (the
// sanitizer build checks that).
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>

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

const Hostile k_hostile[] = {
    {"runt", 100, [](auto& f) { f.resize(10); }, false, false},
    {"Ethernet header only", 100, [](auto& f) { f.resize(14); }, false, false},
    {"IPv4 header cut", 100, [](auto& f) { f.resize(30); }, false, false},
    {"IPv4 header length 4", 100, [](auto& f) { f[14] = 0x44; }, true, false},
    {"IPv4 header longer than the frame", 0, [](auto& f) { f[14] = 0x4f; }, true, false},
    {"datagram cut short", 400, [](auto& f) { f.resize(200); }, false, false},
    {"UDP length below its header", 100, [](auto& f) { set_be16(f, 38, 4); }, true, false},
    {"UDP length beyond the IPv4 payload", 100, [](auto& f) { set_be16(f, 38, 8 + 101); }, false,
     false},
    {"UDP length short of the IPv4 payload", 50, [](auto& f) { pad_inside_the_packet(f, 30); },
     true, false, true},
    {"UDP length 8 in a longer IPv4 payload", 0, [](auto& f) { pad_inside_the_packet(f, 50); },
     true, false, true},
    {"first fragment", 100, [](auto& f) { set_be16(f, 20, 0x2000); }, true, false},
    {"later fragment", 100, [](auto& f) { set_be16(f, 20, 0x0010); }, true, false},
    {"not UDP", 100, [](auto& f) { f[23] = 6; }, true, false},
    // The adapter takes every frame up to its largest; a packet longer than its stride is
    // reported, whatever its length.
    {"larger than a stride", 3000, nullptr, false, true},
    {"jumbo frame", 8900, nullptr, false, true},
    {"beyond the largest frame", 9300, nullptr, false, false},
    {"bad IPv4 checksum", 100, [](auto& f) { f[24] ^= 0x10; }, false, true},
    {"bad UDP checksum", 100, [](auto& f) { f.back() ^= 0x10; }, false, true},
};

class RxHostile : public RxStreamTest, public testing::WithParamInterface<const char*> {
protected:
    const char* wire() const override { return GetParam(); }

    void SetUp() override {
        if (std::string(GetParam()) == "packet") {
            // The packet wire needs packet sockets on the loopback interface.
            m_raw = socket(AF_PACKET, SOCK_RAW, 0);
            if (m_raw < 0)
                GTEST_SKIP() << "packet sockets are not allowed here: " << std::strerror(errno);
        }
        RxStreamTest::SetUp();
    }
    void TearDown() override {
        if (m_raw >= 0)
            close(m_raw);
        if (!IsSkipped())
            RxStreamTest::TearDown();
    }

    // Puts frames on the wire: the in-process segment, or the loopback interface.
    void put(const std::vector<std::vector<uint8_t>>& frames) {
        if (m_raw < 0) {
            inject(frames);
            return;
        }
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        to.sll_halen = 6;
        for (const auto& f : frames)
            sendto(m_raw, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to)); // the kernel may refuse the runts: they never reach the wire
    }

    int m_raw = -1;
};

TEST_P(RxHostile, DroppedOrReportedNeverDelivered) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    const kvox_in_flow_attr f = flow(0xEFFF4D01, 5006, 0x99); // 239.255.77.1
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
    }
}

INSTANTIATE_TEST_SUITE_P(Wires, RxHostile, testing::Values("inproc", "packet"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

} // namespace
} // namespace kestavox::test
