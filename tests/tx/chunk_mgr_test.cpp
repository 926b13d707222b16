// Chunk managers over send rings of the software adapter: their chunks' entries, the queues the
// chunks move through, and the frames their commits become.
#include <endian.h>

#include <cstring>
#include <stdexcept>

#include "core/kestavox_exceptions.h"
#include "core/tx/chunk_mgr.h"
#include "core/tx/dynamic_chunk.h"
#include "core/tx/static_chunk.h"
#include "tests/tx/ring_fixture.h"

namespace kestavox::test {
namespace {

class ChunkMgrTest : public RingTxTest {
protected:
    // Destroys the manager before the base fixture's teardown, so it goes before the ring state it
    // was built over.
    void TearDown() override {
        m_mgr.reset();
        RingTxTest::TearDown();
    }

    // A media manager over library memory: `blocks` blocks of `chunks` chunks of `sizes`.
    void make_media(std::vector<uint16_t>& sizes, uint64_t chunks, uint16_t app_hdr_stride = 0,
                    uint64_t blocks = 1) {
        // Every block shares one size array and chunk count; the attribute points into m_blocks
        // and sizes, so both must outlive the manager.
        m_blocks.assign(blocks, kvox_mem_block{});
        for (auto& b : m_blocks) {
            b.data_size_arr = sizes.data();
            b.chunks_num = chunks;
        }
        // Packets per chunk is sizes.size() / chunks: 8 sizes over 2 chunks gives 4.
        m_attr = {sizes.size() / chunks, m_blocks.data(), blocks,
                  k_payload_stride,      app_hdr_stride,  0};
        m_mgr = std::make_unique<ChunkMgr>(m_attr, tx_rings{m_ring, nullptr});
    }

    // The frame a packet's two entries describe.
    static std::vector<uint8_t> frame_of(const Chunk& c, size_t k) {
        std::vector<uint8_t> f;
        for (int e = 0; e < 2; ++e) {
            // Packet k owns entries 2k and 2k+1 on the first ring; their big-endian addresses and
            // lengths are converted to host order and the bytes joined, then reference checksums
            // are filled in so the frame can match what the tap captured.
            const kesta_sge& s = c.m_sges[0][2 * k + e];
            const uint8_t* p = reinterpret_cast<const uint8_t*>(be64toh(s.addr));
            f.insert(f.end(), p, p + be32toh(s.length));
        }
        return swa::test::with_reference_checksums(f, true, true);
    }

    void send_and_expect(Chunk& c) {
        uint64_t now = 0;
        // Commits every packet in use; one engine step then moves them to the tap, and each
        // captured frame must equal the one its entries describe, in order.
        const size_t written = m_ring->commit(c, now, c.m_packets_in_use, 0, true, false);
        ASSERT_GT(written, 0u);
        engine().step(t0);
        auto out = m_tap.take();
        ASSERT_EQ(out.size(), c.m_packets_in_use);
        for (size_t k = 0; k < out.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(out[k].bytes, frame_of(c, k));
        }
    }

