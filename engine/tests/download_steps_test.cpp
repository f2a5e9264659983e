// The engine's downloads, resets and mode steps against the simulated phone: the images as the
// phone's flash programmer received them, the download-mode flags, the waits for a phone that
// restarts (on the pause log, in no time), the sms-on-exit file kept across a CEFS download, and
// the refusals that must come before anything is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "fake_peer.h"
#include "hex_records.h"
#include "qlib.h"
#include "streamdl/klib_profile.h"
#include "testsupport/holding_child.h"
#include "testsupport/stuck_fifo.h"

namespace {

using enginetest::PhoneEngineRig;
using enginetest::Reports;
using phonesim::Mode;
using phonesim::Port;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
using namespace engine;

constexpr uint32_t kBase = 0x00020000;
constexpr int kProgrammerSize = 1901;
// The rig's IMEI without its first character, and the folder its sms-on-exit copy waits in.
constexpr const char* kSmsName = "12345678901234.ini";
constexpr const char* kSmsFolder = "SMSonExit";

// Every fixed pause in order; a hook may act in a pause (a phone restarts meanwhile).
class PauseLog : public platform::Sleeper {
public:
    void SleepFor(platform::Millis duration) override {
        std::function<void(long)> hook;
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(duration.count());
            hook = hook_;
        }
        if (hook) hook(duration.count());
    }
    std::vector<long> Pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    void SetHook(std::function<void(long)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::vector<long> pauses_;
    std::function<void(long)> hook_;
};

// The download steps with the package's own checks passed, and the search for a renumbered phone
// (built elsewhere) in the test's hands.
class TestEngine : public CUpdateEngine {
public:
    using CUpdateEngine::CUpdateEngine;
    int CheckAndSetSWDLPreconditions(int /*mode*/) override { return 0; }
    int ChangePortAfterEnumeration() override {
        ++searches;
        return findAgain ? findAgain() : -1;
    }
    std::function<int()> findAgain;
    int searches = 0;
};

struct ImageFile {
    Record record;
    const char* name;
    uint8_t type;  // as the phone records it; 0: not an image
    int headerOf;  // the record whose header this is, or -1
    size_t size;
};
const ImageFile kImages[] = {
    {kPartitionTable, "partition.mbn", 0, -1, 64},
    {kOtpBootLoader, "obl.mbn", 7, -1, 100},
    {kPrimaryBootLoader, "pbl.mbn", 1, -1, 1023},
    {kChipsetSbl, "qcsbl.mbn", 3, -1, 1500},
    {kChipsetSblHeader, "qcsblhd_cfgdata.mbn", 2, -1, 80},
    {kOemSbl, "oemsbl.mbn", 4, -1, 1025},
    {kOemSblHeader, "oemsblhd.mbn", 0, kOemSbl, 40},
    {kAmssImage, "amss.mbn", 5, -1, 20000},
    {kAmssHeader, "amsshd.mbn", 0, kAmssImage, 80},
    {kAppsImage, "apps.mbn", 6, -1, 3001},
    {kAppsHeader, "appshd.mbn", 0, kAppsImage, 80},
    {kAppsBootLoader, "appsboot.mbn", 10, -1, 4097},
    {kAppsBootLoaderHeader, "appsboothd.mbn", 0, kAppsBootLoader, 40},
    {kCefsImage, "new.Qvcefs", 9, -1, 40000},
};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lines of this process's memory map and names of its open descriptors that mention text.
int MappedOrOpen(const std::string& text) {
    int found = 0;
    const std::string maps = testsupport::ReadFile("/proc/self/maps");
    for (size_t at = maps.find(text); at != std::string::npos; at = maps.find(text, at + 1)) ++found;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string().find(text) != std::string::npos) ++found;
    }
    return found;
}

struct DownloadRig : PhoneEngineRig {
    TestEngine* test = nullptr;
    PauseLog pauseLog;
    const Bytes programmer = klibtest::RandomBytes(kProgrammerSize, 1);
    const std::string programmerHex = klibtest::LinearHexImage(kBase, programmer, kBase);
    std::map<int, Bytes> images;
    std::function<void(long)> onPause;  // more to do in a pause

    DownloadRig() {
        // The pings of the waits and the phone's answers take real time: short here.
        streamdl::KlibProfile profile = streamdl::EndUserProfile();
        profile.replyWait = milliseconds(300);
        profile.lateReplyGrace = milliseconds(50);
        profile.stallTimeout = milliseconds(2000);
        streamdl::SetProfile(profile);
        ResourceContext port = engine->diagHandle;
        auto fresh = std::make_unique<TestEngine>();
        test = fresh.get();
        engine = std::move(fresh);
        engine->_SetCallBack(&Reports::Callback);
        engine->FirstInitialisation();
        engine->comPort = phone.comNumber(Port::Diag);
        engine->diagHandle = port;
        engine->phoneConnected = port != nullptr;
        engine->imei = "012345678901234";
        KLIB_SetCallback(port, &KLIBMessageCallback);
        // The 15 s pause is the time a restarting phone takes to go: it has gone when it ends.
        pauseLog.SetHook([this](long pause) {
            if (pause == 15000) WaitGone();
            if (onPause) onPause(pause);
        });
        platform::SetSleeper(&pauseLog);
        // A reset phone stays away until the test brings it back.
        phone.setResetBehaviour(phonesim::kForever);
        Reports::Get().Clear();
    }
    ~DownloadRig() {
        platform::SetSleeper(&pauses);
        streamdl::SetProfile({});
    }

