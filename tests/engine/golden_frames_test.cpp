// Work requests written by hand come out as the expected frames, with checksums that agree with
// an independent computation, and completions the library's poller accepts.
#include <poll.h>

#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {
namespace {

using GoldenFrames = EngineTest;

// A nonzero base time; every step in these tests runs at this same instant.
constexpr uint64_t t0 = 1'000'000'000'000;

// cs_flags bit 0x80 asks for the IPv4 header checksum and bit 0x40 for the UDP checksum, matching
// how the expected frame is built below. The jumbo case makes an 8900-byte frame.
TEST_F(GoldenFrames, PacketWqesBecomeFramesWithTheChecksumsTheyAskFor) {
    struct Case {
        const char* name;
        size_t payload;
        bool vlan;
        uint8_t cs_flags;
    } cases[] = {
        {"even payload, both checksums", 1200, false, 0xC0},
        {"odd payload", 101, false, 0xC0},
        {"header only", 0, false, 0xC0},
        {"VLAN tag", 333, true, 0xC0},
        {"IPv4 header checksum only", 64, false, 0x80},
        {"UDP checksum only", 64, false, 0x40},
        {"no checksum", 64, false, 0x00},
        {"jumbo", 8900 - 42, false, 0xC0},
    };
    // One queue and one poller serve every case, so the WQE index and the completion counter keep
    // advancing from case to case.
    SendQueue& sq = make_queue();
    CqPoller poller(sq.cq());
    uint16_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding the payload with the index gives each case different payload bytes.
        std::vector<uint8_t> frame = udp_frame(c.payload, c.vlan, static_cast<uint8_t>(index));
        // 14 Ethernet + 20 IPv4 + 8 UDP = 42 bytes, and 4 more with the VLAN tag.
        size_t hdr_len = c.vlan ? 46 : 42;
        // Header and payload in separate buffers, at an offset, as the send ring keeps them.
        std::vector<uint8_t> hdr(16, 0xAA);
        hdr.insert(hdr.end(), frame.begin(), frame.begin() + hdr_len);
        Buffer& h = buffer(hdr);
        std::vector<uint8_t> payload(frame.begin() + hdr_len, frame.end());
        payload.push_back(0xBB); // a key covers at least one byte
        Buffer& p = buffer(payload);
        // The segment covers `c.payload` bytes, so the extra 0xBB byte never reaches the frame.
        write_packet_wqe(sq, index, seg(h, 16, hdr_len), seg(p, 0, c.payload), true, c.cs_flags);
        ring_doorbell(sq, ++index);
        EXPECT_EQ(engine().step(t0), 1u);

        auto out = m_tap.take();
        ASSERT_EQ(out.size(), 1u);
        // udp_frame leaves both checksums zero and the reference fills only the requested ones. A
        // checksum that was not asked for must therefore come out as zero.
        EXPECT_EQ(out[0].bytes,
                  with_reference_checksums(frame, c.cs_flags & 0x80, c.cs_flags & 0x40));
        // checksums_valid checks both sums, so it can only pass when both were filled.
        if (c.cs_flags == 0xC0) {
            EXPECT_TRUE(checksums_valid(out[0].bytes));
        }
        auto cqe = poller.poll();
        ASSERT_TRUE(cqe.has_value());
        EXPECT_EQ(cqe->opcode, 0);
        // `index` was already incremented for the doorbell, so the completed WQE's counter is one
        // less.
        EXPECT_EQ(cqe->wqe_counter, index - 1);
        EXPECT_EQ(cqe->send_opcode, 0x0A);
        EXPECT_EQ(cqe->sqn, sq.sqn());
        // The completion carries the same time the tap recorded for the frame.
        EXPECT_EQ(cqe->timestamp, out[0].time);
    }
    // Exactly one completion per case, and none left over.
    EXPECT_FALSE(poller.poll().has_value());
}

