// Chunks of a striding receive stream: what kvox_in_get_next_chunk hands out, byte for byte, for
// each stream type, with packet information, and how a chunk ends.
#include <atomic>
#include <thread>
#include <tuple>

#include "core/library_state.h"
#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

class RxChunk : public RxStreamTest {
protected:
    // Polls that expect packets already placed are bounded, so that a fault fails the test
    // instead of hanging it.
    static constexpr int k_bound_us = 10'000'000;

    // A stream of 4 WQEs x 1024 strides with one flow, `frames` of it waiting.
    void stream(kvox_in_stream_type_t type, uint16_t data_max, int hdr = -1,
                kvox_in_timestamp_format_t ts = KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO) {
        ASSERT_EQ(create(type, 4096, data_max, hdr, 0, KVOX_IN_FLAG_PACKET_INFO, ts), KVOX_OK);
        m_flow = flow(k_group, 5006, 0x1234);
        ASSERT_EQ(kvox_in_attach_flow(m_id, &m_flow), KVOX_OK);
    }
    // Sends `count` datagrams with payloads of `size` + seq % 7 bytes, arriving 1 ns apart
    // from `arrival` (0: now); returns the payloads.
    std::vector<std::vector<uint8_t>> send(uint32_t count, size_t size = 100,
                                           uint64_t arrival = 0) {
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t i = 0; i < count; ++i) {
            payloads.push_back(pattern_payload(size + m_sent % 7, m_sent));
            frames.push_back(frame(datagram(m_flow, payloads.back())));
            ++m_sent;
        }
        inject(frames, arrival);
        return payloads;
    }
    kvox_status_t chunk(size_t min, size_t max, int timeout = k_bound_us) {
        m_c = {};
        return kvox_in_get_next_chunk(m_id, min, max, timeout, 0, &m_c);
    }
    void drain() {
        do
            ASSERT_EQ(chunk(0, 4096), KVOX_OK);
        while (m_c.chunk_size != 0);
    }

    kvox_in_flow_attr m_flow{};
    kvox_in_completion m_c{};
    uint32_t m_sent = 0;
};

TEST_F(RxChunk, ChunkSizesAndTimeouts) {
    stream(KVOX_APP_PROTOCOL_PACKET, 1400);
    struct Case {
        const char* name;
        uint32_t waiting;
        size_t min, max;
        int timeout_us;
        uint32_t chunk;
        bool more;
    };
    const Case cases[] = {
        {"nothing waiting, min 0", 0, 0, 10, 0, 0, false},
        {"threshold moves to max after min", 30, 10, 100, 0, 30, false},
        {"max below what waits", 20, 0, 8, 0, 8, true},
        {"exactly max", 20, 20, 20, 0, 20, true},
        {"min 0 takes what waits", 5, 0, 100, 0, 5, false},
        {"max 0 takes nothing", 5, 0, 0, 0, 0, false},
        {"min not reached before the timeout", 5, 10, 20, 20'000, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.waiting);
        ASSERT_EQ(chunk(c.min, c.max, c.timeout_us), KVOX_OK);
        EXPECT_EQ(m_c.chunk_size, c.chunk);
        EXPECT_EQ(m_c.flags, c.more ? uint32_t{KVOX_IN_COMPLETION_FLAG_MORE_PENDING} : 0u);
        EXPECT_NE(m_c.packet_info_arr, nullptr) << "even for an empty chunk";
        if (c.chunk == 0) {
            EXPECT_EQ(m_c.timestamp_first, 0u);
            EXPECT_EQ(m_c.timestamp_last, 0u);
        }
        drain();
    }
}

TEST_F(RxChunk, WithoutATimeoutWaitsUntilMinArrives) {
    stream(KVOX_APP_PROTOCOL_PACKET, 1400);
    send(3);
    std::thread sender([this] {
        // Whenever this runs, the poll below cannot return before these arrive.
        send(7);
    });
    ASSERT_EQ(chunk(10, 10, 0), KVOX_OK);
    sender.join();
    EXPECT_EQ(m_c.chunk_size, 10u);
}

TEST_F(RxChunk, ExitFlagEndsAWaitingPoll) {
    stream(KVOX_APP_PROTOCOL_PACKET, 1400);
    send(2);
    std::atomic<bool> started{false};
    std::thread poller([this, &started] {
        started = true;
        // Set before the call looked at it, the flag refuses the call; set during it, it ends
        // the wait with what was taken.
        const kvox_status_t rc = chunk(10, 10, 0);
        EXPECT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_SIGNAL_EXIT) << rc;
    });
    while (!started)
        std::this_thread::yield();
    g_b_kestavox_exit = true;
    poller.join();
    g_b_kestavox_exit = false;
    EXPECT_LE(m_c.chunk_size, 2u);
}