    // The programmer under its name and every image as files of the work directory (kind 5).
    void UseFiles(const std::string& programmerName) {
        SetPackageKind(5);
        testsupport::WriteFile(path(programmerName), programmerHex);
        engine->flashProgrammer.path = path(programmerName);
        unsigned seed = 10;
        for (const ImageFile& f : kImages) {
            images[f.record] = klibtest::RandomBytes(f.size, seed++);
            testsupport::WriteFile(path(f.name), Text(images[f.record]));
            engine->fileRecords[f.record].path = path(f.name);
        }
    }
    // The same parts kept in memory (kind 7); the programmer's record still has a name.
    void UseMemory() {
        SetPackageKind(7);
        engine->flashProgrammer.path = "nprg6250sec.hex";
        engine->flashProgrammer.data = reinterpret_cast<const uint8_t*>(programmerHex.data());
        engine->flashProgrammer.size = static_cast<uint32_t>(programmerHex.size());
        unsigned seed = 10;
        for (const ImageFile& f : kImages) {
            images[f.record] = klibtest::RandomBytes(f.size, seed++);
            engine->fileRecords[f.record].data = images[f.record].data();
            engine->fileRecords[f.record].size = static_cast<uint32_t>(f.size);
        }
    }

    // The package's sms-on-exit ini, naming "/err/sms.ini" unless told otherwise.
    void UseSmsIni(const std::string& text = "EfsErrorFolder=/err\nErrorIniFileName=sms.ini\n") {
        testsupport::WriteFile(path("Vrem.ini"), text);
        engine->fileRecords[kSmsOnExit].path = path("Vrem.ini");
    }
    // The local copy of the phone's file that an earlier run left waiting in its folder; its path.
    std::string LeaveWaitingCopy(const Bytes& content) {
        fs::create_directory(path(kSmsFolder));
        fs::permissions(path(kSmsFolder), fs::perms::owner_all, fs::perm_options::replace);
        const std::string copy = path(std::string(kSmsFolder) + "/" + kSmsName);
        testsupport::WriteFile(copy, Text(content));
        return copy;
    }

    // The phone restarts: its ports go and come back (renumbered when asked), and the test's
    // search takes it back as the engine's own search would.
    void ComeBackWhenSearched(bool newNumbers) {
        test->findAgain = [this, newNumbers] {
            if (!WaitGone()) return -1;
            phone.reappear(newNumbers);
            KLIB_ClosePort(engine->diagHandle);
            engine->comPort = phone.comNumber(Port::Diag);
            engine->diagHandle = KLIB_OpenPort(static_cast<uint16_t>(engine->comPort));
            // A few tries: a busy machine may keep the first answer waiting past its time-out.
            return engine->diagHandle != nullptr && KLIB_PingDiag(engine->diagHandle, 5) == 1 ? 0 : -1;
        };
    }
    // For a phone that stays away: its pings need not wait long to fail.
    void QuickPingsOnceGone() {
        onPause = [](long pause) {
            if (pause != 15000) return;
            streamdl::KlibProfile profile = streamdl::CurrentProfile();
            profile.replyWait = milliseconds(5);
            profile.lateReplyGrace = milliseconds(0);
            streamdl::SetProfile(profile);
        };
    }
    bool WaitGone() {
        const auto deadline = Clock::now() + milliseconds(5000);
        while (phone.present() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
        return !phone.present();
    }

    // Each image of the software download arrived whole, with its header, and was closed.
    void ExpectSoftwareWritten(std::optional<uint8_t> securityMode) {
        const phonesim::ProgrammerRecord record = phone.programmerRecord();
        EXPECT_EQ(record.securityMode, securityMode);
        EXPECT_EQ(record.overrideByte, std::optional<uint8_t>(0));
        EXPECT_EQ(record.partitionTable, images[kPartitionTable]);
        EXPECT_EQ(phone.ramRead(kBase, programmer.size()), std::optional<Bytes>(programmer));
        size_t expected = 0;
        for (const ImageFile& f : kImages) {
            if (f.type == 0 || f.record == kCefsImage) continue;
            ++expected;
            const Bytes* header = nullptr;
            for (const ImageFile& h : kImages)
                if (h.headerOf == f.record) header = &images[h.record];
            int matches = 0;
            for (const phonesim::ProgrammerImage& image : record.images) {
                if (image.type != f.type) continue;
                ++matches;
                EXPECT_EQ(image.data, images[f.record]) << f.name;
                EXPECT_EQ(image.header, header != nullptr ? *header : Bytes{}) << f.name;
                EXPECT_TRUE(image.whole && image.closed) << f.name;
            }
            EXPECT_EQ(matches, 1) << f.name;
        }
        EXPECT_EQ(record.images.size(), expected);
    }
    bool MappingsReleased() const {
        for (const ImageMapping& m : engine->imageFiles.slots)
            if (m.address != nullptr || m.fd >= 0) return false;
        return true;
    }
    // The pauses from the first of the 15 s return pauses on.
    std::vector<long> WaitPauses() {
        const std::vector<long> all = pauseLog.Pauses();
        const auto start = std::find(all.begin(), all.end(), 15000);
        return std::vector<long>(start, all.end());
    }
};

std::vector<long> ReturnPauses(int failedAttempts) {
    std::vector<long> pauses{15000};
    pauses.insert(pauses.end(), static_cast<size_t>(failedAttempts), 2000);
    return pauses;
}

TEST(DownloadSW, EverySlotArrivesByteExactFromFilesAndFromMemory) {
    const struct {
        const char* name;
        bool memory;
        std::optional<uint8_t> securityMode;
    } cases[] = {{"files", false, 1}, {"memory", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig;
        if (c.memory)
            rig.UseMemory();
        else
            rig.UseFiles("nprg6250sec.hex");
        rig.ComeBackWhenSearched(false);

        ASSERT_EQ(rig.engine->DownloadSW(), 0);

        rig.ExpectSoftwareWritten(c.securityMode);
        EXPECT_EQ(rig.phone.programmerRecord().resets, 1);
        EXPECT_EQ(rig.engine->emergencyDl, 0);
        EXPECT_EQ(rig.engine->pendingDlReset, 0);
        EXPECT_TRUE(rig.MappingsReleased());
        EXPECT_EQ(MappedOrOpen(rig.path("amss.mbn")), 0);
        // The byte total covers the programmer's text and the software images, not the CEFS image.
        uint64_t total = rig.programmerHex.size();
        for (const ImageFile& f : kImages)
            if (f.record != kCefsImage) total += f.size;
        {
            std::lock_guard lock(State().mutex);
            EXPECT_EQ(State().downloadTotal, total);
            EXPECT_FALSE(State().swDownloadActive);
        }
        // Progress went into the software download's window, below 100.
        int progressReports = 0;
        for (const enginetest::Report& r : Reports::Get().All()) {
            if (!r.text.empty()) continue;
            ++progressReports;
            EXPECT_LT(r.progress, 100);
        }
        EXPECT_GT(progressReports, 0);
        EXPECT_EQ(rig.WaitPauses(), ReturnPauses(0));
        EXPECT_EQ(rig.test->searches, 1);
        EXPECT_TRUE(Contains(rig.LogTexts(), "Function: DownloadSW(): DONE"));
        EXPECT_EQ(KLIB_PingDiag(rig.engine->diagHandle, 1), 1);
    }
}

// What the download library says without failing, and a programmer that keeps logging, reach
// "updateFU.log": the skipped image's warning, the first programmer log frames of the download and
// one line that counts the rest.
TEST(DownloadSW, TheLibrarysWarningAndABoundedShareOfProgrammerLogFramesReachTheLog) {
    DownloadRig rig;
    rig.UseFiles("nprg6275.hex");
    rig.engine->fileRecords[kOemSblHeader].path.clear();
    const Bytes log = phonesim::Phone::ProgrammerLogPacket("erasing");
    rig.phone.addReplyFault(Port::Diag, phonesim::ReplyFault{.action = phonesim::ReplyFault::Action::Follow,
                                                             .inMode = Mode::Streaming,
                                                             .requestPrefix = {0x07},
                                                             .times = -1,
                                                             .follow = {log, log}});
    rig.ComeBackWhenSearched(false);

    ASSERT_EQ(rig.engine->DownloadSW(), 0);

    const std::vector<std::string> texts = rig.LogTexts();
    EXPECT_TRUE(Contains(texts, "\tKLIB WARNING: Image type 4 skipped: its header slot is empty"));
    const std::string logFrame = "\tKLIB ERROR: 2, 132: STREAMING DOWNLOAD: STRDL_ERR_LOG_MSG";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), logFrame), kKeptProgrammerLogLines);
    std::vector<std::string> counts;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(counts), [](const std::string& t) {
        return t.starts_with("\t... ") && t.ends_with(" more programmer log frames");
    });
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GT(std::stoi(counts[0].substr(5)), 0) << counts[0];
    // The count closes the download's lines.
    const auto last = std::find(texts.rbegin(), texts.rend(), logFrame);
    const auto count = std::find(texts.begin(), texts.end(), counts[0]);
    EXPECT_LT(last.base() - texts.begin(), count - texts.begin());
    EXPECT_LT(count, std::find(texts.begin(), texts.end(), "Function: DownloadSW(): DONE"));
}

