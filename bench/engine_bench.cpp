// The software adapter's engine alone, on the in-process wire with `fast` pacing: packets per
// second one adapter's engine executes on one core. The send queue is kept full of packet work
// requests (one completion per 64) over 1024 packet buffers, as a send ring cycles its chunks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/swa_test_api.h"
#include "tests/engine/wqe_writer.h"

namespace {

using namespace kestavox::swa;

constexpr uint32_t ring = 16384;
constexpr uint32_t per_doorbell = 4096;
constexpr size_t buffers = 1024;

void BM_EngineInprocFast(benchmark::State& state) {
    const auto frame = static_cast<uint32_t>(state.range(0));
    setenv("KVOX_SWA_WIRE", "inproc", 1);
    setenv("KVOX_SWA_PACING", "fast", 1);
    setenv("KVOX_SWA_SYSFS_VIEW", "0", 1);
    if (!reset_platform() || adapters().empty()) {
        state.SkipWithError("no software adapter");
        return;
    }
    qfab::adapter& a = *adapters().front();
    AdapterModel& model = a.model();
    model.engine().set_manual(true);

    // Ethernet, IPv4 and UDP headers, then the payload, in one buffer per packet.
    const size_t stride = (frame + 63) / 64 * 64;
    std::vector<uint8_t> mem(stride * buffers);
    const uint8_t header[42] = {2,
                                0,
                                0,
                                0,
                                0,
                                2,
                                2,
                                0,
                                0,
                                0,
                                0,
                                1,
                                8,
                                0,
                                0x45,
                                0,
                                static_cast<uint8_t>((frame - 14) >> 8),
                                static_cast<uint8_t>(frame - 14),
                                0,
                                0,
                                0x40,
                                0,
                                64,
                                17,
                                0,
                                0,
                                192,
                                0,
                                2,
                                1,
                                192,
                                0,
                                2,
                                2,
                                0x13,
                                0x8c,
                                0x13,
                                0x8e,
                                static_cast<uint8_t>((frame - 34) >> 8),
                                static_cast<uint8_t>(frame - 34),
                                0,
                                0};
    for (size_t i = 0; i < buffers; ++i) {
        std::copy(header, header + 42, mem.begin() + i * stride);
        for (uint32_t j = 42; j < frame; ++j)
            mem[i * stride + j] = static_cast<uint8_t>(i + j);
    }
    qfab::mkey* key = nullptr;
    if (a.create_direct_mkey(mem.data(), mem.size(), qfab::MKEY_FLAGS_NONE, key) != 0) {
        state.SkipWithError("no memory key");
        return;
    }
    std::unique_ptr<qfab::mkey> key_owner(key);
    uint32_t lkey = 0;
    key->get_id(lkey);

    auto sq = std::make_unique<SendQueue>(model, ring, 64);
    const auto base = reinterpret_cast<uint64_t>(mem.data());
    for (uint32_t i = 0; i < ring; ++i) {
        uint64_t addr = base + (i % buffers) * stride;
        test::write_packet_wqe(*sq, static_cast<uint16_t>(i), {42, lkey, addr},
                               {frame - 42, lkey, addr + 42}, i % 64 == 63);
    }
    // The same ring of WQEs is executed again on every pass: the producer index simply runs on.
    uint16_t pi = 0;
    uint64_t now = 1'000'000'000'000;
    for (auto _ : state) {
        pi = static_cast<uint16_t>(pi + per_doorbell);
        test::ring_doorbell(*sq, pi);
        benchmark::DoNotOptimize(model.engine().step(now));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * per_doorbell);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_doorbell * frame);
    sq.reset();
    key_owner.reset();
    reset_platform();
}

BENCHMARK(BM_EngineInprocFast)->ArgName("frame")->Arg(64)->Arg(1200)->Arg(8900)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
