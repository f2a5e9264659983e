// Whole service updates of a simulated phone through the Engine_ functions, as the service
// program makes them once it has registered its engine: from the loose files of a work directory
// and from a "*.ucc" package in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "demo_package.h"
#include "service/service_update_engine.h"
#include "service_update_rig.h"
#include "uce.h"
#include "update_phone.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

enum class Source { LooseFiles, FilePackage, MemoryPackage };

std::string NameOf(Source s) {
    switch (s) {
        case Source::LooseFiles: return "LooseFiles";
        case Source::FilePackage: return "UccKind5";
        case Source::MemoryPackage: return "UccKind8";
    }
    return "";
}

struct ServiceUpdateRig : ServiceProgramRig {
    demopkg::DemoPackage package;
    std::map<uint16_t, phonesim::NvItem> nvBefore;

    explicit ServiceUpdateRig(Source source) {
        demopkg::DemoOptions o;
        o.kind = source == Source::MemoryPackage ? 8 : 5;
        o.scale = 0.01;
        std::string error;
        auto built = demopkg::BuildDemoPackage(o, &error);
        if (!built) throw std::runtime_error(error);
        package = *built;
        TrustDemoKey(env);
        if (source == Source::LooseFiles) {
            for (const mkpackage::Part& part : package.recipe.parts)
                if (part.type != UCE_PART_NEVER_DELIVERED)
                    testsupport::WriteFile(path(part.name), std::string(part.bytes.begin(), part.bytes.end()));
        } else {
            const auto bytes = mkpackage::BuildPackage(package.recipe, &error);
            if (!bytes) throw std::runtime_error(error);
            testsupport::WriteFile(path("update.ucc"), std::string(bytes->begin(), bytes->end()));
        }
        demo::SetUpPhone(phone, package, package.phone);
        // The demo's programmer is "nprg6275.hex": this phone's platform takes it from the work directory.
        phonesim::BuildId id = phone.buildId();
        id.mobileModel = 226;
        phone.setBuildId(id);
        nvBefore = demo::NvSnapshot(phone, package);
    }
};

class ServiceUpdate : public testing::TestWithParam<Source> {};

TEST_P(ServiceUpdate, ThePhoneEndsWithTheNewSoftwareItsOwnItemsAndTheNewFiles) {
    const Source source = GetParam();
    ServiceUpdateRig rig(source);
    if (source != Source::LooseFiles) {
        // Only the restore brings the user's items back. (Without a package the fixed sequence
        // backs the items up again after the software, before the CEFS image: that run keeps the
        // simulated phone's items.)
        e2etest::NewSoftwareResetsNvItems(rig.pauses, rig.phone, rig.package);
    }

    Engine_SetCallBack(&Reports::Callback);
    ASSERT_EQ(Engine_Initialization(0), 0);
    ASSERT_EQ(Engine_Initialization(rig.phone.comNumber(phonesim::Port::Diag)), 0);
    const auto* e = dynamic_cast<service::ServiceUpdateEngine*>(engine::CurrentEngine());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(KLIB_GetVersion(), "1.0.5");  // the streaming library runs with the service values
    const std::string partsFolder = e->PartsFolderPath();
    EXPECT_EQ(e->iUCC_exist, source == Source::LooseFiles ? 0 : 1);
    EXPECT_EQ(partsFolder.empty(), source != Source::FilePackage);

    EXPECT_EQ(Engine_Update(), 0);

    const std::vector<Message> messages = Messages();
    const auto sent = [&messages](int code) {
        return std::any_of(messages.begin(), messages.end(), [code](const Message& m) { return m.first == code; });
    };
    EXPECT_TRUE(sent(912));  // from the software download itself
    for (const int never : {802, 932, 934, 836, 837, 838}) EXPECT_FALSE(sent(never)) << never;
    for (const Message& m : messages) EXPECT_FALSE(m.first >= 800 && m.first < 900) << m.first << " " << m.second;
    // The loose files' APPS image has no name the search knows; a package carries it.
    const std::vector<uint8_t> leftOut =
        source == Source::LooseFiles ? std::vector<uint8_t>{KLIB_IMAGE_APPS} : std::vector<uint8_t>{};
    EXPECT_EQ(e2etest::ImagesNotExact(rig.phone, rig.package, leftOut), std::vector<std::string>{});
    EXPECT_EQ(rig.phone.buildId().modelText, rig.package.versionRecord);
    // The restore wrote each listed item back with its bytes.
    const demo::NvCheck nv =
        demo::CheckNvItems(rig.package, rig.nvBefore, demo::NvSnapshot(rig.phone, rig.package), rig.phone.nvWrites());
    EXPECT_EQ(nv.changed, std::vector<std::string>{});
    EXPECT_EQ(nv.notWrittenBack, std::vector<std::string>{});
    for (const demopkg::PhoneFile& f : rig.package.efsFiles)
        EXPECT_EQ(rig.phone.efsFile(f.path), std::optional<Bytes>(f.bytes)) << f.path;
    for (const demopkg::PhoneFile& f : rig.package.unwantedFiles) EXPECT_FALSE(rig.phone.efsExists(f.path)) << f.path;
    for (const demopkg::PhoneFile& f : rig.package.keptFiles)
        EXPECT_EQ(rig.phone.efsFile(f.path), std::optional<Bytes>(f.bytes)) << f.path;
    EXPECT_TRUE(fs::is_regular_file(rig.path(rig.package.phone.imei + ".brt")));

    // The found files went out with their paths: the programmer of the phone's platform from the
    // work directory, or the package's own from the program's parts folder.
    const Message programmer = source == Source::LooseFiles ? Message{937, rig.path("nprg6275.hex")}
                                                            : Message{935, partsFolder + "/nprg6275.hex"};
    EXPECT_EQ(std::count(messages.begin(), messages.end(), programmer) > 0, source != Source::MemoryPackage);

    Engine_BeforeExit();
    // The service engine made its own log; the parts folder went with the program, the user's
    // files stayed.
    const auto log = enginetest::LogLineTexts(testsupport::ReadFile(rig.path(engine::kLogFileName)));
    EXPECT_TRUE(Has(log, "2.0.6.0"));
    EXPECT_TRUE(Has(log, "Function: _Update(): DONE"));
    EXPECT_TRUE(partsFolder.empty() || !fs::exists(partsFolder));
    EXPECT_TRUE(fs::exists(rig.path(source == Source::LooseFiles ? "amss.mbn" : "update.ucc")));
}

INSTANTIATE_TEST_SUITE_P(Sources, ServiceUpdate,
                         testing::Values(Source::LooseFiles, Source::FilePackage, Source::MemoryPackage),
                         [](const testing::TestParamInfo<Source>& info) { return NameOf(info.param); });

}  // namespace