TEST(DownloadSW, SecurityModeFollowsTheProgrammersName) {
    const struct {
        const char* path;
        uint8_t mode;
    } names[] = {
        {"nprg6250sec.hex", 1},         {"/work/dir/nprg6280.hex", 1}, {"NPRG6280.HEX", 1},
        {"C:\\pkg\\NPRG6250SEC.hex", 1}, {"nprg6275.hex", 0},           {"nprg6280.hex.old", 0},
        {"nprg6280.hex/other.hex", 0},  {"", 0},
    };
    for (const auto& n : names) EXPECT_EQ(CUpdateEngine::SecurityMode(n.path), n.mode) << n.path;

    // What the phone is told: the name upper-case, and a name that means no security.
    for (const auto& c : {std::pair<const char*, uint8_t>{"NPRG6280.HEX", 1}, {"nprg6275.hex", 0}}) {
        SCOPED_TRACE(c.first);
        DownloadRig rig;
        rig.UseFiles(c.first);
        rig.ComeBackWhenSearched(false);
        ASSERT_EQ(rig.engine->DownloadSW(), 0);
        EXPECT_EQ(rig.phone.programmerRecord().securityMode, std::optional<uint8_t>(c.second));
    }
}

TEST(DownloadSW, APhoneInDownloadModeIsLeftForALaterReset) {
    DownloadRig rig;
    rig.UseFiles("nprg6250sec.hex");
    rig.phone.setMode(Port::Diag, Mode::Download);
    rig.engine->emergencyDl = 1;

    ASSERT_EQ(rig.engine->DownloadSW(), 0);

    rig.ExpectSoftwareWritten(1);
    EXPECT_EQ(rig.engine->pendingDlReset, 1);
    EXPECT_EQ(rig.engine->emergencyDl, 1);  // the update sequence clears it
    EXPECT_EQ(rig.phone.programmerRecord().resets, 0);
    EXPECT_EQ(rig.phone.mode(Port::Diag), Mode::Streaming);
    EXPECT_TRUE(rig.WaitPauses().empty());
    EXPECT_EQ(rig.test->searches, 0);
    EXPECT_TRUE(rig.MappingsReleased());

    // The streaming-mode reset made later brings it back.
    rig.ComeBackWhenSearched(false);
    EXPECT_EQ(rig.engine->ResetPhoneDL(), 1);
    EXPECT_EQ(rig.phone.programmerRecord().resets, 1);
    EXPECT_EQ(rig.WaitPauses(), ReturnPauses(0));
    EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{137});
    EXPECT_EQ(Reports::Get().All().back().text, "Resetting phone DL");
}

