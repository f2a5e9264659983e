// Package reader speed and memory: open + decipher + verify of a 64 MB enciphered package, the
// magic scan over a 64 MB prefix, and peak memory while opening and handing over 64 MB packages.
#include "platform/settings.h"
#include "package_builder.h"
#include "package_format.h"
#include "quiet_stdout.h"
#include "uce.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr size_t kSize = 64u << 20;

mkpackage::Bytes randomBytes(size_t n) {
    mkpackage::Bytes b(n);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(b.data() + i, &v, 8);
    }
    return b;
}

// One folder with a settings file trusting the demo key and the two 64 MB packages.
struct Fixture {
    std::string dir, enciphered, plain;
    Fixture() {
        char tmpl[] = "/tmp/package-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        std::string err;
        const auto defaults = platform::Settings::LoadFile(mkpackage::DefaultSettingsPath());
        std::ofstream(dir + "/settings.ini") << "[package]\naes_key = " << defaults->Get("package", "aes_key")
                                             << "\naes_iv = " << defaults->Get("package", "aes_iv")
                                             << "\ntrusted_key = " << *mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &err) << "\n";
        setenv("PHONEUPD_SETTINGS", (dir + "/settings.ini").c_str(), 1);
        for (int kind : {8, 5}) {
            mkpackage::PackageRecipe recipe;
            recipe.kind = kind;
            recipe.rsaKeyPem = mkpackage::DemoKeyPath();
            recipe.aesKey = mkpackage::DefaultAesKey();
            recipe.aesIv = mkpackage::DefaultAesIv();
            recipe.parts = {{"image.bin", 0, randomBytes(kSize)}};
            const auto bytes = mkpackage::BuildPackage(recipe, &err);
            const std::string path = dir + (kind == 8 ? "/enciphered.ucc" : "/plain.ucc");
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
            (kind == 8 ? enciphered : plain) = path;
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int ignore(int, const char*, const void*, int, int, int, int) { return 0; }

void BM_OpenDecipherVerify64MB(benchmark::State& state) {
    const std::string path = fixture().enciphered;
    QuietStdout quiet;
    for (auto _ : state) {
        if (UCE_OpenPackage(path.c_str()) != 8) state.SkipWithError("open failed");
        UCE_ClosePackage();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_OpenDecipherVerify64MB)->Unit(benchmark::kMillisecond);

void BM_MagicScan64MB(benchmark::State& state) {
    mkpackage::Bytes data = randomBytes(kSize + 8);
    uint8_t magic[8];
    uce::MagicBytes(8, magic);
    std::memcpy(data.data() + kSize, magic, 8);
    for (auto _ : state) {
        const int64_t at = UCE_FindMagicInMemory(data.data(), data.size());
        benchmark::DoNotOptimize(at);
        if (at != static_cast<int64_t>(kSize)) state.SkipWithError("magic not found");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_MagicScan64MB)->Unit(benchmark::kMillisecond);

// Peak resident memory over the package's size: open, verify and hand the parts over (the target:
// at most 2.1).
void BM_PeakMemoryEnciphered64MB(benchmark::State& state) {
    const std::string path = fixture().enciphered;
    const double size = static_cast<double>(std::filesystem::file_size(path));
    QuietStdout quiet;
    UCE_SetCallback(&ignore);
    for (auto _ : state) {
        resetPeak();
        const long base = statusKb("VmRSS:");
        UCE_OpenPackage(path.c_str());
        UCE_Extract(nullptr);
        state.counters["peak_over_size"] = (statusKb("VmHWM:") - base) * 1024.0 / size;
        UCE_ClosePackage();
    }
    UCE_SetCallback(nullptr);
}
BENCHMARK(BM_PeakMemoryEnciphered64MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Plain file kinds: parts are copied from the file in small pieces, so the peak stays far below
// the package's size (the target: at most 16 MB beyond what a mapping of the file would hold).
void BM_PeakMemoryPlainExtract64MB(benchmark::State& state) {
    const std::string path = fixture().plain;
    const std::string out = fixture().dir + "/out";
    for (auto _ : state) {
        resetPeak();
        const long base = statusKb("VmRSS:");
        UCE_OpenPackage(path.c_str());
        UCE_Extract(out.c_str());
        state.counters["peak_MB"] = (statusKb("VmHWM:") - base) / 1024.0;
        UCE_ClosePackage();
    }
}
BENCHMARK(BM_PeakMemoryPlainExtract64MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