// Bytes 24–25 are the IPv4 header checksum (14 + 10) and bytes 40–41 the UDP checksum (34 + 6) of
// an untagged frame.
TEST_F(GoldenFrames, KnownFrameGetsItsKnownChecksums) {
    // Checksums of this frame computed apart from both implementations.
    std::vector<uint8_t> frame = udp_frame(101);
    SendQueue& sq = make_queue();
    Buffer& b = buffer(frame);
    write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 101), false);
    ring_doorbell(sq, 1);
    engine().step(t0);
    auto out = m_tap.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes[24], 0xa4);
    EXPECT_EQ(out[0].bytes[25], 0x34);
    EXPECT_EQ(out[0].bytes[40], 0x82);
    EXPECT_EQ(out[0].bytes[41], 0x82);
}

// Eight WQEs are written, but only those below the doorbell's index run. Only WQEs 2 and 7 ask for
// a completion, so the CQ ends with exactly two entries.
TEST_F(GoldenFrames, OnlyWqesUpToTheDoorbellRunAndOnlyRequestedOnesComplete) {
    SendQueue& sq = make_queue();
    CqPoller poller(sq.cq());
    std::vector<uint8_t> frame = udp_frame(100);
    Buffer& b = buffer(frame);
    for (uint16_t i = 0; i < 8; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 100), i == 2 || i == 7);
    // WQEs sitting in the ring are not enough: without a doorbell the step sends nothing.
    EXPECT_EQ(engine().step(t0), 0u) << "no doorbell yet";
    ring_doorbell(sq, 5);
    // Doorbell 5 releases WQEs 0 to 4, of which only WQE 2 completes.
    EXPECT_EQ(engine().step(t0), 5u);
    EXPECT_EQ(m_tap.take().size(), 5u);
    auto first = poller.poll();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->wqe_counter, 2);
    EXPECT_FALSE(poller.poll().has_value());
    ring_doorbell(sq, 8);
    // Doorbell 8 releases the remaining three, WQEs 5 to 7.
    EXPECT_EQ(engine().step(t0), 3u);
    EXPECT_EQ(m_tap.take().size(), 3u);
    auto last = poller.poll();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->wqe_counter, 7);
    EXPECT_EQ(sq.cq().produced(), 2u);
}

TEST_F(GoldenFrames, MultiPacketWqeIsCutIntoPacketsThroughAPatternKey) {
    // Five packets of 42 header and 158 payload bytes, in two buffers that a pattern key
    // interleaves, as the send ring lays out a chunk.
    constexpr size_t packets = 5, payload = 158, size = 42 + payload;
    std::vector<uint8_t> headers, payloads;
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < packets; ++i) {
        std::vector<uint8_t> f = udp_frame(payload, false, static_cast<uint8_t>(i));
        // Only the first 42 bytes of each 64-byte slot are read through the pattern, so the other
        // 22 bytes are never sent.
        headers.insert(headers.end(), f.begin(), f.begin() + 64); // 64-byte header stride
        payloads.insert(payloads.end(), f.begin() + 42, f.end());
        expected.push_back(with_reference_checksums(f, true, true));
    }
    Buffer& h = buffer(headers);
    Buffer& p = buffer(payloads);
    // Each repetition of the pattern takes 42 bytes at a 64-byte stride from the headers, then 158
    // bytes at a 158-byte stride from the payloads. That is 200 bytes per packet, five times.
    qfab::pattern_mkey_element elems[] = {{h.key.get(), 42, 64}, {p.key.get(), payload, payload}};
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(
        adapter().create_pattern_mkey(nullptr, qfab::MKEY_FLAGS_ZERO_BASED, packets, 2, elems, raw),
        qfab::STATUS_OK);
    std::unique_ptr<qfab::mkey> pattern(raw);
    uint32_t lkey = 0;
    // The key is zero-based, so the segment below addresses the pattern from offset 0 rather than
    // by a buffer address.
    ASSERT_EQ(pattern->get_id(lkey), qfab::STATUS_OK);

    SendQueue& sq = make_queue();
    CqPoller poller(sq.cq());
    // The last packet is cut short: the segment ends 58 bytes into it.
    uint32_t total = static_cast<uint32_t>(size * (packets - 1) + 100);
    write_multi_packet_wqe(sq, 0, {total, lkey, 0}, size, true);
    ring_doorbell(sq, 1);
    EXPECT_EQ(engine().step(t0), 1u);
    auto out = m_tap.take();
    ASSERT_EQ(out.size(), packets);
    for (size_t i = 0; i + 1 < packets; ++i)
        EXPECT_EQ(out[i].bytes, expected[i]) << "packet " << i;
    std::vector<uint8_t> last = expected.back();
    last.resize(100);
    ASSERT_EQ(out.back().bytes.size(), 100u);
    // The short packet's UDP length still says 166: its checksum is not computed.
    EXPECT_TRUE(std::equal(out.back().bytes.begin(), out.back().bytes.begin() + 26, last.begin()));
    auto cqe = poller.poll();
    ASSERT_TRUE(cqe.has_value());
    EXPECT_EQ(cqe->timestamp, out.back().time) << "the WQE completes with its last packet";
    pattern.reset();
}

