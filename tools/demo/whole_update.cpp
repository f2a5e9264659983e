// The demo's main job: this program, with the demo package appended to it, updates a simulated
// phone through the Engine_ functions as the end-user program does, then shows that the phone
// holds the package's software, its own NV items and none of the files the package deletes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_package.h"
#include "demo_steps.h"
#include "engine.h"
#include "platform/clock.h"
#include "platform/private_file.h"
#include "update_console.h"
#include "update_phone.h"

namespace demo {
namespace {

namespace fs = std::filesystem;
using demopkg::Bytes;

constexpr const char* kEngineLog = "updateFU.log";
constexpr size_t kLogTailLines = 25;

struct UpdateOptions {
    demopkg::DemoOptions package;
    double pauseScale = 0.05;
    int resetMs = 300;
    bool otherPhone = false;
};

const char kUsage[] =
    "usage: phoneupd_demo --update [demo package options] [--pause-scale X] [--reset-ms N] [--other-phone]\n"
    "  run from a copy of this program that carries the demo package of the same options\n"
    "  (mkpackage demo --executable phoneupd_demo -o OUT ...)\n"
    "  --pause-scale X  the engine's fixed pauses are slept X times as long (default 0.05)\n"
    "  --reset-ms N     how long the phone's ports are away on a reset (default 300)\n"
    "  --other-phone    a phone whose customisation does not match the package\n";

bool ParseOptions(int argc, char** argv, UpdateOptions& o, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        switch (demopkg::TakeDemoOption(argc, argv, i, o.package, &error)) {
            case demopkg::OptionResult::Taken: continue;
            case demopkg::OptionResult::Bad: return false;
            case demopkg::OptionResult::NotDemoOption: break;
        }
        if (a == "--other-phone") {
            o.otherPhone = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        char* end = nullptr;
        if (a == "--pause-scale" && value) {
            o.pauseScale = std::strtod(value, &end);
            if (end != value && *end == '\0' && o.pauseScale >= 0 && o.pauseScale <= 1) continue;
        } else if (a == "--reset-ms" && value) {
            const long ms = std::strtol(value, &end, 10);
            o.resetMs = static_cast<int>(ms);
            if (end != value && *end == '\0' && ms >= 0 && ms <= 60000) continue;
        }
        error = "bad option " + a + (value ? std::string(" ") + value : std::string()) + "\n" + kUsage;
        return false;
    }
    return true;
}

const char* KindText(int kind) {
    switch (kind) {
        case 5: return "plain, extracted to files";
        case 6: return "enciphered and signed, extracted to files";
        case 7: return "plain, used in memory";
        default: return "enciphered and signed, used in memory";
    }
}

// The package appended to this program must be the one the options make, or the checks below
// would compare the phone with another package. Its offsets count from the start of the file, so
// it is built again behind this program's own bytes (its length does not depend on them).
bool CarriesPackage(demopkg::DemoPackage package, size_t length, std::string& error) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    Bytes file;
    if (!ReadInputFile(self, file) || file.size() < length) return false;
    package.recipe.prefix.assign(file.begin(), file.end() - static_cast<std::ptrdiff_t>(length));
    const auto rebuilt = mkpackage::BuildPackage(package.recipe, &error);
    if (!rebuilt || *rebuilt != file) return false;
    std::printf("   %s carries it: %zu bytes behind the program's own %zu\n", self, length, package.recipe.prefix.size());
    return true;
}

void ShowPackage(const demopkg::DemoPackage& p) {
    std::printf("   kind %d (%s), version \"%s\"\n", p.recipe.kind, KindText(p.recipe.kind), p.recipe.version.c_str());
    for (const auto& part : p.recipe.parts)
        std::printf("   part type %3u  %-28s %9zu bytes\n", part.type, part.name.c_str(), part.bytes.size());
    std::printf("   operations:");
    for (const auto& op : p.recipe.operations) std::printf(" %u %s;", op.code, op.text.c_str());
    std::printf("\n   version record in amss.mbn: \"%s\"\n", p.versionRecord.c_str());
}

// The calls of the end-user program: its initialisation thread identifies the phone, its
// transmission thread identifies it again and updates it, and the program's exit ends the engine.
// The console's bar line is ended before each line of the demo's own.
bool RunEngine(UpdateConsole& console) {
    const auto result = [&](const char* call, int rc) {
        console.EndBar();
        std::printf("   %s: %d\n", call, rc);
        return rc;
    };
    Step("Engine_SetCallBack, then Engine_Initialization(0): finding and identifying the phone");
    Engine_SetCallBack(&UpdateConsole::Callback);
    int rc = result("Engine_Initialization", Engine_Initialization(0));
    if (rc == 0) {
        Step("Start: Engine_Initialization(0) again, then Engine_Update()");
        rc = result("Engine_Initialization", Engine_Initialization(0));
        if (rc == 0) rc = result("Engine_Update", Engine_Update());
    }
    Step("Engine_BeforeExit");
    Engine_BeforeExit();
    console.EndBar();
    return rc == 0;
}

// Kinds 5 and 6 write their parts into the work folder; the engine removes them at exit.
bool ShowPartFilesRemoved(const demopkg::DemoPackage& p) {
    if (p.recipe.kind != 5 && p.recipe.kind != 6) return true;
    int left = 0;
    for (const auto& part : p.recipe.parts)
        if (fs::exists(part.name)) {
            std::printf("   part file %s is still in the work folder\n", part.name.c_str());
            ++left;
        }
    if (left == 0) std::printf("   the part files the engine extracted into the work folder are removed again\n");
    return left == 0;
}

void ShowLogTail() {
    std::ifstream in(kEngineLog, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    const size_t from = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
    Step("the last " + std::to_string(lines.size() - from) + " of " + std::to_string(lines.size()) + " lines of " +
         (fs::current_path() / kEngineLog).string());
    for (size_t i = from; i < lines.size(); ++i) std::printf("   | %s\n", lines[i].c_str());
}

}  // namespace

int RunWholeUpdate(int argc, char** argv) {
    UpdateOptions options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "phoneupd_demo: %s\n", error.c_str());
        return 2;
    }
    std::printf("phoneupd demo: a whole update of a simulated phone, as the end-user program runs it\n");
    std::printf("   work folder: %s\n", fs::current_path().c_str());

    Step("the demo package of seed " + std::to_string(options.package.seed));
    const auto package = demopkg::BuildDemoPackage(options.package, &error);
    if (!package) return Fail(error);
    const auto bytes = mkpackage::BuildPackage(package->recipe, &error);
    if (!bytes) return Fail(error);
    ShowPackage(*package);
    if (!CarriesPackage(*package, bytes->size(), error))
        return Fail("this program does not carry the demo package of these options; append it with mkpackage demo"
                    " --executable and the same options");

    Step("starting the simulated phone (a reset takes its ports away for " + std::to_string(options.resetMs) + " ms)");
    phonesim::Phone phone;
    phone.setResetBehaviour(phonesim::Millis(options.resetMs));
    phone.start();
    std::printf("   modem port COM%d, diagnostic port COM%d\n", phone.comNumber(phonesim::Port::Modem),
                phone.comNumber(phonesim::Port::Diag));
    PreparePhone(phone, *package, options.otherPhone ? package->otherPhone : package->phone);
    const auto nvBefore = NvSnapshot(phone, *package);

    // The end-user engine writes its log only into a log that exists. Made the way the engine
    // opens it: a link at that name is refused, never followed into the file it names.
    const int log = platform::OpenPrivateFileForWrite(kEngineLog, true);
    if (log < 0) return Fail(std::string("cannot create ") + kEngineLog + " in the work folder");
    ::close(log);
    std::printf("   %s created empty, so the engine logs into it\n", kEngineLog);

    platform::ScaledSleeper sleeper(options.pauseScale);
    platform::Sleeper* previous = platform::SetSleeper(&sleeper);
    UpdateConsole console(isatty(STDOUT_FILENO) != 0);
    console.Attach();
    const auto start = std::chrono::steady_clock::now();
    const bool updated = RunEngine(console);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    console.Detach();
    platform::SetSleeper(previous);
    std::printf("   %s in %.1f s, %d messages; the engine's fixed pauses asked for %.1f s and slept %.1f s"
                " (%d pauses at scale %g)\n",
                updated ? "updated" : "the update FAILED", seconds, console.Messages(), sleeper.Asked().count() / 1000.0,
                sleeper.Slept().count() / 1000.0, sleeper.Calls(), options.pauseScale);

    bool ok = ShowPhone(phone, *package, nvBefore);
    ok = ShowPartFilesRemoved(*package) && ok;
    const std::string brt = (options.otherPhone ? package->otherPhone : package->phone).imei + ".brt";
    if (fs::exists(brt)) std::printf("   the NV backup stays in %s (%ju bytes)\n", brt.c_str(), static_cast<uintmax_t>(fs::file_size(brt)));
    ShowLogTail();
    phone.stop();
    if (!updated) return Fail("the update did not succeed");
    if (!ok) return Fail("the phone does not hold what the package carries");
    std::printf("-> done\n");
    return 0;
}

}  // namespace demo