TEST(Downloads, AFailureMidStreamLeavesDownloadModeAndReleasesEveryMapping) {
    const struct {
        const char* name;
        bool cefs;
        bool unplugged;
    } cases[] = {{"software, the programmer answers an error", false, false},
                 {"software, the phone is unplugged", false, true},
                 {"CEFS, the programmer answers an error", true, false},
                 {"CEFS, the phone is unplugged", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig;
        rig.UseFiles("nprg6250sec.hex");
        const uint8_t watched = c.cefs ? 9 : 5;
        std::thread unplug;
        if (c.unplugged) {
            // The flash takes its time per block, so the stream is still going when the phone goes.
            phonesim::ProgrammerParams slow;
            slow.blockLatency = std::chrono::microseconds(20000);
            rig.phone.setProgrammer(slow);
            unplug = std::thread([&rig, watched] {
                // A few blocks into the AMSS or CEFS image.
                const auto deadline = Clock::now() + milliseconds(20000);
                const auto underWay = [&rig, watched] {
                    for (const phonesim::ProgrammerImage& i : rig.phone.programmerRecord().images)
                        if (i.type == watched && i.writes > 2) return true;
                    return false;
                };
                while (!underWay() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
                rig.phone.vanish(phonesim::kForever);
            });
        } else {
            phonesim::ReplyFault fault;
            fault.action = phonesim::ReplyFault::Action::Replace;
            fault.inMode = Mode::Streaming;
            fault.requestPrefix = {0x07};
            fault.skip = c.cefs ? 2 : 5;
            fault.packet = phonesim::Phone::ProgrammerErrorPacket(0x07);
            rig.phone.addReplyFault(Port::Diag, fault);
        }

        EXPECT_EQ(c.cefs ? rig.engine->DownloadCEFS() : rig.engine->DownloadSW(), -1);
        if (unplug.joinable()) unplug.join();

        const std::vector<int> codes = Reports::Get().Codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), c.cefs ? 813 : 812);
        EXPECT_EQ(rig.engine->emergencyDl, 1);
        EXPECT_EQ(rig.engine->cefsFailed, c.cefs);
        EXPECT_EQ(rig.engine->pendingDlReset, 0);
        EXPECT_TRUE(rig.MappingsReleased());
        for (const ImageFile& f : kImages) EXPECT_EQ(MappedOrOpen(rig.path(f.name)), 0) << f.name;
        EXPECT_EQ(MappedOrOpen(rig.path("nprg6250sec.hex")), 0);
        EXPECT_TRUE(rig.WaitPauses().empty());  // no phone is awaited after a failure
        std::lock_guard lock(State().mutex);
        EXPECT_FALSE(State().swDownloadActive || State().cefsDownloadActive);
    }
}

TEST(Downloads, APhoneThatNeverComesBackGives801AfterEveryAttempt) {
    const struct {
        const char* name;
        bool cefs;
        const char* line;
    } cases[] = {{"software", false, "Function: DownloadSW(), reset, no phone connected"},
                 {"CEFS", true, "Function: DownloadCEFS(), reset, no phone connected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig;
        rig.UseFiles("nprg6250sec.hex");
        rig.QuickPingsOnceGone();
        const auto started = Clock::now();

        EXPECT_EQ(c.cefs ? rig.engine->DownloadCEFS() : rig.engine->DownloadSW(), -1);

        EXPECT_EQ(Reports::Get().Codes().back(), 801);
        EXPECT_EQ(Reports::Get().All().back().text, "No phone connected");
        EXPECT_TRUE(Contains(rig.LogTexts(), c.line));
        // 15 s, then 120 attempts (a ping, then the search) each followed by 2 s, on the pause log.
        EXPECT_EQ(rig.WaitPauses(), ReturnPauses(120));
        EXPECT_EQ(rig.test->searches, 120);
        EXPECT_EQ(rig.engine->emergencyDl, 0);
        EXPECT_FALSE(rig.engine->cefsFailed);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    }
}

TEST(Downloads, ThePhoneComesBackOnNewComNumbers) {
    DownloadRig rig;
    rig.UseFiles("nprg6250sec.hex");
    const int before = rig.engine->comPort;
    rig.ComeBackWhenSearched(true);

    ASSERT_EQ(rig.engine->DownloadCEFS(), 0);

    EXPECT_NE(rig.engine->comPort, before);
    EXPECT_EQ(rig.engine->comPort, rig.phone.comNumber(Port::Diag));
    EXPECT_EQ(KLIB_PingDiag(rig.engine->diagHandle, 1), 1);
    const phonesim::ProgrammerRecord record = rig.phone.programmerRecord();
    ASSERT_EQ(record.images.size(), 1u);
    EXPECT_EQ(record.images[0].type, 9);
    EXPECT_EQ(record.images[0].data, rig.images[kCefsImage]);
    EXPECT_EQ(record.securityMode, std::optional<uint8_t>(1));
    EXPECT_EQ(record.partitionTable, rig.images[kPartitionTable]);
    EXPECT_TRUE(Contains(rig.LogTexts(), "Function: DownloadCEFS: DONE"));
    EXPECT_TRUE(rig.MappingsReleased());
    uint64_t total = rig.programmerHex.size() + rig.images[kPartitionTable].size() + rig.images[kCefsImage].size();
    std::lock_guard lock(State().mutex);
    EXPECT_EQ(State().downloadTotal, total);
    EXPECT_FALSE(State().cefsDownloadActive);
}

TEST(Downloads, AnImageThatCannotBeMappedFailsBeforeAnythingIsSent) {
    enum class Spoil { Missing, Fifo, Folder, Empty, Device, LinkToFifo, LinkToDevice, EmptyInMemory };
    const struct {
        const char* name;
        Spoil spoil;
    } spoils[] = {{"missing", Spoil::Missing},
                  {"FIFO", Spoil::Fifo},
                  {"folder", Spoil::Folder},
                  {"empty", Spoil::Empty},
                  {"device", Spoil::Device},
                  {"link to a FIFO", Spoil::LinkToFifo},
                  {"link to a device", Spoil::LinkToDevice},
                  {"empty part in memory", Spoil::EmptyInMemory}};
    for (const bool cefs : {false, true}) {
        for (const auto& s : spoils) {
            SCOPED_TRACE(std::string(cefs ? "CEFS, " : "software, ") + s.name);
            DownloadRig rig;
            std::unique_ptr<testsupport::StuckFifo> fifo;
            // The images before the spoiled one are mapped by then; the sms-on-exit ini is not read.
            const Record spoiled = cefs ? kCefsImage : kAmssHeader;
            if (s.spoil == Spoil::EmptyInMemory) {
                rig.UseMemory();
                rig.engine->fileRecords[spoiled].size = 0;
            } else {
                rig.UseFiles("nprg6250sec.hex");
                const std::string target = rig.path("spoiled");
                rig.engine->fileRecords[spoiled].path = target;
                // A FIFO that a blocking open would wait on for ever: the test fails, not hangs.
                if (s.spoil == Spoil::Fifo) fifo = std::make_unique<testsupport::StuckFifo>(target);
                if (s.spoil == Spoil::LinkToFifo) {
                    fifo = std::make_unique<testsupport::StuckFifo>(rig.path("fifo"));
                    fs::create_symlink(fifo->path(), target);
                }
                if (s.spoil == Spoil::Folder) fs::create_directory(target);
                if (s.spoil == Spoil::Empty) testsupport::WriteFile(target, "");
                if (s.spoil == Spoil::Device) rig.engine->fileRecords[spoiled].path = "/dev/zero";
                if (s.spoil == Spoil::LinkToDevice) fs::create_symlink("/dev/zero", target);
            }
            rig.UseSmsIni();
            rig.phone.efsPutFile("/err/sms.ini", {1, 2, 3});
            rig.phone.clearRequests();

            EXPECT_EQ(cefs ? rig.engine->DownloadCEFS() : rig.engine->DownloadSW(), -1);

            EXPECT_TRUE(rig.phone.requests().empty());
            EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{cefs ? 813 : 812});
            EXPECT_EQ(rig.engine->emergencyDl, 0);
            EXPECT_FALSE(rig.engine->cefsFailed);
            EXPECT_TRUE(rig.MappingsReleased());
            EXPECT_EQ(MappedOrOpen(rig.path("nprg6250sec.hex")), 0);
            EXPECT_EQ(MappedOrOpen(rig.path("partition.mbn")), 0);
            EXPECT_FALSE(fs::exists(rig.path(kSmsFolder)));
            EXPECT_TRUE(Contains(rig.LogTexts(), cefs ? "Function: DownloadCEFS(): ERROR" : "Function: DownloadSW(): ERROR"));
            if (fifo) {
                EXPECT_FALSE(fifo->ReaderBlocked());
            }
        }
    }
}

