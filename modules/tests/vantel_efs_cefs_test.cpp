// The EFS download of a ZIP archive, the CEFS download with the NV backup and restore around it,
// its emergency form and the NV restores, against the simulated phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "efs_archive.h"
#include "fake_peer.h"
#include "hex_records.h"
#include "nvtools/brt_file.h"
#include "vantel_rig.h"

namespace vanteltest {
namespace {

namespace fs = std::filesystem;
using modules::VantelCommand;
using phonesim::EfsOp;
using Progress = std::vector<std::pair<int, int>>;

// Records the module's fixed pauses and returns at once; a hook may act at a pause. With a phone
// it also waits out the phone's restart after a CEFS download: the settling pause lasts until
// the phone has gone, each poll pause until it is back.
class PauseRecorder : public platform::Sleeper {
public:
    // The pause is recorded first, then the hook runs, then the waits. A hook at the 15 s pause
    // therefore changes the phone before its absence is waited for, and Pauses() called from a
    // hook already holds the pause at hand.
    void SleepFor(platform::Millis duration) override {
        {
            // The lock covers the list alone and is released before the hook runs. std::mutex is
            // not recursive, so a hook that called Pauses() with it still held would hang.
            std::lock_guard<std::mutex> lock(mutex_);
            pauses_.push_back(duration);
        }
        if (hook) hook(duration);
        if (phone != nullptr && duration == 15s) phone->waitAbsent(5s);
        if (phone != nullptr && duration == 1s) phone->waitPresent(5s);
    }
    // Returns a copy made under the lock, so a test can compare it while later pauses are still
    // being added.
    std::vector<platform::Millis> Pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }
    std::function<void(platform::Millis)> hook;
    // Null leaves the waits out, and a pause of 15 s or 1 s then returns like the rest. CefsRig
    // sets it, because its downloads restart the phone.
    phonesim::Phone* phone = nullptr;

private:
    mutable std::mutex mutex_;
    // In the order of the calls and never cleared. A test that asks whether a second command
    // paused compares the size before and after it.
    std::vector<platform::Millis> pauses_;
};

// A rig whose pauses go to the recorder; the recorder outlives the rig, which uninstalls it.
struct Rig {
    // Must stay declared before the rig: members are destroyed in reverse order, so the rig goes
    // first, while the recorder it still has to uninstall is alive.
    PauseRecorder sleeper;
    VantelRig rig;
    // Runs after the rig is fully built, so pauses made while building it are not in the list and
    // the first one recorded belongs to the test's own command. The address of a member is
    // installed, so a Rig must not be copied or moved.
    Rig() { platform::SetSleeper(&sleeper); }
    modules::CVantelPythonModule& module() { return *rig.module; }
};

// A failed build is reported as a test failure with its error text and gives an empty string, so
// the caller goes on without reading an empty optional.
std::string ArchiveBytes(const std::vector<demopkg::ArchiveEntry>& entries) {
    std::string error;
    const auto bytes = demopkg::ZipArchiveBytes(entries, &error);
    EXPECT_TRUE(bytes.has_value()) << error;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

demopkg::ArchiveEntry File(const std::string& name, const std::string& text) { return {name, Bytes(text.begin(), text.end())}; }
// A folder entry is a name that ends in '/' with no data; the callers write that slash themselves.
demopkg::ArchiveEntry Folder(const std::string& name) { return {name, {}}; }

// Spoils the stored check sum of one entry, in its local header and in the central directory.
void BreakCheckSum(std::string& zip, const std::string& name) {
    // Both kinds of ZIP header are treated alike, with their own offsets from the signature: the
    // local header has its CRC at 14 and its name at 30, the central directory record at 16 and
    // 46. Spoiling just one could go unnoticed by an unpacker that takes the sum from the other.
    struct Header {
        const char* signature;
        std::size_t nameLengthAt, nameAt, crcAt;
    };
    for (const Header& h : {Header{"PK\x03\x04", 26, 30, 14}, Header{"PK\x01\x02", 28, 46, 16}}) {
        // Walks from signature to signature; the step of 4 skips the one just found, without which
        // the search would find it again for ever.
        for (std::size_t at = zip.find(h.signature); at != std::string::npos; at = zip.find(h.signature, at + 4)) {
            // The name length is 16 bits, low byte first: 07 00 gives 7 for "bad.bin". The casts
            // keep a byte of 0x80 or more from turning negative before it is shifted and joined.
            const std::size_t length = static_cast<uint8_t>(zip[at + h.nameLengthAt]) |
                                       static_cast<uint8_t>(zip[at + h.nameLengthAt + 1]) << 8;
            // Comparing exactly the stored length means that a longer name with the same beginning
            // does not match. XOR with a non-zero value changes the byte whatever it was, so the
            // sum is wrong for any content.
            if (zip.compare(at + h.nameAt, length, name) == 0) zip[at + h.crcAt] ^= 0x5A;
        }
    }
}

// Gives one line for each entry, in the order of the tree: a folder as its path with '/', a file
// as its path, a space and its bytes. A folder "/a" and a file "/a/c.txt" holding "abc" give
// "/a/\n/a/c.txt abc\n". One string comparison thus checks names, kinds, contents and that nothing
// else is there.
std::string TreeText(const std::vector<phonesim::EfsEntry>& tree) {
    std::string text;
    for (const phonesim::EfsEntry& e : tree) {
        text += e.path;
        if (e.directory) {
            text += '/';
        } else {
            text += ' ';
            text.append(e.data.begin(), e.data.end());
        }
        text += '\n';
    }
    return text;
}

// The extraction folders in the work folder.
std::vector<std::string> TempFolders(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 can match at the start alone, so this is a prefix test. It finds
        // the plain fixed name as well as the names with an ending.
        if (name.rfind("tempEFSRoot", 0) == 0) names.push_back(name);
    }
    // A directory iterator promises no order. Sorting puts the fixed name before the longer names
    // that begin with it, which the tests rely on when they index the result.
    std::sort(names.begin(), names.end());
    return names;
}

// Looks at the entry itself and not at the target of a link, so a link left in place of a private
// file would show its own mode. The mask leaves the nine read, write and execute bits.
fs::perms Mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// --- EFS download ---------------------------------------------------------------------------------

TEST(VantelEfsDownload, FolderCases) {
    const std::string cafe = "/caf\xC3\xA9";
    // The error is the code left behind by a download that still returns true: 0 when the archive
    // lists its folders, -241 when they had to be derived from the file names, -550 when a file
    // could not be written. The tree is in the form that TreeText gives.
    const struct Case {
        const char* label;
        std::vector<demopkg::ArchiveEntry> entries;
        std::string tree;
        int error;
        std::string refused;  // the phone path of the write that fails
    } cases[] = {
        // Only the listed folder is made: the file's own folder is not, so its write fails.
        {"first-level folder entry", {Folder("a/"), File("a/b/c.txt", "abc")}, "/a/\n", -550, "a/b/c.txt"},
        // Both folder prefixes are derived, the shorter made first.
        {"no folder entries", {File("a/b/c.txt", "abc")}, "/a/\n/a/b/\n/a/b/c.txt abc\n", -241, ""},
        // The top folder of a sub-folder archive is added; parents come before children.
        {"sub-folder archive",
         {Folder("x/y/z/"), Folder("x/y/"), File("x/y/z/deep.txt", "deep"), File("x/y/top.txt", "top"),
          File("good.txt", "good")},
         "/good.txt good\n/x/\n/x/y/\n/x/y/top.txt top\n/x/y/z/\n/x/y/z/deep.txt deep\n",
         0,
         ""},
        // Escaped names reach the phone as its UTF-8 names; a cut escape group is no name.
        {"escaped names", {File("caf~1af2/menu.txt", "m")}, cafe + "/\n" + cafe + "/menu.txt m\n", -241, ""},
        {"name that does not decode", {Folder("d/"), File("d/bad~2af2", "b"), File("d/ok", "k")}, "/d/\n/d/ok k\n",
         -550, "d/bad~2af2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig r;
        r.rig.write("efs.zip", ArchiveBytes(c.entries));
        ASSERT_TRUE(r.module().OnCmdEFSDownload2Mobile("efs.zip", "")) << r.rig.Log();
        EXPECT_EQ(TreeText(r.rig.phone.efsTree()), c.tree);
        EXPECT_EQ(r.module().GetErrorCode(), c.error);
        EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::EfsDownload), 1);
        EXPECT_EQ(r.rig.phone.controlMode(), 3);
        const std::string log = r.rig.Log();
        // Compares two truths, so it also fails when a case that expects no failed write logs one.
        EXPECT_EQ(Contains(log, "Error during write "), !c.refused.empty());
        if (!c.refused.empty()) {
            EXPECT_TRUE(Contains(log, "Error during write " + c.refused + " file to phone, ErrNr: -550: KLIB\n"));
        }
        EXPECT_TRUE(Contains(log, "VantelPythonModule: OnCmdEFSDownload2Mobile(): DONE"));
        EXPECT_EQ(TempFolders(r.rig.env.dir().path()), std::vector<std::string>{});
        // The same five pauses are expected for every case, so their number must not depend on how
        // many folders or files the archive holds.
        EXPECT_EQ(r.sleeper.Pauses(), (std::vector<platform::Millis>{40ms, 10ms, 10ms, 50ms, 50ms}));
    }
}

