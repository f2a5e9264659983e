// The service engine's customisation step against a stand-in module: which halves run for which
// inputs, with their messages, log lines, progress and result; and the module's life on a phone
// that is kept, reset, given up, and held at the program's exit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "fake_customisation.h"
#include "phone_rig.h"
#include "platform/clock.h"
#include "service_rig.h"
#include "uce.h"

namespace {

using namespace servicetest;

// A service engine made with a stand-in module that the test scripts and watches.
struct StandIn {
    std::shared_ptr<FakeCustomisationScript> script = std::make_shared<FakeCustomisationScript>();
    std::shared_ptr<FakeCustomisationLog> log = std::make_shared<FakeCustomisationLog>();

    enginetest::EngineMaker Maker() const {
        return [script = script, log = log] {
            return std::unique_ptr<engine::CUpdateEngine>(
                std::make_unique<ServiceProbe>(std::make_unique<FakeCustomisation>(script, log)));
        };
    }
};

// The step's progress (the reports without a text), each checked to carry the step's message code.
std::vector<int> StepProgress() {
    std::vector<int> percents;
    for (const enginetest::Report& r : Reports::Get().All()) {
        if (!r.text.empty()) continue;
        EXPECT_EQ(r.code, 915);
        percents.push_back(r.progress);
    }
    return percents;
}

// The log lines of the step and of the module's messages.
std::vector<std::string> StepLines(const std::vector<std::string>& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log)
        if (line.find("DownloadCUST") != std::string::npos || line.find("VANTEL") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// "W/" in text stands for the work folder.
std::string InWork(std::string text, const std::string& workFolder) {
    for (size_t at = text.find("W/"); at != std::string::npos; at = text.find("W/", at + workFolder.size()))
        text.replace(at, 2, workFolder + "/");
    return text;
}

enum Inputs : unsigned { kNone = 0, kIni = 1, kArchive = 2, kFile = 4, kAll = 7 };

const Message kItems{915, "Downloading NV-items ..."};
const Message kFromFile{915, "Downloading NV-items"};
const Message kFailed{815, "Error during downloading NV-items"};
const std::string kStart = "Function: DownloadCUST() ...";
const std::string kNoIni = "\tFunction: DownloadCUST(): WARNING, cant find file, ini and script";
const std::string kNoFile = "\tFunction: DownloadCUST(): WARNING, cant find file, vantel.vt";
const std::string kDone = "Function: DownloadCUST(): DONE";
const std::string kSaid = "\tVANTEL MSG: Customising a phone with software SIM.1";
const std::string kNoError = "\tVANTEL LAST MSG: 0, No Error";
const std::string kCannotOpen = "Function: DownloadCUST(): ERROR, during initialization";
const std::string kToPhoneFailed = "Function: DownloadCUST(): ERROR, during NV array download";
const std::string kInit = "InitWithHandle(diag, 0)";
const std::string kConvert = "ConvertPlainIni(W/cust.Qsnv, W/cust.Qzcs, W/tempNV)";
const std::string kRead = "File2NVArray(W/vantel.vt)";

// The script's conversion fills 0 to 80 % of the plain ini half and the download the rest; the
// customisation file half is the download alone. A current value seen last, and a report without
// a total, give nothing; a percentage that does not move is not reported again.
const ProgressSteps kConversionReports = {{25, 1}, {25, 10}, {25, 10}, {0, 20}, {-3, 20}, {25, 20}, {25, 25}};
const ProgressSteps kDownloadReports = {{27, 1}, {27, 13}, {27, 27}};
const std::vector<int> kIniHalfProgress = {3, 32, 64, 80, 89, 100};
const std::vector<int> kFileHalfProgress = {3, 48, 100};

std::vector<int> Joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DownloadCust, HalvesToMessagesLogLinesProgressAndResult) {
    struct Case {
        const char* name;
        unsigned inputs = kNone;
        bool inMemory = false;  // the inputs are parts of a package kept in memory
        int init = 0, convert = 0, file = 0;
        std::vector<int> toMobile{};
        int lastCode = 0;
        std::string lastText = "No Error";
        int result = 0;
        std::vector<Message> messages{};
        std::vector<std::string> lines{};
        std::vector<std::string> calls{};
        std::vector<int> progress{};
    };
    const std::string refusedLine = "\tVANTEL LAST MSG: -530, NV item write failed";
    const Case cases[] = {
        {.name = "nothing to write", .lines = {kStart, kNoIni, kNoFile}},
        {.name = "a plain ini without its script", .inputs = kIni, .lines = {kStart, kNoIni, kNoFile}},
        {.name = "a script without a plain ini", .inputs = kArchive, .lines = {kStart, kNoIni, kNoFile}},
        {.name = "an in-memory package's customisation parts", .inputs = kAll, .inMemory = true,
         .lines = {kStart, kNoIni, kNoFile}},
        {.name = "a plain ini and its script", .inputs = kIni | kArchive, .messages = {kItems},
         .lines = {kStart, kSaid, kNoError, kDone, kNoFile},
         .calls = {kInit, "SetCallbacks", kConvert, "NVArray2Mobile", "GetLastMessage"},
         .progress = kIniHalfProgress},
        {.name = "a customisation file", .inputs = kFile, .messages = {kFromFile},
         .lines = {kStart, kNoIni, kNoError, kDone},
         .calls = {kInit, "SetCallbacks", kRead, "NVArray2Mobile", "GetLastMessage"},
         .progress = kFileHalfProgress},
        {.name = "a plain ini and a customisation file", .inputs = kIni | kFile, .messages = {kFromFile},
         .lines = {kStart, kNoIni, kNoError, kDone},
         .calls = {kInit, "SetCallbacks", kRead, "NVArray2Mobile", "GetLastMessage"},
         .progress = kFileHalfProgress},
        {.name = "all three", .inputs = kAll, .messages = {kItems, kFromFile},
         .lines = {kStart, kSaid, kNoError, kDone, kNoError, kDone},
         .calls = {kInit, "SetCallbacks", kConvert, "NVArray2Mobile", "GetLastMessage", kRead, "NVArray2Mobile",
                   "GetLastMessage"},
         .progress = Joined(kIniHalfProgress, kFileHalfProgress)},
        // Failures: the first ends the step, the module made stays open, one that failed is closed.
        {.name = "the module cannot be made", .inputs = kAll, .init = 1, .result = -1, .messages = {kItems, kFailed},
         .lines = {kStart, kCannotOpen}, .calls = {kInit, "Close(handle open)"}},
        {.name = "the module cannot be made for the file", .inputs = kFile, .init = 1, .result = -1,
         .messages = {kFromFile, kFailed}, .lines = {kStart, kNoIni, kCannotOpen}, .calls = {kInit, "Close(handle open)"}},
        {.name = "the script fails", .inputs = kAll, .convert = 1, .lastCode = -413, .lastText = "Script returned NO",
         .result = -1, .messages = {kItems, kFailed},
         .lines = {kStart, kSaid, "\tVANTEL LAST MSG: -413, Script returned NO",
                   "Function: DownloadCUST: ERROR(), during NV convert"},
         .calls = {kInit, "SetCallbacks", kConvert, "GetLastMessage"}, .progress = {3, 32, 64, 80}},
        {.name = "the phone refuses the script's items", .inputs = kAll, .toMobile = {1}, .lastCode = -530,
         .lastText = "NV item write failed", .result = -1, .messages = {kItems, kFailed},
         .lines = {kStart, kSaid, refusedLine, kToPhoneFailed},
         .calls = {kInit, "SetCallbacks", kConvert, "NVArray2Mobile", "GetLastMessage"}, .progress = kIniHalfProgress},
        {.name = "the customisation file cannot be read", .inputs = kFile, .file = 1, .lastCode = -232,
         .lastText = "Corrupt file", .result = -1, .messages = {kFromFile, kFailed},
         .lines = {kStart, kNoIni, "\tVANTEL LAST MSG: -232, Corrupt file",
                   "Function: DownloadCUST(): ERROR, during vantel file write"},
         .calls = {kInit, "SetCallbacks", kRead, "GetLastMessage"}},
        {.name = "the phone refuses the file's items after the script's", .inputs = kAll, .toMobile = {0, 1},
         .result = -1, .messages = {kItems, kFromFile, kFailed},
         .lines = {kStart, kSaid, kNoError, kDone, kNoError, kToPhoneFailed},
         .calls = {kInit, "SetCallbacks", kConvert, "NVArray2Mobile", "GetLastMessage", kRead, "NVArray2Mobile",
                   "GetLastMessage"},
         .progress = Joined(kIniHalfProgress, kFileHalfProgress)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn module;
        *module.script = {.init = c.init, .convert = c.convert, .file = c.file, .toMobile = c.toMobile,
                          .lastCode = c.lastCode, .lastText = c.lastText, .convertProgress = kConversionReports,
                          .convertMessages = {"Customising a phone with software SIM.1"},
                          .toMobileProgress = kDownloadReports};
        enginetest::EngineRig rig(module.Maker());
        ServiceProbe& e = Probe(*rig.engine);
        module.log->engine = &e;
        int handle = 0;
        e.diagHandle = &handle;  // the phone's handle, which the module is opened on
        {
            std::lock_guard lock(engine::State().mutex);
            engine::State().windows[11] = {0, 100};
        }
        const struct {
            unsigned input;
            engine::Record record;
            const char* name;
        } records[] = {{kIni, engine::kPlainIni, "cust.Qsnv"},
                       {kArchive, engine::kProductSpecific, "cust.Qzcs"},
                       {kFile, engine::kCustomisationFile, "vantel.vt"}};
        if (c.inMemory) {
            TrustDemoKey(rig.env);
            testsupport::WriteFile(rig.path("update.ucc"),
                                   PackageBytes(7,
                                                {{"cust.Qsnv", engine::kPlainIniPart, ToBytes("Ringer=1\n")},
                                                 {"cust.Qzcs", engine::kProductSpecificPart, ToBytes("PK")},
                                                 {"vantel.vt", engine::kCustomisationFilePart, ToBytes("vt")}},
                                                {{11, "Customisation"}}));
            ASSERT_EQ(e.Files(), 0);
            EXPECT_TRUE(Has(rig.LogTexts(), "\tFunction: SearchForFiles(): vantel_file from ram"));
        } else {
            for (const auto& r : records)
                if ((c.inputs & r.input) != 0) e.fileRecords[r.record].path = rig.path(r.name);
        }
        Reports::Get().Clear();

        EXPECT_EQ(e.DownloadCUST(), c.result);
        EXPECT_EQ(Messages(), c.messages);
        std::vector<std::string> calls;
        for (const std::string& call : c.calls) calls.push_back(InWork(call, rig.env.dir().path()));
        EXPECT_EQ(module.log->Take(), calls);
        EXPECT_EQ(StepLines(rig.LogTexts()), c.lines);
        EXPECT_EQ(StepProgress(), c.progress);
        EXPECT_EQ(e.customisationOpen, c.init == 0 && !c.calls.empty());

        // The module keeps its callbacks; reports that come outside the step's halves move nothing.
        if (module.log->progress != nullptr) {
            Reports::Get().Clear();
            module.log->progress(27, 5);
            EXPECT_EQ(StepProgress(), std::vector<int>{});
        }
        // An engine dropped without its exit step takes an open module with it, before the handle.
        const std::vector<std::string> closed =
            e.customisationOpen ? std::vector<std::string>{"Close(handle open)"} : std::vector<std::string>{};
        rig.engine = MakerFor(Program::EndUser)();  // the rig keeps an engine to tidy
        EXPECT_EQ(module.log->Take(), closed);
        UCE_ClosePackage();
    }
}

// The end-user program has the step but no module: it does nothing, whatever is there.
TEST(DownloadCust, TheEndUserEngineWritesNothing) {
    enginetest::EngineRig rig(MakerFor(Program::EndUser));
    for (const engine::Record r : {engine::kPlainIni, engine::kProductSpecific, engine::kCustomisationFile})
        rig.engine->fileRecords[r].path = rig.path("input");
    Reports::Get().Clear();
    EXPECT_EQ(rig.engine->DownloadCUST(), 0);
    EXPECT_EQ(Messages(), std::vector<Message>{});
    EXPECT_EQ(StepLines(rig.LogTexts()), std::vector<std::string>{});
}

// The module is made at the first customisation on a phone and kept while the phone is: a
// second update of the same phone uses it again. It goes, before the handle it works on, when
// a reset has that handle replaced, when the phone is given up and at the program's exit; one
// that could not be made goes at once.
TEST(DownloadCust, TheModulesLifeOnThePhone) {
    StandIn module;
    module.script->toMobileProgress = kDownloadReports;
    PhoneRig rig(Program::Service, module.Maker());
    ServiceProbe& e = Probe(*rig.engine);
    module.log->engine = &e;
    rig.OwnPackage(AmssWith(PackageRecord("M-1", "8", "K1")));
    rig.BuildId(226, PhoneRecord("M-1", "7", "K1"));
    rig.phone.start();
    const std::string vt = rig.path("vantel.vt");
    const auto customise = [&](int expected) {
        e.fileRecords[engine::kCustomisationFile].path = vt;
        EXPECT_EQ(e.DownloadCUST(), expected);
    };
    const std::vector<std::string> writeFile = {"File2NVArray(" + vt + ")", "NVArray2Mobile", "GetLastMessage"};
    const auto opened = [&writeFile] {
        std::vector<std::string> calls = {kInit, "SetCallbacks"};
        calls.insert(calls.end(), writeFile.begin(), writeFile.end());
        return calls;
    }();

    ASSERT_EQ(e._Initialization(0), 0);
    customise(0);
    EXPECT_EQ(module.log->Take(), opened);
    EXPECT_TRUE(e.customisationOpen);

    // The same phone again, on the port it holds: kept, and so is its module.
    const int port = rig.phone.comNumber(phonesim::Port::Diag);
    ASSERT_EQ(e._Initialization(port), 0);
    customise(0);
    EXPECT_EQ(module.log->Take(), writeFile);

    // A reset: the phone comes back as a new device behind its number, which the engine opens
    // afresh. The module goes before the handle it works on; the next customisation makes one on
    // the new handle.
    rig.phone.setResetBehaviour(phonesim::Millis{30});
    const ResourceContext beforeReset = e.diagHandle;
    {
        // Pauses slept short, so that the phone is gone when the engine first asks for it.
        platform::ScaledSleeper shortPauses(0.01);
        platform::SetSleeper(&shortPauses);
        EXPECT_EQ(e.ResetPhone(1), 1);
        platform::SetSleeper(&rig.pauseList);
    }
    ASSERT_NE(e.diagHandle, beforeReset);
    EXPECT_EQ(module.log->Take(), std::vector<std::string>{"Close(handle open)"});
    EXPECT_FALSE(e.customisationOpen);
    customise(0);
    EXPECT_EQ(module.log->Take(), opened);

    // Another phone on the port: the held one is given up, its module first.
    rig.phone.setImei("399999999999999");
    ASSERT_EQ(e._Initialization(0), 0);
    EXPECT_EQ(module.log->Take(), std::vector<std::string>{"Close(handle open)"});
    EXPECT_FALSE(e.customisationOpen);

    // A module that cannot be made is closed again and not taken for open: the next update
    // makes one anew.
    module.script->init = 1;
    customise(-1);
    EXPECT_EQ(module.log->Take(), (std::vector<std::string>{kInit, "Close(handle open)"}));
    EXPECT_FALSE(e.customisationOpen);
    module.script->init = 0;
    customise(0);
    EXPECT_EQ(module.log->Take(), opened);

    // The program's exit closes it before the ports; the engine's end has nothing left to close.
    e._BeforeExit();
    EXPECT_EQ(module.log->Take(), std::vector<std::string>{"Close(handle open)"});
    EXPECT_FALSE(e.customisationOpen);
    module.log->engine = nullptr;
    rig.engine = MakerFor(Program::EndUser)();  // the service engine goes, the rig keeps an engine to tidy
    EXPECT_EQ(module.log->Take(), std::vector<std::string>{});
}

}  // namespace
