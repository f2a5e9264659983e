// The service program's customisation as a demo stage: a service update of a simulated phone whose
// work folder holds the demo's plain ini and its Python script in a product-specific archive. The
// engine's customisation step has the customisation module run the script over the ini and write
// the NV items it makes into the phone; the demo then shows what the phone was given.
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
#include "efs_archive.h"
#include "engine.h"
#include "engine/reporting.h"
#include "hex_dump.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/private_file.h"
#include "service/service_update_engine.h"
#include "update_console.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using demo::Fail;
using demo::Step;

const char kUsage[] =
    "usage: service_demo [--ini FILE] [--script FILE] [--pause-scale X]\n"
    "  --ini FILE       the plain ini (default: the demo's demo_customisation.Qsnv)\n"
    "  --script FILE    the customisation script (default: the demo's demo_customisation.py)\n"
    "  --pause-scale X  the engine's fixed pauses are slept X times as long (default 0.05)\n";

// The file that the demo script writes its wallpaper setting into.
constexpr const char* kScriptPhoneFile = "/brew/config/wallpaper.cfg";

struct Options {
    std::string ini = std::string(SERVICE_DEMO_SCRIPTS) + "/demo_customisation.Qsnv";
    std::string script = std::string(SERVICE_DEMO_SCRIPTS) + "/demo_customisation.py";
    double pauseScale = 0.05;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--ini") {
            o.ini = value;
        } else if (arg == "--script") {
            o.script = value;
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

// A file of the work folder, never written through a link at its name.
bool WriteWorkFile(const std::string& name, const Bytes& bytes) {
    platform::UniqueFd fd(platform::OpenPrivateFileForWrite(name, true));
    return fd.valid() && platform::WriteAllFd(fd.get(), bytes.data(), bytes.size()) && fd.close();
}

// The bytes as hex, trailing zeros left out (a field's padding), and as text where they are text.
std::string Shown(const Bytes& bytes) {
    size_t length = bytes.size();
    while (length > 1 && bytes[length - 1] == 0) --length;
    const bool isText = length > 1 && std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(length),
                                                  [](uint8_t b) { return b >= 0x20 && b < 0x7F; });
    // Appended piece by piece: one long expression draws a false overlap warning from GCC 12 at -O3.
    std::string out = diaglink::HexDump(bytes.data(), length);
    if (isText) {
        out += '"';
        out.append(bytes.begin(), bytes.begin() + static_cast<long>(length));
        out += "\" ";
    }
    out += '(';
    out += std::to_string(length) + " of " + std::to_string(bytes.size()) + " bytes, the rest zero)";
    return out;
}

// The phone the service program finds: its identity, the software version the script reads, and
// the items the ini changes as they were.
void StartPhone(phonesim::Phone& phone) {
    phone.setResetBehaviour(std::chrono::milliseconds(300));
    phone.start();
    phone.setImei("354678901234564");
    phone.setCustomisation("CUST_DEMO_1");
    phonesim::BuildId id;
    id.mobileModel = 226;
    phone.setBuildId(id);
    const std::string version = "DEMO.02.00.007";
    phone.setNvItem(2808, Bytes(version.begin(), version.end()));
    phone.setNvItem(10, {1, 0, 0, 0});
    phone.setNvItem(20, Bytes(16, 0));
    phone.setNvItem(30, {0});
    phone.setNvElement(300, 1, Bytes(32, 0));
    std::printf("   COM%d, IMEI 354678901234564, software %s; ringer volume (NV 10) 1, no operator name\n",
                phone.comNumber(phonesim::Port::Diag), version.c_str());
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

// What the update wrote into the phone: every NV item it accepted, and the script's phone file.
bool ShowWrites(const phonesim::Phone& phone) {
    Step("the NV items written into the phone");
    int accepted = 0;
    for (const phonesim::NvWrite& w : phone.nvWrites()) {
        char name[32];
        if (w.index) {
            std::snprintf(name, sizeof name, "NV %4u [%u]", w.id, *w.index);
        } else {
            std::snprintf(name, sizeof name, "NV %4u", w.id);
        }
        std::printf("   %-12s %s%s\n", name, Shown(w.data).c_str(), w.status == 0 ? "" : " REFUSED");
        accepted += w.status == 0 ? 1 : 0;
    }
    const auto file = phone.efsFile(kScriptPhoneFile);
    if (file) std::printf("   file %s: %s\n", kScriptPhoneFile, Shown(*file).c_str());
    std::printf("   %d NV items accepted%s\n", accepted, file ? ", one phone file written" : ", no phone file");
    return accepted > 0 && file.has_value();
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

int Run(const Options& o) {
    std::printf("phoneupd demo: the service program customises a simulated phone from a plain ini and its script\n");
    std::printf("   work folder: %s\n", fs::current_path().c_str());
    demo::PrepareFolders();

    Step("the work folder's customisation: the plain ini, and the script in a product-specific archive");
    Bytes ini, script;
    if (!demo::ReadInputFile(o.ini, ini)) return Fail("cannot read " + o.ini);
    if (!demo::ReadInputFile(o.script, script)) return Fail("cannot read " + o.script);
    // The module runs the script named as the archive is: demo_customisation.py in demo_customisation.Qzcs.
    std::string error;
    const auto archive = demopkg::ZipArchiveBytes({{"demo_customisation.py", script}}, &error);
    if (!archive) return Fail("cannot make the archive: " + error);
    if (!WriteWorkFile("demo_customisation.Qsnv", ini) || !WriteWorkFile("demo_customisation.Qzcs", *archive))
        return Fail("cannot write the customisation files into the work folder");
    std::printf("   demo_customisation.Qsnv from %s:\n", o.ini.c_str());
    ShowLines(ini);
    std::printf("   demo_customisation.Qzcs: %s zipped (%zu bytes)\n", o.script.c_str(), archive->size());

    Step("starting the simulated phone");
    phonesim::Phone phone;
    StartPhone(phone);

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

    const bool written = ShowWrites(phone);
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
        return Run(options);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
