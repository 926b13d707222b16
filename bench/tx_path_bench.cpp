// CPU per packet on the transmit path, with the software adapter's engine running on its own
// thread: kvox_out_get_next_chunk + kvox_out_commit of an ST 2110-20 1080p59.94 stream
// (216-packet chunks), kvox_out_commit_chunk of a generic stream (64 packets of 1200 bytes per
// commit), and, in the same run, a sendmmsg sender of the same packets over a kernel UDP socket
// on the loopback interface. Two figures for each, and their ratios:
//   - the application thread's CPU (its thread clock) over the calls that fill a batch: what
//     the library costs the caller's thread;
//   - the whole process's CPU (getrusage) from the batch's first call until the engine has sent
//     it and its completions are back, less the benchmark's own wait for them: the library and
//     the software adapter's engine together, which does in software what an adapter's hardware
//     does. For sendmmsg, the same over its calls (the kernel's delivery on loopback included,
//     as far as the kernel charges it to the process).
//
// Each measured batch fills an idle stream (32 chunks); between batches the stream is drained.
// The wire comes from KVOX_SWA_WIRE (default inproc); pacing is always `fast`, so the engine
// never waits for a packet's scheduled time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kestavox.h>

#include "bench/bench_cpu.h"
#include "core/session_collection.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/swa_test_api.h"

