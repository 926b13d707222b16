// Fixture of the transmit-stream tests: the library started on a fresh software adapter (the
// in-process wire, `fast` pacing, its engine on its own thread), every frame on the wire
// captured, and streams created, fed and destroyed through the C API.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kestavox.h>

#include "core/time/clock.h"
#include "platform/adapter/swa_test_api.h"
#include "platform/adapter/wire_inproc.h"
#include "tests/engine/engine_fixture.h"

namespace kestavox::test {

// Generous bound for the engine's thread on a loaded machine; no timing is measured.
inline constexpr auto k_patience = std::chrono::seconds(60);

// Polls `done` until it holds or the patience runs out.
inline bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// `eventually` without the pause between tries, for tests that race the library's threads.
inline bool spin_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Gives the library a clock held in `clock`, starting at the library clock's time now: it moves
// only when the test moves it. With the adapter's engine stepped by the test, a doorbell due at
// a time rings when the test moves the clock there and is taken as rung then, however long the
// event thread takes to get there on a loaded machine.
inline void hold_library_clock(std::atomic<uint64_t>& clock) {
    uint64_t now = 0;
    ASSERT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_OK);
    clock.store(now);
    kvox_clock_t held{};
    held.clock_type = KESTAVOX_USER_CLOCK_HANDLER;
    held.clock_u.kvox_user_clock_handler.clock_handler = [](void* ctx) {
        return static_cast<std::atomic<uint64_t>*>(ctx)->load();
    };
    held.clock_u.kvox_user_clock_handler.handler_ctx = &clock;
    ASSERT_EQ(kvox_set_clock(&held), KVOX_OK);
}

// An ST 2110 description of one media block (`media`, its m= line) sent from 127.0.0.1 to
// `group`.
inline std::string sdp_block(const std::string& media, const std::string& group, int ttl,
                             const std::string& attributes) {
    return "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=kestavox test\nt=0 0\n" + media + "\n" + "c=IN IP4 " +
           group + "/" + std::to_string(ttl) + "\n" + "a=source-filter: incl IN IP4 " + group +
           " 127.0.0.1\n" + attributes;
}

// 1080-line 4:2:2 10-bit video at `rate` (an exactframerate value).
inline std::string video_sdp(const std::string& rate = "60000/1001",
                             const std::string& tp = "2110TPN", const std::string& extra = "",
                             int port = 5004, const std::string& group = "239.10.10.1") {
    return sdp_block("m=video " + std::to_string(port) + " RTP/AVP 96", group, 32,
                     "a=rtpmap:96 raw/90000\n"
                     "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=" +
                         rate +
                         "; depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; "
                         "TP=" +
                         tp + extra + "\n");
}

inline std::string audio_sdp(const std::string& ptime = "1", int port = 5006) {
    return sdp_block("m=audio " + std::to_string(port) + " RTP/AVP 97", "239.10.10.3", 32,
                     "a=rtpmap:97 L24/48000/2\na=ptime:" + ptime + "\n");
}

inline std::string anc_sdp(int port = 5008) {
    return sdp_block("m=video " + std::to_string(port) + " RTP/AVP 100", "239.10.10.4", 32,
                     "a=rtpmap:100 smpte291/90000\na=fmtp:100 DID_SDID={0x61,0x01}; VPID_Code=133; "
                     "SSN=ST2110-40:2018; exactframerate=60000/1001\n");
}

// ST 2022-7 pairs: one SDP group, two send rings, every packet on both.
inline std::string dup_sdp() {
    const std::string block =
        "a=rtpmap:96 raw/90000\n"
        "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; exactframerate=50; depth=10; "
        "TCS=SDR; colorimetry=BT709; PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n";
    return "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=pair\nt=0 0\na=group:DUP primary secondary\n"
           "m=video 5004 RTP/AVP 96\nc=IN IP4 239.10.10.1/32\n"
           "a=source-filter: incl IN IP4 239.10.10.1 127.0.0.1\n" +
           block +
           "a=mid:primary\nm=video 5006 RTP/AVP 96\nc=IN IP4 239.10.10.2/32\n"
           "a=source-filter: incl IN IP4 239.10.10.2 127.0.0.1\n" +
           block + "a=mid:secondary\n";
}