// Unpacking takes the bar from 0 to 5, making folders from 5 to 15 and sending file bytes from 15
// to 100. The first half checks this on a real download, the second feeds single reports to the
// module.
TEST(VantelEfsDownload, ProgressRunsThroughItsThreePhases) {
    Rig r;
    r.rig.write("efs.zip", ArchiveBytes({Folder("x/y/z/"), Folder("x/y/"), File("x/y/z/deep.txt", std::string(3000, 'd')),
                                         File("x/y/top.txt", std::string(1000, 't')), File("good.txt", "good")}));
    ASSERT_TRUE(r.module().OnCmdEFSDownload2Mobile("efs.zip", ""));
    const Progress progress = HostReports::Get().progress;
    // Five entries, then the three folders "x/", "x/y/" and "x/y/z/".
    const Progress unpackAndFolders = {{100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4},
                                       {100, 5}, {100, 8}, {100, 11}, {100, 15}};
    // Guards the iterator arithmetic below, which takes the first nine values and would run past
    // the end of a shorter list.
    ASSERT_GT(progress.size(), unpackAndFolders.size());
    EXPECT_EQ(Progress(progress.begin(), progress.begin() + 9), unpackAndFolders);
    // The total is 100 in each expected pair, so sorted pairs mean that the bar never moves back.
    // Equal neighbours are allowed.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.size(), 10u) << "the files' bytes move the bar";
    EXPECT_EQ(progress.back(), (std::pair<int, int>{100, 100}));

    // Outside a download nothing is reported; a phase with nothing to count is complete.
    HostReports::Get().Clear();
    // The busy flag is down again after the download, so this report must be dropped. The table
    // below raises the flag by hand to reach the same method without a phone transfer.
    r.module().ReportEfsProgress(3, 1000, 500);
    EXPECT_TRUE(HostReports::Get().progress.empty());
    r.module().SetEfsBusy(true);
    // Values are rounded down: phase 2 with 1 of 3 gives 5 + 10/3 = 8, and phase 3 with 500 of
    // 1000 gives 15 + 42.5 = 57. More done than the total stops at 100, a total of 0 gives the end
    // of its phase, and the unknown phase 4 reports nothing, written here as -1.
    const struct {
        int phase;
        uint64_t total, done;
        int value;
    } reports[] = {{1, 4, 2, 2}, {2, 3, 1, 8}, {3, 1000, 500, 57}, {3, 100, 200, 100},
                   {1, 0, 0, 5},  {2, 0, 0, 15}, {3, 0, 0, 100},     {4, 1, 1, -1}};
    for (const auto& report : reports) {
        HostReports::Get().Clear();
        r.module().ReportEfsProgress(report.phase, report.total, report.done);
        const Progress expected = report.value < 0 ? Progress{} : Progress{{100, report.value}};
        EXPECT_EQ(HostReports::Get().progress, expected)
            << report.phase << " " << report.total << " " << report.done;
    }
    r.module().SetEfsBusy(false);
}

