// The engine's NV steps against a simulated phone: backups by list and of every id, restores from
// the .brt file and from memory, the template step, and the phone's compressed NV backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "nvtools/brt_file.h"
#include "qlib.h"

namespace {

using enginetest::PhoneEngineRig;
using enginetest::Reports;
using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;
namespace fs = std::filesystem;

// NewProcessEngine sets the IMEI 012345678901234 next to this name, so the two literals have to
// change together.
constexpr const char* kBrtName = "12345678901234.brt";  // the rig's IMEI without its first character

// Byte i is seed + 7i modulo 256: Pattern(128, 1) starts 1, 8, 15 and wraps from 253 at index 36
// to 4 at index 37. Two different seeds give different bytes at every position, so items swapped
// with each other are noticed.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Builds the backup list in the text form the engine parses: a header line, then name and id
// separated by a semicolon, with CRLF line ends. For {10} the result is "Item Name;ID", then
// "Item10;10".
std::string ListText(const std::vector<int>& ids) {
    std::string text = "Item Name;ID\r\n";
    for (int id : ids) {
        const std::string number = std::to_string(id);
        text.append("Item").append(number).append(";").append(number).append("\r\n");
    }
    return text;
}

// The ids are sorted so that comparisons do not depend on the order in the list. Duplicates stay
// in, so an item saved twice makes a comparison fail.
std::vector<int> IdsOf(const nvtools::CNVItemList& items) {
    std::vector<int> ids;
    for (int i = 0; i < items.GetCount(); ++i) ids.push_back(items.GetAtPtr(i)->GetId());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value. After a failed read the caller still gets whatever ids the list holds.
std::vector<int> BrtIds(const std::string& path) {
    nvtools::CNVItemList items;
    EXPECT_TRUE(nvtools::ReadBrtFile(path, items)) << path;
    return IdsOf(items);
}

// Reports with an empty text are progress and are left out; the texts keep the order in which they
// were recorded.
std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const enginetest::Report& r : Reports::Get().All())
        if (!r.text.empty()) texts.push_back(r.text);
    return texts;
}

// Lists one level only, subfolders included by name. A set makes the unspecified order of
// directory iteration irrelevant.
std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The step flags at each message, as the caller's callback sees them.
struct FlagsAt {
    int code;
    bool backup, restore, templ, cnv;
};
// Global because the engine's callback is a plain function without a context argument. NvRig
// clears it on construction and on each engine change, so entries belong to the current engine.
std::vector<FlagsAt> g_flags;
// Snapshots the flags under the state mutex, then passes the report on. The lock ends with the
// block, so Reports::Callback runs without it. Progress reports have no text and leave no
// snapshot.
int64_t RecordFlags(int progress, int code, const char* text) {
    if (text != nullptr && *text != '\0') {
        std::lock_guard lock(engine::State().mutex);
        const engine::EngineState& s = engine::State();
        g_flags.push_back({code, s.brtBackupActive, s.brtRestoreActive, s.templateDownloadActive, s.cnvBackupActive});
    }
    return Reports::Callback(progress, code, text);
}

// A phone with plain items, an indexed item and the IMEI item; the engine's package of a kind,
// its backup list a file in the work directory (file kinds) or bytes in memory.
struct NvRig : PhoneEngineRig {
    // In memory kinds the engine's file record points straight into this string and the next one.
    // They must live as long as the engine may use the record, and changing one directly, not
    // through SetRecord, can leave the pointer dangling.
    std::string listText;
    std::string templateImage;

