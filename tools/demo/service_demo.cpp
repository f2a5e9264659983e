// The service program's customisation as a demo stage: a service update of a simulated phone whose
// work folder holds the demo's plain ini and its Python script in a product-specific archive. The
// engine's customisation step has the customisation module run the script over the ini and write
// the NV items it makes into the phone; the demo then shows what the phone was given. With
// --phone it only prepares the work folder and runs the phone, for the service program to update.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "demo_steps.h"
#include "engine.h"
#include "engine/reporting.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "service/service_update_engine.h"
#include "service_phone.h"
#include "update_console.h"
#include "wait_for_end.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using demo::Fail;
using demo::Step;

const char kUsage[] =
    "usage: service_demo [--ini FILE] [--script FILE] [--pause-scale X]\n"
    "       service_demo --phone [--ini FILE] [--script FILE] [--customisation TEXT] [--model NAME]\n"
    "  --ini FILE            the plain ini (default: the demo's demo_customisation.Qsnv)\n"
    "  --script FILE         the customisation script (default: the demo's demo_customisation.py)\n"
    "  --pause-scale X       the engine's fixed pauses are slept X times as long (default 0.05)\n"
    "  --phone               writes the customisation into this folder and runs the phone, for the service\n"
    "                        program to update, until SIGINT, SIGTERM or the end of the standard input;\n"
    "                        then shows what the phone was given and fails when it was not customised\n"
    "  --customisation TEXT  the phone's customisation version (default CUST_DEMO_1)\n"
    "  --model NAME          the phone's hardware model (default: none)\n";

struct Options {
    std::string ini = std::string(SERVICE_DEMO_SCRIPTS) + "/demo_customisation.Qsnv";
    std::string script = std::string(SERVICE_DEMO_SCRIPTS) + "/demo_customisation.py";
    double pauseScale = 0.05;
    bool phoneOnly = false;
    demo::ServicePhoneIdentity phone;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--phone") {
            o.phoneOnly = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--ini") {
            o.ini = value;
        } else if (arg == "--script") {
            o.script = value;
        } else if (arg == "--customisation") {
            o.phone.customisation = value;
        } else if (arg == "--model") {
            o.phone.model = value;
        } else if (arg == "--pause-scale") {
            char* end = nullptr;
            o.pauseScale = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(o.pauseScale >= 0 && o.pauseScale <= 1)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The calls of the service program: its poll identifies the phone, its update worker updates it,
// and its close ends the engine.
bool RunEngine(demo::UpdateConsole& console, int port) {
    const auto result = [&](const char* call, int rc) {
        console.EndBar();
        std::printf("   %s: %d\n", call, rc);
        return rc;
    };
    Step("service::UseServiceEngine, Engine_SetCallBack, then Engine_Initialization(" + std::to_string(port) + ")");
    service::UseServiceEngine();
    Engine_SetCallBack(&demo::UpdateConsole::Callback);
    int rc = result("Engine_Initialization", Engine_Initialization(port));
    if (rc == 0) {
        Step("Update: Engine_Update()");
        rc = result("Engine_Update", Engine_Update());
    }
    Step("Engine_BeforeExit");
    Engine_BeforeExit();
    console.EndBar();
    return rc == 0;
}

// The lines of a text that hold one of the marks (every line when there are none).
void ShowLines(const Bytes& bytes, const std::vector<std::string>& marks = {}) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
        if (marks.empty() ||
            std::any_of(marks.begin(), marks.end(), [&line](const std::string& m) { return line.find(m) != std::string::npos; }))
            std::printf("   | %s\n", line.c_str());
    }
}

// The lines of a log that hold one of the marks; read as the demo's inputs are, so a FIFO or a
// device in the log's place is passed over instead of waited on.
void ShowLogLines(const std::string& log, const std::vector<std::string>& marks) {
    Step("the customisation's lines of " + (fs::current_path() / log).string());
    Bytes bytes;
    if (demo::ReadInputFile(log, bytes))
        ShowLines(bytes, marks);
    else
        std::printf("   (cannot read %s)\n", log.c_str());
}

// The work folder's customisation: the plain ini, and the script in a product-specific archive.
bool PrepareCustomisation(const Options& o) {
    Step("the work folder's customisation: the plain ini, and the script in a product-specific archive");
    Bytes ini, script;
    std::string error;
    if (!demo::ReadInputFile(o.ini, ini)) error = "cannot read " + o.ini;
    else if (!demo::ReadInputFile(o.script, script)) error = "cannot read " + o.script;
    else demo::WriteCustomisation(fs::current_path().string(), ini, script, error);
    if (!error.empty()) {
        Fail(error);
        return false;
    }
    std::printf("   demo_customisation.Qsnv from %s:\n", o.ini.c_str());
    ShowLines(ini);
    std::printf("   demo_customisation.Qzcs: %s zipped\n", o.script.c_str());
    return true;
}

// The phone for the service program: it runs until told to end, then shows what it was given.
int RunPhoneOnly(const Options& o) {
    // Whoever waits for the phone reads its lines as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Blocked before the phone's threads start, so that they inherit the mask.
    const sigset_t signals = demo::BlockEndSignals();
    std::printf("phoneupd demo: a simulated phone for the service program, its customisation in %s\n",
                fs::current_path().c_str());
    demo::PrepareFolders();
    if (!PrepareCustomisation(o)) return 1;
    phonesim::Phone phone;
    demo::StartServicePhone(phone, o.phone);
    std::printf("   ready; ends on SIGINT, SIGTERM or the end of the standard input\n");
    demo::WaitForEnd(signals);
    Step("the NV items written into the phone");
    const bool written = demo::ShowCustomisation(phone);
    phone.stop();
    if (!written) return Fail("the phone was not given the customisation");
    std::printf("-> the phone holds its customisation\n");
    return 0;
}

int Run(const Options& o) {
    std::printf("phoneupd demo: the service program customises a simulated phone from a plain ini and its script\n");
    std::printf("   work folder: %s\n", fs::current_path().c_str());
    demo::PrepareFolders();
    if (!PrepareCustomisation(o)) return 1;

    Step("starting the simulated phone");
    phonesim::Phone phone;
    demo::StartServicePhone(phone, o.phone);

    platform::ScaledSleeper sleeper(o.pauseScale);
    platform::Sleeper* previous = platform::SetSleeper(&sleeper);
    demo::UpdateConsole console(isatty(STDOUT_FILENO) != 0);
    console.Attach();
    const auto start = std::chrono::steady_clock::now();
    const bool updated = RunEngine(console, phone.comNumber(phonesim::Port::Diag));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    console.Detach();
    platform::SetSleeper(previous);
    std::printf("   %s in %.1f s; the engine's fixed pauses asked for %.1f s and slept %.1f s (scale %g)\n",
                updated ? "updated" : "the update FAILED", seconds, sleeper.Asked().count() / 1000.0,
                sleeper.Slept().count() / 1000.0, o.pauseScale);

    Step("the NV items written into the phone");
    const bool written = demo::ShowCustomisation(phone);
    ShowLogLines(engine::kLogFileName, {"DownloadCUST", "VANTEL"});
    ShowLogLines("VANTEL_PYTHON0.log", {"VantelPythonModule: "});
    phone.stop();
    if (!updated) return Fail("the update did not succeed");
    if (!written) return Fail("the phone was not given the customisation");
    std::printf("-> done\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    try {
        return options.phoneOnly ? RunPhoneOnly(options) : Run(options);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
