// A whole service update through the Engine_ functions whose work folder holds only a plain ini
// and a Python 3 script in a product-specific archive: the customisation module, run by the
// engine's customisation step, writes the items the script makes into the simulated phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "efs_archive.h"
#include "engine.h"
#include "phonesim/phone.h"
#include "service_update_rig.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

// Python 3 only: a positional-only parameter, an f-string, a keyword-only argument.
constexpr const char* kScript = R"(from VANTEL_PYTHON import *

FIELDS = {"Ringer": (10, 0, 1, 1, 4), "Name": (20, 0, 8, 256, 8)}


def HandleOnBegin(arg, /):
    MESSAGE(f"customising {ReadPhoneSWVersion(0)!s}")
    return "OK"


def write(key, value, *, field):
    WriteNVItem(key, value, *field)


def HandleNVItemDownload(key, value):
    if key in FIELDS:
        write(key, value, field=FIELDS[key])
    elif key == "Arr":
        WriteNVArrayItem(key, value, 300, 1, 2, 2, 2, 8)
    elif key == "File":
        WriteNVItemFile(key, value, "cust/dir/f.bin", 0, 4, 5, 16)


def HandleOnFinish(arg):
    return "OK"
)";

constexpr const char* kPlainIni = "# the phone's settings\nRinger = 3\nName=Alpha\nArr=513\nFile=258\n";

// The work folder's plain ini and archive, and a phone with the items the ini changes and the
// software version the script reads.
struct CustomisationUpdateRig : ServiceProgramRig {
    CustomisationUpdateRig() {
        testsupport::WriteFile(path("phone.Qsnv"), kPlainIni);
        std::string error;
        const auto archive = demopkg::ZipArchiveBytes(
            {{"phone.py", std::vector<uint8_t>(kScript, kScript + std::char_traits<char>::length(kScript))}}, &error);
        if (!archive) throw std::runtime_error(error);
        testsupport::WriteFile(path("phone.Qzcs"), std::string(archive->begin(), archive->end()));
        phone.setImei("312345678901234");
        phone.setCustomisation("CUST_DEMO_1");
        phone.setNvItem(10, {7, 8, 9, 10});
        phone.setNvElement(300, 2, {0x11, 0x22, 0x33});
        phone.setNvItem(2808, ToBytes("SIM.02.00.007"));
    }
};

Bytes Padded(Bytes bytes, size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

TEST(CustomisationUpdate, ThePlainIniThroughItsScriptIntoThePhone) {
    CustomisationUpdateRig rig;
    Engine_SetCallBack(&Reports::Callback);
    ASSERT_EQ(Engine_Initialization(0), 0);
    ASSERT_EQ(Engine_Initialization(rig.phone.comNumber(phonesim::Port::Diag)), 0);
    rig.phone.clearNvWrites();

    EXPECT_EQ(Engine_Update(), 0);

    EXPECT_EQ(MessagesOf({915, 815}), (std::vector<Message>{{915, "Downloading NV-items ..."}}));
    // The items the script made, written over what the phone held.
    std::vector<uint16_t> written;
    for (const phonesim::NvWrite& w : rig.phone.nvWrites())
        if (w.status == 0) written.push_back(w.id);
    for (const uint16_t id : {10, 20, 300}) EXPECT_NE(std::count(written.begin(), written.end(), id), 0) << id;
    const auto item = [&rig](uint16_t id) { return rig.phone.nvItem(id).value_or(phonesim::NvItem{}); };
    EXPECT_EQ(item(10).data, Padded({3, 8, 9, 10}, item(10).data.size()));
    EXPECT_EQ(item(20).data, Padded(ToBytes("Alpha"), item(20).data.size()));
    const Bytes element = item(300).elements[2];
    ASSERT_GE(element.size(), 3u);
    EXPECT_EQ(Bytes(element.begin(), element.begin() + 3), (Bytes{0x01, 0x02, 0x33}));
    EXPECT_EQ(rig.phone.efsFile("/cust/dir/f.bin"), std::optional<Bytes>(Padded({0x02, 0x01}, 16)));

    const auto log = enginetest::LogLineTexts(testsupport::ReadFile(rig.path(engine::kLogFileName)));
    EXPECT_TRUE(Has(log, "\tVANTEL LAST MSG: 0, No Error"));
    EXPECT_TRUE(Has(log, "Function: DownloadCUST(): DONE"));
    EXPECT_TRUE(Has(log, "Function: _Update(): DONE"));
    // The script ran as Python 3, the phone's software version read from the phone.
    const std::string moduleLog = testsupport::ReadFile(rig.path("VANTEL_PYTHON0.log"));
    EXPECT_NE(moduleLog.find("VantelPythonModule: CmdMessage(): customising SIM.02.00.007"), std::string::npos);
    // The step's progress rose from where its message left the bar.
    const std::vector<enginetest::Report> reports = Reports::Get().All();
    const auto customising = std::find_if(reports.begin(), reports.end(),
                                          [](const enginetest::Report& r) { return r.code == 915 && !r.text.empty(); });
    ASSERT_NE(customising, reports.end());
    std::vector<int> progress;
    for (auto r = customising + 1; r != reports.end() && r->code == 915; ++r) progress.push_back(r->progress);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), customising->progress);
    // The module's temporary folder went with its conversion.
    for (const fs::directory_entry& entry : fs::directory_iterator(rig.env.dir().path()))
        EXPECT_EQ(entry.path().filename().string().rfind("tempNV", 0), std::string::npos) << entry.path();

    // A second update of the phone, which its identification keeps: the first one's closing reset
    // had its number opened afresh, and the ini's new value reaches the phone all the same.
    testsupport::WriteFile(rig.path("phone.Qsnv"), "Ringer=5\n");
    ASSERT_EQ(Engine_Initialization(rig.phone.comNumber(phonesim::Port::Diag)), 0);
    EXPECT_EQ(Engine_Update(), 0);
    EXPECT_EQ(item(10).data, Padded({5, 8, 9, 10}, item(10).data.size()));
}

}  // namespace