TEST_F(GoldenFrames, PiecesAtOddOffsetsGetTheReferenceChecksums) {
    // Three packets, each gathered from 43 header bytes, 3 bytes of the reserved sink and 154
    // payload bytes: every piece after the first starts at an odd offset of its frame.
    constexpr size_t packets = 3, payload = 158, size = 42 + payload;
    std::vector<uint8_t> headers, payloads;
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < packets; ++i) {
        std::vector<uint8_t> f = udp_frame(payload, false, static_cast<uint8_t>(3 * i + 1));
        // with_reference_checksums zeroes this byte before summing, so the expected frame carries
        // the correct checksum. The engine must do the same rather than sum the stale value.
        f[41] = 0x77; // a stale checksum byte the engine replaces
        // The expected frame has zeros where the sink is read, so the test requires the sink to
        // supply zero bytes.
        std::fill(f.begin() + 43, f.begin() + 46, 0);
        headers.insert(headers.end(), f.begin(), f.begin() + 64);
        payloads.insert(payloads.end(), f.begin() + 46, f.end());
        expected.push_back(with_reference_checksums(f, true, true));
    }
    Buffer& h = buffer(headers);
    Buffer& p = buffer(payloads);
    uint8_t pad[64];
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(
        adapter().create_reserved_mkey(qfab::RESERVED_MKEY_TYPE_SINK, pad, sizeof(pad), 0, raw),
        qfab::STATUS_OK);
    std::unique_ptr<qfab::mkey> sink(raw);
    qfab::pattern_mkey_element elems[] = {
        {h.key.get(), 43, 64}, {sink.get(), 3, 0}, {p.key.get(), 154, 154}};
    ASSERT_EQ(
        adapter().create_pattern_mkey(nullptr, qfab::MKEY_FLAGS_ZERO_BASED, packets, 3, elems, raw),
        qfab::STATUS_OK);
    std::unique_ptr<qfab::mkey> pattern(raw);
    uint32_t lkey = 0;
    ASSERT_EQ(pattern->get_id(lkey), qfab::STATUS_OK);

    SendQueue& sq = make_queue();
    // The first packet as a packet request cut at an odd offset, then all three as one
    // multi-packet request.
    write_packet_wqe(sq, 0, {21, lkey, 0}, {size - 21, lkey, 21}, false);
    write_multi_packet_wqe(sq, 1, {size * packets, lkey, 0}, size, true);
    ring_doorbell(sq, 2);
    // Two WQEs run, producing four frames: the single packet, then the three cut from the
    // multi-packet request.
    EXPECT_EQ(engine().step(t0), 2u);
    auto out = m_tap.take();
    ASSERT_EQ(out.size(), 1 + packets);
    // The packet WQE rebuilds the same first frame that the multi-packet WQE produces.
    EXPECT_EQ(out[0].bytes, expected[0]);
    for (size_t i = 0; i < packets; ++i)
        EXPECT_EQ(out[1 + i].bytes, expected[i]) << "packet " << i;
    pattern.reset();
}

