// The end-user worker's "backup all" over ids 0..4000 against a simulated phone that runs as a
// program of its own, so the process's CPU time is the host's alone. The phone's NV layout
// (phonesim --nv-fill): one id in 20 indexed with three elements, three plain, the rest never
// written. With no answer latency the run should pass 5,000 ids a second; with 2 ms per answer it
// should take at most 1/0.9 of what the requests' latency alone costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "nvtools/korvel_nv.h"
#include "qlib.h"
#include "../simulator_process.h"

namespace {

constexpr int kCom = 7;
constexpr int kLastId = nvtools::kNvLastRangeId;

// What the phone's layout costs: one request per plain or never-written id; an indexed id's plain
// read answers "indexed", then elements 0..2 and the element 3 whose status ends the item.
struct Layout {
    int requests = 0;
    int items = 0;  // the ids a backup saves
};

Layout CountLayout(int lastId) {
    Layout layout;
    for (int id = 0; id <= lastId; ++id) {
        const int kind = id % 20;
        layout.requests += kind == 0 ? 1 + 4 : 1;
        if (kind <= 3) ++layout.items;
    }
    return layout;
}

void BackupAll(benchmark::State& state, int answerLatencyMs) {
    benchsim::SimulatorProcess phone(PHONESIM_PROGRAM, kCom,
                                     {"--nv-fill", std::to_string(kLastId), "--answer-latency-ms",
                                      std::to_string(answerLatencyMs)});
    if (!phone.running()) return state.SkipWithError("phonesim did not start");
    ResourceContext handle = QLIB_ConnectServer(kCom);
    if (!handle) return state.SkipWithError("the port did not open");
    const Layout layout = CountLayout(kLastId);
    nvtools::CKorvelNV worker(nvtools::NvWorkerBuild::EndUser);
    worker.SetHandle(handle);
    double seconds = 0, cpuSeconds = 0;
    for (auto _ : state) {
        short saved = 0;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = benchsim::ProcessCpuSeconds();
        const int ok = worker.BackupAll(kLastId, &saved);
        cpuSeconds += benchsim::ProcessCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok || saved != layout.items) {
            state.SkipWithError("the backup did not save every written item");
            break;
        }
    }
    worker.SetHandle(nullptr);
    QLIB_DisconnectServer(handle);
    const double runs = static_cast<double>(state.iterations());
    if (runs == 0 || seconds <= 0) return;
    const double ids = runs * (kLastId + 1);
    state.SetItemsProcessed(static_cast<int64_t>(ids));
    state.counters["ids_per_s"] = ids / seconds;
    state.counters["requests"] = layout.requests;
    state.counters["host_cpu_s"] = cpuSeconds / runs;
    state.counters["host_cpu_us_per_id"] = 1e6 * cpuSeconds / ids;
    if (answerLatencyMs > 0) {
        // The run's share of what the answers' latency alone allows.
        const double boundSeconds = layout.requests * answerLatencyMs / 1000.0;
        state.counters["latency_bound_s"] = boundSeconds;
        state.counters["latency_bound_pct"] = 100.0 * boundSeconds * runs / seconds;
    }
}

void BM_BackupAll_Latency0(benchmark::State& s) { BackupAll(s, 0); }
void BM_BackupAll_Latency2ms(benchmark::State& s) { BackupAll(s, 2); }

BENCHMARK(BM_BackupAll_Latency0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_BackupAll_Latency2ms)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