TEST(DownloadCEFS, WithoutItsImageOrPartitionTableNothingIsSent) {
    for (const bool memory : {false, true}) {
        for (const Record absent : {kCefsImage, kPartitionTable}) {
            SCOPED_TRACE(std::string(memory ? "memory, " : "files, ") +
                         (absent == kCefsImage ? "no CEFS image" : "no partition table"));
            DownloadRig rig;
            if (memory)
                rig.UseMemory();
            else
                rig.UseFiles("nprg6250sec.hex");
            rig.engine->fileRecords[absent].Clear();
            rig.ComeBackWhenSearched(false);
            rig.phone.clearRequests();

            EXPECT_EQ(rig.engine->DownloadCEFS(), -1);

            EXPECT_TRUE(rig.phone.requests().empty());
            EXPECT_EQ(rig.phone.programmerRecord().resets, 0);
            EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{813});
            EXPECT_EQ(rig.engine->emergencyDl, 0);
            EXPECT_FALSE(rig.engine->cefsFailed);
            EXPECT_TRUE(rig.MappingsReleased());
            EXPECT_EQ(MappedOrOpen(rig.path("nprg6250sec.hex")), 0);
            EXPECT_TRUE(Contains(rig.LogTexts(), "Function: DownloadCEFS(): ERROR"));
        }
    }
}

TEST(LoadData, MapsARegularFileReadOnlyAndNothingElse) {
    DownloadRig rig;
    const std::string file = rig.path("image.mbn");
    testsupport::WriteFile(file, "image bytes");
    ImageMapping mapping;
    uint32_t size = 0;
    const void* data = rig.engine->LoadData(file.c_str(), &size, &mapping);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "image bytes");
    EXPECT_EQ(MappedOrOpen(file), 2);  // the mapping and its file
    // Mapping again into the same record lets the earlier mapping go.
    ASSERT_NE(rig.engine->LoadData(file.c_str(), &size, &mapping), nullptr);
    EXPECT_EQ(MappedOrOpen(file), 2);

    CImageFileSet files;
    files.slots[3] = mapping;
    KLIB_ImageTable table{};
    table.slot[3] = {static_cast<const uint8_t*>(mapping.address), size};
    rig.engine->DeleteDataStructure(&table, &files);
    EXPECT_EQ(MappedOrOpen(file), 0);
    EXPECT_EQ(table.slot[3].data, nullptr);
    rig.engine->DeleteDataStructure(nullptr, nullptr);
    rig.engine->InitializeDataStructure(nullptr, nullptr);

    testsupport::StuckFifo stuck(rig.path("fifo"));
    const std::string& fifo = stuck.path();
    testsupport::WriteFile(rig.path("empty"), "");
    const struct {
        std::string path;
        const char* line;
    } refused[] = {{rig.path("missing"), "Function: LoadData(): ERROR, Open failed"},
                   {fifo, "Function: LoadData(): ERROR, Open failed"},
                   {rig.path(""), "Function: LoadData(): ERROR, Open failed"},
                   {rig.path("empty"), "Function: LoadData(): ERROR, CreateFileMapping == NULL"}};
    for (const auto& r : refused) {
        ImageMapping none;
        size = 7;
        EXPECT_EQ(rig.engine->LoadData(r.path.c_str(), &size, &none), nullptr) << r.path;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(rig.LogTexts().back(), r.line) << r.path;
    }
    EXPECT_FALSE(stuck.ReaderBlocked());
}

// The phone file that the sms-on-exit ini names, as the phone holds it before the download.
const Bytes kSmsContent = {'s', 'm', 's', '=', '1', '\n', 0, 0xFF};