    std::vector<kvox_mem_block> m_blocks;
    kvox_buffer_attr m_attr{};
    std::unique_ptr<ChunkMgr> m_mgr;
};

TEST_F(ChunkMgrTest, LibraryMemoryOfUniformPacketsGetsAPatternKey) {
    ASSERT_EQ(open_ring(8, nullptr, true, 42 + 1000), KVOX_OK);
    std::vector<uint16_t> sizes(8, 1000);
    make_media(sizes, 2);
    EXPECT_NE(m_ring->get_pattern_entry().lkey, 0u);
    EXPECT_TRUE(m_ring->is_mp_wqe_enabled());
    // Library memory must cover at least 8 packets at the payload stride.
    EXPECT_GE(m_mgr->get_mem_obtained(), uint64_t{8} * k_payload_stride);
    auto* c = static_cast<StaticChunk*>(m_mgr->get_next_avail_chunk(true));
    ASSERT_NE(c, nullptr);
    // 8 sizes over 2 chunks gives 4 packets per chunk.
    EXPECT_EQ(c->m_packets_in_use, 4u);
    std::memset(c->m_payload, 0x5A, 4 * k_payload_stride);
    send_and_expect(*c);
    // With a pattern key, all four packets go out as a single multi-packet WQE.
    EXPECT_EQ(c->m_wqe_count[0], 1u); // one multi-packet WQE
}

// A chunk already posted on one of its rings is in flight there: cancelling it must not hand
// it out again before that ring completes it.
TEST_F(ChunkMgrTest, CancelSendsAHalfPostedChunkToThePollQueue) {
    ASSERT_EQ(open_ring(8), KVOX_OK);
    std::vector<uint16_t> sizes(8, 1000);
    make_media(sizes, 2);
    Chunk* half = m_mgr->get_next_avail_chunk(true);
    Chunk* untouched = m_mgr->get_next_avail_chunk(true);
    ASSERT_NE(half, nullptr);
    ASSERT_NE(untouched, nullptr);
    // Marks the first chunk posted on ring 0 only; cancelling must then return 0, park it on the
    // poll queue and put the untouched chunk back as free.
    half->m_state[0] = Chunk::k_posted;
    EXPECT_EQ(m_mgr->cancel_all_unsent_chunks(), 0);
    EXPECT_EQ(m_mgr->front_chunk_in_poll(), half);
    EXPECT_EQ(m_mgr->front_chunk_free(), untouched);
    EXPECT_EQ(m_mgr->free_count(), 1u);
    // Releasing posted chunks returns the parked one to the free queue and resets its ring-0 state
    // to ready.
    m_mgr->release_posted_chunks();
    EXPECT_EQ(m_mgr->free_count(), 2u);
    EXPECT_EQ(half->m_state[0], Chunk::k_ready);
}

// One pattern key spans one payload region, packet i at i payload strides from its start.
TEST_F(ChunkMgrTest, MultiPacketWqesNeedOneEvenPayloadRegion) {
    struct Case {
        const char* name;
        uint16_t stride;
        bool block0_own, block1_own;
        uint64_t blocks;
        bool mp;
    };
    // A pattern key is expected only when every block is library memory and each block's end keeps
    // the next block at the stride spacing; an application block in either position breaks the
    // single region.
    const Case cases[] = {
        {"library memory, one block", 1000, false, false, 1, true},
        {"library memory, blocks on cache lines", 1024, false, false, 2, true},
        // 4 x 1000 bytes end mid-line: the next block starts after padding.
        {"library memory, padded blocks", 1000, false, false, 2, false},
        {"application block, then library", 1024, true, false, 2, false},
        {"library, then application block", 1024, false, true, 2, false},
    };
    std::vector<uint8_t> own(4 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open_ring(16, nullptr, true, 42 + 1000), KVOX_OK);
        std::vector<uint16_t> sizes(4, 1000);
        kvox_mem_block blocks[2] = {};
        for (auto& b : blocks) {
            b.data_size_arr = sizes.data();
            b.chunks_num = 1;
        }
        blocks[0].data_ptr = c.block0_own ? own.data() : nullptr;
        blocks[1].data_ptr = c.block1_own ? own.data() : nullptr;
        const kvox_buffer_attr attr{4, blocks, c.blocks, c.stride, 0, 0};
        {
            // Scoped so the manager is gone before the ring is reset for the next case.
            ChunkMgr mgr(attr, tx_rings{m_ring, nullptr});
            EXPECT_EQ(m_ring->is_mp_wqe_enabled(), c.mp);
            EXPECT_EQ(m_ring->get_pattern_entry().lkey != 0, c.mp);
        }
        m_ring.reset();
    }
}

TEST_F(ChunkMgrTest, ApplicationHeadersTravelBehindTheNetworkHeader) {
    // Lets the ring carry user headers of up to 12 bytes, matching the header stride of 12 given
    // below.
    m_base.max_usr_hdr = 12;
    ASSERT_EQ(open_ring(4, nullptr, true, 42 + 1000), KVOX_OK);
    std::vector<uint16_t> sizes{1000, 900, 0, 1000};
    make_media(sizes, 1, 12);
    EXPECT_FALSE(m_ring->is_mp_wqe_enabled()); // no pattern key with application headers
    auto* c = static_cast<StaticChunk*>(m_mgr->get_next_avail_chunk(true));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->m_packets_in_use, 2u); // the empty third packet ends the chunk
    UserHdrChunk* h = c->get_user_hdrs();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->m_exposed_sizes, nullptr);
    for (int k = 0; k < 2; ++k) {
        // Exposes 12 bytes for each of the two packets, filled 0xA0 and 0xA1; update_chunk_sizes
        // then checks them against the 12-byte stride.
        h->m_exposed_sizes[k] = 12;
        std::memset(h->m_hdr_addr + k * 12, 0xA0 + k, 12);
    }
    ASSERT_EQ(c->update_chunk_sizes(), KVOX_OK);
    // Copies each header in behind the 42-byte network header, so packet 1's entry at index 2
    // holds 0xA1 at offset 42 and its length grows to 54.
    c->copy_usr_hdr_to_net_sge();
    send_and_expect(*c);
    const uint8_t* stride = reinterpret_cast<const uint8_t*>(be64toh(c->m_sges[0][2].addr));
    EXPECT_EQ(stride[42], 0xA1);
    EXPECT_EQ(be32toh(c->m_sges[0][2].length), 42u + 12);

    // A header larger than its stride is refused.
    h->m_exposed_sizes[0] = 13;
    EXPECT_EQ(c->update_chunk_sizes(), KVOX_ERR_NO_MEMORY);
}

