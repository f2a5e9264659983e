// The download-mode stages end to end: the real diagnostic link over a pseudo-terminal to the
// simulated phone, from diagnostic mode through the boot loader to a started flash programmer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streamdl/hex_image.h"
#include "hex_records.h"
#include "klib.h"
#include "klib_fixture.h"
#include "phonesim/phone.h"
#include "streamdl/klib_profile.h"
#include "testsupport/test_env.h"

namespace klibtest {
namespace {

using phonesim::Bytes;
using phonesim::Port;
using phonesim::ReplyFault;
using Call = CallbackLog::Call;
using std::chrono::milliseconds;

constexpr uint32_t kBase = 0x00020000;
constexpr milliseconds kWait{1000};
constexpr milliseconds kGrace{400};
// For a test that meets a time-out without being about its length.
constexpr milliseconds kShortWait{300};
constexpr milliseconds kShortGrace{50};

class DownloadSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        useWaits(kWait, kGrace);
        phone.start();
        handle = KLIB_OpenPort(static_cast<uint16_t>(phone.comNumber(Port::Diag)));
        ASSERT_NE(handle, nullptr);
        KLIB_SetCallback(handle, CallbackLog::Record);
        CallbackLog::Take();
    }
    void TearDown() override {
        if (handle) KLIB_ClosePort(handle);
        phone.stop();
        streamdl::SetProfile({});
    }

    static void useWaits(milliseconds replyWait, milliseconds grace) {
        streamdl::KlibProfile profile;
        profile.replyWait = replyWait;
        profile.lateReplyGrace = grace;
        streamdl::SetProfile(profile);
    }

    // Puts the phone's boot loader into download mode with these parameters, straight (no switch).
    void bootLoader(phonesim::BootLoaderParams params) {
        phone.setBootLoader(params);
        phone.setMode(Port::Diag, phonesim::Mode::Download);
    }

    // Loads the programmer, checks the parameters and uploads segment 0: what the drivers do.
    bool upload(const Bytes& programmer, uint32_t start = kBase) {
        text = LinearHexImage(kBase, programmer, start);
        image = std::make_unique<CHexImage>(64);
        if (!KLIB_LoadNandprogHex(handle, image.get(), text.data(), static_cast<uint32_t>(text.size()))) return false;
        if (!KLIB_CheckDownloadParameters(handle)) return false;
        CallbackLog::Take();
        return KLIB_SendNandprog(handle, image->GetSegmentBase(0), image->GetSegmentLength(0), image.get());
    }

    bool ramHolds(const Bytes& programmer) const {
        auto ram = phone.ramRead(kBase, programmer.size());
        return ram && *ram == programmer;
    }

    // Lengths of the write requests that reached the boot loader, in order.
    std::vector<size_t> writeLengths() const {
        std::vector<size_t> out;
        for (const auto& w : phone.ramWrites()) out.push_back(w.data.size());
        return out;
    }

    testsupport::TestEnv env;
    phonesim::Phone phone;
    ResourceContext handle = nullptr;
    std::string text;
    std::unique_ptr<CHexImage> image;
};

TEST_F(DownloadSimTest, DiagnosticPhoneSwitchesToDownloadModeAndRunsTheUploadedProgrammer) {
    ASSERT_TRUE(KLIB_PingDiag(handle, 3));
    ASSERT_TRUE(KLIB_SwitchDiagToDownload(handle, 3));
    EXPECT_EQ(phone.mode(Port::Diag), phonesim::Mode::Download);
    ASSERT_TRUE(KLIB_PingDownload(handle, 1));

    const Bytes programmer = RandomBytes(1901, 1);
    ASSERT_TRUE(upload(programmer, 0x00021234));
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{6, 0, 0, 0}, {6, 0, 950, 950}, {6, 0, 1900, 1900}, {6, 0, 1901, 1901}}));
    EXPECT_EQ(writeLengths(), (std::vector<size_t>{950, 950, 1}));
    EXPECT_TRUE(ramHolds(programmer));

    ASSERT_TRUE(KLIB_StartNandprog(handle, image->GetStartAddress()));
    EXPECT_EQ(phone.goAddress(), std::optional<uint32_t>(0x00021234));
    EXPECT_EQ(phone.programmerStarts(), 1);
    EXPECT_EQ(phone.mode(Port::Diag), phonesim::Mode::Streaming);
    // The programmer does not speak the boot loader's protocol: nothing answers a download ping.
    useWaits(kShortWait, kShortGrace);
    EXPECT_FALSE(KLIB_PingDownload(handle, 1));
}

TEST_F(DownloadSimTest, ProtocolVersionChoosesTheWriteRequest) {
    for (uint8_t version : {3, 4, 5, 6}) {
        SCOPED_TRACE(int(version));
        phone.clearRam();
        bootLoader({.version = version});
        const Bytes programmer = RandomBytes(2000, version);
        ASSERT_TRUE(upload(programmer));
        EXPECT_TRUE(ramHolds(programmer));
        for (const auto& w : phone.ramWrites()) EXPECT_EQ(w.wide, version >= 5);
    }
}

