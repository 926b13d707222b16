// The completion handlers on queues in plain memory: completions written byte for byte as the
// adapter writes them, work requests and doorbell records read back as the adapter reads them.
#include <endian.h>

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/rx/rx_handler.h"
#include "core/rx/rx_handler_dpp.h"

namespace kestavox {
namespace {

// One completion as a test describes it; the defaults make a good packet of 100 bytes at stride 0
// with opcode 0x2, and Queues::complete writes each field at its own byte offset.
struct Cqe {
    uint8_t checksum = 0x06; // both sums good
    uint32_t byte_count = 100;
    uint16_t stride = 0;
    uint32_t sequence = 0;
    uint64_t timestamp = 0x0102030405060708;
    uint32_t flow_tag = 0x78563412;
    uint8_t opcode = 0x2;
};

// A completion queue and a receive queue in memory, as the adapter would lay them out.
class Queues {
public:
    // WQE slots are 32 bytes each and start filled with 0xAB, so a slot the handler never wrote
    // reads back as 0xABABABAB.
    Queues(uint32_t cqes, uint32_t cqe_size, uint32_t wqe_slots)
        : m_cqes(cqes), m_cqe_size(cqe_size), m_cq_buf(size_t{cqes} * cqe_size),
          m_wq_buf(size_t{wqe_slots} * 32, 0xAB) {
        // Opcode 0xF with owner bit 1: the first pass writes owner 0, so no slot counts as a new
        // completion until complete() writes it.
        for (uint32_t i = 0; i < cqes; ++i)
            m_cq_buf[size_t{i} * cqe_size + cqe_size - 1] = 0xF1; // invalid, owner 1
        cq.buf = m_cq_buf.data();
        cq.dbrec = m_cq_dbrec.data();
        cq.cqe_cnt = cqes;
        cq.cqe_size = cqe_size;
        cq.cqn = 7;
        wq.buf = m_wq_buf.data();
        wq.wqe_cnt = wqe_slots;
        wq.stride = 32;
        // The WQ record is a single word read by rq_producer; the CQ record is two words, of which
        // cq_consumer reads only the first.
        wq.dbrec = &m_wq_dbrec;
        wq.wq_num = 9;
    }

    // The adapter's next completion, with the owner bit of its pass.
    void complete(const Cqe& c) {
        // m_produced counts every completion ever written, so the slot wraps with the modulo. With
        // 8 entries, the tenth completion (m_produced 9) goes into slot 1.
        uint8_t* slot = m_cq_buf.data() + size_t{m_produced % m_cqes} * m_cqe_size;
        // The 64-byte completion sits in the last 64 bytes of its slot; with 128-byte entries that
        // is the second half.
        uint8_t* e = slot + m_cqe_size - 64;
        std::memset(e, 0, 64);
        // Sequence, byte count, timestamp and stride index are stored big-endian.
        put32(e + 8, c.sequence);
        e[28] = c.checksum;
        put32(e + 44, c.byte_count);
        const uint64_t ts = htobe64(c.timestamp);
        std::memcpy(e + 48, &ts, 8);
        // The flow tag is copied without a swap, which is why the handler hands it back unchanged.
        std::memcpy(e + 56, &c.flow_tag, 4);
        e[60] = static_cast<uint8_t>(c.stride >> 8);
        e[61] = static_cast<uint8_t>(c.stride);
        // Only the error opcode writes bytes 52 to 55, which lie inside the timestamp field
        // written above.
        if (c.opcode == 0xe) {
            e[52] = 0x11;
            e[53] = 0x22;
            e[54] = 0x33;
            e[55] = 0x44;
        }
        // High nibble is the opcode, low bit the pass parity. With 8 entries, m_produced 9 is pass
        // 1, so the owner bit is 1.
        e[63] = static_cast<uint8_t>(c.opcode << 4 | ((m_produced / m_cqes) & 1));
        ++m_produced;
    }
    // The consumer counter is stored big-endian in the record's first word.
    uint32_t cq_consumer() const { return be32toh(m_cq_dbrec[0]); }
    uint32_t rq_producer() const { return be32toh(m_wq_dbrec); }
    // Length, key and address of the WQE in a slot.
    std::array<uint64_t, 3> wqe(uint32_t slot) const {
        // Length, key and address fill the last 16 bytes of the slot, all big-endian.
        const uint8_t* w = m_wq_buf.data() + size_t{slot} * 32;
        uint32_t len, key;
        uint64_t addr;
        std::memcpy(&len, w + 16, 4);
        std::memcpy(&key, w + 20, 4);
        std::memcpy(&addr, w + 24, 8);
        return {be32toh(len), be32toh(key), be64toh(addr)};
    }

