// A whole end-user update through the Engine_ functions: the demo package (kind 8, enciphered and
// kept in memory; an AMSS image of some 6 MB) into a simulated phone that runs as a program of its
// own behind a 1 MB/s link. The engine's fixed pauses are slept as asked (scale 1) or not at all
// (scale 0, the transfer and the protocol's own waits alone). Counters: the whole time, the time
// of the fixed pauses against the rest, the image bytes and their rate over the rest, and the
// process's memory: the growth of its resident set during the update against the package size
// (the engine hands the images over where they lie, it never copies them), and its lifetime peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "demo_package.h"
#include "engine.h"
#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "platform/clock.h"
#include "qlib.h"
#include "testsupport/test_env.h"
#include "../package/quiet_stdout.h"
#include "../simulator_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDiagCom = 7;
constexpr int kModemCom = 6;
constexpr uint64_t kLinkRate = 1000000;
constexpr double kMB = 1e6;

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
long StatusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The resident set's high-water mark starts again from the current size.
bool ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

struct Messages {
    static inline std::atomic<int> count{0};
    static inline std::atomic<int> last{0};
    static int64_t Callback(int, int code, const char* text) {
        if (text != nullptr && *text != '\0') {
            ++count;
            last = code;
        }
        return 0;
    }
};

// The items the package's backup list names, written into the phone over its diagnostic port
// (the program's phone has no option for them); an array item goes in as its first element.
bool SeedNvItems(const std::vector<demopkg::NvSetting>& items) {
    ResourceContext h = QLIB_ConnectServer(kDiagCom);
    if (h == nullptr) return false;
    bool ok = true;
    for (const demopkg::NvSetting& item : items) {
        demopkg::Bytes data = item.elements.empty() ? item.data : item.elements.begin()->second;
        data.resize(128, 0);
        uint16_t status = 0;
        ok = ok && QLIB_DIAG_NV_WRITE_F(h, item.id, data.data(), static_cast<int>(data.size()), &status) && status == 0;
    }
    QLIB_DisconnectServer(h);
    return ok;
}

// The old software's and the user's files, as options that put local copies into the phone.
std::vector<std::string> PhoneFileOptions(const demopkg::DemoPackage& p, const std::string& folder) {
    std::vector<std::string> options;
    int n = 0;
    for (const auto* files : {&p.unwantedFiles, &p.keptFiles})
        for (const demopkg::PhoneFile& f : *files) {
            const std::string local = folder + "/file" + std::to_string(n++);
            testsupport::WriteFile(local, std::string(f.bytes.begin(), f.bytes.end()));
            options.push_back("--efs-file");
            options.push_back(f.path + "=" + local);
        }
    return options;
}

// What the phone reports as its model string: the package's version record once it runs the new software.
std::string ModelString() {
    ResourceContext h = QLIB_ConnectServer(kDiagCom);
    if (h == nullptr) return {};
    uint32_t chip = 0, model = 0;
    char revision[QLIB_BUILD_ID_TEXT_SIZE] = {}, text[QLIB_BUILD_ID_TEXT_SIZE] = {};
    const bool read = QLIB_DIAG_EXT_BUILD_ID_F(h, &chip, &model, revision, text);
    QLIB_DisconnectServer(h);
    return read ? std::string(text) : std::string();
}

// The calls of the end-user program.
int RunUpdate() {
    Engine_SetCallBack(&Messages::Callback);
    if (const int rc = Engine_Initialization(0); rc != 0) return rc;
    if (const int rc = Engine_Initialization(0); rc != 0) return rc;
    return Engine_Update();
}