    explicit NvRig(int kind, engine::EngineProfile profile = engine::EngineProfile::EndUser())
        : PhoneEngineRig(std::move(profile)) {
        engine->_SetCallBack(&RecordFlags);
        Reports::Get().Clear();  // the engine version of the first initialisation
        g_flags.clear();
        SetPackageKind(kind);
    }
    // Another engine on the same phone port, as a new process would start with: fresh state, the
    // same work directory, no package.
    void NewProcessEngine(std::unique_ptr<engine::CUpdateEngine> fresh) {
        // Copied out first, because the assignment below destroys the old engine and its member
        // with it.
        ResourceContext port = engine->diagHandle;
        engine = std::move(fresh);
        // Drops the shared state of the old engine, including the package kind, so a test has to
        // set the kind again after this call, and then its records.
        engine::ResetState();
        engine->_SetCallBack(&RecordFlags);
        engine->FirstInitialisation();
        Reports::Get().Clear();
        g_flags.clear();
        // Assigned after FirstInitialisation so that these values stand whatever that call sets.
        engine->diagHandle = port;
        engine->imei = "012345678901234";
        engine->brtFileName = kBrtName;
    }
    // Copies the kind out under the lock, so callers need not hold it.
    static int Kind() {
        std::lock_guard lock(engine::State().mutex);
        return engine::State().packageKind;
    }
    // The other kinds used here, 0, 5 and 6, make SetRecord write files.
    static bool MemoryKind() { return Kind() == 7 || Kind() == 8; }
    // Parts kept in memory point into the rig; parts written to files are files in the work directory.
    void SetRecord(engine::Record record, std::string& holder, const std::string& bytes, const std::string& fileName) {
        // The copy comes first because the record will point into holder. The argument is often a
        // temporary, such as the result of ListText, which is gone after the call.
        holder = bytes;
        engine::EngineFileRecord& r = engine->fileRecords[record];
        // Without the clear, a record set earlier for a file could keep its path beside the new
        // memory pointer, or the reverse.
        r.Clear();
        // The package kind decides the form at this moment, so SetPackageKind has to come before
        // SetList and SetTemplate. A later change of kind does not convert the record.
        if (MemoryKind()) {
            r.data = reinterpret_cast<const uint8_t*>(holder.data());
            r.size = static_cast<uint32_t>(holder.size());
        } else {
            testsupport::WriteFile(path(fileName), holder);
            r.path = path(fileName);
        }
    }
    void SetList(const std::vector<int>& ids) { SetRecord(engine::kBackupList, listText, ListText(ids), "backup.lst"); }
    void SetTemplate(const nvtools::CNVItemList& items) {
        // The same encoded image serves both forms, in memory and as template.brt, so a template
        // test means the same thing for each kind.
        const Bytes image = nvtools::EncodeBrt(items);
        SetRecord(engine::kTemplateNvBackup, templateImage, std::string(image.begin(), image.end()), "template.brt");
    }

    // Item 10 plain, item 20 indexed with three elements, item 550 the IMEI.
    void SetOwnItems() {
        phone.setNvItem(10, Pattern(128, 1));
        // The seeds 40, 41 and 42 differ per element, so a restore that mixes up the indexes is
        // caught.
        for (uint8_t i = 0; i < 3; ++i) phone.setNvElement(20, i, Pattern(127, static_cast<uint8_t>(40 + i)));
        phone.setNvItem(550, Pattern(128, 0x55));
    }
    // Overwrites with zeros and does not remove the items: they stay present on the phone with
    // wrong contents. No pattern is all zeros, so ExpectOwnItems passes afterwards only if a
    // restore really wrote the data.
    void Wipe() {
        phone.setNvItem(10, Bytes(128, 0));
        for (uint8_t i = 0; i < 3; ++i) phone.setNvElement(20, i, Bytes(127, 0));
        phone.setNvItem(550, Bytes(128, 0));
    }
    // Must mirror SetOwnItems seed for seed. A missing element makes at() throw, which gtest
    // reports as a failure of the test.
    void ExpectOwnItems() const {
        EXPECT_EQ(phone.nvItem(10)->data, Pattern(128, 1));
        for (uint8_t i = 0; i < 3; ++i)
            EXPECT_EQ(phone.nvItem(20)->elements.at(i), Pattern(127, static_cast<uint8_t>(40 + i))) << int(i);
        EXPECT_EQ(phone.nvItem(550)->data, Pattern(128, 0x55));
    }
    // Each NV step's progress in a window of its own: backup 10 to 20, restore 30 to 40, template 50 to 60.
    static void SetNvWindows() {
        // Each pair is a start and a width, so {30, 10} covers 30 to 40. The three ranges do not
        // touch, so a step that reports in another step's window is found out.
        std::lock_guard lock(engine::State().mutex);
        engine::State().windows[7] = {10, 10};
        engine::State().windows[8] = {30, 10};
        engine::State().windows[13] = {50, 10};
    }
    // Since the last look: progress only, in the window from base.
    static void ExpectProgressFrom(int base) {
        // Both ends count: base 10 accepts 10 and 20. The reports are cleared at the end, so one
        // call after each step judges that step alone. A message is a failure and is not counted
        // as progress.
        int reports = 0;
        for (const enginetest::Report& r : Reports::Get().All()) {
            if (!r.text.empty()) {
                ADD_FAILURE() << "message " << r.code << " " << r.text;
                continue;
            }
            ++reports;
            EXPECT_GE(r.progress, base);
            EXPECT_LE(r.progress, base + 10);
        }
        // Without this check a step that reported nothing at all would pass.
        EXPECT_GT(reports, 0) << base;
        Reports::Get().Clear();
    }
    // The added line end keeps "DONE 1" from matching "DONE 12". The start is not anchored, so
    // text before the given part, such as a prefix, does not matter.
    bool Logged(const std::string& line) const { return Log().find(line + "\n") != std::string::npos; }
    // Every message went out while its step's flag was set, and no flag outlives its step.
    static void ExpectFlags(bool FlagsAt::*flag) {
        // The member pointer picks the flag of the step under test. With no messages recorded the
        // loop checks nothing, and the test of the cleared flags below still applies.
        for (const FlagsAt& f : g_flags) EXPECT_TRUE(f.*flag) << f.code;
        std::lock_guard lock(engine::State().mutex);
        const engine::EngineState& s = engine::State();
        EXPECT_FALSE(s.brtBackupActive || s.brtRestoreActive || s.templateDownloadActive || s.cnvBackupActive);
    }
};