TEST(DownloadCEFS, TheSmsOnExitFileTwoFoldersDownIsKeptAcrossTheDownload) {
    DownloadRig rig;
    rig.UseFiles("nprg6250sec.hex");
    rig.UseSmsIni("\r\n[SMS]\r\n  EfsErrorFolder = /err/level2 \r\nErrorIniFileName= sms.ini\r\nEfsErrorFolder=/x\r\n");
    rig.phone.efsPutFile("/err/level2/sms.ini", kSmsContent);
    rig.ComeBackWhenSearched(false);
    const auto search = rig.test->findAgain;
    const std::string copy = rig.path(std::string(kSmsFolder) + "/" + kSmsName);
    bool keptMeanwhile = false;
    rig.test->findAgain = [&] {
        // While the phone restarts the copy waits in a folder of this user's alone, and the new
        // file system has lost the file.
        struct stat st {};
        keptMeanwhile = testsupport::ReadFile(copy) == Text(kSmsContent) &&
                        ::lstat(rig.path(kSmsFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        (st.st_mode & 0777) == 0700;
        rig.phone.efsPutFile("/err/level2/sms.ini", {'n', 'e', 'w'});
        rig.phone.clearRequests();
        return search();
    };

    ASSERT_EQ(rig.engine->DownloadCEFS(), 0);

    EXPECT_TRUE(keptMeanwhile);
    EXPECT_EQ(rig.engine->smsFileName, kSmsName);
    EXPECT_EQ(rig.phone.efsFile("/err/level2/sms.ini"), std::optional<Bytes>(kSmsContent));
    // The folders were made from the root down before the file went back.
    std::vector<std::string> made;
    for (const phonesim::Request& r : rig.phone.requests(Port::Diag)) {
        const Bytes& b = r.bytes;
        // 4B 13 09 00, the mode word, the path and its zero.
        if (b.size() > 6 && b[0] == 0x4B && b[1] == 0x13 && b[2] == 9 && b[3] == 0)
            made.emplace_back(b.begin() + 6, std::find(b.begin() + 6, b.end(), 0));
    }
    EXPECT_EQ(made, (std::vector<std::string>{"/err", "/err/level2"}));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(rig.path(kSmsFolder)));
    EXPECT_FALSE(rig.engine->smsFilePending);
    const std::vector<std::string> log = rig.LogTexts();
    EXPECT_FALSE(Contains(log, "\tFunction: DownloadCEFS(): cant read SMSonExit file"));
    EXPECT_FALSE(Contains(log, "\tFunction: DownloadCEFS(): cant write SMSonExit file"));
}

TEST(DownloadCEFS, TheSmsOnExitIniIsReadInWholeLinesOnly) {
    DownloadRig rig;
    rig.UseFiles("nprg6250sec.hex");
    // A line longer than a line may be, whose tail reads as a key of its own once the line is cut;
    // a line without "="; lines ended by a lone CR.
    std::string overLong = "Note=";
    overLong.append(1023 - overLong.size(), 'x');
    overLong += "ErrorIniFileName=other.ini\n";
    rig.UseSmsIni(overLong + "no key here\rEfsErrorFolder=/err\rErrorIniFileName=sms.ini\n");
    rig.phone.efsPutFile("/err/sms.ini", kSmsContent);
    rig.ComeBackWhenSearched(false);
    const auto search = rig.test->findAgain;
    rig.test->findAgain = [&] {
        rig.phone.efsPutFile("/err/sms.ini", {'n', 'e', 'w'});
        return search();
    };

    ASSERT_EQ(rig.engine->DownloadCEFS(), 0);

    EXPECT_EQ(rig.phone.efsFile("/err/sms.ini"), std::optional<Bytes>(kSmsContent));
    EXPECT_FALSE(rig.phone.efsFile("other.ini").has_value());
    EXPECT_FALSE(rig.phone.efsFile("/other.ini").has_value());
    const std::vector<std::string> log = rig.LogTexts();
    EXPECT_FALSE(Contains(log, "\tFunction: DownloadCEFS(): cant read SMSonExit file"));
    EXPECT_FALSE(Contains(log, "\tFunction: DownloadCEFS(): cant write SMSonExit file"));
}

TEST(DownloadCEFS, TheLocalCopyStaysWhereNoOneElseCanReachIt) {
    {
        // A link in the copy folder's place is never followed: the file is not saved.
        DownloadRig rig;
        rig.UseFiles("nprg6250sec.hex");
        rig.UseSmsIni();
        rig.phone.efsPutFile("/err/sms.ini", kSmsContent);
        fs::create_directory(rig.path("elsewhere"));
        fs::create_directory_symlink(rig.path("elsewhere"), rig.path(kSmsFolder));
        rig.ComeBackWhenSearched(false);
        ASSERT_EQ(rig.engine->DownloadCEFS(), 0);
        EXPECT_TRUE(fs::is_empty(rig.path("elsewhere")));
        EXPECT_TRUE(Contains(rig.LogTexts(), "\tFunction: DownloadCEFS(): cant read SMSonExit file"));
        EXPECT_FALSE(rig.engine->smsFilePending);
    }
    {
        // An IMEI that is no hexadecimal text names no file.
        DownloadRig rig;
        rig.UseFiles("nprg6250sec.hex");
        rig.UseSmsIni();
        rig.phone.efsPutFile("/err/sms.ini", kSmsContent);
        rig.engine->imei = "0../../etc/passw";
        rig.ComeBackWhenSearched(false);
        ASSERT_EQ(rig.engine->DownloadCEFS(), 0);
        EXPECT_EQ(rig.engine->smsFileName, "");
        EXPECT_FALSE(fs::exists(rig.path(kSmsFolder)));
        EXPECT_TRUE(Contains(rig.LogTexts(), "\tFunction: DownloadCEFS(): cant read SMSonExit file"));
    }
}

TEST(DownloadCEFS, AnSmsOnExitIniThatCannotBeReadStopsTheDownloadBeforeAnythingIsSent) {
    enum class Ini { Missing, Fifo, Device, Folder, Huge };
    const struct {
        const char* name;
        Ini ini;
    } cases[] = {{"missing", Ini::Missing}, {"FIFO without a writer", Ini::Fifo}, {"device", Ini::Device},
                 {"folder", Ini::Folder},   {"over 1 MiB", Ini::Huge}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig;
        rig.UseFiles("nprg6250sec.hex");
        std::string ini = rig.path("Vrem.ini");
        std::unique_ptr<testsupport::StuckFifo> fifo;
        if (c.ini == Ini::Fifo) fifo = std::make_unique<testsupport::StuckFifo>(ini);
        if (c.ini == Ini::Device) ini = "/dev/zero";
        if (c.ini == Ini::Folder) fs::create_directory(ini);
        if (c.ini == Ini::Huge) {
            std::string text = "EfsErrorFolder=/err\nErrorIniFileName=sms.ini\n";
            text.resize((1u << 20) + 1, '\n');
            testsupport::WriteFile(ini, text);
        }
        rig.engine->fileRecords[kSmsOnExit].path = ini;
        rig.phone.efsPutFile("/err/sms.ini", kSmsContent);
        rig.phone.clearRequests();

        EXPECT_EQ(rig.engine->DownloadCEFS(), -1);

        EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{813});
        EXPECT_TRUE(rig.phone.requests().empty());
        EXPECT_TRUE(rig.MappingsReleased());
        EXPECT_EQ(MappedOrOpen(rig.path("new.Qvcefs")), 0);
        EXPECT_FALSE(fs::exists(rig.path(kSmsFolder)));
        if (fifo) {
            EXPECT_FALSE(fifo->ReaderBlocked());
        }
    }
}

