// WQEs the transmit data path writes per second on one core, into plain memory laid out like a
// send queue (no adapter consumes them), for requests of 1 to 256 packets.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/tx/sender_sg.h"
#include "tests/tx/send_queue_memory.h"

namespace {

using kestavox::SenderSG;
using kestavox::test::SendQueueMemory;

constexpr uint32_t k_ring = 8192;

// state.range(0): packets per request; state.range(1): dummy interval x 100 (0 = no dummies).
void run(benchmark::State& state, bool multi_packet) {
    const size_t packets = static_cast<size_t>(state.range(0));
    SendQueueMemory mem(k_ring);
    kestavox::stat_ring_tx stats{};
    SenderSG sender(mem.wq(), state.range(1) / 100.0, 0, &stats);
    std::vector<kestavox::kesta_sge> sges = kestavox::test::packet_entries(packets);
    kestavox::kesta_sge pattern{0x1000, static_cast<uint32_t>(packets * 1242), 0x33};
    uint64_t now = 0;
    size_t wqes = 0;
    for (auto _ : state) {
        // Every request completes at once: the whole ring is free again.
        uint16_t free = k_ring;
        if (multi_packet)
            sender.mp_send(sges.data(), pattern, packets, free, now, 1242, true, false, 0);
        else
            sender.send(sges.data(), packets, free, now, true, false, 0);
        wqes += k_ring - free;
    }
    state.SetItemsProcessed(static_cast<int64_t>(wqes));
    state.counters["WQEs/request"] = static_cast<double>(wqes) / state.iterations();
}

void BM_SendPackets(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_SendPackets)
    ->ArgNames({"packets", "DIx100"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({256, 0})
    ->Args({256, 13427}) // 1080p59.94 on a model with 64 ns gaps
    ->Args({256, 50});   // audio at three times its rate

void BM_SendMultiPacket(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_SendMultiPacket)->ArgNames({"packets", "DIx100"})->Args({256, 0});

} // namespace

BENCHMARK_MAIN();