TEST(NvSteps, ListBackupIsAcceptedFromNinetyPercentAndARefusedOneKeepsTheEarlierFile) {
    struct Case {
        int kind;
        int active;  // of 100 listed items; the others never written on the phone
    };
    // One item either side of the limit, for a file kind and a memory kind: 89 of 100 is refused
    // and 90 of 100 is accepted.
    for (const Case c : {Case{5, 89}, Case{5, 90}, Case{8, 89}, Case{8, 90}}) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", " << c.active << " %");
        NvRig rig(c.kind);
        std::vector<int> listed, active;
        for (int id = 100; id < 200; ++id) listed.push_back(id);
        // The first ids become active and the tail stays unwritten: with 89, ids 100 to 188 exist
        // on the phone and 189 to 199 do not.
        for (int i = 0; i < c.active; ++i) {
            rig.phone.setNvItem(static_cast<uint16_t>(listed[i]), Pattern(128, static_cast<uint8_t>(i)));
            active.push_back(listed[i]);
        }
        rig.SetList(listed);
        // This text is no valid backup. It serves as a witness: still there after a refusal,
        // replaced by a readable file after a success.
        testsupport::WriteFile(rig.path(kBrtName), "earlier backup");
        const std::string step = c.kind == 8 ? "CKorvelNVBackupRam" : "CKorvelNVBackup";

        // The argument 1 takes the ids from the list; 0, used in the next test, goes through the
        // whole id range.
        const int result = rig.engine->BRTBackup(1);
        EXPECT_TRUE(rig.Logged("\tFunction: BRTBackup(): list"));
        if (c.active >= 90) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(Reports::Get().Codes().empty());
            EXPECT_EQ(BrtIds(rig.path(kBrtName)), active);
            EXPECT_TRUE(rig.Logged("Function: " + step + "(): DONE 1"));
            EXPECT_TRUE(rig.Logged("Function: BRTBackup(): DONE"));
        } else {
            EXPECT_EQ(result, -1);
            // A refused backup sends two messages in this order: 826 with the reason, then 921 for
            // the step as a whole.
            EXPECT_EQ(Reports::Get().Codes(), (std::vector<int>{826, 921}));
            EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"You have to many uninitialized NV-Items on your phone",
                                                                "Error during backing up BRT"}));
            EXPECT_EQ(testsupport::ReadFile(rig.path(kBrtName)), "earlier backup");
            EXPECT_TRUE(rig.Logged("Function: " + step + "(): ERROR, less percantage"));
            EXPECT_TRUE(rig.Logged("Function: BRTBackup(): ERROR"));
        }
        EXPECT_EQ(rig.engine->brtFileName, kBrtName);
        NvRig::ExpectFlags(&FlagsAt::backup);
    }
}