class OwnerPasses : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

// The test runs once for each CQE size given at instantiation. 65856 WQEs in batches of 32 make
// 2058 doorbells. With a 64-entry ring, each batch is half the ring and is drained before the next
// is written.
TEST_P(OwnerPasses, CompletionsFollowTheOwnerBitAcrossTheIndexWrap) {
    // A 64-entry ring and CQ: 65536 + 320 WQEs take the 16-bit index past its wrap and the CQ
    // through more than a thousand owner passes.
    constexpr uint32_t ring = 64, batch = 32, total = 65536 + 320;
    SendQueue& sq = make_queue(ring, GetParam());
    CqPoller poller(sq.cq());
    std::vector<uint8_t> payload(4);
    Buffer& h = buffer(udp_frame(4));
    Buffer& p = buffer(payload);
    uint16_t pi = 0;
    uint32_t completions = 0;
    for (uint32_t sent = 0; sent < total; sent += batch) {
        for (uint32_t i = 0; i < batch; ++i) {
            uint16_t index = static_cast<uint16_t>(pi + i);
            // Every WQE in a batch points at the same 4-byte payload, overwritten each time.
            // Frames are built at the step, after the batch is written, so all of them carry the
            // last index written.
            std::memcpy(p.mem.data(), &index, 2);
            // Every WQE asks for a completion, so the CQ wraps twice as fast as the index.
            write_packet_wqe(sq, index, seg(h, 0, 42), seg(p, 0, 4), true);
        }
        // The cast wraps the producer index at 65536, as the 16-bit doorbell index does.
        pi = static_cast<uint16_t>(pi + batch);
        ring_doorbell(sq, pi);
        ASSERT_EQ(engine().step(t0), batch);
        for (uint32_t i = 0; i < batch; ++i) {
            auto c = poller.poll();
            ASSERT_TRUE(c.has_value()) << "completion " << completions;
            ASSERT_EQ(c->opcode, 0);
            // Every WQE completes, so the n-th completion's counter is n cut to 16 bits.
            ASSERT_EQ(c->wqe_counter, static_cast<uint16_t>(completions));
            ++completions;
        }
        ASSERT_FALSE(poller.poll().has_value());
        auto frames = m_tap.take();
        ASSERT_EQ(frames.size(), batch);
        uint16_t last_index = 0;
        // The index sits right after the 42-byte header, in native byte order, as it was copied
        // in.
        std::memcpy(&last_index, frames.back().bytes.data() + 42, 2);
        ASSERT_EQ(last_index, static_cast<uint16_t>(pi - 1)) << "the payload of the newest WQE";
    }
    SqState st;
    ASSERT_TRUE(engine().queue_state(sq.sqn(), st));
    // After the final batch the consumer has caught up with the wrapped 16-bit producer index,
    // while the packet counter counts all 65856.
    EXPECT_EQ(st.consumer, pi);
    EXPECT_EQ(st.counters.packets, total);
}

INSTANTIATE_TEST_SUITE_P(CqeSizes, OwnerPasses, ::testing::Values(64u, 128u));

