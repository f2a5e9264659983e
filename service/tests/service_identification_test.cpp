// Both programs' engines identify a simulated phone: the new software judged against it, the
// platform its build id names, and a phone in download mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_rig.h"

namespace {

using namespace servicetest;

const std::vector<int> kCheckCodes = {808, 824, 825, 830, 832, 902, 906};

struct Verdict {
    int result;
    std::vector<int> codes;
};

// Build ids of the three platforms with newer, the same, older, another phone's and keyless
// versions, each against a package: what each program says, and whether it takes the phone.
TEST(ServiceIdentification, TheNewSoftwareAgainstThePhoneTable) {
    struct Case {
        const char* name;
        uint32_t mobileModel;
        std::string phoneModel;  // the build id's model string (empty: none)
        std::string swRevision;
        std::string amssText;    // the record, or without one a version text
        bool customisation;      // NV 3497 can be read
        Verdict service, endUser;
    };
    const std::string rev = "Q6250K-ZRTA_1.2.3.";
    const Case cases[] = {
        {"newer", 247, PhoneRecord("M-1", "7", "K1"), "SIM.1", PackageRecord("M-1", "8", "K1"), true, {0, {}}, {0, {}}},
        {"the same", 226, PhoneRecord("M-1", "7", "K1"), "SIM.1", PackageRecord("M-1", "7", "K1"), true, {0, {902}}, {0, {902}}},
        {"older", 209, PhoneRecord("M-1", "8", "K1"), "SIM.1", PackageRecord("M-1", "7", "K1"), true, {0, {808}}, {-1, {808}}},
        {"another phone's", 247, PhoneRecord("M-2", "7", "K1"), "SIM.1", PackageRecord("M-1", "8", "K1"), true, {0, {824}}, {-1, {824}}},
        {"another key", 226, PhoneRecord("M-1", "7", "K2"), "SIM.1", PackageRecord("M-1", "8", "K1"), true, {0, {825}}, {-1, {825}}},
        {"a keyless phone, newer", 209, "", rev + "4", PackageRecord("M-1", "8", "K1"), true, {0, {906}}, {0, {906}}},
        {"a keyless phone, older", 247, "", rev + "9", PackageRecord("M-1", "8", "K1"), true, {0, {906, 808}}, {-1, {906, 808}}},
        {"a keyless package", 226, PhoneRecord("M-1", "7", "K1"), "SIM.1", rev + "8", true, {0, {830}}, {-1, {830}}},
        {"both keyless, older", 209, "", rev + "9", rev + "8", true, {0, {906, 830, 808}}, {-1, {906, 830}}},
        {"no customisation version", 1000, PhoneRecord("M-1", "7", "K1"), "SIM.1", PackageRecord("M-1", "8", "K1"), false, {0, {832}}, {-1, {832}}},
    };
    for (const Program p : {Program::Service, Program::EndUser}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(p)) + ": " + c.name);
            PhoneRig rig(p);
            rig.OwnPackage(AmssWith(c.amssText));
            rig.BuildId(c.mobileModel, c.phoneModel, c.swRevision);
            if (!c.customisation) rig.phone.setNvStatus(3497, phonesim::kNvInactive);
            rig.phone.start();
            const Verdict& want = p == Program::Service ? c.service : c.endUser;

            EXPECT_EQ(rig.engine->_Initialization(0), want.result);
            std::vector<int> codes;
            for (const Message& m : MessagesOf(kCheckCodes)) codes.push_back(m.first);
            EXPECT_EQ(codes, want.codes);
            if (p == Program::EndUser) continue;