TEST(NvSteps, WithoutAListEveryIdUpToTheWorkersLimitIsBackedUpAndWritten) {
    struct Case {
        const char* name;
        int lastId;
        std::vector<uint16_t> items;
        int lastRead;
        std::vector<int> saved;  // empty: the earlier file stays
    };
    // In the first case the limit is the profile's default. Item 4001 exists on the phone just
    // past it and must be neither read nor saved. The second case has no items, and its limit of
    // 20 keeps it short.
    const Case cases[] = {
        {"end-user range", engine::EngineProfile{}.allBackupLastId, {0, 550, 4000, 4001}, 4000, {0, 550, 4000}},
        {"a phone that gives nothing", 20, {}, 20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::EngineProfile profile;
        profile.allBackupLastId = c.lastId;
        NvRig rig(8, profile);
        for (uint16_t id : c.items) rig.phone.setNvItem(id, Pattern(128, static_cast<uint8_t>(id)));
        testsupport::WriteFile(rig.path(kBrtName), "earlier backup");
        // Forgets the traffic so far, so that the reads counted below come from the backup.
        rig.phone.clearRequests();
        // The result is 0 even when the phone gives nothing: unlike the list backup, this one has
        // no percentage to reach.
        ASSERT_EQ(rig.engine->BRTBackup(0), 0);
        std::vector<int> read;
        // Picks the read requests by their first byte and joins the id from low byte and high
        // byte. Id 550 is 0x0226 and arrives as 0x26, 0x26, 0x02. The size check comes first
        // because shorter requests have no id to read.
        for (const phonesim::Request& r : rig.phone.requests(phonesim::Port::Diag))
            if (r.bytes.size() >= 3 && r.bytes[0] == 0x26) read.push_back(r.bytes[1] | r.bytes[2] << 8);
        // Ids start at 0, so a last id of 20 means 21 reads. With the loop below this proves one
        // read per id in rising order, without gaps or repeats.
        ASSERT_EQ(read.size(), static_cast<size_t>(c.lastRead) + 1);
        for (int id = 0; id <= c.lastRead; ++id) ASSERT_EQ(read[static_cast<size_t>(id)], id);
        // The file is written too, so the backup outlives the process.
        if (c.saved.empty())
            EXPECT_EQ(testsupport::ReadFile(rig.path(kBrtName)), "earlier backup");
        else
            EXPECT_EQ(BrtIds(rig.path(kBrtName)), c.saved);
        EXPECT_TRUE(rig.Logged("\tFunction: BRTBackup(): all"));
        EXPECT_TRUE(rig.Logged("Function: CKorvelNVBackupAll(): DONE"));
        EXPECT_TRUE(Reports::Get().Codes().empty());
    }
}

TEST(NvSteps, MemoryPackageRestoresFromMemoryAndLeavesTheImeiBackupForANewProcess) {
    NvRig rig(8);
    rig.SetOwnItems();
    rig.SetList({10, 20, 550});
    const std::set<std::string> before = FilesIn(rig.env.dir().path());
    ASSERT_EQ(rig.engine->BRTBackup(1), 0);
    std::set<std::string> after = before;
    after.insert(kBrtName);
    EXPECT_EQ(FilesIn(rig.env.dir().path()), after);  // no list file, no temporary left behind

    rig.Wipe();
    fs::rename(rig.path(kBrtName), rig.path("moved.brt"));  // the restore does not need the file
    ASSERT_EQ(rig.engine->BRTRestore(), 0);
    rig.ExpectOwnItems();
    EXPECT_TRUE(rig.Logged("Function: CKorvelNVRestoreRam(): DONE 1"));
    EXPECT_TRUE(rig.Logged("Function: BRTRestore(): DONE"));
    // The recorded flags also cover the backup above, so a message from that step would fail here
    // as well: its restore flag was not set.
    NvRig::ExpectFlags(&FlagsAt::restore);

    // A new process (the program ended between backup and restore) finds the backup in the file,
    // with or without the package.
    fs::rename(rig.path("moved.brt"), rig.path(kBrtName));
    for (int kind : {8, 0}) {
        rig.Wipe();
        rig.NewProcessEngine(std::make_unique<engine::CUpdateEngine>());
        rig.SetPackageKind(kind);
        // The fresh engine has nothing in memory, so even kind 8 reads the file. The log line
        // below shows it: the name is CKorvelNVRestore, without Ram.
        ASSERT_EQ(rig.engine->BRTRestore(), 0) << kind;
        rig.ExpectOwnItems();
        EXPECT_TRUE(rig.Logged("Function: CKorvelNVRestore(): DONE 1")) << kind;
    }
}

TEST(NvSteps, FilePackagesRoundTripThroughTheImeiFileByteExact) {
    for (int kind : {5, 6}) {
        SCOPED_TRACE(kind);
        NvRig rig(kind);
        rig.SetOwnItems();
        rig.SetList({10, 20, 550});
        // Phone and engine get the same code, so the attempts recorded below show what the worker
        // sent.
        rig.phone.setServiceCode("246810");
        rig.engine->spc = "246810";
        ASSERT_EQ(rig.engine->BRTBackup(1), 0);
        EXPECT_EQ(BrtIds(rig.path(kBrtName)), (std::vector<int>{10, 20, 550}));
        EXPECT_TRUE(rig.Logged("Function: CKorvelNVBackup(): DONE 1"));

        rig.Wipe();
        rig.engine->nvWorker.Items().RemoveAll();  // only the file holds the backup
        ASSERT_EQ(rig.engine->BRTRestore(), 0);
        rig.ExpectOwnItems();
        EXPECT_TRUE(rig.Logged("Function: CKorvelNVRestore(): DONE 1"));
        // One attempt belongs to the backup and one to the restore.
        EXPECT_EQ(rig.phone.serviceCodeAttempts(), (std::vector<std::string>{"246810", "246810"}));
        EXPECT_TRUE(Reports::Get().Codes().empty());

        // Once the engine holds no code, the worker sends none of an earlier step's.
        rig.engine->spc.clear();
        ASSERT_EQ(rig.engine->BRTRestore(), 0);
        EXPECT_EQ(rig.phone.serviceCodeAttempts(), (std::vector<std::string>{"246810", "246810"}));
    }
}

TEST(NvSteps, TemplateBetweenBackupAndRestoreNeverReplacesTheBackup) {
    for (int kind : {5, 8}) {
        SCOPED_TRACE(kind);
        NvRig rig(kind);
        rig.SetOwnItems();
        rig.SetList({10, 20, 550});
        NvRig::SetNvWindows();
        ASSERT_EQ(rig.engine->BRTBackup(1), 0);
        NvRig::ExpectProgressFrom(10);
        const std::string backupFile = testsupport::ReadFile(rig.path(kBrtName));

        nvtools::CNVItemList templateItems;
        // Item 10 is in both the backup and the template, item 30 in the template alone. The first
        // shows whether the restore brings back the old value, the second whether it leaves other
        // items alone.
        const Bytes t10 = Pattern(128, 0xA0), t30 = Pattern(128, 0xB0);
        templateItems.Add(nvtools::CNVItem(t10.data(), 128, 10));
        templateItems.Add(nvtools::CNVItem(t30.data(), 128, 30));
        rig.SetTemplate(templateItems);
        ASSERT_EQ(rig.engine->DownloadBRT(), 0);
        EXPECT_EQ(rig.phone.nvItem(10)->data, t10);
        EXPECT_EQ(rig.phone.nvItem(30)->data, t30);
        EXPECT_TRUE(
            rig.Logged(kind == 8 ? "Function: CKorvelNVRestoreRam(): DONE 1" : "Function: CKorvelNVRestore(): DONE 1"));
        EXPECT_TRUE(rig.Logged("Function: DownloadBRT(): DONE"));
        NvRig::ExpectProgressFrom(50);

        // Item 10 goes from Pattern(128, 1) to t10 with the template and back again here. If the
        // template had taken the place of the backup in memory or in the file, it would stay t10.
        ASSERT_EQ(rig.engine->BRTRestore(), 0);
        NvRig::ExpectProgressFrom(30);
        rig.ExpectOwnItems();
        EXPECT_EQ(rig.phone.nvItem(30)->data, t30);  // template items the backup does not hold stay
        EXPECT_EQ(testsupport::ReadFile(rig.path(kBrtName)), backupFile);
    }
}

// What the service program's engine does on top, recorded: its announcements, and its answer to a
// restore below the acceptance percentage.
struct ExtendedEngine : engine::CUpdateEngine {
    std::vector<int> announced;
    int belowBarRuns = 0;
    void AnnounceStep(const engine::Message& m) override { announced.push_back(m.code); }
    // The return value 1 makes the engine accept the restore, so BRTRestore gives 0 despite the
    // low percentage.
    int NvRestoreBelowBar(nvtools::CKorvelNV& /*worker*/, bool /*fromMemory*/) override {
        ++belowBarRuns;
        return 1;
    }
};

TEST(NvSteps, TheServiceEnginesHooksAnnounceEachStepAndMayTakeALowRestore) {
    NvRig rig(8);
    auto owned = std::make_unique<ExtendedEngine>();
    // Taken before ownership moves into the rig. It stays valid as long as the rig keeps this
    // engine, so NewProcessEngine must not be called again while it is in use.
    ExtendedEngine& e = *owned;
    rig.NewProcessEngine(std::move(owned));
    NvRig::SetPackageKind(8);
    rig.SetOwnItems();
    rig.SetList({10, 20, 550});
    ASSERT_EQ(e.BRTBackup(1), 0);
    ASSERT_EQ(e.DownloadBRT(), 0);  // no template: nothing to announce
    nvtools::CNVItemList templateItems;
    const Bytes t30 = Pattern(128, 0xB0);
    templateItems.Add(nvtools::CNVItem(t30.data(), 128, 30));
    rig.SetTemplate(templateItems);
    ASSERT_EQ(e.DownloadBRT(), 0);
    // Two of the three items refused: 33 %, which this engine takes.
    rig.phone.setNvWriteStatus(10, 5);
    rig.phone.setNvWriteStatus(550, 5);
    ASSERT_EQ(e.BRTRestore(), 0);
    ASSERT_EQ(e.CNVBackup(), 0);
    // One code per step that had work, in call order: backup 921, template 917, restore 922, CNV
    // backup 918. The earlier DownloadBRT without a template adds none.
    EXPECT_EQ(e.announced, (std::vector<int>{921, 917, 922, 918}));
    EXPECT_EQ(e.belowBarRuns, 1);
    EXPECT_FALSE(rig.Logged("Function: CKorvelNVRestoreRam(): ERROR, less percantage"));
    EXPECT_TRUE(rig.Logged("Function: BRTRestore(): DONE"));
    EXPECT_TRUE(Reports::Get().Codes().empty());
}

// Reads the phone's free space through the link, in KB.
uint64_t FreeKB(ResourceContext handle) {
    uint32_t v[10] = {};
    EXPECT_TRUE(
        QLIB_EFS2_DIAG_STATFS(handle, "", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]));
    // Widened before the multiplication so that a large file system does not overflow 32 bits.
    // 8,000 blocks of 512 bytes are 4,096,000 bytes, and the shift by 10 gives 4,000 KB; 7,998
    // blocks give 3,999.
    return (static_cast<uint64_t>(v[5]) * v[3]) >> 10;
}