// In every case, WQE 0 is good and asks for a completion, WQE 1 is made bad by the case, and WQE 2
// is good. The queue must send WQE 0, report an error on WQE 1, and then stop.
TEST_F(GoldenFrames, BadRequestsGiveErrorCompletionsAndStopTheQueue) {
    std::vector<uint8_t> frame = udp_frame(100);
    struct Case {
        const char* name;
        std::function<void(SendQueue&, Buffer&)> write; // writes WQE 1
        uint8_t syndrome;
        uint8_t vendor_syndrome;
        uint8_t opcode;
    } cases[] = {
        {"unknown key",
         [](SendQueue& sq, Buffer& b) {
             write_packet_wqe(sq, 1, {42, 0x7fff00, b.addr()}, {100, b.lkey, b.addr() + 42}, false);
         },
         0x04, 0x10, 0x0A},
        {"range outside its key",
         [](SendQueue& sq, Buffer& b) {
             // 9250 + 100 = 9350 bytes, past the end of the 9300-byte buffer the key covers.
             write_packet_wqe(sq, 1, {42, b.lkey, b.addr()}, {100, b.lkey, b.addr() + 9250}, false);
         },
         0x04, 0x11, 0x0A},
        {"unknown opcode",
         [](SendQueue& sq, Buffer& b) {
             write_packet_wqe(sq, 1, {42, b.lkey, b.addr()}, {100, b.lkey, b.addr() + 42}, false);
             // The error's `send_opcode` reports whatever sits in this byte of the WQE, as the
             // case's expected 0x08 shows.
             wqe_slot(sq, 1)[3] = 0x08;
         },
         0x02, 0x30, 0x08},
        {"multi-packet without its modifier",
         [](SendQueue& sq, Buffer& b) {
             write_multi_packet_wqe(sq, 1, {142, b.lkey, b.addr()}, 142, false);
             // Clearing byte 0 leaves the multi-packet opcode without the modifier it needs.
             wqe_slot(sq, 1)[0] = 0;
         },
         0x02, 0x30, 0x0E},
        {"multi-packet of packet size 0",
         [](SendQueue& sq, Buffer& b) {
             write_multi_packet_wqe(sq, 1, {142, b.lkey, b.addr()}, 0, false);
         },
         0x01, 0x20, 0x0E},
        {"frame shorter than an Ethernet header",
         [](SendQueue& sq, Buffer& b) {
             // 10 + 0 = 10 bytes, fewer than the 14 of an Ethernet header.
             write_packet_wqe(sq, 1, {10, b.lkey, b.addr()}, {0, b.lkey, b.addr()}, false);
         },
         0x01, 0x20, 0x0A},
        {"frame longer than the largest frame",
         [](SendQueue& sq, Buffer& b) {
             // 142 + 9200 = 9342 bytes. This lies inside the buffer, so only the frame length is
             // wrong.
             write_packet_wqe(sq, 1, {142, b.lkey, b.addr()}, {9200, b.lkey, b.addr()}, false);
         },
         0x01, 0x20, 0x0A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue& sq = make_queue();
        CqPoller poller(sq.cq());
        std::vector<uint8_t> big = frame;
        // Grown to 9300 bytes, so the oversized-frame case stays within its key and only the range
        // case runs past the end.
        big.resize(9300);
        Buffer& b = buffer(big);
        write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 100), true);
        c.write(sq, b);
        write_packet_wqe(sq, 2, seg(b, 0, 42), seg(b, 42, 100), true);
        ring_doorbell(sq, 3);
        engine().step(t0);
        EXPECT_EQ(m_tap.take().size(), 1u) << "only the WQE before the bad one is sent";
        auto ok = poller.poll();
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(ok->opcode, 0);
        auto err = poller.poll();
        // The bad WQE did not ask for a completion, yet one is produced for it.
        ASSERT_TRUE(err.has_value()) << "an error completes even without a request";
        EXPECT_EQ(err->opcode, 0xD);
        EXPECT_EQ(err->wqe_counter, 1);
        EXPECT_EQ(err->syndrome, c.syndrome);
        EXPECT_EQ(err->vendor_syndrome, c.vendor_syndrome);
        EXPECT_EQ(err->hw_syndrome, c.vendor_syndrome);
        EXPECT_EQ(err->hw_syndrome_type, 0x01);
        EXPECT_EQ(err->send_opcode, c.opcode);
        // The queue has stopped: nothing after the bad WQE runs, even after another doorbell.
        write_packet_wqe(sq, 3, seg(b, 0, 42), seg(b, 42, 100), true);
        ring_doorbell(sq, 4);
        EXPECT_EQ(engine().step(t0), 0u);
        EXPECT_TRUE(m_tap.take().empty());
        EXPECT_FALSE(poller.poll().has_value());
        SqState st;
        ASSERT_TRUE(engine().queue_state(sq.sqn(), st));
        EXPECT_TRUE(st.stopped);
        // Each case drops its stopped queue, so the next case starts on a new one.
        drop_queue(sq);
    }
}