// The whole archive is unpacked before the first request goes out. That is why one bad entry is
// enough to keep the good ones from the phone, and why the phone's state is the same as before the
// call.
TEST(VantelEfsDownload, ArchivesThatDoNotUnpackWholeNeverReachThePhone) {
    // The sound entry comes first, so an unpacker that stopped at the bad one would already have a
    // file it could send. The empty file tree checked below shows that it is not sent.
    std::string broken = ArchiveBytes({File("good.txt", "good"), File("bad.bin", std::string(500, 'b'))});
    BreakCheckSum(broken, "bad.bin");
    const struct {
        const char* label;
        std::string bytes;  // empty: no archive at all
    } cases[] = {
        {"check sum", broken},
        {"entry outside the folder", ArchiveBytes({File("good.txt", "good"), File("../evil.txt", "evil")})},
        {"not an archive", "PK but not really"},
        {"missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rig r;
        if (!c.bytes.empty()) r.rig.write("efs.zip", c.bytes);
        // Drops the requests made while the rig was set up, so an empty list afterwards speaks for
        // the download alone.
        r.rig.phone.clearRequests();
        EXPECT_FALSE(r.module().OnCmdEFSDownload2Mobile("efs.zip", ""));
        EXPECT_EQ(r.module().GetErrorCode(), -236);
        EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::EfsDownload), -1);
        EXPECT_TRUE(r.rig.phone.requests().empty()) << "the phone is not touched";
        EXPECT_TRUE(r.rig.phone.efsTree().empty());
        EXPECT_EQ(TempFolders(r.rig.env.dir().path()), std::vector<std::string>{});
        // The extraction folder lies directly in the work folder, so "../evil.txt" would land here
        // if the entry's path were followed.
        EXPECT_FALSE(fs::exists(r.rig.path("evil.txt")));
        // The busy flag went down with the failure.
        HostReports::Get().Clear();
        // ReportEfsProgress gives no report unless the flag is up, which makes it a probe for the
        // flag.
        r.module().ReportEfsProgress(3, 10, 5);
        EXPECT_TRUE(HostReports::Get().progress.empty());
    }
}

// The extraction folder exists only while the command runs, so its name and its modes have to be
// looked at from inside a pause.
TEST(VantelEfsDownload, ExtractionFolderIsPrivateAndOfThisRunAlone) {
    Rig r;
    // The fixed name of another instance, or of a crashed run, is left alone.
    const std::string fixed = "tempEFSRoot" + std::to_string(r.rig.com());
    fs::create_directory(r.rig.path(fixed));
    r.rig.write(fixed + "/good.txt", "theirs");
    r.rig.write("efs.zip", ArchiveBytes({Folder("f/"), File("f/good.txt", "ours")}));
    std::vector<std::string> during;
    r.sleeper.hook = [&](platform::Millis pause) {
        // The 50 ms pauses come after unpacking and before the files are sent. There are two of
        // them; once the list is filled, the second does nothing.
        if (pause != 50ms || !during.empty()) return;
        during = TempFolders(r.rig.env.dir().path());
        for (const std::string& name : during) {
            if (name == fixed) continue;
            // Mode 0700 for the folder and 0600 for the file inside it: other users of the machine
            // can neither list nor read the phone's data.
            EXPECT_EQ(Mode(r.rig.path(name)), fs::perms::owner_all);
            EXPECT_EQ(Mode(r.rig.path(name + "/f/good.txt")), fs::perms::owner_read | fs::perms::owner_write);
        }
    };
    ASSERT_TRUE(r.module().OnCmdEFSDownload2Mobile("efs.zip", ""));
    // Both folders must have been seen before they are indexed. The sort puts the fixed name at 0
    // and this run's own, which adds a dot and an ending, at 1.
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0], fixed);
    EXPECT_EQ(during[1].rfind(fixed + ".", 0), 0u);
    EXPECT_EQ(TempFolders(r.rig.env.dir().path()), std::vector<std::string>{fixed});
    EXPECT_EQ(testsupport::ReadFile(r.rig.path(fixed + "/good.txt")), "theirs");
    EXPECT_EQ(r.rig.phone.efsFile("/f/good.txt"), B("ours"));

    // A named folder is the prefix of the run's own folder, too.
    fs::create_directory(r.rig.path("work"));
    // The hook fills the list only while it is empty, so what the first download left there would
    // hide the second one.
    during.clear();
    r.sleeper.hook = [&](platform::Millis pause) {
        if (pause == 50ms && during.empty())
            for (const auto& e : fs::directory_iterator(r.rig.path("work"))) during.push_back(e.path().filename().string());
    };
    // The closing backslash is not part of the name: the run's folder is made in "work" and its
    // name begins with "mine.".
    ASSERT_TRUE(r.module().OnCmdEFSDownload2Mobile("efs.zip", "work/mine\\"));
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind("mine.", 0), 0u);
    EXPECT_TRUE(fs::is_empty(r.rig.path("work")));
}

