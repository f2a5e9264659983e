// The link against the simulated phone over a pty: request round trip, NV item reads, and the
// cost of an open idle context.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "diag_bench_rig.h"

namespace {

using benchrig::BenchRig;

// Keeps a separate time for each exchange instead of relying on the library's average, so that a
// few slow answers show up in the 99th percentile.
void BM_SendSyncRoundTrip(benchmark::State& state) {
    BenchRig rig;
    const uint8_t request[11] = {0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t answer[4096];
    std::vector<double> micros;
    // Room for far more than the 5000 registered iterations, so push_back does not reallocate and
    // copy between measurements.
    micros.reserve(100000);
    for (auto _ : state) {
        // The size goes in by address, so it is set back to the full buffer before each call and a
        // length left by the previous exchange cannot carry over.
        uint16_t size = sizeof answer;
        const auto start = std::chrono::steady_clock::now();
        if (!rig.ftm->SendSync(sizeof request, request, &size, answer, 1000)) state.SkipWithError("no answer");
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // The samples must be sorted by now. With 5000 of them the median is index 2500 and p99 is
        // index 4950.
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_SendSyncRoundTrip)->Iterations(5000)->UseRealTime();

void BM_NvItemReads(benchmark::State& state) {
    BenchRig rig;
    uint8_t data[128];
    uint16_t status = 0;
    uint16_t id = 0;
    for (auto _ : state) {
        // The ids cycle through 0..999, so 5000 iterations read each of them five times.
        if (!rig.ftm->DIAG_NV_READ_F(static_cast<uint16_t>(id++ % 1000), data, sizeof data, &status))
            state.SkipWithError("NV read failed");
    }
    // kIsRate divides the count by the elapsed time, which is wall time here because the benchmark
    // is registered with UseRealTime.
    state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NvItemReads)->Iterations(5000)->UseRealTime();

long rssKb() {
    // For a line such as "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks
    // and stops before the unit, giving 5120. Without such a line the result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Heap bytes in use (RSS alone misses what malloc reuses from earlier benchmarks).
double heapKb() {
    const struct mallinfo2 m = mallinfo2();
    // Adds the bytes allocated from the arenas to those in blocks that malloc mapped separately,
    // since large blocks are missing from the first figure.
    return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User plus system time of all the process's threads; 1 s and 250000 us give 1.25.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The simulated phone in a child process, so the parent's CPU time is the context's own.
struct ForkedPhone {
    pid_t pid = -1;
    // Stays 0 if a pipe, the fork or the child's start fails; the benchmark tests for this value.
    int comNumber = 0;
    int release[2] = {-1, -1};

    explicit ForkedPhone(const std::string& portDir) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Built after the fork, so whatever the phone runs belongs to the child and its CPU
            // time stays out of the parent's RUSAGE_SELF.
            phonesim::Phone phone(benchrig::diagOnlyOptions(portDir));
            phone.start();
            const int com = phone.comNumber(phonesim::Port::Diag);
            [[maybe_unused]] ssize_t w = ::write(ready[1], &com, sizeof com);
            char c;
            // Nothing is ever written to this pipe: the read returns at end of file, once the
            // parent closes its write end.
            [[maybe_unused]] ssize_t r = ::read(release[0], &c, 1);  // until the parent is done
            // Stopped explicitly, because _exit runs no destructors.
            phone.stop();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Blocks until the child reports its port. The parent has closed its own write end, so a
        // child that dies early gives end of file and not a hang.
        if (pid > 0 && ::read(ready[0], &comNumber, sizeof comNumber) != sizeof comNumber) comNumber = 0;
        ::close(ready[0]);
    }
    ~ForkedPhone() {
        // Must come before waitpid: the child exits only after this close, so the reverse order
        // would wait forever.
        if (release[1] >= 0) ::close(release[1]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// One open context left idle for two seconds: this process's CPU share (the phone runs in its
// own process) and the memory the context added.
void BM_IdleContext(benchmark::State& state) {
    // Declared before the phone and so destroyed after it: the child has ended before its port
    // folder's environment goes.
    testsupport::TestEnv env;
    ForkedPhone phone(env.portDir());
    if (phone.comNumber == 0) {
        state.SkipWithError("no simulated phone");
        // With the error already set, this loop runs no iterations.
        for (auto _ : state) {}
        return;
    }
    for (auto _ : state) {
        const long before = rssKb();
        const double heapBefore = heapKb();
        auto ftm = std::make_unique<diaglink::Diag_FTM>(phone.comNumber);
        ftm->OpenPort();
        // Memory is read before the sleep, so the figures cover creating the context and opening
        // its port, not the idle time.
        const long after = rssKb();
        const double heapAfter = heapKb();
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // For example, 0.02 s of CPU time over 2 s of wall time is 1 percent of a core.
        state.counters["cpu_percent_of_core"] = 100.0 * (cpuSeconds() - cpu0) / wall;
        state.counters["context_rss_kb"] = static_cast<double>(after - before);
        state.counters["context_heap_kb"] = heapAfter - heapBefore;
    }
}
BENCHMARK(BM_IdleContext)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