namespace {

constexpr int k_batch_chunks = 32;
constexpr int k_media_chunk = 216;
constexpr uint16_t k_media_payload = 1220;
constexpr uint16_t k_media_stride = 1280;
constexpr int k_generic_chunk = 64;

using kvox_bench::process_cpu_ns;
using kvox_bench::thread_cpu_ns;

// CPU per packet of one sender: its thread's, and the whole process's.
struct Cost {
    double thread_ns = 0;
    double process_ns = 0;
};
Cost g_media, g_generic, g_sendmmsg_media, g_sendmmsg_generic;

// Until everything the stream posted has completed and come back.
void drain(int id) {
    const std::shared_ptr<kestavox::SessionTX> session = kestavox::find_tx_session(id);
    while (session && session->is_busy())
        std::this_thread::yield();
}

// Frames the software adapter's engine has put on the wire (or the wire refused).
uint64_t wire_frames() {
    const auto adapters = kestavox::swa::adapters();
    if (adapters.empty())
        return 0;
    const kestavox::swa::WireStats s = adapters.front()->model().engine().wire_stats();
    return s.sent + s.dropped;
}

// Waits until the engine has put `frames` frames on the wire, without touching the stream (its
// completions wait for the application's next call). Returns the CPU time this thread spent
// waiting, which is the benchmark's own.
double wait_for_wire(uint64_t frames) {
    const double start = thread_cpu_ns();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (wire_frames() < frames && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    return thread_cpu_ns() - start;
}

// Sums a sender's CPU over its measured batches.
struct CostMeter {
    double thread = 0;
    double process = 0;
    uint64_t packets = 0;
    Cost per_packet() const {
        if (packets == 0)
            return {};
        return {thread / static_cast<double>(packets), process / static_cast<double>(packets)};
    }
    void report(benchmark::State& state, Cost& into) const {
        into = per_packet();
        state.SetItemsProcessed(static_cast<int64_t>(packets));
        state.counters["ns/packet"] = into.thread_ns;
        state.counters["process_ns/packet"] = into.process_ns;
    }
};

// Measures the stream's batches of `batch_packets`; `commit_batch` fills one into the drained
// stream. Per batch, the application thread's CPU in `commit_batch`, and the whole process's from
// its first call until the engine has sent the batch and the stream has taken its completions
// back, less the wait in between.
template <typename CommitBatch>
CostMeter measure_batches(benchmark::State& state, int id, uint64_t batch_packets,
                          CommitBatch&& commit_batch) {
    CostMeter meter;
    for (auto _ : state) {
        drain(id);
        const uint64_t frames = wire_frames() + batch_packets;
        const double process_start = process_cpu_ns();
        const double start = thread_cpu_ns();
        commit_batch();
        const double spent = thread_cpu_ns() - start;
        const double waited = wait_for_wire(frames);
        drain(id);
        meter.process += process_cpu_ns() - process_start - waited;
        meter.thread += spent;
        meter.packets += batch_packets;
        state.SetIterationTime(spent / 1e9);
    }
    drain(id);
    return meter;
}

const char* k_sdp = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=bench\nt=0 0\nm=video 5004 RTP/AVP 96\n"
                    "c=IN IP4 239.10.50.1/32\n"
                    "a=source-filter: incl IN IP4 239.10.50.1 127.0.0.1\n"
                    "a=rtpmap:96 raw/90000\n"
                    "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; "
                    "exactframerate=60000/1001; depth=10; TCS=SDR; colorimetry=BT709; "
                    "PM=2110GPM; SSN=ST2110-20:2017; TP=2110TPN\n";

void BM_MediaGetNextChunkAndCommit(benchmark::State& state) {
    const int chunks = 2 * k_batch_chunks;
    std::vector<uint16_t> sizes(size_t{k_media_chunk} * chunks, k_media_payload);
    kvox_mem_block block{};
    block.data_size_arr = sizes.data();
    block.chunks_num = chunks;
    kvox_buffer_attr attr{k_media_chunk, &block, 1, k_media_stride, 0, 0};
    kvox_qos_attr qos{};
    int id = -1;
    if (kvox_out_create_stream(k_sdp, &attr, &qos, 4320, 0, &id) != KVOX_OK) {
        state.SkipWithError("no media stream");
        return;
    }
    const CostMeter meter =
        measure_batches(state, id, uint64_t{k_batch_chunks} * k_media_chunk, [&] {
            for (int c = 0; c < k_batch_chunks; ++c) {
                void* data = nullptr;
                kvox_status_t rc;
                while ((rc = kvox_out_get_next_chunk(id, &data, nullptr)) ==
                       KVOX_ERR_NO_FREE_CHUNK) {
                }
                while ((rc = kvox_out_commit(id, 0, 0)) == KVOX_ERR_SEND_QUEUE_FULL) {
                }
                if (rc != KVOX_OK) {
                    state.SkipWithError("commit failed");
                    return;
                }
            }
        });
    kvox_out_destroy_stream(id);
    meter.report(state, g_media);
}
BENCHMARK(BM_MediaGetNextChunkAndCommit)->UseManualTime()->MinTime(0.2);

void BM_GenericCommitChunk(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    inet_pton(AF_INET, "239.10.50.2", &remote.sin_addr);
    remote.sin_port = htons(5006);
    kvox_out_gen_stream_params p{};
    p.local_addr = reinterpret_cast<sockaddr*>(&local);
    p.remote_addr = reinterpret_cast<sockaddr*>(&remote);
    p.max_chunk_size = k_generic_chunk;
    p.chunks_num = 2 * k_batch_chunks;
    p.flags = KVOX_OUT_STREAM_REM_ADDR | KVOX_OUT_STREAM_CHUNKS_NUM;
    int id = -1;
    if (kvox_out_create_gen_stream(&p, &id) != KVOX_OK) {
        state.SkipWithError("no generic stream");
        return;
    }
    std::vector<uint8_t> payload(size_t{size} * k_generic_chunk, 0x5A);
    uint32_t key = 0;
    in_addr lo{htonl(INADDR_LOOPBACK)};
    kvox_register_memory(payload.data(), payload.size(), lo, &key);
    std::vector<kvox_iov> iovs(k_generic_chunk);
    std::vector<kvox_packet> packets_(k_generic_chunk);
    for (int k = 0; k < k_generic_chunk; ++k) {
        iovs[k] = {reinterpret_cast<uint64_t>(payload.data() + size_t{size} * k), size, key};
        packets_[k] = {&iovs[k], 1};
    }
    kvox_chunk chunk{packets_.data(), k_generic_chunk};
    const CostMeter meter =
        measure_batches(state, id, uint64_t{k_batch_chunks} * k_generic_chunk, [&] {
            for (int c = 0; c < k_batch_chunks; ++c) {
                kvox_status_t rc;
                while ((rc = kvox_out_commit_chunk(id, 0, &chunk, 0)) == KVOX_ERR_SEND_QUEUE_FULL) {
                }
                if (rc != KVOX_OK) {
                    state.SkipWithError("commit failed");
                    return;
                }
            }
        });
    kvox_out_destroy_stream(id);
    kvox_deregister_memory(key, lo);
    meter.report(state, g_generic);
}
BENCHMARK(BM_GenericCommitChunk)->Arg(1200)->UseManualTime()->MinTime(0.2);

// The kernel's sender of the same datagrams: sendmmsg in batches of 64 to a bound socket on
// the loopback interface that never reads (the kernel delivers, then drops).
void BM_Sendmmsg(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int small = 4096;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    socklen_t len = sizeof(to);
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
        connect(tx, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    constexpr int k_batch = 64;
    std::vector<uint8_t> payload(size_t{size} * k_batch, 0x5A);
    std::vector<iovec> iov(k_batch);
    std::vector<mmsghdr> msgs(k_batch);
    for (int k = 0; k < k_batch; ++k) {
        iov[k] = {payload.data() + size_t{size} * k, size};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    CostMeter meter;
    for (auto _ : state) {
        const double process_start = process_cpu_ns();
        const double start = thread_cpu_ns();
        for (int c = 0; c < k_batch_chunks; ++c) {
            int sent = 0;
            while (sent < k_batch) {
                const int n = sendmmsg(tx, msgs.data() + sent, k_batch - sent, 0);
                if (n <= 0)
                    break;
                sent += n;
            }
            meter.packets += static_cast<uint64_t>(sent);
        }
        const double spent = thread_cpu_ns() - start;
        meter.process += process_cpu_ns() - process_start;
        meter.thread += spent;
        state.SetIterationTime(spent / 1e9);
    }
    close(tx);
    close(rx);
    meter.report(state, size == k_media_payload ? g_sendmmsg_media : g_sendmmsg_generic);
}
BENCHMARK(BM_Sendmmsg)->Arg(k_media_payload)->Arg(1200)->UseManualTime()->MinTime(0.2);

void print_ratios(const char* what, const Cost& library, const Cost& baseline) {
    if (library.thread_ns <= 0 || baseline.thread_ns <= 0)
        return;
    std::printf("%s\n", what);
    std::printf("  application thread %8.2f ns/packet, sendmmsg thread  %8.1f ns/packet: "
                "%6.1fx less CPU\n",
                library.thread_ns, baseline.thread_ns, baseline.thread_ns / library.thread_ns);
    if (library.process_ns > 0 && baseline.process_ns > 0)
        std::printf("  whole process      %8.2f ns/packet, sendmmsg process %8.1f ns/packet: "
                    "%6.1fx less CPU\n",
                    library.process_ns, baseline.process_ns,
                    baseline.process_ns / library.process_ns);
}

} // namespace

int main(int argc, char** argv) {
    // The engine computes every packet's schedule but never waits for it.
    setenv("KVOX_SWA_PACING", "fast", 1);
    setenv("KVOX_SWA_WIRE", std::getenv("KVOX_SWA_WIRE") ? std::getenv("KVOX_SWA_WIRE") : "inproc",
           1);
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
    setenv("KESTAVOX_LOG_LEVEL", "6", 1); // no log file
    kestavox::swa::reset_platform();
    kvox_init_config config{};
    if (kvox_init_version(14, 1, &config) != KVOX_OK) {
        std::fprintf(stderr, "the library did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kvox_cleanup();
    print_ratios("1080p59.94 get_next_chunk + commit", g_media, g_sendmmsg_media);
    print_ratios("generic 1200 B commit_chunk", g_generic, g_sendmmsg_generic);
    return 0;
}