TEST_F(GoldenFrames, ProducerIndexBeyondTheRingIsAnErrorNotStaleWqes) {
    SendQueue& sq = make_queue(64);
    CqPoller poller(sq.cq());
    // From consumer 0, index 65 means 65 outstanding WQEs in a 64-entry ring.
    ring_doorbell(sq, 65);
    engine().step(t0);
    EXPECT_TRUE(m_tap.take().empty());
    auto err = poller.poll();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->opcode, 0xD);
    EXPECT_EQ(err->vendor_syndrome, 0x31);
    // The error is reported against WQE 0, since none of the released WQEs runs.
    EXPECT_EQ(err->wqe_counter, 0);
}

TEST_F(GoldenFrames, TestHooksGiveAnErrorCompletionAndABadChecksum) {
    SendQueue& sq = make_queue();
    CqPoller poller(sq.cq());
    Buffer& b = buffer(udp_frame(100));
    for (uint16_t i = 0; i < 3; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 100), true);
    // The argument 1 makes only the next frame carry a bad checksum: the first frame fails the
    // check and the second passes.
    engine().corrupt_checksums(1);
    ring_doorbell(sq, 2);
    engine().step(t0);
    auto out = m_tap.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(checksums_valid(out[0].bytes));
    EXPECT_TRUE(checksums_valid(out[1].bytes));

    // Makes the next WQE, number 2, fail with the same vendor syndrome as the range-outside-key
    // case above.
    ASSERT_TRUE(engine().inject_error(sq.sqn(), cqe::Error::key_range));
    ring_doorbell(sq, 3);
    engine().step(t0);
    EXPECT_TRUE(m_tap.take().empty());
    // These two polls drain the completions of WQEs 0 and 1, so the third poll returns the error.
    poller.poll();
    poller.poll();
    auto err = poller.poll();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->opcode, 0xD);
    EXPECT_EQ(err->vendor_syndrome, 0x11);
}

// A caller woken for a completion runs, as likely as not, on the engine's CPU: woken before
// the frame left, it would hold the frame up. The completion is counted, and its event posted,
// once the frame is on the wire.
TEST_F(GoldenFrames, CompletionWakesAnArmedQueueOnceItsFrameLeft) {
    SendQueue& sq = make_queue();
    Buffer& b = buffer(udp_frame(100));
    write_packet_wqe(sq, 0, seg(b, 0, 42), seg(b, 42, 100), true);
    ASSERT_EQ(sq.arm(), 0);
    pollfd pfd{sq.event_fd(), POLLIN, 0};
    // Arming alone must not make the event fd readable.
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    int woken_as_it_left = -1;
    uint32_t counted_as_it_left = 0;
    // Runs as the tap receives the frame, capturing the event fd and the completion count at that
    // exact moment.
    m_tap.on_receive([&] {
        pollfd at{sq.event_fd(), POLLIN, 0};
        woken_as_it_left = poll(&at, 1, 0);
        counted_as_it_left = sq.cq().produced();
    });
    ring_doorbell(sq, 1);
    engine().step(t0);
    // Cleared so that no later frame calls back into this test's locals.
    m_tap.on_receive(nullptr);
    EXPECT_EQ(woken_as_it_left, 0) << "the caller was woken before its frame left";
    EXPECT_EQ(counted_as_it_left, 0u);
    EXPECT_EQ(poll(&pfd, 1, 0), 1) << "the completion posts the armed queue's event";
    EXPECT_EQ(sq.cq().produced(), 1u);
}

} // namespace
} // namespace kestavox::swa::test