// A stop and an unusable phone both end the command with status -1. A stop sets no error code, and
// both leave the phone's files as they were.
TEST(VantelEfsDownload, StopFlagAndUnusablePhone) {
    {
        // The inner block destroys this rig before the next one is built, so two recorders never
        // compete for the one installed sleeper.
        Rig r;
        r.rig.write("efs.zip", ArchiveBytes({Folder("f/"), File("f/a.txt", "a")}));
        // Set while the phone changes mode: no folder and no file follows.
        r.sleeper.hook = [&](platform::Millis pause) {
            // By this pause the archive is unpacked, so the stop must also clear away the
            // extraction folder, which is checked below.
            if (pause == 50ms) r.module().SetAbort(true);
        };
        EXPECT_FALSE(r.module().OnCmdEFSDownload2Mobile("efs.zip", ""));
        EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::EfsDownload), -1);
        EXPECT_EQ(r.module().GetErrorCode(), 0);
        EXPECT_TRUE(r.rig.phone.efsTree().empty());
        EXPECT_EQ(TempFolders(r.rig.env.dir().path()), std::vector<std::string>{});
        // Set at the start: nothing at all.
        r.sleeper.hook = nullptr;
        const std::size_t pauses = r.sleeper.Pauses().size();
        // The flag is still up from the first call; nothing has lowered it. The unchanged number
        // of pauses shows that the command ended before its first one.
        EXPECT_FALSE(r.module().OnCmdEFSDownload2Mobile("efs.zip", ""));
        EXPECT_EQ(r.sleeper.Pauses().size(), pauses);
    }
    Rig r;
    r.rig.write("efs.zip", ArchiveBytes({File("a.txt", "a")}));
    r.module().SetPhoneState(modules::kPhoneFailed);
    r.rig.phone.clearRequests();
    EXPECT_FALSE(r.module().OnCmdEFSDownload2Mobile("efs.zip", ""));
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::EfsDownload), -1);
    EXPECT_TRUE(r.rig.phone.requests().empty());
    EXPECT_TRUE(r.sleeper.Pauses().empty());
}

// --- CEFS download ------------------------------------------------------------------------------

// NV 550 begins 08 3A 21 43: the type nibble A is dropped, the digits follow low nibble first.
const Bytes kImeiItem = {0x08, 0x3A, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43};
// The digits of kImeiItem read by hand: 3A gives 3, then 21 43 65 87 09 21 43 give 12 34 56 78 90
// 12 34. The module names the backup and the kept file after this number, so the two constants
// must be changed together.
const std::string kImei = "312345678901234";
// With twenty items one item is 5 percent of the list, so three unreadable ones leave 17 of 20, or
// 85 percent, under the limit of 90.
constexpr int kListed = 20;

