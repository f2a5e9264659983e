/*
 * Puts the check that stands before a software download through tables of phone and package facts.
 * A row builds an engine in a rig, sets the package kind, fills the engine's file records and
 * version fields directly, and then calls the check. The verdict is read from three places: the
 * return value, the message codes in Reports and the text lines in the log. The later tests take
 * the pieces apart: the mask of images present, the loop that runs the check for the download
 * steps of a list, and the comparison of two revision texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine_rig.h"

namespace {

using enginetest::EngineRig;
using enginetest::Reports;
using engine::Record;

// Compares whole lines, so an expected line must carry its leading tabs and cannot be just a
// fragment.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Image files in the work directory, as a package of parts written to files leaves them.
void PlaceImages(EngineRig& rig, const std::vector<Record>& images) {
    for (Record r : images) {
        // The record's number goes into the file name, which keeps the images apart, and the name
        // doubles as content so that no file is empty.
        const std::string name = "image" + std::to_string(static_cast<int>(r)) + ".mbn";
        testsupport::WriteFile(rig.path(name), name);
        rig.engine->fileRecords[r].path = rig.path(name);
    }
}

// Exactly 12 characters long, the length that CmpVersions skips before it reads the four numbers.
// A prefix of another length would shift the numbers and turn the revision rows into unreadable
// ones.
constexpr const char* kPrefix = "Q6250K-ZRTA_";

// One table: what the phone and the package say, and what the check sends, returns and logs.
// The messages that the download's own repeat of the check keeps to itself are the quiet ones.
TEST(Preconditions, PhoneAgainstPackageTable) {
    // The defaults describe a download that passes: equal model and key, phone version 7, package
    // version 8, and the partition table with both AMSS parts. A row names only what differs from
    // that. The rows use designated initializers, which must follow the order of declaration, so
    // moving a field here can break them.
    struct Case {
        const char* what;
        std::vector<Record> images = {engine::kPartitionTable, engine::kAmssImage, engine::kAmssHeader};
        std::vector<Record> missingFiles{};
        // The package's kind (0: none) and the check's mode (0: the fixed sequence).
        int kind = 5, mode = 1;
        // The phone: its model string's facts, or (without one) its revision text.
        bool phoneModelString = true;
        // The revision is used only in rows with phoneModelString false; in the others the loop
        // makes it from the version, "SVN.7" for version 7.
        std::string phoneModel = "KX-100", phoneKey = "K1", phoneVersion = "7", phoneRevision{};
        // The package: its version record's facts.
        bool packageRecord = true;
        // packageText decides the revision rows. They leave packageVersion at 8, so a "same" or
        // "older" result there can only come from the text.
        std::string packageModel = "KX-100", packageKey = "K1", packageVersion = "8", packageText{};
        int result = 0;
        std::vector<int> codes{};
        std::string line = "Function: CheckAndSetSWDLPreconditions(): DONE";
    };
    const std::string error = "\t\tFunction: CheckAndSetSWDLPreconditions(): ERROR, ";
    // Codes and result are separate facts: the same version sends 902 and still returns 0, while a
    // missing image file returns -1 and sends no code. "07" against "7" shows that "same" is
    // judged by the text, since the numbers are equal and 902 is not sent. In the row with two
    // missing files the AMSS image is listed first, yet the boot loader header is named, so the
    // order is the check's own.
    const std::vector<Case> cases = {
        {.what = "newer software passes"},
        {.what = "OTP boot loader counts as an image",
         .images = {engine::kPartitionTable, engine::kOtpBootLoader}},
        {.what = "same version asks", .packageVersion = "7", .codes = {902},
         .line = "\tDo you want to download the same software version"},
        {.what = "same number, other text passes", .packageVersion = "07"},
        {.what = "downgrade", .phoneVersion = "9", .packageVersion = "7", .result = -1, .codes = {808},
         .line = "\tYou try to downgrade software"},
        {.what = "other model", .packageModel = "KX-200", .result = -1, .codes = {824},
         .line = "\tYour new SW does not match to your HW"},
        {.what = "empty phone model", .phoneModel = "", .result = -1, .codes = {824},
         .line = "\tmobile SW version string is empty"},
        {.what = "other key", .packageKey = "K2", .result = -1, .codes = {825},
         .line = "\tYour new SWKey does not match to your phone SWKey"},
        {.what = "package without record", .packageRecord = false, .result = -1, .codes = {830},
         .line = "\tYour new software does not have information about software KEY"},
        {.what = "neither knows a key", .phoneModelString = false, .packageRecord = false, .result = -1,
         .codes = {906, 830}, .line = "\tYour phone does not have information about sofware KEY"},
        {.what = "revision: newer", .phoneModelString = false, .phoneRevision = std::string(kPrefix) + "1.2.3.4",
         .packageText = std::string(kPrefix) + "1.2.3.5", .codes = {906}},
        {.what = "revision: same", .phoneModelString = false, .phoneRevision = std::string(kPrefix) + "1.2.3.4",
         .packageText = std::string(kPrefix) + "1.2.3.4", .codes = {906, 902},
         .line = "\tDo you want to download the same software version"},
        {.what = "revision: older", .phoneModelString = false, .phoneRevision = std::string(kPrefix) + "1.2.4.0",
         .packageText = std::string(kPrefix) + "1.2.3.9", .result = -1, .codes = {906, 808},
         .line = "\tYou try to downgrade software"},
        {.what = "revision: unreadable counts as newer", .phoneModelString = false, .phoneRevision = "SVN.7",
         .packageText = std::string(kPrefix) + "1.0.0.0", .codes = {906}},
        {.what = "only the partition table", .images = {engine::kPartitionTable}, .result = -1, .codes = {802},
         .line = error + "None of software images was chosen"},
        {.what = "no partition table", .images = {engine::kAmssImage, engine::kAmssHeader}, .result = -1,
         .codes = {809}, .line = error + "No partition table"},
        {.what = "OEM image without header",
         .images = {engine::kPartitionTable, engine::kAmssImage, engine::kAmssHeader, engine::kOemSbl}, .result = -1,
         .codes = {804}, .line = error + "OEM Secondary Boot Image and Header should be used together"},
        {.what = "AMSS image without header", .images = {engine::kPartitionTable, engine::kAmssImage}, .result = -1,
         .codes = {805}, .line = error + "AMSS Image and Header should be used together"},
        {.what = "missing image file", .missingFiles = {engine::kAmssHeader}, .result = -1,
         .line = "\t\tERROR: File containing AMSS image header does not exist"},
        {.what = "missing image files: the first in the checking order",
         .images = {engine::kPartitionTable, engine::kChipsetSbl, engine::kChipsetSblHeader, engine::kAmssImage,
                    engine::kAmssHeader},
         .missingFiles = {engine::kAmssImage, engine::kChipsetSblHeader}, .result = -1,
         .line = "\t\tERROR: File containing Secondary Boot Loader Header does not exist"},
        {.what = "no package: image files are looked for too", .missingFiles = {engine::kAmssImage}, .kind = 0,
         .mode = 0, .result = -1, .line = "\t\tERROR: File containing AMSS image does not exist"},
        {.what = "no package: newer software passes", .kind = 0, .mode = 0},
    };
    // 825, the refusal for another key, is not in this list, so it is expected during a download
    // as well, unlike 824 for another model.
    const std::vector<int> quiet = {906, 830, 824, 808, 902};
    for (const Case& c : cases) {
        // A row runs twice with the same expected result and log line; only the list of codes may
        // shrink in the second run.
        for (bool downloading : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (downloading ? ", during the download" : ""));
            EngineRig rig;
            EngineRig::SetPackageKind(c.kind);
            PlaceImages(rig, c.images);
            // Only the file goes; the record keeps its path. The image therefore still counts as
            // chosen, and the row reaches the search for files. Leaving the AMSS header out of the
            // images instead ends earlier, with code 805.
            for (Record r : c.missingFiles) std::filesystem::remove(rig.engine->fileRecords[r].path);
            engine::CUpdateEngine& e = *rig.engine;
            e.phoneHasModelString = c.phoneModelString;
            e.phoneModelString = c.phoneModelString ? c.phoneModel : "";
            e.phoneSwKey = c.phoneModelString ? c.phoneKey : "";
            e.phoneSwVersion = c.phoneModelString ? c.phoneVersion : "";
            e.phoneSwRevision = c.phoneModelString ? "SVN." + c.phoneVersion : c.phoneRevision;
            e.packageHasVersionInfo = c.packageRecord;
            // Without a record the newSw fields keep what the rig gave them, so the row's package
            // values have no effect.
            if (c.packageRecord) {
                e.newSwModel = c.packageModel;
                e.newSwKey = c.packageKey;
                e.newSwVersion = c.packageVersion;
                e.newSwVersionText = c.packageText;
            }
            // Cleared as the last step of the set-up, so that Codes() holds only what the check
            // itself sends.
            Reports::Get().Clear();
            // The optional lets one loop body serve both runs. Declared outside the if, the flag
            // object lives to the end of the round and so covers the call below.
            std::optional<engine::ActiveFlag> flag;
            if (downloading) flag.emplace(&engine::EngineState::swDownloadActive);

            EXPECT_EQ(e.CheckAndSetSWDLPreconditions(c.mode), c.result);
            // For example, {906, 830} becomes an empty list during the download, while {825} stays
            // as it is.
            std::vector<int> expected = c.codes;
            if (downloading)
                expected.erase(std::remove_if(expected.begin(), expected.end(),
                                              [&](int code) { return std::count(quiet.begin(), quiet.end(), code) > 0; }),
                               expected.end());
            EXPECT_EQ(Reports::Get().Codes(), expected);
            // Looked for in both runs: a message held back during the download must still leave
            // its line in the log.
            EXPECT_TRUE(Has(rig.LogTexts(), c.line)) << c.line;
            // These two fields must come out the same for a pass and for a refusal.
            EXPECT_EQ(e.overridePartitionTable, 0);
            EXPECT_EQ(e.multiBoot, 1);
        }
    }
}

// Parts in memory are present by their bytes, files by their paths.
TEST(Preconditions, ImageMaskByPackageKind) {
    // The bits add up to 255 + 1024 = 1279, which is the 0x4FF expected below.
    const std::vector<std::pair<Record, int>> bits = {
        {engine::kPartitionTable, 1}, {engine::kPrimaryBootLoader, 2}, {engine::kChipsetSbl, 4},
        {engine::kChipsetSblHeader, 8}, {engine::kOemSbl, 16}, {engine::kOemSblHeader, 32},
        {engine::kAmssImage, 64}, {engine::kAmssHeader, 128}, {engine::kOtpBootLoader, 1024}};
    // Only the address matters: a pointer that is not null marks a part as present in memory.
    // Static, so that it outlives each rig that points to it.
    static const uint8_t kByte = 0;
    struct Case {
        int kind;
        bool data, path;
        int mask;
    };
    // Kind 7 looks at the bytes, kinds 5 and 0 at the paths. A record filled in the way its kind
    // does not look at gives -1 rather than 0, and kind 8 gives -1 even with paths.
    for (const Case& c : {Case{7, true, false, 0x4FF}, Case{8, false, true, -1}, Case{5, true, false, -1},
                          Case{5, false, true, 0x4FF}, Case{0, false, true, 0x4FF}}) {
        SCOPED_TRACE(c.kind);
        EngineRig rig;
        EngineRig::SetPackageKind(c.kind);
        for (const auto& [record, bit] : bits) {
            if (c.data) rig.engine->fileRecords[record].data = &kByte;
            // No such file exists and the bits are still expected, so the mask goes by the path
            // being set and not by the disk.
            if (c.path) rig.engine->fileRecords[record].path = rig.path("no such file");
        }
        EXPECT_EQ(rig.engine->GetSWDLMask(), c.mask);
        rig.engine->fileRecords[engine::kAmssHeader].Clear();
        // Losing the AMSS header takes 128 away: 0x4FF becomes 0x47F. The -1 needs its own branch,
        // because -1 & ~128 would be -129.
        EXPECT_EQ(rig.engine->GetSWDLMask(), c.mask == -1 ? -1 : c.mask & ~128);
    }
    // In-memory parts are never looked for as files.
    EngineRig rig;
    EngineRig::SetPackageKind(7);
    // The partition table, the AMSS image and the AMSS header: the smallest set used here that
    // passes the check for images.
    for (const auto& [record, bit] : {bits[0], bits[6], bits[7]}) {
        rig.engine->fileRecords[record].data = &kByte;
        rig.engine->fileRecords[record].path = rig.path("no such file");
    }
    rig.engine->phoneHasModelString = true;
    rig.engine->packageHasVersionInfo = true;
    // Equal models keep the refusal with 824 out of the way, so that the result depends on the
    // images.
    rig.engine->phoneModelString = rig.engine->newSwModel = "KX-100";
    EXPECT_EQ(rig.engine->CheckAndSetSWDLPreconditions(1), 0);
    // 1 + 64 + 128 = 193: the check leaves the mask it worked with in the engine.
    EXPECT_EQ(rig.engine->swdlMask, 1 | 64 | 128);
}

TEST(Preconditions, CheckPreconditionsRunsTheCheckForEachDownloadStep) {
    struct Case {
        const char* what;
        bool service;
        int iUCC;
        std::vector<uint32_t> codes;
        // result is what CheckPreconditions returns, swdlResult the verdict it stores, and checks
        // the number of times the check ran. The first two differ on purpose: without a package,
        // and for the service profile, a refusal is stored as -1 while the call returns 0.
        int result, swdlResult, checks;
    };
    const std::vector<Case> cases = {
        {"a download step that fails", false, 1, {1, 2, 6}, -1, -1, 1},
        {"no download step", false, 1, {1, 6}, 0, 0, 0},
        {"no package: the verdict is kept", false, 0, {2}, 0, -1, 1},
        {"service: every download step, the last verdict kept", true, 1, {2, 1, 2}, 0, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig(c.service ? engine::EngineProfile::Service() : engine::EngineProfile::EndUser());
        EngineRig::SetPackageKind(5);
        PlaceImages(rig, {engine::kPartitionTable});  // refused: no image besides the table
        rig.engine->iUCC_exist = c.iUCC;
        // Code 2 is the download step. {2, 1, 2} therefore runs the check twice for the service
        // profile, and {1, 6} does not run it.
        for (size_t i = 0; i < c.codes.size(); ++i) rig.engine->steps[i].code = c.codes[i];

        EXPECT_EQ(rig.engine->CheckPreconditions(), c.result);
        // The images are refused in each row, so a 0 here means that the check did not run.
        EXPECT_EQ(rig.engine->swdlCheckResult, c.swdlResult);
        const auto lines = rig.LogTexts();
        // The check logs its opening line once per run, which makes the number of these lines the
        // number of runs.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Function: CheckAndSetSWDLPreconditions() ..."), c.checks);
        EXPECT_EQ(Has(lines, "Function: CheckPreconditions(): DONE"), c.result == 0);
    }
}

TEST(Preconditions, CmpVersionsTable) {
    struct Case {
        const char* what;
        const char* phone;
        const char* package;
        // Seen from the package: 1 when it is newer than the phone, 0 when equal, -1 when older.
        // Text that cannot be read also gives 1, so an unreadable revision does not stop a
        // download.
        int order;
    };
    const Case cases[] = {
        {"newer", "Q6250K-ZRTA_1.2.3.4", "Q6250K-ZRTA_1.2.3.5", 1},
        {"equal", "Q6250K-ZRTA_1.2.3.4", "Q6250K-ZRTA_1.2.3.4", 0},
        {"older", "Q6250K-ZRTA_1.2.4.0", "Q6250K-ZRTA_1.2.3.1023", -1},
        {"any 12 characters are skipped", "abcdefghijkl3.0.0.0", "............3.0.0.1", 1},
        {"white space and signs read as numbers do", "Q6250K-ZRTA_1. 2.+3.4", "Q6250K-ZRTA_1.2.3.4", 0},
        {"a first number of 2 stays above 1", "Q6250K-ZRTA_1.1023.1023.1023", "Q6250K-ZRTA_2.0.0.0", 1},
        {"and 3 above 2", "Q6250K-ZRTA_3.0.0.0", "Q6250K-ZRTA_2.1023.1023.1023", -1},
        {"4 wraps to 0: counts as newer", "Q6250K-ZRTA_3.0.0.0", "Q6250K-ZRTA_4.0.0.0", 1},
        {"12 characters only", "Q6250K-ZRTA_", "Q6250K-ZRTA_1.2.3.4", 1},
        {"11 characters only", "Q6250K-ZRTA_1.2.3.4", "Q6250K-ZRTA", 1},
        {"three numbers", "Q6250K-ZRTA_1.2.3.4", "Q6250K-ZRTA_1.2.3", 1},
        {"not numbers", "Q6250K-ZRTA_a.b.c.d", "Q6250K-ZRTA_1.2.3.4", 1},
        {"a number past int", "Q6250K-ZRTA_1.2.3.4", "Q6250K-ZRTA_1.2.3.99999999999", 1},
        {"no text", nullptr, "Q6250K-ZRTA_1.2.3.4", 1},
    };
    // CmpVersions is static and needs no engine; the rig is here for its log. One rig serves the
    // whole table, so the lines add up over the rows.
    EngineRig rig;
    for (const Case& c : cases) EXPECT_EQ(engine::CUpdateEngine::CmpVersions(c.phone, c.package), c.order) << c.what;
    const auto lines = rig.LogTexts();
    // One opening and one closing line per row, 14 of each. Calls that give up early, such as the
    // one with a null text, must log both too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Function: CmpVersions() ..."), static_cast<long>(std::size(cases)));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Function: CmpVersions(): DONE"), static_cast<long>(std::size(cases)));
}

}  // namespace
