// Copying a 1 MB file into and out of the simulated phone's file system over a pty: 512-byte
// chunks (516 on the way back), each one exchange. Target: at least 2 MB/s each way.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../diaglink/diag_bench_rig.h"

namespace {

constexpr size_t kFileSize = 1 << 20;

// The shared rig with a 1 MB pattern to copy.
struct EfsBenchRig : benchrig::BenchRig {
    // Parentheses matter: in braces, kFileSize would be taken as an element and not as the length.
    std::vector<uint8_t> data = std::vector<uint8_t>(kFileSize);
    EfsBenchRig() {
        // Multiplies first, then keeps bits 24 to 31 of the product: index 1 gives 0x9E, index 2
        // gives 0x3C. Neighbouring bytes differ, so misplaced chunks are likely to show in a
        // comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
};

void BM_EfsWrite1MB(benchmark::State& state) {
    EfsBenchRig rig;
    const std::string local = rig.env.dir() / "one_mb.bin";
    // The source file is made before the loop, so creating it is not timed.
    testsupport::WriteFile(local, std::string(rig.data.begin(), rig.data.end()));
    for (auto _ : state) {
        if (!rig.ftm->EFS2_DIAG_WRITE_FILE(local.c_str(), "/bench.bin")) state.SkipWithError("write failed");
    }
    // Compared after the loop, outside the timing. All passes write the same path, so this checks
    // what the last one left.
    if (rig.phone.efsFile("/bench.bin") != rig.data) state.SkipWithError("phone file differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EfsWrite1MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_EfsRead1MB(benchmark::State& state) {
    EfsBenchRig rig;
    // Placed through the phone object and not over the link, so the read benchmark does not depend
    // on the write path.
    rig.phone.efsPutFile("/bench.bin", rig.data);
    const std::string local = rig.env.dir() / "back.bin";
    for (auto _ : state) {
        if (!rig.ftm->EFS2_DIAG_READ_FILE("/bench.bin", local.c_str())) state.SkipWithError("read failed");
    }
    // Holds the last pass's copy, since all passes use the same local path.
    const std::string back = testsupport::ReadFile(local);
    if (std::vector<uint8_t>(back.begin(), back.end()) != rig.data) state.SkipWithError("local copy differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EfsRead1MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Sends the same pattern straight from memory, so compared with BM_EfsWrite1MB it leaves out the
// local source file. Success is judged by the call's return value.
void BM_EfsWriteMem1MB(benchmark::State& state) {
    EfsBenchRig rig;
    for (auto _ : state) {
        if (!rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(rig.data.data(), kFileSize, "/bench_mem.bin"))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EfsWriteMem1MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