// A phone with an IMEI, twenty NV items, an SMSonExit file and the files a CEFS download takes.
struct CefsRig : Rig {
    // Comes from a fixed seed, and the same bytes go into the image file and into the comparison
    // in CefsWritten().
    Bytes cefs = klibtest::RandomBytes(20000, 3);
    std::string image = "new.Qvcefs";
    // Without the programmer file the image step fails with -560, after the backup is done. Tests
    // use this to stop the download at that point.
    explicit CefsRig(bool withProgrammer = true) {
        // Turns on the recorder's waits for the phone's restart. Without them the polling would
        // run through its pauses at once, before the simulated phone is back.
        sleeper.phone = &rig.phone;
        rig.phone.setNvItem(550, kImeiItem);
        std::string list = "Item Name;ID\r\n";
        for (int id = 1; id <= kListed; ++id) {
            // The first byte is the item's own id, so a value restored to the wrong item would
            // show.
            rig.phone.setNvItem(static_cast<uint16_t>(id), {static_cast<uint8_t>(id), 0x55});
            list += "Item" + std::to_string(id) + ";" + std::to_string(id) + "\r\n";
        }
        rig.write("Backup_devices.CSV", list);
        rig.phone.efsPutFile("/sms/exit.ini", B("SMS-DATA"));
        // Holds a comment, an empty line, blanks around '=' and a last line without an end, so
        // every test on this rig also depends on the reader taking these.
        rig.write("Vrem.ini", "# where the file is\n\n EfsErrorFolder = /sms \nErrorIniFileName=exit.ini");
        rig.write("partition.mbn", std::string(64, 'p'));
        rig.write("new.Qvcefs", std::string(cefs.begin(), cefs.end()));
        if (withProgrammer) AddProgrammer();
    }
    void AddProgrammer() {
        // The image is linear from this base, which is also passed as the third argument. Kept
        // apart from the constructor so that a test can let a download fail first and add the file
        // later.
        constexpr uint32_t kBase = 0x00020000;
        rig.write("nprg6250sec.hex", klibtest::LinearHexImage(kBase, klibtest::RandomBytes(1901, 1), kBase));
    }
    bool Download(bool listBackup = true) {
        return rig.module->OnCmdVantelCEFSDownload(image, "partition.mbn", listBackup, "");
    }
    // Asks for exactly one image with the very bytes of the file, so an image sent twice or an
    // extra one fails as well.
    bool CefsWritten() const {
        const phonesim::ProgrammerRecord record = rig.phone.programmerRecord();
        return record.images.size() == 1 && record.images[0].data == cefs;
    }
    std::string Brt() const { return rig.path(kImei + ".brt"); }
    // The backup an earlier, failed download would have left.
    bool WriteBackup() const {
        // One item, id 1 with the bytes 01 55, the value the rig's phone already holds. That is
        // enough for a restore to find a usable backup.
        nvtools::CNVItemList items;
        const uint8_t value[] = {1, 0x55};
        items.Add(nvtools::CNVItem(value, 2, 1));
        return nvtools::WriteBrtFile(items, Brt());
    }
    std::string SmsCopy() const { return rig.path(kImei + ".ini"); }
};

// The phone's items and its file are saved, the image is written, the phone restarts, and both are
// put back. The hook plays the effect of the new image by spoiling the values in between, so the
// old ones can come only from the restore.
TEST(VantelCefsDownload, BacksUpDownloadsAndRestoresAroundTheNewImage) {
    CefsRig r;
    // Only a file is a list, and the first in name order whatever the case of its letters.
    fs::create_directory(r.rig.path("Backup_a.csv"));
    // Compared in lower case, "backup_devices.csv" comes before "backup_x.csv", and both before
    // "backupz.csv", since '_' sorts before 'z'. In plain byte order "BACKUP_x.csv" would be
    // first. These lists hold only item 999, so choosing one would back up none of the phone's
    // items.
    for (const char* name : {"backupz.csv", "BACKUP_x.csv"}) r.rig.write(name, "Item Name;ID\r\nLost;999\r\n");
    // Links where the phone's data go are replaced, never written through.
    r.rig.write("victim.txt", "keep");
    fs::create_symlink(r.rig.path("victim.txt"), r.Brt());
    fs::create_symlink(r.rig.path("victim.txt"), r.SmsCopy());
    bool checked = false;
    r.sleeper.hook = [&](platform::Millis pause) {
        // Acts at the first 15 s pause, which comes after the image is written. Spoiling the
        // values a second time could undo what the restore has already put back.
        if (pause != 15s || checked) return;
        checked = true;
        // While the new image settles: both files private, the phone's file kept aside.
        EXPECT_EQ(testsupport::ReadFile(r.SmsCopy()), "SMS-DATA");
        EXPECT_EQ(Mode(r.SmsCopy()), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Mode(r.Brt()), fs::perms::owner_read | fs::perms::owner_write);
        // The new image comes without the old file and values.
        r.rig.phone.efsPutFile("/sms/exit.ini", B("WIPED"));
        for (int id = 1; id <= kListed; ++id) r.rig.phone.setNvItem(static_cast<uint16_t>(id), {0});
    };
    ASSERT_TRUE(r.Download()) << r.rig.Log();
    // The expectations inside the hook count only if it ran; without this line a missing pause
    // would pass unnoticed.
    EXPECT_TRUE(checked);
    EXPECT_NE(r.rig.Log().find("Backing up NV items from mobile: device list: Backup_devices.CSV\n"), std::string::npos);
    EXPECT_TRUE(r.CefsWritten());
    EXPECT_EQ(r.rig.phone.efsFile("/sms/exit.ini"), B("SMS-DATA"));
    for (int id = 1; id <= kListed; ++id) {
        const std::optional<phonesim::NvItem> item = r.rig.phone.nvItem(static_cast<uint16_t>(id));
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(Bytes(item->data.begin(), item->data.begin() + 2), (Bytes{static_cast<uint8_t>(id), 0x55})) << id;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.SmsCopy()))) << "the copy goes once it is back";
    // symlink_status does not follow links, so a regular file here means that the link made above
    // was replaced and not filled through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.Brt()))) << "the backup stays";
    EXPECT_EQ(testsupport::ReadFile(r.rig.path("victim.txt")), "keep");
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::CefsDownload), 1);
    EXPECT_EQ(r.module().GetPhoneState(), modules::kPhoneConnected);
    EXPECT_EQ(r.module().GetErrorCode(), 0);
    EXPECT_EQ(HostReports::Get().messages,
              (std::vector<std::string>{"Backing up NV items from mobile ...", "Downloading CEFS to mobile ...",
                                        "Restoring NV items to mobile ..."}));
    const std::string log = r.rig.Log();
    EXPECT_TRUE(Contains(log, " Backup_devices.CSV\n")) << "the list found";
    EXPECT_TRUE(Contains(log, "VantelPythonModule: OnCmdVantelCEFSDownload(): Restoring NV items to mobile: DONE\n"));
    EXPECT_TRUE(Contains(log, "VantelPythonModule: OnCmdVantelCEFSDownload(): DONE\n"));
    EXPECT_FALSE(Contains(log, "SMSonExit"));
}