            ServiceProbe& e = Probe(*rig.engine);
            const int expectedPlatform = c.mobileModel == 226 ? 2 : c.mobileModel == 209 ? 3 : 1;
            EXPECT_EQ(e.platform, expectedPlatform);
            // Only another phone's software or key fails the check; the update then fails before
            // any step, where the other programs would have written the rest and reported success.
            const bool refused = c.phoneModel != "" && (c.phoneModel.find("M-2") != std::string::npos ||
                                                        c.phoneModel.find("K2") != std::string::npos);
            EXPECT_EQ(e.swdlCheckResult != 0, refused);
            if (!refused) continue;
            Reports::Get().Clear();
            EXPECT_EQ(e._Update(), -1);
            EXPECT_EQ(Messages(), (std::vector<Message>{{812, "Error during downloading software"}}));
            EXPECT_EQ(Reports::Get().All().back().progress, 0);
            const auto log = rig.LogTexts();
            EXPECT_TRUE(Has(log, "Function: _Update(): ERROR, the software download failed its checks"));
            EXPECT_FALSE(Has(log, "Function: BRTBackup() ..."));
            EXPECT_FALSE(Has(log, "Function: DownloadSW() ..."));
        }
    }
}

// The service engine takes any phone in download mode (it serves the first platform); the
// end-user engine refuses one when its package has a CEFS step. A held phone found there again is
// kept by the service engine without a check.
TEST(ServiceIdentification, APhoneInDownloadMode) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        PhoneRig rig(p);
        rig.OwnPackage(AmssWith(PackageRecord("M-1", "8", "K1")), {{6, "CEFS"}, {2, "Software"}});
        rig.phone.start();
        rig.phone.setMode(phonesim::Port::Diag, phonesim::Mode::Download);

        const int first = rig.engine->_Initialization(0);
        const std::vector<Message> told = MessagesOf({801, 904});
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front(), (Message{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"}));
        if (p == Program::EndUser) {
            EXPECT_EQ(first, -1);
            EXPECT_TRUE(rig.Logged("Function: _Initialization(): DONE, 2, DL mode, IU_ERROR"));
            continue;
        }
        ASSERT_EQ(first, 0);
        EXPECT_TRUE(rig.Logged("Function: _Initialization(): DONE, 1, DL mode"));
        EXPECT_EQ(Probe(*rig.engine).platform, 1);
        EXPECT_EQ(rig.engine->emergencyDl, 1);

        EXPECT_EQ(rig.engine->_Initialization(rig.phone.comNumber(phonesim::Port::Diag)), 0);
        EXPECT_TRUE(rig.Logged("Function: _Initialization(): DONE, 2, DL mode"));
        EXPECT_EQ(Probe(*rig.engine).platform, 1);
    }
}

// The service engine's identification: no pause after opening the port, one ping of the
// streaming library; a phone given up takes its platform with it.
TEST(ServiceIdentification, PausesPingAndAPhoneGivenUp) {
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        PhoneRig rig(p);
        rig.OwnPackage(AmssWith(PackageRecord("M-1", "8", "K1")));
        rig.BuildId(209, PhoneRecord("M-1", "7", "K1"));
        rig.phone.start();
        rig.pauseList.Take();
        ASSERT_EQ(rig.engine->_Initialization(0), 0);
        EXPECT_EQ(rig.pauseList.Take(),
                  p == Program::Service ? (std::vector<long long>{20, 1000}) : (std::vector<long long>{100, 20, 1000}));
        // The streaming library's ping reports into the engine's log; the link's has no reports.
        EXPECT_EQ(rig.Logged("\tKLIB MSG: 2: ping in DIAG mode"), p == Program::Service);
        if (p == Program::EndUser) continue;
        EXPECT_EQ(Probe(*rig.engine).platform, 3);

        // Another phone takes the port: the held one is given up, diagnostic port first, and the
        // new one's build id names its platform.
        rig.phone.setImei("399999999999999");
        rig.BuildId(226, PhoneRecord("M-1", "7", "K1"));
        ASSERT_EQ(rig.engine->_Initialization(0), 0);
        EXPECT_EQ(Probe(*rig.engine).platform, 2);
        const auto pauses = rig.pauseList.Take();
        ASSERT_GE(pauses.size(), 2u);
        EXPECT_EQ((std::vector<long long>(pauses.begin(), pauses.begin() + 2)), (std::vector<long long>{100, 1000}));
    }
}

}  // namespace
