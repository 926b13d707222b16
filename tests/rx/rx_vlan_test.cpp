// VLAN-tagged frames to a stream's group and port, on both wires and for every kind of striding
// and placement stream: a stream on the port's own interface counts no tag in its network
// headers, so a frame with one tag reaches it as the datagram it carries, whole and where the
// stream reads it, and one with two tags, whose headers the port does not read past them, is
// counted and not delivered.
#include <chrono>

#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

constexpr uint64_t k_rtp_seq = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER;

// An RTP packet of sequence number `seq` (RFC 3550 5.1) with `bytes` bytes after its header,
// so that a placement stream places it as readily as a striding one takes it.
std::vector<uint8_t> rtp(uint16_t seq, size_t bytes) {
    std::vector<uint8_t> p = pattern_payload(12 + bytes, seq);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
}

// The frame with tags (TPID, TCI) inserted after its source address, outermost first.
std::vector<uint8_t> tagged(std::vector<uint8_t> f,
                            const std::vector<std::pair<uint16_t, uint16_t>>& tags) {
    std::vector<uint8_t> bytes;
    for (const auto& [tpid, tci] : tags)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(tpid >> 8), static_cast<uint8_t>(tpid),
                                   static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci)});
    f.insert(f.begin() + 12, bytes.begin(), bytes.end());
    return f;
}

struct StreamKind {
    const char* name;
    kvox_in_stream_type_t type;
    int hdr; // header block, -1: none
    uint64_t attr_flags;
};

// What a stream hands out of one packet.
struct Taken {
    std::vector<uint8_t> hdr, data;
    bool operator==(const Taken&) const = default;
};

class RxVlan : public RxOnWire {
protected:
    // Everything the stream holds now, in order; stops at the first empty chunk.
    std::vector<Taken> take_all() {
        std::vector<Taken> got;
        for (int polls = 0; polls < 16; ++polls) {
            kvox_in_completion c{};
            const kvox_status_t rc = kvox_in_get_next_chunk(m_id, 0, 64, 0, 0, &c);
            EXPECT_EQ(rc, KVOX_OK);
            for (uint32_t i = 0; i < c.chunk_size; ++i) {
                const kvox_in_packet_info& info = c.packet_info_arr[i];
                Taken t;
                const auto* d =
                    static_cast<const uint8_t*>(c.data_ptr) + size_t{i} * m_data.stride_size;
                t.data.assign(d, d + info.data_size);
                if (info.hdr_size != 0) {
                    const auto* h =
                        static_cast<const uint8_t*>(c.hdr_ptr) + size_t{i} * m_hdr.stride_size;
                    t.hdr.assign(h, h + info.hdr_size);
                }
                got.push_back(std::move(t));
            }
            if (c.chunk_size == 0)
                break;
        }
        return got;
    }
    // Takes until `count` packets came, or a generous deadline for the packet wire passed.
    std::vector<Taken> take(size_t count) {
        std::vector<Taken> got;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
            engine().step();
            for (Taken& t : take_all())
                got.push_back(std::move(t));
        }
        return got;
    }
};

TEST_P(RxVlan, OneTagComesOffTwoAreCountedForEveryStreamKind) {
    const StreamKind kinds[] = {
        {"raw, the whole frame", KVOX_RAW_PACKET, -1, 0},
        {"header-data split", KVOX_APP_PROTOCOL_PACKET, 16, 0},
        {"placed by RTP sequence number", KVOX_APP_PROTOCOL_PACKET, -1, k_rtp_seq},
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint16_t>> tags;
        bool delivered;
    };
    const Case cases[] = {
        {"untagged", {}, true},
        {"VLAN 5", {{0x8100, 0x0005}}, true},
        {"priority tag, VLAN 0", {{0x8100, 0xa000}}, true},
        {"service tag, VLAN 7", {{0x88a8, 0x0007}}, true},
        {"two tags", {{0x88a8, 0x0007}, {0x8100, 0x0005}}, false},
    };
    uint16_t offset = 0;
    for (const StreamKind& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(create(k.type, 64, 1400, k.hdr, k.attr_flags), KVOX_OK);
        const kvox_in_flow_attr f = flow(0xEFFF4D02, own_port(1 + offset++), 0x42);
        ASSERT_EQ(kvox_in_attach_flow(m_id, const_cast<kvox_in_flow_attr*>(&f)), KVOX_OK);
        // What the stream must hand out of a datagram of this payload.
        const auto expected = [&](const std::vector<uint8_t>& payload) {
            Taken t;
            if (k.type == KVOX_RAW_PACKET)
                t.data = frame(datagram(f, payload));
            else if (k.hdr > 0) {
                t.hdr.assign(payload.begin(), payload.begin() + k.hdr);
                t.data.assign(payload.begin() + k.hdr, payload.end());
            } else
                t.data = payload;
            return t;
        };
        uint16_t seq = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each between two untagged ones, in the order of their sequence numbers; one that
            // is not delivered leaves a gap there.
            const std::vector<uint8_t> before = rtp(seq++, 90), payload = rtp(seq++, 100),
                                       after = rtp(seq++, 110);
            const uint64_t no_rule = port_counter("rx_drop_no_rule");
            put({frame(datagram(f, before)), tagged(frame(datagram(f, payload)), c.tags),
                 frame(datagram(f, after))});
            std::vector<Taken> want = {expected(before), expected(after)};
            if (c.delivered)
                want.insert(want.begin() + 1, expected(payload));
            EXPECT_EQ(take(want.size()), want);
            if (!c.delivered) {
                if (on_packet_wire())
                    EXPECT_GE(port_counter("rx_drop_no_rule"), no_rule + 1);
                else
                    EXPECT_EQ(port_counter("rx_drop_no_rule"), no_rule + 1);
            }
        }
        ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
}

INSTANTIATE_TEST_SUITE_P(Wires, RxVlan, testing::Values("inproc", "packet"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

} // namespace
} // namespace kestavox::test