TEST(DownloadCEFS, ACopyThatNeverWentBackIsWrittenBackNotReadAgain) {
    DownloadRig rig;
    rig.UseFiles("nprg6250sec.hex");
    rig.UseSmsIni();
    // An earlier run flashed the new file system, but its phone never came back: the copy waits,
    // and the phone, in diagnostic mode again, holds the new file system's file.
    const std::string copy = rig.LeaveWaitingCopy(kSmsContent);
    rig.phone.efsPutFile("/err/sms.ini", {'n', 'e', 'w'});
    rig.ComeBackWhenSearched(false);

    ASSERT_EQ(rig.engine->DownloadCEFS(), 0);

    EXPECT_EQ(rig.phone.efsFile("/err/sms.ini"), std::optional<Bytes>(kSmsContent));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(rig.engine->smsFilePending);
    EXPECT_FALSE(Contains(rig.LogTexts(), "\tFunction: DownloadCEFS(): cant write SMSonExit file"));
}

TEST(DownloadCEFS, FromDownloadModeTheCopyOfAnEarlierRunWaitsForTheIMEI) {
    DownloadRig rig;
    rig.UseFiles("nprg6250sec.hex");
    rig.UseSmsIni();
    // The copy an earlier run saved before its download failed.
    const std::string copy = rig.LeaveWaitingCopy(kSmsContent);
    rig.phone.setMode(Port::Diag, Mode::Download);
    rig.phone.efsPutFile("/err/sms.ini", {'o', 'l', 'd'});
    rig.engine->emergencyDl = 1;
    rig.ComeBackWhenSearched(false);

    // The phone has no IMEI item to read after its restart.
    EXPECT_EQ(rig.engine->DownloadCEFS(), -1);

    EXPECT_EQ(Reports::Get().Codes().back(), 827);
    EXPECT_TRUE(Contains(rig.LogTexts(), "Function: DownloadCEFS(), can not read imei"));
    EXPECT_EQ(rig.engine->imei, "IImeiNotFound");
    EXPECT_EQ(rig.phone.programmerRecord().images.size(), 1u);
    // Nothing was read from the phone over the earlier copy, which stays for the next run.
    EXPECT_EQ(testsupport::ReadFile(copy), Text(kSmsContent));
    EXPECT_TRUE(rig.engine->smsFilePending);
    std::lock_guard lock(State().mutex);
    EXPECT_FALSE(State().cefsDownloadActive);
}

TEST(ResetPhone, ResetsAndWaitsForThePhoneOnItsOwnPort) {
    DownloadRig rig;
    // The phone restarts in the first retry pause; the port held before never hears it again.
    rig.onPause = [&rig](long pause) {
        if (pause == 2000 && !rig.phone.present()) rig.phone.reappear();
    };
    rig.phone.setAtAnswer("AT+CMEC=1", "\r\nOK\r\n");
    rig.engine->modemHandle = QLIB_ConnectServer(static_cast<uint16_t>(rig.phone.comNumber(Port::Modem)));
    ASSERT_TRUE(QLIB_IsPortOpen(rig.engine->modemHandle));

    EXPECT_EQ(rig.engine->ResetPhone(1), 1);

    EXPECT_EQ(rig.phone.controlMode(), 2);
    EXPECT_EQ(rig.phone.resetCount(), 1);
    EXPECT_EQ(Reports::Get().Codes(), (std::vector<int>{137, 100}));
    EXPECT_EQ(Reports::Get().All().front().text, "Resetting phone");
    // Back at the attempt after the restart (or a little later on a busy machine).
    const std::vector<long> waited = rig.WaitPauses();
    ASSERT_GE(waited.size(), 2u);
    EXPECT_LT(waited.size(), 10u);
    EXPECT_EQ(waited, ReturnPauses(static_cast<int>(waited.size()) - 1));
    EXPECT_TRUE(QLIB_PingPhone(rig.engine->diagHandle));
    const std::vector<std::string> log = rig.LogTexts();
    EXPECT_TRUE(Contains(log, "\tTrying to communicate ..."));
    EXPECT_EQ(log.back(), "Function: ResetPhone(): DONE");
    // The modem port held before the reset went with the old device: a keypad step after the
    // reset reaches the phone's modem port as it is now.
    rig.phone.clearRequests();
    EXPECT_EQ(rig.engine->DisableKeyboard(), 0);
    bool sent = false;
    for (const phonesim::Request& r : rig.phone.requests(Port::Modem)) sent = sent || Text(r.bytes) == "AT+CMEC=1";
    EXPECT_TRUE(sent);
}