TEST_F(DownloadSimTest, ParameterMatrixDecidesCheckAndUpload) {
    struct Case {
        uint8_t version, deviceSize;
        bool checkPasses, uploads;
    };
    const Case cases[] = {
        {3, 0, true, true}, {3, 2, true, false}, {4, 0, true, true}, {4, 1, false, false},
        {5, 0, true, true}, {5, 2, false, false}, {9, 0, true, true},
    };
    const Bytes programmer = RandomBytes(100, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.deviceSize));
        phone.clearRam();
        KLIB_ResetTotalBytes(handle);
        bootLoader({.version = c.version, .deviceSize = c.deviceSize});
        CHexImage hex(64);
        const std::string t = LinearHexImage(kBase, programmer, kBase);
        ASSERT_TRUE(KLIB_LoadNandprogHex(handle, &hex, t.data(), static_cast<uint32_t>(t.size())));
        CallbackLog::Take();
        EXPECT_EQ(KLIB_CheckDownloadParameters(handle), c.checkPasses ? 1 : 0);
        if (!c.checkPasses) {
            EXPECT_EQ(CallbackLog::Take().back(), (Call{5, 0x114, 0, 0}));
        }
        CallbackLog::Take();
        EXPECT_EQ(KLIB_SendNandprog(handle, hex.GetSegmentBase(0), hex.GetSegmentLength(0), &hex), c.uploads ? 1 : 0);
        if (!c.uploads) {
            EXPECT_EQ(CallbackLog::Take().back(), (Call{6, 0x114, 0, 0}));
            EXPECT_TRUE(phone.ramWrites().empty());
        }
    }
}

TEST_F(DownloadSimTest, BootLoaderRefusalBecomesTheStatus) {
    // Writes longer than the boot loader takes are refused with its reason, every time.
    bootLoader({.maxWriteSize = 512, .tooLongReason = 0x0005});
    EXPECT_FALSE(upload(RandomBytes(1000, 3)));
    EXPECT_EQ(CallbackLog::Take().back(), (Call{6, 0x0105, 0, 0}));
    EXPECT_EQ(phone.ramWrites().size(), 10u);  // ten tries of the first block
    EXPECT_FALSE(phone.ramRead(kBase, 1));
}

TEST_F(DownloadSimTest, LostAndRefusedBlocksAreSentAgain) {
    useWaits(kShortWait, kShortGrace);  // the lost answer costs one wait
    bootLoader({});
    // The answer to the second block is lost, the third is refused once.
    phone.addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Drop, .requestPrefix = {0x0F}, .skip = 1});
    phone.addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Replace,
                                               .requestPrefix = {0x0F},
                                               .skip = 2,
                                               .packet = {0x03, 0x00, 0x07}});
    const Bytes programmer = RandomBytes(3000, 4);
    ASSERT_TRUE(upload(programmer));
    EXPECT_TRUE(ramHolds(programmer));
    EXPECT_EQ(writeLengths(), (std::vector<size_t>{950, 950, 950, 950, 950, 150}));
}

// A late ACK must not stand in for the next block's answer: if it did, the NAK of the block after
// would be taken for the one after that, and the refused block would never be sent again.
TEST_F(DownloadSimTest, LateAnswerIsNotTakenForTheNextBlock) {
    bootLoader({});
    phone.addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Delay,
                                               .requestPrefix = {0x0F},
                                               .delay = kWait + kGrace / 2});
    // The second block is refused, a little late: after the first block's late ACK, were that
    // taken for the second block's answer.
    phone.addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Replace,
                                               .requestPrefix = {0x0F},
                                               .skip = 2,
                                               .packet = {0x03, 0x00, 0x07}});
    phone.addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Delay,
                                               .requestPrefix = {0x0F},
                                               .skip = 2,
                                               .delay = kGrace * 3 / 4});
    const Bytes programmer = RandomBytes(2 * 950 + 10, 5);
    ASSERT_TRUE(upload(programmer));
    std::vector<uint32_t> addresses;
    for (const auto& w : phone.ramWrites()) addresses.push_back(w.address - kBase);
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0, 0, 950, 950, 1900}));
    EXPECT_TRUE(ramHolds(programmer));
}

TEST_F(DownloadSimTest, SilentPhoneFailsEachStepWithItsStatus) {
    useWaits(milliseconds(200), kShortGrace);  // every request here times out
    phone.setSilent(Port::Diag, true);
    EXPECT_FALSE(KLIB_PingDiag(handle, 1));
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{2, 0, 0, 0}, {2, 0x30F, 0, 0}}));
    EXPECT_FALSE(KLIB_PingDownload(handle, 1));
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{1, 0, 0, 0}, {1, 0x10F, 0, 0}}));
    EXPECT_FALSE(KLIB_StartNandprog(handle, 0x12345678));
    EXPECT_EQ(CallbackLog::Take().back(), (Call{7, 0x10F, 0, 0}));
    // Three Go requests, each carrying segment and offset.
    const auto requests = phone.requests(Port::Diag);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests.back().bytes, (Bytes{0x05, 0x12, 0x34, 0x56, 0x78}));
}

}  // namespace
}  // namespace klibtest