TEST(NvSteps, CnvBackupNeedsFourThousandKilobytesFreeAndUsesThemOnThePhone) {
    struct Case {
        const char* name;
        engine::EngineProfile profile;
        bool roomy;
        int result;
        std::vector<int> codes;
        std::vector<std::string> texts;
    };
    // The two short cases have the same phone and differ in the profile: end users are told about
    // the space with 828, while the service profile gets the general 818.
    const Case cases[] = {
        {"room for it", engine::EngineProfile::EndUser(), true, 0, {}, {}},
        {"3999 KB free",
         engine::EngineProfile::EndUser(),
         false,
         -1,
         {828},
         {"Not enough space on the mobile phone to perform software update"}},
        {"3999 KB free, service profile",
         engine::EngineProfile::Service(),
         false,
         -1,
         {818},
         {"Error during backing up CNV"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NvRig rig(8, c.profile);
        rig.phone.setEfsBlockSize(512);
        // 8,000 blocks of 512 bytes hold 4,000 KB; the backup file takes 200 KB of them.
        rig.phone.setEfsTotalBlocks(c.roomy ? 10000 : 7998);
        const uint64_t freeBefore = FreeKB(rig.engine->diagHandle);
        // FreeKB talks to the phone itself, so its requests are dropped before the step under
        // test.
        rig.phone.clearRequests();
        EXPECT_EQ(rig.engine->CNVBackup(), c.result);
        EXPECT_EQ(Reports::Get().Codes(), c.codes);
        EXPECT_EQ(MessageTexts(), c.texts);
        EXPECT_EQ(rig.phone.nvBackupCount(), c.roomy ? 1 : 0);
        EXPECT_EQ(rig.Logged("Function: CNVBackup(): DONE"), c.roomy);
        if (c.roomy) {
            // 200 KB are 400 blocks of 512 bytes, taken from the phone and not from the work
            // directory.
            EXPECT_EQ(FreeKB(rig.engine->diagHandle), freeBefore - 200);
        } else {
            // The refusal has to come before the phone is asked for anything of this kind: no
            // request starting with 0x80 may have gone out.
            for (const phonesim::Request& r : rig.phone.requests(phonesim::Port::Diag))
                EXPECT_TRUE(r.bytes.empty() || r.bytes[0] != 0x80);
        }
        EXPECT_EQ(rig.pauses.calls, 0);
        NvRig::ExpectFlags(&FlagsAt::cnv);
    }
}

// Records the pauses asked of it; the phone can make its backup once the engine has waited.
struct RecoveringSleeper : platform::Sleeper {
    phonesim::Phone* phone = nullptr;
    std::vector<Millis> pauses;
    void SleepFor(Millis d) override {
        pauses.push_back(d);
        // The phone recovers only inside the pause, so a second try made without waiting would
        // fail like the first.
        phone->setNvBackupBehaviour({});
    }
};

TEST(NvSteps, CnvBackupTriesOnceMoreAfterASecond) {
    NvRig rig(8);
    rig.phone.setNvBackupBehaviour({.immediateStatus = 1});
    RecoveringSleeper sleeper;
    sleeper.phone = &rig.phone;
    // The sleeper is a local object behind a global pointer, so the rig's own must be put back
    // before the test ends. The check in between is an EXPECT for that reason: an ASSERT could
    // return early and leave the pointer dangling.
    platform::SetSleeper(&sleeper);
    EXPECT_EQ(rig.engine->CNVBackup(), 0);
    platform::SetSleeper(&rig.pauses);
    EXPECT_EQ(sleeper.pauses, (std::vector<Millis>{Millis(1000)}));
    // The count includes the refused attempt.
    EXPECT_EQ(rig.phone.nvBackupCount(), 2);
    const std::string log = rig.Log();
    const size_t retry = log.find("Function: CNVBackup(): ERROR for Zorbin\n");
    ASSERT_NE(retry, std::string::npos);
    // The search starts at the error line, which proves that DONE was logged after it. The ASSERT
    // above keeps npos from being used as a start position.
    EXPECT_NE(log.find("Function: CNVBackup(): DONE\n", retry), std::string::npos);
    EXPECT_TRUE(Reports::Get().Codes().empty());
}

TEST(NvSteps, FailuresSendTheirStepsMessageOnce) {
    struct Case {
        const char* name;
        int kind;
        std::function<void(NvRig&)> arrange;
        std::function<int(engine::CUpdateEngine&)> step;
        std::vector<int> codes;
        std::vector<std::string> lines;
        bool FlagsAt::*flag;
    };
    // The steps return int but differ in name and arguments; wrapping them gives the table one
    // signature.
    auto backupByList = [](engine::CUpdateEngine& e) { return e.BRTBackup(1); };
    auto restore = [](engine::CUpdateEngine& e) { return e.BRTRestore(); };
    auto downloadTemplate = [](engine::CUpdateEngine& e) { return e.DownloadBRT(); };
    // A folder where the .brt file belongs: it cannot be written.
    auto blockedBrt = [](NvRig& r) {
        r.SetOwnItems();
        r.SetList({10, 20, 550});
        fs::create_directory(r.path(kBrtName));
    };
    const Case cases[] = {
        {"list file missing",
         5,
         [](NvRig& r) { r.engine->fileRecords[engine::kBackupList].path = r.path("none.lst"); },
         backupByList,
         {921},
         {"Function: CKorvelNVBackup(): ERROR 1", "Function: BRTBackup(): ERROR"},
         &FlagsAt::backup},
        {"no IMEI",
         5,
         [](NvRig& r) {
             // The list is valid, so the missing IMEI is the one thing that can stop this backup.
             r.SetList({10});
             r.engine->imei.clear();
         },
         backupByList,
         {921},
         {"Function: BRTBackup(): ERROR"},
         &FlagsAt::backup},
        {"unread IMEI: its stand-in text names no backup file",
         5,
         [](NvRig& r) {
             r.SetList({10});
             r.engine->imei = engine::CUpdateEngine::kImeiNotFound;
         },
         backupByList,
         {921},
         {"Function: BRTBackup(): ERROR"},
         &FlagsAt::backup},
        {"memory backup file unwritable",
         8,
         blockedBrt,
         backupByList,
         {921},
         {"Function: CKorvelNVBackupRam(): ERROR 1", "Function: BRTBackup(): ERROR"},
         &FlagsAt::backup},
        {"file backup unwritable",
         5,
         blockedBrt,
         backupByList,
         {921},
         {"Function: CKorvelNVBackup(): ERROR 1", "Function: BRTBackup(): ERROR"},
         &FlagsAt::backup},
        {"all backup file unwritable",
         8,
         [](NvRig& r) {
             // One item must exist: when the phone gives nothing, no file is written and the step
             // succeeds, so the blocked path would go unnoticed.
             r.phone.setNvItem(3, Pattern(128, 3));
             fs::create_directory(r.path(kBrtName));
         },
         [](engine::CUpdateEngine& e) { return e.BRTBackup(0); },
         {921},
         {"Function: CKorvelNVBackupAll(): ERROR", "Function: BRTBackup(): ERROR"},
         &FlagsAt::backup},
        {"no backup file",
         5,
         [](NvRig&) {},
         restore,
         {822},
         {"Function: CKorvelNVRestore(): ERROR 1", "Function: BRTRestore(): ERROR"},
         &FlagsAt::restore},
        {"nothing backed up in memory",
         8,
         [](NvRig&) {},
         restore,
         {822},
         {"Function: CKorvelNVRestoreRam(): ERROR, less percantage", "Function: BRTRestore(): ERROR"},
         &FlagsAt::restore},
        {"phone refuses a fifth of the writes",
         5,
         [](NvRig& r) {
             nvtools::CNVItemList items;
             const Bytes data = Pattern(128, 9);
             for (int id = 1; id <= 10; ++id) items.Add(nvtools::CNVItem(data.data(), 128, id));
             // An ASSERT in this lambda leaves the lambda and not the test. The failure is
             // recorded, but the step still runs.
             ASSERT_TRUE(nvtools::WriteBrtFile(items, r.path(kBrtName)));
             // Two of ten writes are refused, which leaves 80 %, too low for the restore to be
             // accepted.
             r.phone.setNvWriteStatus(7, 5);
             r.phone.setNvWriteStatus(8, 5);
         },
         restore,
         {822},
         {"Function: CKorvelNVRestore(): ERROR, less percantage", "Function: BRTRestore(): ERROR"},
         &FlagsAt::restore},
        {"template image cut short",
         8,
         [](NvRig& r) {
             // The length is given because the text contains zero bytes; without it the string
             // would end at the first one. The file name is empty since a memory kind does not use
             // it.
             r.SetRecord(engine::kTemplateNvBackup, r.templateImage, std::string("\x02\0\0\0\x0a\0", 6), "");
         },
         downloadTemplate,
         {817},
         {"Function: CKorvelNVRestoreRam(): ERROR 1", "Function: DownloadBRT(): ERROR, during download"},
         &FlagsAt::templ},
        {"template record without bytes after an earlier template",
         8,
         [](NvRig& r) {
             nvtools::CNVItemList items;
             const Bytes t10 = Pattern(128, 0xA0);
             items.Add(nvtools::CNVItem(t10.data(), 128, 10));
             r.SetTemplate(items);
             ASSERT_EQ(r.engine->DownloadBRT(), 0);
             // The first download leaves the worker having handled a good template, and the record
             // keeps its pointer. With size 0 the step must fail and not write the earlier items
             // again.
             r.engine->fileRecords[engine::kTemplateNvBackup].size = 0;
         },
         downloadTemplate,
         {817},
         {"Function: CKorvelNVRestoreRam(): ERROR, less percantage", "Function: DownloadBRT(): ERROR, during download"},
         &FlagsAt::templ},
        {"template file missing",
         5,
         [](NvRig& r) { r.engine->fileRecords[engine::kTemplateNvBackup].path = r.path("t.brt"); },
         downloadTemplate,
         {817},
         {"Function: CKorvelNVRestore(): ERROR 1", "Function: DownloadBRT(): ERROR, during download"},
         &FlagsAt::templ},
        {"no template",
         8,
         [](NvRig&) {},
         downloadTemplate,
         {},
         {"\tFunction: DownloadBRT(): WARNING, can not find file"},
         &FlagsAt::templ},
        {"phone refuses its backup twice",
         8,
         [](NvRig& r) { r.phone.setNvBackupBehaviour({.immediateStatus = 1}); },
         [](engine::CUpdateEngine& e) { return e.CNVBackup(); },
         {818},
         {"Function: CNVBackup(): ERROR for Zorbin", "Function: CNVBackup(): ERROR 2"},
         &FlagsAt::cnv},
    };
    // A new rig per case gives a fresh phone, log and flag record, so the order of the table does
    // not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NvRig rig(c.kind);
        c.arrange(rig);
        // An empty code list also stands for success: a missing template is only a warning and
        // returns 0, while the cases with a code return -1.
        EXPECT_EQ(c.step(*rig.engine), c.codes.empty() ? 0 : -1);
        EXPECT_EQ(Reports::Get().Codes(), c.codes);
        for (const std::string& line : c.lines) EXPECT_TRUE(rig.Logged(line)) << line;
        NvRig::ExpectFlags(c.flag);
    }
    // A refused restore sends no message of its own: only the step's 822 went out above.
}

}  // namespace
