// The rate calculator turns every stream's packet rate into a fraction at set-up.
#include <benchmark/benchmark.h>

#include "utils/kvox_math.h"

static void BM_ConvertDecimalToRational(benchmark::State& state) {
    double x = 60000.0 / 1001.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestavox::convert_decimal_to_rational(x, 1'000'000'000));
        x += 1e-9;
    }
}
BENCHMARK(BM_ConvertDecimalToRational);

BENCHMARK_MAIN();