TEST(ResetPhone, RefusalsAndAPhoneThatStaysAway) {
    const struct {
        const char* name;
        int refusedMode;  // 0: none
        const char* line;
        int code;
    } cases[] = {{"offline refused", 1, "Function: ResetPhone(): ERROR 1", 831},
                 {"reset refused", 2, "Function: ResetPhone(): ERROR 2", 831},
                 {"never back", 0, "Function: ResetPhone(): no phone connected", 801}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig;
        rig.QuickPingsOnceGone();
        const int refused = c.refusedMode;
        if (refused != 0)
            rig.phone.setHandler(0x29, [refused](const Bytes& request) -> std::optional<Bytes> {
                // Too short to be an answer.
                if (request.size() >= 2 && request[1] == refused) return Bytes{0x29};
                return request;
            });

        EXPECT_EQ(rig.engine->ResetPhone(1), -1);

        EXPECT_EQ(Reports::Get().Codes(), (std::vector<int>{137, c.code}));
        EXPECT_EQ(rig.LogTexts().back(), c.line);
        EXPECT_EQ(rig.WaitPauses(), refused != 0 ? std::vector<long>{} : ReturnPauses(120));
    }
}

TEST(ResetPhoneDL, ARefusedResetGives831) {
    DownloadRig rig;  // the phone is in diagnostic mode: no programmer takes the reset
    EXPECT_EQ(rig.engine->ResetPhoneDL(), -1);
    EXPECT_EQ(Reports::Get().Codes(), (std::vector<int>{137, 831}));
    EXPECT_EQ(Reports::Get().All().back().text, "Error during reseting phone");
    EXPECT_EQ(rig.LogTexts().back(), "Function: ResetPhoneDL(), error");
    EXPECT_TRUE(rig.WaitPauses().empty());
}

TEST(GoOffline, ThePhoneGoesOfflineOrTheStepFailsWith834) {
    {
        DownloadRig rig;
        EXPECT_EQ(rig.engine->GoOffline(), 0);
        EXPECT_EQ(rig.phone.controlMode(), 1);
        EXPECT_EQ(rig.LogTexts().back(), "Function: GoOffline(): DONE");
        EXPECT_TRUE(Reports::Get().Codes().empty());
        EXPECT_EQ(rig.engine->GoOnline(), 0);
        EXPECT_EQ(rig.phone.controlMode(), 4);
    }
    {
        DownloadRig rig;
        rig.phone.setHandler(0x29, [](const Bytes&) -> std::optional<Bytes> { return Bytes{0x29}; });
        EXPECT_EQ(rig.engine->GoOffline(), -1);
        EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{834});
        EXPECT_EQ(rig.LogTexts().back(), "Function: GoOffline(): ERROR");
        EXPECT_EQ(rig.engine->GoOnline(), -1);
        EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{834});  // GoOnline has no message
        EXPECT_EQ(rig.LogTexts().back(), "Function: GoOnline(): ERROR");
    }
}

enum class Modem { Open, Stale, NoModemPort, Silent, Found, Held };

TEST(DisableKeyboard, SendsTheKeypadCommandOnTheModemPort) {
    const struct {
        const char* name;
        Modem modem;
        int result;
        const char* line;
        std::vector<int> codes;
        bool sent;
        bool holdsModem;  // the engine has a modem handle afterwards
    } cases[] = {
        {"modem port open", Modem::Open, 0, "Function: DisableKeyboard(): DONE", {}, true, true},
        {"no raw mode: done without sending", Modem::Stale, 0, "Function: DisableKeyboard(): DONE",
         {}, false, true},
        {"no modem port", Modem::NoModemPort, -1,
         "Function: DisableKeyboard(): ERROR, resource modem", {835}, false, false},
        {"no answer", Modem::Silent, -1, "Function: DisableKeyboard(): ERROR, send raw", {835}, true, true},
        {"modem port found beside the diagnostic port", Modem::Found, 0, "Function: DisableKeyboard(): DONE",
         {}, true, true},
        {"modem port held by another program", Modem::Held, -1,
         "Function: DisableKeyboard(): ERROR, resource modem", {835}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadRig rig;
        rig.phone.setAtAnswer("AT+CMEC=1", "\r\nOK\r\n");
        ResourceContext modem = nullptr;
        std::unique_ptr<testsupport::HoldingChild> holder;
        if (c.modem == Modem::NoModemPort) {
            rig.engine->comPort = 0;  // no phone's diagnostic port: no modem port beside it
        } else if (c.modem == Modem::Held) {
            const std::string modemPath = rig.phone.linkPath(Port::Modem);
            holder = std::make_unique<testsupport::HoldingChild>([&modemPath] {
                const int fd = ::open(modemPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            });
            ASSERT_TRUE(holder->holding());
        } else if (c.modem != Modem::Found) {
            modem = QLIB_ConnectServer(static_cast<uint16_t>(rig.phone.comNumber(Port::Modem)));
            ASSERT_NE(modem, nullptr);
            if (c.modem == Modem::Stale) QLIB_DisconnectServer(modem);
            if (c.modem == Modem::Silent) rig.phone.setSilent(Port::Modem, true);
            rig.engine->modemHandle = modem;
        }

        EXPECT_EQ(rig.engine->DisableKeyboard(), c.result);

        EXPECT_EQ(Reports::Get().Codes(), c.codes);
        EXPECT_EQ(rig.LogTexts().back(), c.line);
        bool sent = false;
        for (const phonesim::Request& r : rig.phone.requests(Port::Modem))
            sent = sent || Text(r.bytes) == "AT+CMEC=1";
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(rig.engine->modemHandle != nullptr, c.holdsModem);
        if (c.modem == Modem::Found || c.modem == Modem::Held) {
            // The port was looked for and opened, and the modem's pause waited out.
            EXPECT_TRUE(Contains(rig.LogTexts(), "Function: DisableKeyboard(): QLIB_ConnectServer( iMODEM )"));
            const std::vector<long> pauses = rig.pauseLog.Pauses();
            EXPECT_NE(std::find(pauses.begin(), pauses.end(), 1000), pauses.end());
            modem = rig.engine->modemHandle;
        }
        if (c.modem != Modem::Stale && modem != nullptr) QLIB_DisconnectServer(modem);
        rig.engine->modemHandle = nullptr;
    }
}

}  // namespace