TEST_F(ChunkMgrTest, InvalidBufferDescriptionsAreRefused) {
    ASSERT_EQ(open_ring(8), KVOX_OK);
    std::vector<uint16_t> sizes(4, 1000);
    kvox_mem_block block{};
    block.data_size_arr = sizes.data();
    block.chunks_num = 1;
    struct Case {
        const char* name;
        kvox_buffer_attr attr;
        uint64_t chunks_num;
        uint16_t first_size;
        bool param_exception;
    };
    // Each malformed attribute set must throw std::invalid_argument, except a zero first packet
    // size, which throws ParamException carrying KVOX_ERR_BAD_PARAM_2; no case may build a
    // manager.
    const Case cases[] = {
        {"no packets per chunk", {0, &block, 1, k_payload_stride, 0, 0}, 1, 1000, false},
        {"no blocks", {4, &block, 0, k_payload_stride, 0, 0}, 1, 1000, false},
        {"no stride", {4, &block, 1, 0, 0, 0}, 1, 1000, false},
        {"no chunks in the block", {4, &block, 1, k_payload_stride, 0, 0}, 0, 1000, false},
        {"chunk larger than the queue",
         {100000, &block, 1, k_payload_stride, 0, 0},
         1,
         1000,
         false},
        {"empty first packet", {4, &block, 1, k_payload_stride, 0, 0}, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is edited per case because every case's attributes point at it.
        block.chunks_num = c.chunks_num;
        sizes[0] = c.first_size;
        try {
            ChunkMgr mgr(c.attr, tx_rings{m_ring, nullptr});
            ADD_FAILURE() << "accepted";
        } catch (const ParamException& e) {
            EXPECT_TRUE(c.param_exception);
            EXPECT_EQ(e.status(), KVOX_ERR_BAD_PARAM_2);
        } catch (const std::invalid_argument&) {
            EXPECT_FALSE(c.param_exception);
        }
    }
}

TEST_F(ChunkMgrTest, SkippedChunksRejoinInCreationOrder) {
    ASSERT_EQ(open_ring(8), KVOX_OK);
    ChunkMgr mgr(2, 4, tx_rings{m_ring, nullptr}, 1);
    // Takes every available chunk without posting, records its index and then frees them all again
    // in that order, so each call sees the current free-queue order.
    auto order = [&] {
        std::vector<uint32_t> out;
        while (Chunk* c = mgr.get_next_avail_chunk(false))
            out.push_back(c->m_chunk_index);
        for (uint32_t i : out)
            mgr.push_chunk_to_free_q(mgr.get_chunk(i));
        return out;
    };
    // Chunk 0 is in flight; 1 and 2 are skipped and wait for it.
    mgr.get_next_avail_chunk(true);
    // Chunk 0 moves from the user queue to the poll queue, where it stays until completed.
    mgr.cycle_user_to_poll_q();
    mgr.skip_chunks_in_free_q(2);
    EXPECT_EQ(order(), (std::vector<uint32_t>{3}));
    EXPECT_TRUE(mgr.is_busy());
    // Completing chunk 0 frees it and releases the two skipped chunks after it, so the order
    // becomes 3, 0, 1, 2.
    mgr.cycle_poll_to_free_q();
    EXPECT_EQ(order(), (std::vector<uint32_t>{3, 0, 1, 2}));
    EXPECT_FALSE(mgr.is_busy());

    // A skip with no free chunk stages nothing; cancelling keeps creation order.
    while (mgr.get_next_avail_chunk(true)) {
    }
    // Every chunk was taken above, so there is nothing to skip; cancelling then returns all of
    // them in the order shown.
    mgr.skip_chunks_in_free_q(1);
    EXPECT_EQ(mgr.cancel_all_unsent_chunks(), 0);
    EXPECT_EQ(order(), (std::vector<uint32_t>{3, 0, 1, 2}));
    EXPECT_EQ(mgr.front_chunk_to_send(), nullptr);
}

TEST_F(ChunkMgrTest, GenericCommitsWriteTheirEntries) {
    ASSERT_EQ(open_ring(8), KVOX_OK);
    ChunkMgr mgr(2, 4, tx_rings{m_ring, nullptr}, 1);
    make_payload(2);
    auto* c = static_cast<DynamicChunk*>(mgr.get_next_avail_chunk(true));
    ASSERT_NE(c, nullptr);
    uint8_t app_hdr[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Packet 0 is one 300-byte payload entry; packet 1 is an 8-byte header without a key, followed
    // by 200 payload bytes.
    kvox_iov one[1] = {{reinterpret_cast<uint64_t>(m_payload.data()), 300, m_payload_key}};
    kvox_iov two[2] = {
        {reinterpret_cast<uint64_t>(app_hdr), 8, 0},
        {reinterpret_cast<uint64_t>(m_payload.data() + k_payload_stride), 200, m_payload_key}};
    kvox_packet packets[2] = {{one, 1}, {two, 2}};
    kvox_chunk chunk{packets, 2};
    // With no destination, the application header is copied to offset 42 of packet 1's stride.
    ASSERT_TRUE(c->update_chunk_sges(&chunk, nullptr, 0));
    send_and_expect(*c);
    const uint8_t* stride = reinterpret_cast<const uint8_t*>(be64toh(c->m_sges[0][2].addr));
    EXPECT_EQ(std::memcmp(stride + 42, app_hdr, 8), 0);

    // To a multicast group: the destination MAC, address and port follow it.
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = inet_addr("239.1.2.3");
    group.sin_port = htons(6000);
    ASSERT_TRUE(c->update_chunk_sges(&chunk, reinterpret_cast<sockaddr*>(&group), 0));
    const uint8_t mac[] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(stride, mac, 6), 0);
    EXPECT_EQ(std::memcmp(stride + 42 - 28 + 16, &group.sin_addr, 4), 0);

    struct Case {
        const char* name;
        kvox_chunk chunk;
        const char* to;
    };
    kvox_iov big_hdr[2] = {{reinterpret_cast<uint64_t>(app_hdr), 64, 0}, one[0]};
    kvox_packet big[2] = {{one, 1}, {big_hdr, 2}};
    kvox_packet three[1] = {{two, 3}};
    // update_chunk_sges must return false for a 64-byte header against its stride, for zero
    // packets, for three packets in a two-packet chunk, for three entries in one packet and for a
    // unicast destination.
    const Case refused[] = {
        {"header beyond its stride", {big, 2}, nullptr},
        {"no packets", {packets, 0}, nullptr},
        {"more packets than the chunk", {packets, 3}, nullptr},
        {"three entries", {three, 1}, nullptr},
        {"unicast destination", {packets, 2}, "10.0.0.1"},
    };
    for (const Case& r : refused) {
        SCOPED_TRACE(r.name);
        // Each case starts from the group address and overwrites it only when the case names its
        // own destination.
        sockaddr_in to = group;
        if (r.to)
            to.sin_addr.s_addr = inet_addr(r.to);
        EXPECT_FALSE(
            c->update_chunk_sges(&r.chunk, r.to ? reinterpret_cast<sockaddr*>(&to) : nullptr, 0));
    }
}

} // namespace
} // namespace kestavox::test
