// One image streamed into the flash programmer of a simulated phone that runs as a program of its
// own, so the process's CPU time is the host's alone. Throttled: 1 MB/s each way with 1 ms of flash
// time per block, where the payload should reach 95 % of the link rate; unthrottled: the pty's
// pace. A window of 2 beside the usual 80 shows what the window buys.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "klib.h"
#include "../simulator_process.h"

namespace {

constexpr int kCom = 7;

void Transfer(benchmark::State& state, uint16_t window, uint64_t linkRate, int latencyUs, uint32_t size) {
    benchsim::SimulatorProcess phone(PHONESIM_PROGRAM, kCom,
                                     {"--diag-mode", "streaming", "--window", std::to_string(window), "--link-rate",
                                      std::to_string(linkRate), "--block-latency-us", std::to_string(latencyUs)});
    if (!phone.running()) return state.SkipWithError("phonesim did not start");
    std::vector<uint8_t> image(size);
    std::mt19937 random(1);
    for (auto& b : image) b = static_cast<uint8_t>(random());
    ResourceContext h = KLIB_OpenPort(kCom);
    if (!h) return state.SkipWithError("the port did not open");
    if (!KLIB_ConnectProgrammer(h, 9)) state.SkipWithError("the programmer did not answer the Hello");
    double seconds = 0, cpuSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = benchsim::ProcessCpuSeconds();
        if (!SendMBNFileData(h, image.data(), size, nullptr, 0, KLIB_IMAGE_PRIMARY_BOOT_LOADER))
            state.SkipWithError("the transfer failed");
        cpuSeconds += benchsim::ProcessCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    KLIB_ClosePort(h);
    const double megabytes = static_cast<double>(state.iterations()) * size / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["payload_MBps"] = megabytes / seconds;
    if (linkRate) state.counters["link_share_pct"] = 100.0 * megabytes * 1e6 / seconds / static_cast<double>(linkRate);
    state.counters["host_cpu_ms_per_MB"] = 1000.0 * cpuSeconds / megabytes;
}

constexpr uint32_t k16MiB = 16u << 20;

void BM_Throttled1MBps_Window80(benchmark::State& s) { Transfer(s, 80, 1000000, 1000, k16MiB); }
void BM_Throttled1MBps_Window2(benchmark::State& s) { Transfer(s, 2, 1000000, 1000, 2u << 20); }
void BM_Unthrottled_Window80(benchmark::State& s) { Transfer(s, 80, 0, 0, k16MiB); }
void BM_Unthrottled_Window2(benchmark::State& s) { Transfer(s, 2, 0, 0, k16MiB); }

BENCHMARK(BM_Throttled1MBps_Window80)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_Throttled1MBps_Window2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_Unthrottled_Window80)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_Unthrottled_Window2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
