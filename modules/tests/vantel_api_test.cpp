// The module's C interface against the simulated phone: create and close, the sense of each
// function's result, and what the functions do without a module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "klib.h"
#include "modules/vantel_api.h"
#include "vantel_rig.h"

namespace vanteltest {
namespace {

namespace fs = std::filesystem;

// Fixture scripts come from the folder named by the VANTEL_TEST_SCRIPTS macro, while the files a
// test writes itself are given by bare name and sit in the rig's work folder.
std::string TestScript(const std::string& name) { return std::string(VANTEL_TEST_SCRIPTS) + "/" + name; }

// The code comes back through the parameter and the text as a std::string, copied before the local
// buffer goes out of scope.
std::string LastMessage(int& code) {
    char buffer[1024];
    code = Vantel_GetLastMessage(buffer, sizeof buffer);
    return buffer;
}

// The search resumes one character after the start of the last hit, so overlapping hits count too:
// "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The module through the interface on the simulated phone; whatever module is left is closed.
struct ApiRig : PhoneRig {
    explicit ApiRig(RigOptions options = {}) : PhoneRig(options) {}
    // The module goes first because it may still be working on the engine's handle. Vantel_Close
    // leaves such a handle open, so the rig has to close it itself. This body runs before the
    // PhoneRig part is destroyed.
    ~ApiRig() {
        Vantel_Close();
        if (handle != nullptr) KLIB_ClosePort(handle);
    }
    // The engine's open port, as it hands it over.
    ResourceContext OpenHandle() {
        // Call this once per rig: a port that is already held opens as nullptr, which would
        // overwrite the handle and leave the first port without anyone to close it.
        handle = KLIB_OpenPort(static_cast<uint16_t>(com()));
        return handle;
    }
    // The suffix is "0" for a module created on a handle and the COM number for one created by
    // port. A log that does not exist reads as empty text, so a test fails on its expectation and
    // not on the read.
    std::string Log(const std::string& suffix = "0") const {
        const std::string file = path(std::string(modules::kVantelModuleName) + suffix + ".log");
        return fs::exists(file) ? testsupport::ReadFile(file) : std::string();
    }
    // Stays null in tests that create the module by port, and the destructor then closes no port.
    ResourceContext handle = nullptr;
};

// A script that tells whether it ran in this interpreter before.
constexpr const char* kInterpreterProbe =
    "import builtins\n"
    "first = not hasattr(builtins, 'vantel_probe')\n"
    "builtins.vantel_probe = 1\n"
    "def HandleOnBegin(a): return 'OK' if first else 'SAME INTERPRETER'\n"
    "def HandleNVItemDownload(k, v): pass\n";

// The probe leaves a mark in builtins, which lives as long as its interpreter. The first run finds
// no mark, its begin hook answers 'OK' and the result is 0; a second run in the same interpreter
// gets another answer and the result is 1. The results therefore tell when an interpreter was
// replaced.
TEST(VantelApi, CreateCloseCreate) {
    ApiRig rig;
    platform::RecordingSleeper sleeper;
    platform::SetSleeper(&sleeper);
    rig.write("plain.ini", "a=1\n");
    rig.write("probe.py", kInterpreterProbe);
    ResourceContext handle = rig.OpenHandle();
    ASSERT_NE(handle, nullptr);

    ASSERT_EQ(Vantel_InitWithHandle(handle, 0), 0);
    EXPECT_EQ(sleeper.total, std::chrono::milliseconds(100));
    int code = -1;
    EXPECT_EQ(LastMessage(code), "No Error");
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(Vantel_GetStatusText(), "#");
    EXPECT_EQ(Vantel_GetConnectionState(), modules::kPhoneConnected);
    EXPECT_EQ(Vantel_ConvertPlainIniScript("plain.ini", "probe.py"), 0);
    EXPECT_EQ(Vantel_ConvertPlainIniScript("plain.ini", "probe.py"), 1) << "the same interpreter";
    EXPECT_STREQ(Vantel_GetStatusText(), "SAME INTERPRETER");

    // Closed, the engine's port stays open; created again, the interpreter is new.
    Vantel_Close();
    EXPECT_EQ(KLIB_PingDiag(handle, 1), 1);
    ASSERT_EQ(Vantel_InitWithHandle(handle, 0), 0);
    EXPECT_EQ(Vantel_ConvertPlainIniScript("plain.ini", "probe.py"), 0);
    // A create over an open module closes it first: again a new interpreter.
    ASSERT_EQ(Vantel_InitWithHandle(handle, 0), 0);
    EXPECT_EQ(Vantel_ConvertPlainIniScript("plain.ini", "probe.py"), 0);
    Vantel_Close();
    // A second close finds no module and must do nothing; the counts below would show a further
    // OnClose.
    Vantel_Close();
    const std::string log = rig.Log();
    // Three creates append to the same log. The three closes are the two explicit ones that found
    // a module and the one made by the create over the open module.
    EXPECT_EQ(Count(log, "CVantelPythonModule::OnInit()"), 3u);
    EXPECT_EQ(Count(log, "VantelPythonModule: OnClose()..."), 3u);
    EXPECT_EQ(KLIB_PingDiag(handle, 1), 1);
}

TEST(VantelApi, ByPortTheLogsCarryTheComNumber) {
    ApiRig rig;
    const std::string com = std::to_string(rig.com());
    ASSERT_EQ(Vantel_InitByPort(com.c_str(), 0), 0);
    EXPECT_EQ(Vantel_GetConnectionState(), modules::kPhoneConnected);
    EXPECT_TRUE(Contains(rig.Log(com), "VantelPythonModule: OnStartupCompleted()..."));
    // Nonzero means success here. The port is free again only after this call, which the open
    // below proves.
    EXPECT_NE(Vantel_Disconnect(), 0);
    ResourceContext port = KLIB_OpenPort(static_cast<uint16_t>(rig.com()));
    EXPECT_NE(port, nullptr) << "the module let its port go";
    // Released again because the later create on the same COM number has to open this port itself.
    KLIB_ClosePort(port);

    // A port where no phone is: the reason stays readable until the module is closed.
    const std::string none = std::to_string(rig.com() + 50);
    // The create fails but leaves its module in place, and that module still holds the message and
    // the code read next.
    EXPECT_EQ(Vantel_InitByPort(none.c_str(), 0), 1);
    int code = 0;
    EXPECT_EQ(LastMessage(code), "Phone connection status: FAIL");
    EXPECT_EQ(code, -501);
    EXPECT_EQ(Vantel_InitByPort(com.c_str(), 0), 0) << "the failed module was closed first";
    Vantel_Close();

    // The COM text names files: anything but a number is refused before a module exists.
    for (const char* text : {"", "../x", "5a", "123456", static_cast<const char*>(nullptr)}) {
        // A null text is replaced by a word for the failure message, as a null const char* must
        // not be streamed. State 0 is also what a closed module gives, so no module was made.
        EXPECT_EQ(Vantel_InitByPort(text, 0), 1) << (text ? text : "null");
        EXPECT_EQ(Vantel_GetConnectionState(), 0);
    }
    for (const fs::directory_entry& e : fs::directory_iterator(rig.env.dir().path())) {
        const std::string name = e.path().filename();
        // With a start position of 0, rfind is a prefix test, so files that do not begin with the
        // module's name are passed over. The rest must carry one of the two numbers used above; a
        // log made for a refused text would carry neither.
        if (name.rfind(modules::kVantelModuleName, 0) != 0) continue;
        EXPECT_TRUE(name.find(com) != std::string::npos || name.find(none) != std::string::npos) << name;
    }
}

TEST(VantelApi, AFailedCreateOnTheEnginesHandleLeavesItOpen) {
    ApiRig rig({.persona = phonesim::Persona::Silent});
    ResourceContext handle = rig.OpenHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Vantel_InitWithHandle(handle, 0), 1);
    EXPECT_EQ(Vantel_GetConnectionState(), modules::kPhoneFailed);
    Vantel_Close();
    // Two views of the same fact: the library still finds the handle among its ports, and a second
    // open of that COM number is refused because the first still holds it.
    EXPECT_GE(KLIB_FindPort(handle), 0);
    EXPECT_EQ(KLIB_OpenPort(static_cast<uint16_t>(rig.com())), nullptr) << "the engine still holds its port";
}

// The cases share one module, one phone and one work folder and run in table order, so later ones
// build on earlier ones. Moving a case can change its result.
TEST(VantelApi, ResultSenseOfEachFunction) {
    ApiRig rig;
    // The first byte is 7 before the script runs and has to be 3 on the phone afterwards.
    rig.phone.setNvItem(10, {7, 8, 9, 10});
    rig.phone.setNvElement(300, 2, {0x11});
    rig.phone.setNvItem(2808, B("SW.7"));
    const std::string ini = TestScript("plain.Qsnv");
    const std::string script = TestScript("cust_test.py");
    ASSERT_EQ(Vantel_InitByPort(std::to_string(rig.com()).c_str(), 0), 0);
    Vantel_SetCallbacks(&HostReports::Progress, &HostReports::Message);
    char version[128] = {};

    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // c.vt is written by the second case, read into the array, written out as d.vt, and d.vt is
    // what goes to the phone afterwards. The stop request lasts until it is cleared, so the
    // clearing case must follow directly. Disconnect comes last because the cases before it need
    // the phone.
    const Case cases[] = {
        {"a conversion that fails writes nothing",
         [&] { return Vantel_ScriptToFileAndMobile(ini.c_str(), "missing.py", "never.vt"); }, 1},
        {"conversion, file and phone", [&] { return Vantel_ScriptToFileAndMobile(ini.c_str(), script.c_str(), "c.vt"); },
         0},
        {"file to array", [] { return Vantel_File2NVArray("c.vt"); }, 0},
        {"array to phone", [] { return Vantel_NVArray2Mobile(); }, 0},
        {"array to file", [] { return Vantel_NVArray2File("d.vt"); }, 0},
        {"file to phone", [] { return Vantel_FileToMobile("d.vt"); }, 0},
        {"a missing archive", [&] { return Vantel_ConvertPlainIni(ini.c_str(), "missing.Qzcs", "tempNV"); }, 1},
        {"a missing EFS archive", [] { return Vantel_EFSDownload("missing.zip", ""); }, 1},
        {"a missing backup", [] { return Vantel_RestoreBRT("missing.brt", ""); }, 1},
        {"the software version: 1 is success", [&] { return Vantel_ReadPhoneSWVersion(version, sizeof version); }, 1},
        {"stopped", [] {
             Vantel_RequestStop();
             return Vantel_FileToMobile("d.vt");
         }, 1},
        {"the stop cleared", [] {
             Vantel_ClearStop();
             return Vantel_FileToMobile("d.vt");
         }, 0},
        {"a missing file", [] { return Vantel_FileToMobile("missing.vt"); }, 1},
        {"disconnect: nonzero is success", [] { return Vantel_Disconnect(); }, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;

    // The conversion comes before the file is written, so a script that cannot be loaded leaves no
    // file at all.
    EXPECT_FALSE(fs::exists(rig.path("never.vt")));
    // d.vt was written from the array that c.vt had filled, so equal bytes show that reading and
    // writing lose nothing.
    EXPECT_EQ(testsupport::ReadFile(rig.path("c.vt")), testsupport::ReadFile(rig.path("d.vt")));
    EXPECT_EQ(rig.phone.nvItem(10)->data[0], 3);
    EXPECT_EQ(rig.phone.efsFile("/cust/dir/f.bin")->size(), 16u);
    EXPECT_STREQ(version, "SW.7");
    // A total above zero keeps the next comparison from passing as 0 == 0.
    EXPECT_GT(Vantel_GetProgressTotal(), 0);
    EXPECT_EQ(Vantel_GetProgressCurrent(), Vantel_GetProgressTotal());
    EXPECT_FALSE(HostReports::Get().progress.empty());

    // The last message is cut to the caller's buffer; clearing it gives "No Error".
    int code = 0;
    EXPECT_EQ(LastMessage(code), "Cant read VANTEL file");
    char small[5];
    // Five bytes hold four characters and the terminator, so "Cant read VANTEL file" becomes
    // "Cant". The code is returned in full whatever the buffer's size.
    EXPECT_EQ(Vantel_GetLastMessage(small, sizeof small), -232);
    EXPECT_STREQ(small, "Cant");
    Vantel_ClearLastMessage();
    EXPECT_EQ(LastMessage(code), "No Error");
    Vantel_ResetConnectionState();
    EXPECT_EQ(Vantel_GetConnectionState(), 0);
}

TEST(VantelApi, WithoutAModuleNothingRuns) {
    ApiRig rig;
    // The functions work on one module for the whole process, so any module still open is closed
    // before the checks.
    Vantel_Close();
    const std::vector<std::function<int()>> failing = {
        [] { return Vantel_ConvertPlainIni("a", "b", "c"); },
        [] { return Vantel_ConvertPlainIniScript("a", "b"); },
        [] { return Vantel_NVArray2Mobile(); },
        [] { return Vantel_NVArray2File("x.vt"); },
        [] { return Vantel_File2NVArray("x.vt"); },
        [] { return Vantel_ScriptToFileAndMobile("a", "b", "x.vt"); },
        [] { return Vantel_NVZipToFileAndMobile("a", "b", "c", "x.vt"); },
        [] { return Vantel_FileAndEFSToMobile("x.vt", "b", "c"); },
        [] { return Vantel_UploadNVZip("a", "b", "c", "d"); },
        [] { return Vantel_CEFSDownload("a", "b", 1, ""); },
        [] { return Vantel_RestoreQCN(0, 1, 0); },
        [] { return Vantel_RestartPhone(1); },
        [] { return Vantel_Connect("1", 0); },
    };
    for (std::size_t i = 0; i < failing.size(); ++i) EXPECT_EQ(failing[i](), 1) << i;
    // Filled beforehand, so the empty string expected below must have been written by one of the
    // calls and is not just how the buffer began.
    char buffer[16] = "untouched";
    // For this function and Vantel_Disconnect 0 is the failure, the reverse of the calls in the
    // list, where 1 is.
    EXPECT_EQ(Vantel_ReadPhoneSWVersion(buffer, sizeof buffer), 0);
    EXPECT_EQ(Vantel_Disconnect(), 0);
    EXPECT_EQ(Vantel_GetLastMessage(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_STREQ(Vantel_GetStatusText(), "");
    EXPECT_EQ(Vantel_GetFreeSpace(), 0);
    EXPECT_EQ(Vantel_GetProgressTotal(), 0);
    // These two give no result to check; without a module they only have to return.
    Vantel_RequestStop();
    Vantel_SetCallbacks(&HostReports::Progress, nullptr);
    EXPECT_FALSE(fs::exists(rig.path("x.vt")));
}

TEST(VantelApi, VersionOfTheProgram) {
    char* version = Vantel_GetVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "8.4.0.21");
    // The text is the caller's own copy and is released with free, not with delete.
    std::free(version);
}

}  // namespace
}  // namespace vanteltest