    kestavox_hw_cq cq;
    kestavox_hw_wq wq;

private:
    static void put32(uint8_t* p, uint32_t v) {
        v = htobe32(v);
        std::memcpy(p, &v, 4);
    }
    uint32_t m_cqes;
    uint32_t m_cqe_size;
    std::vector<uint8_t> m_cq_buf;
    std::vector<uint8_t> m_wq_buf;
    std::array<uint32_t, 2> m_cq_dbrec{};
    uint32_t m_wq_dbrec = 0;
    uint32_t m_produced = 0;
};

// Each WQE covers 4 strides of 256 bytes, 1024 bytes in all.
constexpr uint32_t k_strides = 4;
constexpr uint32_t k_stride_bytes = 256;

// Entry i starts at 0x10000 + i * 1024, is 1024 bytes long and uses key 0x500 + i. For example,
// entry 2 is at 0x10800 with key 0x502.
std::vector<kesta_sge> sges(uint32_t count) {
    std::vector<kesta_sge> v;
    for (uint32_t i = 0; i < count; ++i)
        v.push_back({0x10000 + uint64_t{i} * k_strides * k_stride_bytes, k_strides * k_stride_bytes,
                     0x500 + i});
    return v;
}

// The outputs start at zero, so a poll that does not write them leaves them reading 0.
struct Polled {
    int result;
    uint16_t byte_count = 0;
    uint32_t flow_tag = 0;
    uint64_t timestamp = 0;
};

Polled poll(RxHandler& h) {
    Polled p{};
    p.result = h.poll_cqe(p.byte_count, p.flow_tag, p.timestamp);
    return p;
}

TEST(RxHandler, PostsEveryScatterEntryIntoTheLargerRing) {
    // Five WQEs in a ring of eight slots: the scatter entries wrap at five, the slots at eight.
    Queues q(64, 64, 8);
    // The constructor posts all five entries at once, so the producer record reads 5 before any
    // completion arrives.
    RxHandler h(q.wq, q.cq, sges(5), k_strides, k_stride_bytes);
    EXPECT_EQ(q.rq_producer(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(q.wqe(i), (std::array<uint64_t, 3>{k_strides * k_stride_bytes, 0x500 + i,
                                                     0x10000 + uint64_t{i} * 1024}));
    EXPECT_EQ(q.wqe(5)[1], 0xABABABABu) << "slot 5 untouched";

    // Using up WQE 0 posts its entry again, into slot 5.
    for (uint16_t s = 0; s < k_strides; ++s)
        q.complete({.stride = s});
    for (uint16_t s = 0; s < k_strides; ++s)
        EXPECT_EQ(poll(h).result, RX_POLL_PACKET) << s;
    // Only WQE 0 is posted again, so the producer moves from 5 to 6.
    EXPECT_EQ(q.rq_producer(), 6u);
    EXPECT_EQ(q.wqe(5), (std::array<uint64_t, 3>{1024, 0x500, 0x10000}));
    EXPECT_EQ(q.cq_consumer(), 4u) << "the CQ record moves when a WQE completes";
    // Four strides were used, so the next packet starts WQE 1 at stride index 4, and the count
    // inside the new WQE is back to 0.
    EXPECT_EQ(h.first_stride_index(), k_strides);
    EXPECT_EQ(h.strides_consumed(), 0u);
}

TEST(RxHandler, PacketFieldsAsStored) {
    Queues q(64, 64, 4);
    RxHandler h(q.wq, q.cq, sges(4), k_strides, k_stride_bytes);
    // Before any completion is written, the slots still carry the initial owner bit 1.
    EXPECT_EQ(poll(h).result, RX_POLL_EMPTY);
    q.complete({.byte_count = 200, .stride = 0});
    const Polled p = poll(h);
    EXPECT_EQ(p.result, RX_POLL_PACKET);
    EXPECT_EQ(p.byte_count, 200);
    EXPECT_EQ(p.flow_tag, 0x78563412u) << "as stored, byte-swapped later";
    // The timestamp is returned in the byte order the completion stores, which is big-endian.
    EXPECT_EQ(p.timestamp, htobe64(0x0102030405060708));
    EXPECT_EQ(h.strides_consumed(), 1u);
    EXPECT_EQ(poll(h).result, RX_POLL_EMPTY);
    EXPECT_EQ(h.consumer_counter(), 1u);
}

TEST(RxHandler, BadEntriesStillCountTheirStrides) {
    struct Case {
        const char* name;
        Cqe cqe;
    };
    // 257 bytes is one byte more than a 256-byte stride holds.
    const Case cases[] = {
        {"L4 checksum bad", {.checksum = 0x04}},
        {"L3 checksum bad", {.checksum = 0x02}},
        {"byte count beyond the stride", {.byte_count = k_stride_bytes + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queues q(64, 64, 4);
        RxHandler h(q.wq, q.cq, sges(4), k_strides, k_stride_bytes);
        Cqe bad = c.cqe;
        bad.stride = 0;
        q.complete(bad);
        // A good completion follows each bad one to show the stride count carries on: bad at
        // stride 0, good at stride 1.
        q.complete({.stride = 1});
        EXPECT_EQ(poll(h).result, RX_POLL_BAD_PACKET);
        EXPECT_EQ(h.strides_consumed(), 1u);
        EXPECT_EQ(poll(h).result, RX_POLL_PACKET);
        EXPECT_EQ(h.strides_consumed(), 2u);
    }
}

TEST(RxHandler, LastStrideOfTheBufferEndsTheChunkAndWraps) {
    Queues q(64, 64, 4);
    RxHandler h(q.wq, q.cq, sges(2), k_strides, k_stride_bytes);
    for (uint16_t i = 0; i < 2 * k_strides; ++i)
        q.complete({.stride = static_cast<uint16_t>(i % k_strides)});
    std::vector<int> results;
    for (uint32_t i = 0; i < 2 * k_strides; ++i)
        results.push_back(poll(h).result);
    // The first seven strides each give 0; stride 3 of the second and last WQE gives the distinct
    // result 3.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(h.first_stride_index(), 0u) << "the next packet is stride 0 of WQE 0";
    EXPECT_EQ(h.strides_consumed(), 0u);
    // Both WQEs are posted again: 2 at construction plus 2 more makes 4.
    EXPECT_EQ(q.rq_producer(), 4u) << "both WQEs posted again";
    // WQE 0 went back into slot 2 and WQE 1 into slot 3, so slot 3 holds address 0x10000 + 1024.
    EXPECT_EQ(q.wqe(3)[2], 0x10000u + 1024) << "WQE 1 went to slot 3";
}

TEST(RxHandler, FillerThatCompletesTheLastWqeIsBadNotLast) {
    Queues q(64, 64, 1);
    RxHandler h(q.wq, q.cq, sges(1), k_strides, k_stride_bytes);
    q.complete({.stride = 0});
    // The high bit of the byte count marks this completion as filler.
    q.complete({.byte_count = 0x80000000u, .stride = 3}); // pads the rest of the WQE
    EXPECT_EQ(poll(h).result, RX_POLL_PACKET);
    EXPECT_EQ(poll(h).result, RX_POLL_BAD_PACKET);
    EXPECT_EQ(h.first_stride_index(), 0u);
    EXPECT_EQ(h.strides_consumed(), 0u);
    // The single WQE was posted again after the filler finished it, so the producer moves from 1
    // to 2.
    EXPECT_EQ(q.rq_producer(), 2u);
}

TEST(RxHandler, ErrorCompletionIsConsumedAndReported) {
    Queues q(64, 64, 4);
    RxHandler h(q.wq, q.cq, sges(4), k_strides, k_stride_bytes);
    q.complete({.opcode = 0xe});
    q.complete({.stride = 0});
    EXPECT_EQ(poll(h).result, RX_POLL_ERROR);
    // The error entry is consumed, so it is not read a second time.
    EXPECT_EQ(h.consumer_counter(), 1u);
    EXPECT_EQ(poll(h).result, RX_POLL_PACKET) << "the next poll reads the next entry";
}

TEST(RxHandler, OwnerBitFollowsThePassOverTheRing) {
    // 128-byte entries: the completion is the second half of each slot.
    Queues q(8, 128, 4);
    // The handler uses 64 strides of 64 bytes, so stride indices run from 0 to 63 across the
    // passes.
    RxHandler h(q.wq, q.cq, sges(4), 64, 64);
    // Three passes over the 8 entries write owner bits 0, 1 and 0 in turn.
    for (uint32_t pass = 0; pass < 3; ++pass) {
        for (uint16_t i = 0; i < 8; ++i)
            q.complete(
                {.byte_count = 40u + i, .stride = static_cast<uint16_t>((pass * 8 + i) % 64)});
        for (uint16_t i = 0; i < 8; ++i) {
            const Polled p = poll(h);
            ASSERT_EQ(p.result, RX_POLL_PACKET) << pass << " " << i;
            EXPECT_EQ(p.byte_count, 40 + i);
        }
        // After eight polls, the next slot still holds the previous pass's owner bit.
        EXPECT_EQ(poll(h).result, RX_POLL_EMPTY) << "an entry of the last pass is not ours";
    }
}

// Placement order.

Polled poll_dpp(RxHandlerDpp& h, bool clean, uint32_t& first, uint32_t& last) {
    Polled p{};
    p.result = h.poll_cqe_dpp(clean, p.byte_count, p.flow_tag, p.timestamp, first, last);
    return p;
}

TEST(RxHandlerDpp, RangeGrowsUpAndDownAndBreaks) {
    Queues q(64, 64, 1);
    // The tests expect the window to be the smaller of the buffer size and the mask plus one. Here
    // 1024 is smaller than 65536, so the window is 1024.
    RxHandlerDpp h(q.wq, q.cq, 1024, 0xffff, 1500);
    EXPECT_EQ(h.seqn_window(), 1024u);
    uint32_t bytes = 0;
    // The byte count is a running total, and each packet's size is the difference from the
    // previous completion's total. Every call adds 100.
    auto add = [&](uint32_t seq, uint32_t len = 100) {
        bytes += len;
        q.complete({.byte_count = bytes, .sequence = seq});
    };
    add(100);
    add(101);
    add(99);
    add(150);
    uint32_t first = 0, last = 0;
    // With clean set, the range restarts at the packet itself: 100 to 100.
    EXPECT_EQ(poll_dpp(h, true, first, last).result, RX_POLL_PACKET);
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(last, 100u);
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_PACKET);
    EXPECT_EQ(last, 101u);
    // 99 is next to the range's first index, so the range grows downwards. Its size is again 100,
    // the difference between two totals.
    const Polled down = poll_dpp(h, false, first, last);
    EXPECT_EQ(down.result, RX_POLL_PACKET);
    EXPECT_EQ(down.byte_count, 100);
    EXPECT_EQ(first, 99u);
    // 150 is not next to either end of the range 99 to 101, so it is left unconsumed, and the
    // consumer counter stays at 3.
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_RANGE_BREAK);
    EXPECT_EQ(h.consumer_counter(), 3u) << "150 waits for the next chunk";
    EXPECT_EQ(q.cq_consumer(), 3u) << "each entry taken is handed back at once";
    // A clean poll starts a new range with the entry that broke the last one.
    EXPECT_EQ(poll_dpp(h, true, first, last).result, RX_POLL_PACKET);
    EXPECT_EQ(first, 150u);
}

TEST(RxHandlerDpp, LastIndexOfTheWindowEndsTheChunk) {
    Queues q(64, 64, 1);
    // The mask plus one, 8192, is smaller than 16384, so the window is 8192.
    RxHandlerDpp h(q.wq, q.cq, 16384, 0x1fff, 1500); // eCPRI: 8192 indices
    EXPECT_EQ(h.seqn_window(), 8192u);
    q.complete({.byte_count = 10, .sequence = 8190});
    q.complete({.byte_count = 20, .sequence = 8191});
    q.complete({.byte_count = 30, .sequence = 0});
    uint32_t first = 0, last = 0;
    EXPECT_EQ(poll_dpp(h, true, first, last).result, RX_POLL_PACKET);
    // 8191 is the window's last index, so it ends the range even though index 0 follows.
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_LAST_STRIDE);
    EXPECT_EQ(last, 8191u);
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_RANGE_BREAK)
        << "index 0 never continues a range upwards";
}

TEST(RxHandlerDpp, ByteCountDifferences) {
    Queues q(64, 64, 1);
    RxHandlerDpp h(q.wq, q.cq, 1024, 0xffffffff, 1500);
    EXPECT_EQ(h.seqn_window(), 1024u) << "the extended number's window is the buffer";
    uint32_t first = 0, last = 0;
    // The counter wraps: the difference is taken modulo 2^32.
    q.complete({.byte_count = 0xFFFFFFF0u, .sequence = 5});
    // The difference from a starting total of zero is 0xFFFFFFF0, far more than one packet.
    EXPECT_EQ(poll_dpp(h, true, first, last).result, RX_POLL_BAD_PACKET)
        << "a lapped counter's difference spans many packets";
    // 0x10 - 0xFFFFFFF0 modulo 2^32 is 0x20.
    q.complete({.byte_count = 0x00000010u, .sequence = 6});
    const Polled p = poll_dpp(h, true, first, last);
    EXPECT_EQ(p.result, RX_POLL_PACKET);
    EXPECT_EQ(p.byte_count, 0x20);
    // Nothing added: no packet, and the range stays where it was.
    q.complete({.byte_count = 0x00000010u, .sequence = 7});
    // The total did not change, so the difference is 0.
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_BAD_PACKET);
    EXPECT_EQ(last, 6u);
    // A bad checksum is reported as bad even when the byte count grows, and the range does not
    // move.
    q.complete({.checksum = 0x02, .byte_count = 0x00000050u, .sequence = 7});
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_BAD_PACKET);
    EXPECT_EQ(last, 6u);
    q.complete({.byte_count = 0x00000090u, .sequence = 7});
    EXPECT_EQ(poll_dpp(h, false, first, last).result, RX_POLL_PACKET);
    EXPECT_EQ(last, 7u);
}

} // namespace
} // namespace kestavox
