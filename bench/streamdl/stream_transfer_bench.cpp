// One image streamed into the flash programmer of a simulated phone that runs as a program of its
// own, so the process's CPU time is the host's alone. Throttled: 1 MB/s each way with 1 ms of flash
// time per block, where the payload should reach 95 % of the link rate; unthrottled: the pty's
// pace. A window of 2 beside the usual 80 shows what the window buys.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "klib.h"
#include "testsupport/test_env.h"

extern char** environ;

namespace {

constexpr int kCom = 7;

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The phonesim program with its diagnostic port as COM7, already running the programmer.
class SimulatorProcess {
public:
    SimulatorProcess(uint16_t window, uint64_t linkRate, int latencyUs) {
        std::vector<std::string> args = {PHONESIM_PROGRAM, "--no-modem", "--diag-com", std::to_string(kCom),
                                         "--diag-mode", "streaming", "--window", std::to_string(window),
                                         "--link-rate", std::to_string(linkRate), "--block-latency-us",
                                         std::to_string(latencyUs)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its chatter would mix into the benchmark's table.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
        const std::string descriptor = env_.portDir() + "/COM" + std::to_string(kCom) + ".desc";
        for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(descriptor); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SimulatorProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    testsupport::TestEnv env_;  // its own port and runtime folders, set before the spawn
    pid_t pid_ = -1;
};

void Transfer(benchmark::State& state, uint16_t window, uint64_t linkRate, int latencyUs, uint32_t size) {
    SimulatorProcess phone(window, linkRate, latencyUs);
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
        const double cpuStart = ProcessCpuSeconds();
        if (!SendMBNFileData(h, image.data(), size, nullptr, 0, KLIB_IMAGE_PRIMARY_BOOT_LOADER))
            state.SkipWithError("the transfer failed");
        cpuSeconds += ProcessCpuSeconds() - cpuStart;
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
