// The receive path of the library: kvox_in_get_next_chunk taking chunks of packets with packet
// information from a stream whose packets the software adapter's engine placed (in-process wire,
// engine stepped between chunks on this thread), next to a recvmmsg receiver taking the same
// number of datagrams of the same size from a kernel UDP socket on loopback, in the same run.
// Two figures for each, and their ratios:
//   - the time of the call that takes packets that have already arrived (kvox_in_get_next_chunk;
//     recvmmsg): what the application's thread spends receiving (the median chunk, and the mean);
//   - the whole process's CPU (getrusage, the mean) from the packets' sending to their taking:
//     for the library the in-process wire's delivery, the engine's placing them into the
//     stream's buffers (what an adapter's hardware does) and kvox_in_get_next_chunk; for the
//     kernel sendmmsg (whose loopback delivery runs the kernel's receive path) and recvmmsg.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kestavox.h>

#include "bench/bench_cpu.h"
#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/swa_test_api.h"
#include "platform/adapter/wire_inproc.h"
#include "tests/engine/frames.h"

namespace {

using namespace kestavox;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t k_group = 0xEF010203; // 239.1.2.3
constexpr uint16_t k_port = 5006;
constexpr uint16_t k_baseline_port = 5016;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

// The figures of the last run, in ns per packet, printed when the benchmarks are done.
struct Figures {
    double library = 0;
    double library_process = 0;
    double kernel = 0;
    double kernel_process = 0;
} g_figures;

// Frames to the stream's group, with correct checksums.
std::vector<std::vector<uint8_t>> make_frames(size_t count, size_t payload) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < count; ++i) {
        auto f = swa::test::udp_frame(payload, false, static_cast<uint8_t>(i), k_port);
        const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
        std::memcpy(f.data(), mac, 6);
        const uint32_t dst = htonl(k_group);
        std::memcpy(&f[30], &dst, 4);
        frames.push_back(swa::test::with_reference_checksums(f, true, true));
    }
    return frames;
}