// Memory of a media stream: one block, library payload memory, every packet `size` bytes.
struct MediaBuffer {
    MediaBuffer(uint64_t chunk, uint64_t chunks, uint16_t size, uint16_t stride = 1280,
                uint16_t hdr_stride = 0)
        : sizes(chunk * chunks, size) {
        block.data_size_arr = sizes.data();
        block.chunks_num = chunks;
        attr.chunk_size_in_strides = chunk;
        attr.mem_block_array = &block;
        attr.mem_block_array_len = 1;
        attr.data_stride_size = stride;
        attr.app_hdr_stride_size = hdr_stride;
    }
    std::vector<uint16_t> sizes;
    kvox_mem_block block{};
    kvox_buffer_attr attr{};
};

inline sockaddr_in ipv4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A generic stream from 127.0.0.1 to `remote` (none: not connected) with chunks of
// `max_chunk` packets.
struct GenericParams {
    explicit GenericParams(uint64_t max_chunk = 16, const char* remote_ip = "239.10.20.1",
                           uint16_t remote_port = 6000)
        : local(ipv4("127.0.0.1", 0)),
          remote(ipv4(remote_ip ? remote_ip : "0.0.0.0", remote_port)) {
        params.local_addr = reinterpret_cast<sockaddr*>(&local);
        params.max_chunk_size = max_chunk;
        if (remote_ip) {
            params.remote_addr = reinterpret_cast<sockaddr*>(&remote);
            params.flags |= KVOX_OUT_STREAM_REM_ADDR;
        }
    }
    GenericParams(const GenericParams&) = delete;
    sockaddr_in local, remote;
    kvox_out_gen_stream_params params{};
};

// Registered payload memory for generic commits: `packets` payloads of `size` bytes, packet k
// filled with (k * 13 + i) & 0xff.
struct GenericPayload {
    GenericPayload(size_t packets, uint32_t size) : bytes(packets * size), size(size) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>((i / size) * 13 + i % size);
        in_addr lo{htonl(INADDR_LOOPBACK)};
        EXPECT_EQ(kvox_register_memory(bytes.data(), bytes.size(), lo, &key), KVOX_OK);
        iovs.resize(packets);
        packets_.resize(packets);
        for (size_t k = 0; k < packets; ++k) {
            iovs[k] = {reinterpret_cast<uint64_t>(bytes.data() + k * size), size, key};
            packets_[k] = {&iovs[k], 1};
        }
    }
    ~GenericPayload() {
        in_addr lo{htonl(INADDR_LOOPBACK)};
        kvox_deregister_memory(key, lo);
    }
    kvox_chunk chunk(size_t first, size_t count) { return {&packets_[first], count}; }

    std::vector<uint8_t> bytes;
    uint32_t size;
    uint32_t key = 0;
    std::vector<kvox_iov> iovs;
    std::vector<kvox_packet> packets_;
};

class TxStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("KVOX_SWA_WIRE", "inproc");
        m_env.set("KVOX_SWA_PACING", "fast");
        m_env.unset("KVOX_SWA_TIMING_LOG");
        m_env.unset("SYSFS_PATH");
        // One folder, whatever the test's name holds (a parameterised test's has a '/').
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        m_dir = std::filesystem::temp_directory_path() /
                ("kvox_tx_" + std::to_string(getpid()) + "_" + name);
        std::filesystem::create_directories(m_dir);
        m_env.set("KESTAVOX_LOG_FILE", (m_dir / "kv.log").string());
        m_env.set("KESTAVOX_DISABLE_STDOUT_LOG", "1");
        m_env.set("KESTAVOX_LOG_LEVEL", "1");
        extra_settings(m_env);
        swa::clear_faults();
        ASSERT_TRUE(swa::reset_platform());
        swa::InprocSegment::get().join(&m_tap);
        kvox_init_config config{};
        ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);
    }
    void TearDown() override {
        for (int id : std::vector<int>(m_streams))
            destroy(id);
        EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        swa::InprocSegment::get().leave(&m_tap);
        swa::clear_faults();
        EXPECT_EQ(swa::live_total(), 0) << swa::live_report();
        m_env.restore();
        std::filesystem::remove_all(m_dir);
    }
    // Settings a test adds before the adapter is built.
    virtual void extra_settings(swa::test::EnvGuard&) {}

    // Destroys a stream, waiting while it is busy sending.
    void destroy(int id) {
        kvox_status_t rc = KVOX_OK;
        EXPECT_TRUE(eventually([&] { return (rc = kvox_out_destroy_stream(id)) != KVOX_ERR_BUSY; }))
            << "stream " << id << " stays busy";
        EXPECT_EQ(rc, KVOX_OK);
        std::erase(m_streams, id);
    }
    int media(const std::string& sdp, MediaBuffer& buffer, uint32_t packets_per_frame,
              kvox_qos_attr qos = {34, 0}) {
        int id = -1;
        EXPECT_EQ(
            kvox_out_create_stream(sdp.c_str(), &buffer.attr, &qos, packets_per_frame, 0, &id),
            KVOX_OK);
        if (id >= 0)
            m_streams.push_back(id);
        return id;
    }
    int generic(GenericParams& p) {
        int id = -1;
        EXPECT_EQ(kvox_out_create_gen_stream(&p.params, &id), KVOX_OK);
        if (id >= 0)
            m_streams.push_back(id);
        return id;
    }
    // Commits generic packets, waiting while the send queue is full.
    kvox_status_t commit_chunk(int id, kvox_chunk chunk, const sockaddr_in* to = nullptr,
                               uint64_t time = 0, kvox_commit_flags_t flags = 0) {
        kvox_status_t rc = KVOX_OK;
        sockaddr_in dst = to ? *to : sockaddr_in{};
        eventually([&] {
            rc = to ? kvox_out_commit_chunk_to(id, time, &chunk, flags,
                                               reinterpret_cast<sockaddr*>(&dst))
                    : kvox_out_commit_chunk(id, time, &chunk, flags);
            return rc != KVOX_ERR_SEND_QUEUE_FULL;
        });
        return rc;
    }
    // Takes a chunk, waiting for one to come free.
    void* next_chunk(int id) {
        void* data = nullptr;
        kvox_status_t rc = KVOX_OK;
        EXPECT_TRUE(eventually([&] {
            return (rc = kvox_out_get_next_chunk(id, &data, nullptr)) != KVOX_ERR_NO_FREE_CHUNK;
        }));
        EXPECT_EQ(rc, KVOX_OK);
        return data;
    }
    kvox_status_t commit(int id, uint64_t time = 0, kvox_commit_flags_t flags = 0) {
        kvox_status_t rc = KVOX_OK;
        eventually(
            [&] { return (rc = kvox_out_commit(id, time, flags)) != KVOX_ERR_SEND_QUEUE_FULL; });
        return rc;
    }
    // Frames on the wire until `count` have come (or the patience runs out).
    std::vector<swa::test::FrameTap::Frame> frames(size_t count) {
        std::vector<swa::test::FrameTap::Frame> all;
        eventually([&] {
            auto more = m_tap.take();
            all.insert(all.end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
            return all.size() >= count;
        });
        return all;
    }
    // `frames(count)`, and in `first_seen` the library clock once the first of them was seen.
    std::vector<swa::test::FrameTap::Frame> frames_seen(size_t count, uint64_t& first_seen) {
        std::vector<swa::test::FrameTap::Frame> all;
        first_seen = 0;
        eventually([&] {
            auto more = m_tap.take();
            if (!more.empty() && first_seen == 0)
                first_seen = now();
            all.insert(all.end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
            return all.size() >= count;
        });
        return all;
    }
    // The library clock as an application reads it, in the base absolute commit times count.
    static uint64_t now() {
        uint64_t t = 0;
        EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &t), KVOX_OK);
        return t;
    }

    swa::test::EnvGuard m_env;
    swa::test::FrameTap m_tap;
    std::filesystem::path m_dir;
    std::vector<int> m_streams;
};

} // namespace kestavox::test