TEST_F(RxChunk, EachStreamTypeByteForByte) {
    struct Case {
        const char* name;
        kvox_in_stream_type_t type;
        uint16_t data_max;
        int hdr;
        uint16_t hdr_bytes;  // header stride: network headers (raw) and application header
        size_t payload_from; // where the payload stride starts in the frame
    };
    const Case cases[] = {
        {"raw, whole frame", KVOX_RAW_PACKET, 1400, -1, 0, 0},
        {"raw, split after 20 bytes", KVOX_RAW_PACKET, 1400, 20, 62, 62},
        {"application packet", KVOX_APP_PROTOCOL_PACKET, 1400, -1, 0, 42},
        {"application packet, split after 16 bytes", KVOX_APP_PROTOCOL_PACKET, 1400, 16, 16, 58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream(c.type, c.data_max, c.hdr);
        const auto payloads = send(12, 300);
        ASSERT_EQ(chunk(12, 12), KVOX_OK);
        ASSERT_EQ(m_c.chunk_size, 12u);
        const uint16_t data_stride = m_data.stride_size;
        for (uint32_t i = 0; i < 12; ++i) {
            SCOPED_TRACE(i);
            const std::vector<uint8_t> f = frame(datagram(m_flow, payloads[i]));
            const kvox_in_packet_info& info = m_c.packet_info_arr[i];
            EXPECT_EQ(info.hdr_size, c.hdr_bytes);
            EXPECT_EQ(info.data_size, f.size() - c.payload_from);
            EXPECT_EQ(info.flow_id, 0x1234u);
            const auto* data = static_cast<const uint8_t*>(m_c.data_ptr) + size_t{i} * data_stride;
            EXPECT_EQ(std::vector<uint8_t>(data, data + info.data_size),
                      std::vector<uint8_t>(f.begin() + static_cast<long>(c.payload_from), f.end()));
            if (c.hdr_bytes == 0) {
                EXPECT_EQ(m_c.hdr_ptr, nullptr);
                continue;
            }
            ASSERT_NE(m_c.hdr_ptr, nullptr);
            const auto* hdr = static_cast<const uint8_t*>(m_c.hdr_ptr) + size_t{i} * c.hdr_bytes;
            const size_t hdr_from = c.type == KVOX_RAW_PACKET ? 0 : 42;
            EXPECT_EQ(std::vector<uint8_t>(hdr, hdr + c.hdr_bytes),
                      std::vector<uint8_t>(f.begin() + static_cast<long>(hdr_from),
                                           f.begin() + static_cast<long>(c.payload_from)));
        }
        ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
}

TEST_F(RxChunk, HeaderDataSplitWrapsAtTheBufferEnd) {
    stream(KVOX_APP_PROTOCOL_PACKET, 512, 16);
    send(4096 - 10);
    drain();
    const auto payloads = send(20);
    // The last stride ends the chunk below min, with more to come.
    ASSERT_EQ(chunk(20, 20), KVOX_OK);
    EXPECT_EQ(m_c.chunk_size, 10u);
    EXPECT_EQ(m_c.flags, KVOX_IN_COMPLETION_FLAG_MORE_PENDING);
    EXPECT_EQ(m_c.data_ptr, static_cast<uint8_t*>(m_data.ptr) + (4096 - 10) * size_t{512});
    EXPECT_EQ(m_c.hdr_ptr, static_cast<uint8_t*>(m_hdr.ptr) + (4096 - 10) * size_t{16});
    const auto* last_hdr = static_cast<const uint8_t*>(m_c.hdr_ptr) + 9 * 16;
    EXPECT_EQ(std::vector<uint8_t>(last_hdr, last_hdr + 16),
              std::vector<uint8_t>(payloads[9].begin(), payloads[9].begin() + 16));
    // The next chunk starts at the buffer's start.
    ASSERT_EQ(chunk(10, 10), KVOX_OK);
    EXPECT_EQ(m_c.chunk_size, 10u);
    EXPECT_EQ(m_c.data_ptr, m_data.ptr);
    EXPECT_EQ(m_c.hdr_ptr, m_hdr.ptr);
    const auto* data = static_cast<const uint8_t*>(m_c.data_ptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + payloads[10].size() - 16),
              std::vector<uint8_t>(payloads[10].begin() + 16, payloads[10].end()));
    EXPECT_EQ(m_c.packet_info_arr[0].data_size, payloads[10].size() - 16);
}

TEST_F(RxChunk, BadChecksumEndsTheChunkAfterTheGoodOnes) {
    stream(KVOX_APP_PROTOCOL_PACKET, 1400);
    send(5);
    Datagram bad = datagram(m_flow, pattern_payload(80, 99));
    std::vector<uint8_t> f = frame(bad);
    f.back() ^= 0x40; // the UDP checksum no longer holds
    inject(f);
    send(3);
    EXPECT_EQ(chunk(0, 100), KVOX_ERR_RX_BAD_PACKET);
    EXPECT_EQ(m_c.chunk_size, 5u) << "the packets before it stay in the chunk";
    EXPECT_NE(m_c.timestamp_last, 0u);
    ASSERT_EQ(chunk(0, 100), KVOX_OK);
    EXPECT_EQ(m_c.chunk_size, 3u);
    EXPECT_EQ(m_c.data_ptr, static_cast<uint8_t*>(m_data.ptr) + 6 * size_t{1400})
        << "the bad packet's stride is skipped";
}

TEST_F(RxChunk, ErrorCompletionKeepsThePacketsTakenBeforeIt) {
    stream(KVOX_APP_PROTOCOL_PACKET, 1400);
    send(3);
    // The adapter's next entry reports an error (opcode 14), owner bit of the first pass.
    const kestavox_hw_cq& cq = *ring(m_id).cq_descriptor();
    uint8_t* e = static_cast<uint8_t*>(cq.buf) + 3 * size_t{cq.cqe_size} + (cq.cqe_size - 64);
    std::memset(e, 0, 63);
    e[54] = 0x22; // vendor syndrome
    __atomic_store_n(e + 63, static_cast<uint8_t>(0xe0), __ATOMIC_RELEASE);
    EXPECT_EQ(chunk(0, 100), KVOX_ERR_HW_ISSUE);
    EXPECT_EQ(m_c.chunk_size, 3u);
    EXPECT_EQ(m_c.data_ptr, m_data.ptr);
    EXPECT_NE(m_c.timestamp_last, 0u);
    EXPECT_EQ(m_c.packet_info_arr[2].data_size, 100 + 2 % 7);
}

TEST_F(RxChunk, TimestampsInEachFormat) {
    // Real-time stamps are the arrival times the wire gave the frames.
    stream(KVOX_APP_PROTOCOL_PACKET, 1400, -1, KVOX_IN_TIMESTAMP_FORMAT_RTC);
    send(4, 100, 1'000'000'000);
    ASSERT_EQ(chunk(4, 4), KVOX_OK);
    ASSERT_EQ(m_c.chunk_size, 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(m_c.packet_info_arr[i].timestamp, 1'000'000'000u + i);
    EXPECT_EQ(m_c.timestamp_first, 1'000'000'000u);
    EXPECT_EQ(m_c.timestamp_last, 1'000'000'003u);

    // Free-running stamps: the adapter's counter at the frames' arrivals (1 GHz: ticks are
    // ns), here a millisecond after the engine placed them, as fast pacing stamps them. Both
    // formats take their frames in one pass, so they read the counter from one instant: the
    // nanosecond stamps are the ticks, exactly.
    ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK); // the flow goes to the next streams
    m_streams.pop_back();
    stream(KVOX_APP_PROTOCOL_PACKET, 1400, -1, KVOX_IN_TIMESTAMP_FORMAT_RAW);
    const int raw_id = m_id;
    const kvox_in_flow_attr raw_flow = m_flow;
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 4096, 1400, -1, 0, KVOX_IN_FLAG_PACKET_INFO,
                     KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO),
              KVOX_OK);
    const int nano_id = m_id;
    m_flow = flow(k_group, 5008, 0x1234);
    ASSERT_EQ(kvox_in_attach_flow(nano_id, &m_flow), KVOX_OK);

    // The counter read around the engine's time, the tightest of a few tries (the first
    // reads of a process are slow).
    const swa::AdapterClock& clock = m_adapter->model().clock();
    uint64_t before = 0, arrival = 0, after = ~uint64_t{0};
    for (int tries = 0; tries < 16; ++tries) {
        const uint64_t b = clock.ticks();
        const uint64_t e = clock.engine_time_ns() + 1'000'000;
        const uint64_t a = clock.ticks();
        if (a - b < after - before)
            std::tie(before, arrival, after) = std::tie(b, e, a);
    }
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 4; ++i) {
        frames.push_back(frame(datagram(raw_flow, pattern_payload(100, i))));
        frames.push_back(frame(datagram(m_flow, pattern_payload(100, i))));
    }
    // Frame 2i to the raw stream and 2i + 1 to the other, each 1 ns after the one before.
    inject(frames, arrival);
    const uint32_t uncertainty = engine().rx().stamp_uncertainty_ns();
    std::vector<uint64_t> stamps[2];
    for (const int id : {raw_id, nano_id}) {
        m_id = id;
        ASSERT_EQ(chunk(4, 4), KVOX_OK);
        ASSERT_EQ(m_c.chunk_size, 4u);
        for (uint32_t i = 0; i < 4; ++i)
            stamps[id == nano_id].push_back(m_c.packet_info_arr[i].timestamp);
        EXPECT_EQ(m_c.timestamp_last - m_c.timestamp_first, 6u) << "arrivals 2 ns apart";
    }
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(stamps[1][i], stamps[0][i] + 1) << "the counter in ns, frame " << i;

    // Against the counter itself: the test read it before and after the engine's time the
    // arrivals are counted from, and the engine placed them from its own reading of the
    // host's clocks, good to `uncertainty`. Where those are too far apart to tell a stamp a
    // microsecond late, nothing is judged.
    const uint64_t window = after - before + 2 * uint64_t{uncertainty};
    if (window >= 1'000)
        GTEST_SKIP() << "the host's clocks were read " << after - before
                     << " ns apart here and by the engine to within " << uncertainty
                     << " ns: a stamp 1 us late could not be told";
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint64_t at = 1'000'000 + 2 * i;
        EXPECT_GE(stamps[0][i] + uncertainty, before + at);
        EXPECT_LE(stamps[0][i], after + at + uncertainty);
    }
}

TEST_F(RxChunk, WithoutPacketInformationNoRecords) {
    ASSERT_EQ(create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400, -1, 0, KVOX_IN_FLAG_NONE), KVOX_OK);
    m_flow = flow(k_group, 5006, 1);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &m_flow), KVOX_OK);
    send(3);
    ASSERT_EQ(chunk(3, 3), KVOX_OK);
    EXPECT_EQ(m_c.chunk_size, 3u);
    EXPECT_EQ(m_c.packet_info_arr, nullptr);
    EXPECT_NE(m_c.timestamp_first, 0u);
}

} // namespace
} // namespace kestavox::test