void WholeUpdate(benchmark::State& state, double pauseScale) {
    // Large blocks always come from their own mappings, so what the package builder frees goes
    // back to the system and what the engine takes shows in the resident set.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    demopkg::DemoOptions options;
    options.kind = 8;
    options.scale = 1;
    std::string error;
    std::optional<demopkg::DemoPackage> package = demopkg::BuildDemoPackage(options, &error);
    if (!package) return state.SkipWithError(error.c_str());
    package->recipe.prefix = demopkg::Bytes{0x7F, 'E', 'L', 'F', 'k', 'a', 'l', 'v', 'o'};
    std::optional<demopkg::Bytes> bytes = mkpackage::BuildPackage(package->recipe, &error);
    if (!bytes) return state.SkipWithError(error.c_str());
    const auto fingerprint = mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &error);
    if (!fingerprint) return state.SkipWithError(error.c_str());
    size_t imageBytes = 0;
    for (const demopkg::PhoneImage& image : package->images) imageBytes += image.data.size() + image.header.size();

    testsupport::TempDir seed;
    std::vector<std::string> phoneOptions = {"--link-rate", std::to_string(kLinkRate), "--reset-down-ms", "300"};
    const auto identity = benchsim::IdentityOptions(
        {package->phone.imei, package->phone.modelString, package->phone.swRevision, package->phone.customisation, "0,80"});
    phoneOptions.insert(phoneOptions.end(), identity.begin(), identity.end());
    const auto files = PhoneFileOptions(*package, seed.path());
    phoneOptions.insert(phoneOptions.end(), files.begin(), files.end());

    benchsim::SimulatorProcess phone(PHONESIM_PROGRAM, benchsim::SimulatorPorts{kDiagCom, kModemCom}, phoneOptions);
    if (!phone.running()) return state.SkipWithError("phonesim did not start");
    if (!SeedNvItems(package->nvItems)) return state.SkipWithError("the phone did not take the NV items");
    phone.env().writeSettings("[package]\ntrusted_key = " + *fingerprint + "\n");

    // The program's file carries the package; the work folder is the current one, with a log.
    const std::string program = phone.env().dir() / "kalvo";
    const std::string work = phone.env().dir() / "work";
    testsupport::WriteFile(program, std::string(bytes->begin(), bytes->end()));
    fs::create_directories(work);
    testsupport::WriteFile(work + "/" + engine::kLogFileName, "");
    const double packageMB = static_cast<double>(bytes->size()) / kMB;
    const std::string versionRecord = package->versionRecord;
    // Only what the checks need stays: the images and the package's bytes are the engine's to hold.
    package.reset();
    bytes.reset();
    malloc_trim(0);

    const fs::path savedCwd = fs::current_path();
    fs::current_path(work);
    engine::SetOwnProgramPath(program);
    platform::ScaledSleeper sleeper(pauseScale);
    platform::Sleeper* previous = platform::SetSleeper(&sleeper);
    Messages::count = 0;

    const long rssBefore = StatusKb("VmRSS");
    const bool peakReset = ResetPeakRss();
    double seconds = 0, cpuSeconds = 0;
    int rc = -1;
    for (auto _ : state) {
        QuietStdout quiet;  // the package verifier's lines
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = benchsim::ProcessCpuSeconds();
        rc = RunUpdate();
        cpuSeconds += benchsim::ProcessCpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const long peak = StatusKb("VmHWM");
    Engine_BeforeExit();
    platform::SetSleeper(previous);
    engine::SetOwnProgramPath("");
    fs::current_path(savedCwd);
    engine::ResetState();

    if (rc != 0 || Messages::last != 932) return state.SkipWithError("the update did not succeed");
    if (ModelString() != versionRecord) return state.SkipWithError("the phone does not run the package's software");

    const double waits = static_cast<double>(sleeper.Slept().count()) / 1000.0;
    const double rest = seconds - waits;
    const double imageMB = static_cast<double>(imageBytes) / kMB;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["total_s"] = seconds;
    state.counters["fixed_waits_s"] = waits;
    state.counters["rest_s"] = rest;
    state.counters["image_MB"] = imageMB;
    state.counters["image_MBps_over_rest"] = rest > 0 ? imageMB / rest : 0;
    state.counters["host_cpu_s"] = cpuSeconds;
    state.counters["messages"] = Messages::count.load();
    state.counters["package_MB"] = packageMB;
    state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) * 1024 / kMB;
    if (peakReset && peak > 0 && rssBefore > 0) {
        const double growthMB = static_cast<double>(peak - rssBefore) * 1024 / kMB;
        state.counters["rss_growth_MB"] = growthMB;
        state.counters["rss_growth_per_package"] = growthMB / packageMB;
    }
}

void BM_EndUserUpdate_RealWaits(benchmark::State& s) { WholeUpdate(s, 1.0); }
void BM_EndUserUpdate_NoWaits(benchmark::State& s) { WholeUpdate(s, 0.0); }

BENCHMARK(BM_EndUserUpdate_RealWaits)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_EndUserUpdate_NoWaits)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
