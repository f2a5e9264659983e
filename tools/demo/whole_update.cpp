// The demo's main job: this program, with the demo package appended to it, updates a simulated
// phone through the Engine_ functions as the end-user program does, then shows that the phone
// holds the package's software, its own NV items and none of the files the package deletes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_package.h"
#include "demo_phone.h"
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

const char kUsage[] =
    "usage: phoneupd_demo --update [demo package options] [--pause-scale X] [--reset-ms N] [--other-phone]\n"
    "  run from a copy of this program that carries the demo package of the same options\n"
    "  (mkpackage demo --executable phoneupd_demo -o OUT ...)\n"
    "  --pause-scale X  the engine's fixed pauses are slept X times as long (default 0.05)\n"
    "  --reset-ms N     how long the phone's ports are away on a reset (default 300)\n"
    "  --other-phone    a phone whose customisation does not match the package\n";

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
    PhoneRunOptions options;
    std::string error;
    if (!ParsePhoneRunOptions(argc, argv, true, kUsage, options, error)) {
        std::fprintf(stderr, "phoneupd_demo: %s\n", error.c_str());
        return 2;
    }
    std::printf("phoneupd demo: a whole update of a simulated phone, as the end-user program runs it\n");
    std::printf("   work folder: %s\n", fs::current_path().c_str());

    const auto package = BuildAndShowPackage(options.package, error);
    if (!package) return Fail(error);
    const auto bytes = mkpackage::BuildPackage(package->recipe, &error);
    if (!bytes) return Fail(error);
    if (!CarriesPackage(*package, bytes->size(), error))
        return Fail("this program does not carry the demo package of these options; append it with mkpackage demo"
                    " --executable and the same options");

    phonesim::Phone phone;
    StartDemoPhone(phone, *package, options);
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