// The folder lines are joined in order until the name line, which ends the reading: "/a", "b" and
// "f.ini" give "/a/b/f.ini". When the name comes first, the later folder is not used, so the file
// in "/sms" is not found. A missing or unreadable file is logged but does not end the download.
TEST(VantelCefsDownload, VremIniNamesThePhoneFileKeptAside) {
    // A folder the phone can hold, but a path longer than any phone path the module takes.
    const std::string longFolder = "/" + std::string(modules::kMaxPhonePathLength, 'd');
    const std::string longIni = "EfsErrorFolder=" + longFolder + "\nErrorIniFileName=f.ini\n";
    const std::string longPath = longFolder + "/f.ini";
    const struct Case {
        const char* label;
        const char* ini;  // null: no "Vrem.ini"
        const char* phonePath;
        bool kept;
        const char* line;
    } cases[] = {
        {"folder and name", "[x]\nEfsErrorFolder=/sms\nErrorIniFileName = exit.ini\n", "/sms/exit.ini", true, ""},
        {"folders add up", "EfsErrorFolder=/a\r\nEfsErrorFolder=b\r\nErrorIniFileName=f.ini", "/a/b/f.ini", true, ""},
        {"name alone", "ErrorIniFileName=top.ini", "top.ini", true, ""},
        {"reading ends at the name", "ErrorIniFileName=exit.ini\nEfsErrorFolder=/sms\n", "/sms/exit.ini", false,
         "VantelPythonModule: OnCmdVantelCEFSDownload(), cant read SMSonExit file\n"},
        {"no name", "EfsErrorFolder=/sms\n", "/sms/exit.ini", false,
         "VantelPythonModule: OnCmdVantelCEFSDownload(), cant read SMSonExit file\n"},
        {"no ini", nullptr, "/sms/exit.ini", false,
         "VantelPythonModule: OnCmdVantelCEFSDownload(), cant find Vrem.ini file\n"},
        {"path too long", longIni.c_str(), longPath.c_str(), false,
         "VantelPythonModule: OnCmdVantelCEFSDownload(), cant read SMSonExit file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without a flash programmer the download stops after the backup; the copy stays.
        CefsRig r(false);
        // The rig's constructor has already written one; it must go so that the case without an
        // ini file really has none.
        fs::remove(r.rig.path("Vrem.ini"));
        if (c.ini != nullptr) r.rig.write("Vrem.ini", c.ini);
        // The file is on the phone in each case, also at the path that is too long. A copy that is
        // not made is therefore due to the ini file and not to an empty phone.
        r.rig.phone.efsPutFile(c.phonePath, B("SMS-DATA"));
        EXPECT_FALSE(r.Download());
        EXPECT_EQ(r.module().GetErrorCode(), -560);
        EXPECT_EQ(fs::exists(r.SmsCopy()), c.kept);
        const std::string log = r.rig.Log();
        EXPECT_TRUE(Contains(log, c.line));
        // An empty line means that neither kind of message may appear. Searching for the empty
        // text above proves nothing, so this comparison does the work for those cases.
        EXPECT_EQ(Contains(log, "SMSonExit") || Contains(log, "Vrem.ini"), *c.line != '\0');
    }
}

// The refusals range from a stop before anything is read to a backup that falls short. Each leaves
// the phone state failed, even where no error code is set, so a new connect is needed before
// another ordinary command.
TEST(VantelCefsDownload, RefusalsBeforeTheImageLeaveThePhoneUnusable) {
    const struct Case {
        const char* label;
        std::function<void(CefsRig&)> prepare;
        bool listBackup;
        int error;
        const char* line;
    } cases[] = {
        {"IMEI not readable", [](CefsRig& r) { r.rig.phone.setNvStatus(550, phonesim::kNvInactive); }, true, -563, ""},
        {"85 % of the list",
         [](CefsRig& r) {
             // Ids 18 to 20 become unreadable, which leaves 17 of 20 items.
             for (uint16_t id : {18, 19, 20}) r.rig.phone.setNvStatus(id, phonesim::kNvInactive);
         },
         true, -561, "Backing up NV items from mobile: ERROR, list, less than 90 percent"},
        {"no list", [](CefsRig& r) { fs::remove(r.rig.path("Backup_devices.CSV")); }, true, -561,
         "Backing up NV items from mobile: ERROR, cant find backup*.csv file"},
        {"phone silent for the full backup",
         [](CefsRig& r) {
             r.rig.phone.addReplyFault(phonesim::Port::Diag, {.requestPrefix = {0x7B}, .times = -1});
         },
         false, -561, "Backing up NV items from mobile: ERROR, all"},
        {"no image name", [](CefsRig& r) { r.image = ""; }, true, 0, ""},
        {"stop flag", [](CefsRig& r) { r.module().SetAbort(true); }, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CefsRig r;
        c.prepare(r);
        EXPECT_FALSE(r.Download(c.listBackup));
        EXPECT_EQ(r.module().GetErrorCode(), c.error);
        EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::CefsDownload), -1);
        EXPECT_EQ(r.module().GetPhoneState(), modules::kPhoneFailed);
        // The flash programmer was never greeted, so the refusal came before the step that
        // replaces the phone's data.
        EXPECT_EQ(r.rig.phone.programmerRecord().hellos, 0) << "no CEFS image";
        EXPECT_TRUE(Contains(r.rig.Log(), c.line));
    }
    // The progress values start again at 0: a download that ends at the IMEI leaves them there.
    CefsRig r;
    // Puts 7 and 3 in place as old values; without them, zeros at the end would not show that the
    // download had reset anything.
    r.module().ReportProgress(7, 3);
    r.rig.phone.setNvStatus(550, phonesim::kNvInactive);
    EXPECT_FALSE(r.Download());
    EXPECT_EQ(r.module().GetProgressTotal(), 0);
    EXPECT_EQ(r.module().GetProgressCurrent(), 0);
}