// A kernel UDP receiver and a sender on loopback, the receiver's buffer large enough for a chunk.
struct KernelPair {
    int rx = -1;
    int tx = -1;
    sockaddr_in to{};
    bool open(size_t chunk, size_t payload) {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        if (rx < 0 || tx < 0)
            return false;
        int bytes = static_cast<int>(chunk * (payload + 1024) * 4);
        if (setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
            setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        to.sin_family = AF_INET;
        to.sin_port = htons(k_baseline_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(rx, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~KernelPair() {
        if (rx >= 0)
            close(rx);
        if (tx >= 0)
            close(tx);
    }
};

void BM_RxChunkWithPacketInfo(benchmark::State& state) {
    const auto payload = static_cast<size_t>(state.range(0));
    const auto chunk = static_cast<size_t>(state.range(1));
    setenv("KVOX_SWA_WIRE", "inproc", 1);
    setenv("KVOX_SWA_PACING", "fast", 1);
    setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
    setenv("KESTAVOX_LOG_LEVEL", "6", 1); // no log file
    if (!swa::reset_platform() || swa::adapters().empty()) {
        state.SkipWithError("no software adapter");
        return;
    }
    kvox_init_config config{};
    if (kvox_init_version(14, 1, &config) != KVOX_OK) {
        state.SkipWithError("start-up failed");
        return;
    }
    swa::Engine& engine = swa::adapters().front()->model().engine();
    engine.set_manual(true);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    kvox_in_memblock data{};
    data.max_size = static_cast<uint16_t>(payload);
    kvox_in_buffer_attr attr{};
    attr.num_of_elems = static_cast<uint32_t>(chunk * 16);
    attr.data = &data;
    int id = -1;
    kvox_in_flow_attr flow{};
    flow.local_addr.sin_family = AF_INET;
    flow.local_addr.sin_addr.s_addr = htonl(k_group);
    flow.local_addr.sin_port = htons(k_port);
    flow.remote_addr.sin_family = AF_INET;
    flow.flow_id = 7;
    if (kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                              KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_PACKET_INFO,
                              &id) != KVOX_OK ||
        kvox_in_attach_flow(id, &flow) != KVOX_OK) {
        state.SkipWithError("no receive stream");
        kvox_cleanup();
        return;
    }
    const auto frames = make_frames(chunk, payload);
    std::vector<swa::FrameView> views;
    for (const auto& f : frames)
        views.push_back({f.data(), static_cast<uint32_t>(f.size()), 0});

    KernelPair kernel;
    if (!kernel.open(chunk, payload)) {
        state.SkipWithError("no kernel sockets");
        kvox_in_destroy_stream(id);
        kvox_cleanup();
        return;
    }
    std::vector<std::vector<uint8_t>> rx_buffers(chunk, std::vector<uint8_t>(payload + 64));
    std::vector<iovec> rx_iov(chunk);
    std::vector<mmsghdr> rx_msgs(chunk);
    std::vector<iovec> tx_iov(chunk);
    std::vector<mmsghdr> tx_msgs(chunk);
    const std::vector<uint8_t> tx_payload(payload, 0x5a);
    for (size_t i = 0; i < chunk; ++i) {
        rx_iov[i] = {rx_buffers[i].data(), rx_buffers[i].size()};
        rx_msgs[i].msg_hdr.msg_iov = &rx_iov[i];
        rx_msgs[i].msg_hdr.msg_iovlen = 1;
        tx_iov[i] = {const_cast<uint8_t*>(tx_payload.data()), payload};
        tx_msgs[i].msg_hdr.msg_iov = &tx_iov[i];
        tx_msgs[i].msg_hdr.msg_iovlen = 1;
        tx_msgs[i].msg_hdr.msg_name = &kernel.to;
        tx_msgs[i].msg_hdr.msg_namelen = sizeof(kernel.to);
    }

    // Per-chunk times: the median is what a chunk costs when the shared machine leaves the core
    // alone; the mean shows the interruptions too.
    std::vector<double> library;
    std::vector<double> baseline;
    library.reserve(static_cast<size_t>(state.max_iterations));
    baseline.reserve(static_cast<size_t>(state.max_iterations));
    uint64_t packets = 0;
    uint64_t checksum = 0;
    double library_process = 0;
    double kernel_process = 0;
    for (auto _ : state) {
        const double p0 = kvox_bench::process_cpu_ns();
        swa::InprocSegment::get().deliver(views.data(), views.size());
        engine.step();
        kvox_in_completion c{};
        const auto t0 = clock_type::now();
        const kvox_status_t rc = kvox_in_get_next_chunk(id, chunk, chunk, 0, 0, &c);
        const auto t1 = clock_type::now();
        if (rc != KVOX_OK || c.chunk_size != chunk) {
            state.SkipWithError("short chunk");
            break;
        }
        library_process += kvox_bench::process_cpu_ns() - p0;
        checksum += c.packet_info_arr[chunk - 1].data_size;
        library.push_back(seconds(t1 - t0));
        state.SetIterationTime(seconds(t1 - t0));

        const double p2 = kvox_bench::process_cpu_ns();
        if (sendmmsg(kernel.tx, tx_msgs.data(), static_cast<unsigned>(chunk), 0) !=
            static_cast<int>(chunk)) {
            state.SkipWithError("sendmmsg");
            break;
        }
        size_t got = 0;
        const auto t2 = clock_type::now();
        while (got < chunk) {
            const int n = recvmmsg(kernel.rx, rx_msgs.data() + got,
                                   static_cast<unsigned>(chunk - got), 0, nullptr);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        const auto t3 = clock_type::now();
        kernel_process += kvox_bench::process_cpu_ns() - p2;
        baseline.push_back(seconds(t3 - t2));
        packets += chunk;
    }
    benchmark::DoNotOptimize(checksum);
    if (packets != 0) {
        const double per_packet = 1e9 / static_cast<double>(chunk);
        const double lib_ns = median(library) * per_packet;
        const double kernel_ns = median(baseline) * per_packet;
        state.counters["lib_ns_per_pkt"] = lib_ns;
        state.counters["recvmmsg_ns_per_pkt"] = kernel_ns;
        state.counters["ratio"] = lib_ns > 0 ? kernel_ns / lib_ns : 0;
        state.counters["lib_mean_ns_per_pkt"] = mean(library) * per_packet;
        state.counters["recvmmsg_mean_ns_per_pkt"] = mean(baseline) * per_packet;
        const double n = static_cast<double>(packets);
        g_figures = {lib_ns, library_process / n, kernel_ns, kernel_process / n};
        state.counters["lib_process_ns_per_pkt"] = g_figures.library_process;
        state.counters["kernel_process_ns_per_pkt"] = g_figures.kernel_process;
    }
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    kvox_in_destroy_stream(id);
    kvox_cleanup();
    engine.set_manual(false);
}

// A setting, or its default.
int64_t setting(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

} // namespace

// KVOX_BENCH_RX_PAYLOAD (1200), KVOX_BENCH_RX_CHUNK (256) and KVOX_BENCH_RX_CHUNKS (4000 chunks
// per run) choose the run: only the library's part of each iteration is timed, so the
// iteration count is fixed rather than grown to a minimum time.
int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_RxChunkWithPacketInfo", BM_RxChunkWithPacketInfo)
        ->ArgNames({"payload", "chunk"})
        ->Args({setting("KVOX_BENCH_RX_PAYLOAD", 1200), setting("KVOX_BENCH_RX_CHUNK", 256)})
        ->Iterations(setting("KVOX_BENCH_RX_CHUNKS", 4000))
        ->UseManualTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Figures& f = g_figures;
    if (f.library > 0 && f.kernel > 0 && f.library_process > 0 && f.kernel_process > 0) {
        std::printf("taking %lld-packet chunks of %lld B\n",
                    static_cast<long long>(setting("KVOX_BENCH_RX_CHUNK", 256)),
                    static_cast<long long>(setting("KVOX_BENCH_RX_PAYLOAD", 1200)));
        std::printf("  application thread %8.2f ns/packet, recvmmsg         %8.1f ns/packet: "
                    "%6.1fx less\n",
                    f.library, f.kernel, f.kernel / f.library);
        std::printf("  whole process      %8.2f ns/packet, sendmmsg+recvmmsg %7.1f ns/packet: "
                    "%6.1fx less CPU\n",
                    f.library_process, f.kernel_process, f.kernel_process / f.library_process);
    }
    return 0;
}