// Runs the whole rescue: the download saves the data and fails at the image, then the emergency
// command writes the image and restores from the files left behind. It needs no connect in
// between, although the state is failed.
TEST(VantelCefsDownload, FailedImageLeavesTheBackupForTheEmergencyCommand) {
    CefsRig r(false);
    // Without the platform's flash programmer the download fails.
    EXPECT_FALSE(r.Download());
    EXPECT_EQ(r.module().GetErrorCode(), -560);
    EXPECT_EQ(r.module().GetPhoneState(), modules::kPhoneFailed);
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::CefsDownload), -1);
    EXPECT_EQ(testsupport::ReadFile(r.SmsCopy()), "SMS-DATA");
    EXPECT_EQ(Mode(r.SmsCopy()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(r.Brt()));

    // Every other command waits for a new connect.
    EXPECT_FALSE(r.module()._RestoreBRT(r.Brt(), ""));
    EXPECT_FALSE(r.Download());

    // The phone still holds the old values, as no image reached it. They are spoiled here so that
    // the checks below can pass only through the restore.
    r.rig.phone.efsPutFile("/sms/exit.ini", B("WIPED"));
    r.rig.phone.setNvItem(7, {0});
    r.AddProgrammer();
    // The stop flag does not hold up the emergency command, unlike the ordinary download.
    r.module().SetAbort(true);
    HostReports::Get().Clear();
    ASSERT_TRUE(r.module().OnCmdVantelCEFSEmerg("new.Qvcefs", "partition.mbn", "")) << r.rig.Log();
    EXPECT_TRUE(r.CefsWritten());
    EXPECT_EQ(r.rig.phone.nvItem(7)->data[0], 7);
    EXPECT_EQ(r.rig.phone.efsFile("/sms/exit.ini"), B("SMS-DATA"));
    EXPECT_FALSE(fs::exists(r.SmsCopy()));
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::CefsEmergency), 1);
    EXPECT_EQ(HostReports::Get().progress.front(), (std::pair<int, int>{100, 0}));
    EXPECT_EQ(HostReports::Get().progress.back(), (std::pair<int, int>{100, 100}));
    EXPECT_TRUE(Contains(r.rig.Log(), "VantelPythonModule: OnCmdVantelCEFSEmerg(): DONE\n"));
}

// The kept file's name is predictable, so a link could stand there. It is not followed: the phone
// keeps its own file, the message is logged, and the command still succeeds because the NV items
// were restored.
TEST(VantelCefsDownload, EmergencySendsNoLinkedFileToThePhone) {
    CefsRig r;
    // The emergency command makes no backup of its own and ends with -562 when it finds none, so
    // one has to be there first.
    ASSERT_TRUE(r.WriteBackup());
    r.rig.write("secret.txt", "SECRET");
    fs::create_symlink(r.rig.path("secret.txt"), r.SmsCopy());
    ASSERT_TRUE(r.module().OnCmdVantelCEFSEmerg("new.Qvcefs", "partition.mbn", ""));
    EXPECT_EQ(r.rig.phone.efsFile("/sms/exit.ini"), B("SMS-DATA"));
    EXPECT_TRUE(Contains(r.rig.Log(), "VantelPythonModule: OnCmdVantelCEFSDownload(), cant write SMSonExit file\n"));
    EXPECT_EQ(testsupport::ReadFile(r.rig.path("secret.txt")), "SECRET");
}

// The copy an earlier run left goes back where "Vrem.ini" says, its folders made first. Folders
// that add up past any phone path name no file: the phone gets none of them (a path of endless
// folders would cost a request and a copy of the path for each), and the copy stays.
TEST(VantelCefsDownload, EmergencyWritesTheCopyBackWhereVremIniSays) {
    std::string endless;
    // A hundred lines of one letter each make a path of about 200 characters, too long although no
    // single folder is.
    for (int line = 0; line < 100; ++line) endless += "EfsErrorFolder=d\n";
    const struct {
        const char* label;
        std::string ini;
        const char* phonePath;  // null: nothing written back
        const char* folder;     // a folder the phone holds afterwards, or must not hold
    } cases[] = {
        {"new folders", "EfsErrorFolder=/new\nEfsErrorFolder=deep\nErrorIniFileName=exit.ini\n", "/new/deep/exit.ini",
         "/new/deep"},
        {"path too long", endless + "ErrorIniFileName=exit.ini\n", nullptr, "/d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CefsRig r;
        ASSERT_TRUE(r.WriteBackup());
        r.rig.write("Vrem.ini", c.ini);
        r.rig.write(kImei + ".ini", "SMS-COPY");
        ASSERT_TRUE(r.module().OnCmdVantelCEFSEmerg("new.Qvcefs", "partition.mbn", "")) << r.rig.Log();
        // The one check serves both cases: the folder must be there when the file was written
        // back, and must not when the path was refused.
        EXPECT_EQ(r.rig.phone.efsExists(c.folder), c.phonePath != nullptr);
        if (c.phonePath != nullptr) {
            EXPECT_EQ(r.rig.phone.efsFile(c.phonePath), B("SMS-COPY"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(r.SmsCopy())));
        } else {
            EXPECT_EQ(testsupport::ReadFile(r.SmsCopy()), "SMS-COPY");
        }
    }
}

// The first two cases have no backup either, yet end with -560 and -563. So the image is written
// first, then the IMEI is read, and only then is the backup looked for, whose name needs the IMEI.
// Only a missing backup leaves the state failed here.
TEST(VantelCefsDownload, EmergencyFailures) {
    const struct Case {
        const char* label;
        std::function<void(CefsRig&)> prepare;
        int error;
        int state;
    } cases[] = {
        {"no programmer", [](CefsRig& r) { fs::remove(r.rig.path("nprg6250sec.hex")); }, -560, modules::kPhoneConnected},
        {"IMEI gone with the image", [](CefsRig& r) { r.rig.phone.setCefsErasesImei(true); }, -563,
         modules::kPhoneConnected},
        {"no backup", [](CefsRig&) {}, -562, modules::kPhoneFailed},
        // A link at the backup's name could hand the phone another phone's items.
        {"backup through a link",
         [](CefsRig& r) {
             // An ASSERT in a lambda returns from the lambda alone. The test would go on, but the
             // failure is recorded.
             ASSERT_TRUE(r.WriteBackup());
             // The backup itself stays whole under another name, so the refusal can only be due to
             // the link.
             fs::rename(r.Brt(), r.rig.path("other.brt"));
             fs::create_symlink(r.rig.path("other.brt"), r.Brt());
         },
         -562, modules::kPhoneFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CefsRig r;
        c.prepare(r);
        EXPECT_FALSE(r.module().OnCmdVantelCEFSEmerg("new.Qvcefs", "partition.mbn", ""));
        EXPECT_EQ(r.module().GetErrorCode(), c.error);
        EXPECT_EQ(r.module().GetPhoneState(), c.state);
        EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::CefsEmergency), -1);
    }
}

// --- NV restores --------------------------------------------------------------------------------

TEST(VantelNvRestore, BrtAndQcn) {
    Rig r;
    nvtools::CNVItemList items;
    const uint8_t value[] = {0x42, 0x43};
    items.Add(nvtools::CNVItem(value, 2, 33));
    ASSERT_TRUE(nvtools::WriteBrtFile(items, r.rig.path("saved.brt")));
    ASSERT_TRUE(r.module()._RestoreBRT(r.rig.path("saved.brt"), ""));
    const std::optional<phonesim::NvItem> restored = r.rig.phone.nvItem(33);
    ASSERT_TRUE(restored.has_value());
    // Compares just the first two bytes, since the phone may hold the item longer than the value
    // that was restored.
    EXPECT_EQ(Bytes(restored->data.begin(), restored->data.begin() + 2), (Bytes{0x42, 0x43}));
    EXPECT_EQ(HostReports::Get().progress.front(), (std::pair<int, int>{100, 0}));
    EXPECT_EQ(HostReports::Get().progress.back(), (std::pair<int, int>{100, 100}));
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::BrtRestore), 1);

    // A missing file costs the error code and the status but not the connection: the QCN restore
    // below still runs.
    EXPECT_FALSE(r.module()._RestoreBRT(r.rig.path("missing.brt"), ""));
    EXPECT_EQ(r.module().GetErrorCode(), -562);
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::BrtRestore), -1);

    // The QCN restore reports its progress and sends nothing.
    HostReports::Get().Clear();
    r.rig.phone.clearRequests();
    ASSERT_TRUE(r.module()._RestoreQCN(0, false, 0));
    EXPECT_EQ(HostReports::Get().progress, (Progress{{100, 0}, {100, 100}}));
    EXPECT_TRUE(r.rig.phone.requests().empty());
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::QcnRestore), 1);
    EXPECT_TRUE(Contains(r.rig.Log(), "VantelPythonModule: _RestoreQCN(): DONE\n"));

    // The phone state is checked even though this restore sends nothing, so it is refused like the
    // other commands.
    r.module().SetPhoneState(modules::kPhoneFailed);
    EXPECT_FALSE(r.module()._RestoreQCN(0, false, 0));
    EXPECT_EQ(r.module().GetCommandStatus(VantelCommand::QcnRestore), -1);
}

}  // namespace
}  // namespace vanteltest
