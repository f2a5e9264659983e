/*
 * Runs the engine's package step against real files in each rig's work directory and checks what
 * it leaves in the engine, the log and the reported messages. Files() opens the package in the
 * program's own file, refuses it or extracts it, and SearchForFiles() then turns the parts, or the
 * folder's files when there is no package, into file records. CheckSWVersion() works from those
 * results: it takes the version record out of the AMSS image and announces model, version and
 * customisation. The program path, the package reader, engine::State() and Reports are shared by
 * the whole process, so the rigs set them up and undo them, and tests clear the reports before the
 * call they measure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine_rig.h"
#include "package_builder.h"
#include "test_package.h"
#include "uce.h"

namespace {

using enginetest::EngineRig;
using enginetest::Reports;
using engine::Record;
namespace fs = std::filesystem;
using Bytes = mkpackage::Bytes;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

const std::string kRecord = "O'zapft is!x;KX-100;7;Q6250K-ZRTA_1.2.3.7;KEY9";
// An AMSS image: other bytes, the version record up to a zero byte, more bytes.
const std::string kAmss = std::string("\x7f" "ELF\x01\x02", 6) + '\0' + kRecord + '\0' + "tail";

// Compares whole lines, so a leading tab or an added word makes the line count as absent. Some of
// the engine's log texts do begin with a tab.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Pairs of code and text in the order they were reported, so one comparison checks codes, texts,
// order and that nothing else was said.
std::vector<std::pair<int, std::string>> Messages() {
    std::vector<std::pair<int, std::string>> out;
    for (const enginetest::Report& r : Reports::Get().All()) out.emplace_back(r.code, r.text);
    return out;
}

// The reader holds a package while it can still give its version string.
bool ReaderHoldsPackage() {
    char version[UCE_NAME_SIZE] = {};
    return UCE_GetVersionString(version) >= 0;
}

// Returns a reference: CustomisationAnnouncementTable writes paths through it to set up records
// without running a search.
engine::EngineFileRecord& RecordOf(EngineRig& rig, Record r) { return rig.engine->fileRecords[r]; }

// The shell's exit status tells whether zip is found; the tests that need an archive skip
// themselves when it is not.
bool HaveZipTool() { return std::system("command -v zip >/dev/null 2>&1") == 0; }

// An EFS archive that unpacks to 5,000 bytes (Info-ZIP's zip makes it); empty when it cannot be made.
std::string EfsArchiveOf5000Bytes(EngineRig& rig) {
    // Source and archive are both built inside the rig's work directory, which the engine searches
    // later, so both are deleted again before the bytes are returned.
    fs::create_directories(rig.path("src"));
    testsupport::WriteFile(rig.path("src/nv.dat"), std::string(5000, 'n'));
    // Changing into the source folder first stores the entry as plain nv.dat, without the work
    // directory's path.
    const bool made =
        std::system(("cd '" + rig.path("src") + "' && zip -q '" + rig.path("efs.zip") + "' nv.dat").c_str()) == 0;
    // A failed zip run gives an empty string instead of a test failure here; the callers assert
    // that the result is not empty before using it.
    const std::string zip = made ? testsupport::ReadFile(rig.path("efs.zip")) : std::string();
    fs::remove_all(rig.path("src"));
    fs::remove(rig.path("efs.zip"));
    return zip;
}

// The engine's rig whose program carries a package: the package file stands where the
// program's own file would, and the settings trust the demo key of the enciphered kinds.
struct PackageRig : EngineRig {
    // Set by a member initialiser that calls the base class's path(), which works because
    // EngineRig is constructed before the members of this struct.
    std::string program = path("kalvo");

    // The fingerprint goes into the settings before any package is opened, since the enciphered
    // kinds depend on the trusted key. The check is an EXPECT because gtest's ASSERT macros cannot
    // be used in a constructor; value_or lets construction go on after a failure. Reports are
    // cleared last, so a test sees only messages that come after the set-up.
    PackageRig() {
        std::string error;
        const auto fingerprint = mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &error);
        EXPECT_TRUE(fingerprint) << error;
        env.writeSettings("[package]\ntrusted_key = " + fingerprint.value_or("") + "\n");
        engine::SetOwnProgramPath(program);
        Reports::Get().Clear();
    }
    // Program path and open package belong to the process, not to the rig. Undoing them here also
    // covers a test that an ASSERT ends early while a memory kind still holds its package open;
    // otherwise the next test would start with it.
    ~PackageRig() {
        engine::SetOwnProgramPath("");
        UCE_ClosePackage();
    }
    // Builds a package of the given kind and writes it as the program's file. A failing ASSERT
    // here returns only from this helper, so the calling test runs on without a program file and
    // fails again in its own checks.
    void WritePackage(int kind, std::vector<mkpackage::Part> parts,
                      std::vector<mkpackage::Operation> operations = {{2, "Software"}}) {
        std::string error;
        // The literal is split after \x7f because E is a hexadecimal digit: written together, the
        // escape would swallow it.
        const auto bytes = enginetest::DemoValuesPackage(kind, std::move(parts), std::move(operations),
                                                         "\x7f" "ELF program bytes before the package", &error);
        ASSERT_TRUE(bytes) << error;
        testsupport::WriteFile(program, std::string(bytes->begin(), bytes->end()));
    }
};

// Kinds 1 to 4 are opened and recognised, then turned away as wrong content; kinds 5 to 8 are
// accepted in the tests below. The logged close result differs by kind, 1 for the plain ones and 0
// for the enciphered ones. A program without a package takes the same route as type 0, while an
// absent file fails at the open and logs no type.
TEST(PackageStep, ServiceKindsAndUnopenablePackagesAreRefusedAndClosed) {
    struct Case {
        const char* what;
        int kind;  // 0: a program without a package; -1: no file at all
        // Lines that must occur somewhere in the log; their order is not checked.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"plain, files", 1,
         {"Function: UCE(): package type, 1", "Function: UCE(): error, wrong content", "Function: UCE(): close, 1"}},
        {"enciphered, files", 2,
         {"Function: UCE(): package type, 2", "Function: UCE(): error, wrong content", "Function: UCE(): close, 0"}},
        {"plain, memory", 3,
         {"Function: UCE(): package type, 3", "Function: UCE(): error, wrong content", "Function: UCE(): close, 1"}},
        {"enciphered, memory", 4,
         {"Function: UCE(): package type, 4", "Function: UCE(): error, wrong content", "Function: UCE(): close, 0"}},
        {"no package", 0,
         {"Function: UCE(): package type, 0", "Function: UCE(): error, wrong content", "Function: UCE(): close, 1"}},
        {"no program file", -1, {"Function: UCE(): error, open, -11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case brings a fresh engine, log and program file, and its destructor
        // resets the reader before the next case begins.
        PackageRig rig;
        // Kind -1 falls through both branches, so no file is written and the open itself fails.
        if (c.kind > 0)
            rig.WritePackage(c.kind, {{"partition.mbn", 1, ToBytes("table")}, {"amss.mbn", 9, ToBytes(kAmss)}});
        else if (c.kind == 0)
            testsupport::WriteFile(rig.program, "a program with nothing appended");

        EXPECT_EQ(rig.engine->Files(), -1);
        EXPECT_EQ(rig.engine->uceResult, -1);
        EXPECT_EQ(rig.engine->packagePath, rig.program);
        EXPECT_FALSE(rig.engine->packageOpen);
        EXPECT_FALSE(rig.engine->packageExtracted);
        EXPECT_FALSE(ReaderHoldsPackage()) << "the package is closed again";
        // The kind was read and logged, but a refused package must not leave it in the shared
        // state.
        EXPECT_EQ(engine::State().packageKind, 0);
        EXPECT_FALSE(fs::exists(rig.path("partition.mbn"))) << "nothing extracted";
        const auto lines = rig.LogTexts();
        for (const std::string& line : c.lines) EXPECT_TRUE(Has(lines, line)) << line;
        // The refusal has to come before the search: no SearchForFiles() line may appear at all.
        EXPECT_FALSE(Has(lines, "Function: SearchForFiles() ..."));
        EXPECT_TRUE(Messages().empty()) << "the reasons are in the log only";
    }
}

// Kinds 5 and 6 write their parts out as files. The test follows one package through extraction, a
// repeated Files() call, the version check and the clean-up at exit, and expects the same results
// for both kinds.
TEST(PackageStep, FileKindsExtractIntoTheWorkDirectoryOnce) {
    for (int kind : {5, 6}) {
        SCOPED_TRACE(kind);
        PackageRig rig;
        // Each part has a name, a part type and its bytes. The order matters to the test, because
        // the placed map below refers to parts by index.
        const std::vector<mkpackage::Part> parts = {
            {"partition.mbn", 1, ToBytes("partition table")},
            {"qcsblhd_cfgdata.mbn", 4, ToBytes("qcsbl header")},
            {"qcsbl.mbn", 5, ToBytes("qcsbl")},
            {"amsshd.mbn", 8, ToBytes("amss header")},
            {"amss.mbn", 9, ToBytes(kAmss)},
            {"Cust_B2.Qvcefs", 13, ToBytes("cefs image")},
            {"x.Qsnv", 22, ToBytes("[plain]\n")},
            {"nprg6250.hex", 101, ToBytes(":00000001FF\n")},
            {"backup.csv", 26, ToBytes("1,2\n")},
            {"odd.bin", 30, ToBytes("unknown part")},
        };
        rig.WritePackage(kind, parts, {{2, "Software"}, {6, "CEFS"}});

        ASSERT_EQ(rig.engine->Files(), 0);
        EXPECT_EQ(rig.engine->uceResult, 0);
        EXPECT_EQ(rig.engine->iUCC_exist, 1);
        // Nine of the ten parts count: the eight in the placed map plus the flash programmer. The
        // part of type 30 has no record and is left out.
        EXPECT_EQ(rig.engine->fileCount, 9);
        EXPECT_TRUE(rig.engine->packageExtracted);
        EXPECT_FALSE(rig.engine->packageOpen);
        EXPECT_FALSE(ReaderHoldsPackage()) << "closed right after extraction";
        // The package's operations fill the steps in their own order, and the first slot after
        // them has code 0: here 2, 6, 0.
        EXPECT_EQ(rig.engine->steps[0].code, 2u);
        EXPECT_EQ(rig.engine->steps[1].code, 6u);
        EXPECT_STREQ(rig.engine->steps[1].text, "CEFS");
        EXPECT_EQ(rig.engine->steps[2].code, 0u);

        // Maps a record to its part's index. Index 7 is absent because the flash programmer is
        // kept outside the record array, and index 9 because the unknown part gets no record.
        const std::map<Record, size_t> placed = {
            {engine::kPartitionTable, 0}, {engine::kChipsetSblHeader, 1}, {engine::kChipsetSbl, 2},
            {engine::kAmssHeader, 3},     {engine::kAmssImage, 4},        {engine::kCefsImage, 5},
            {engine::kPlainIni, 6},       {engine::kBackupList, 8},
        };
        for (const auto& [record, part] : placed) {
            const engine::EngineFileRecord& r = RecordOf(rig, record);
            EXPECT_EQ(r.path, rig.path(parts[part].name)) << parts[part].name;
            // With file kinds a record carries a path and no data pointer;
            // MemoryKindsPointIntoThePackageUntilExit shows the reverse.
            EXPECT_EQ(r.data, nullptr);
            EXPECT_EQ(testsupport::ReadFile(r.path), std::string(parts[part].bytes.begin(), parts[part].bytes.end()));
        }
        EXPECT_EQ(rig.engine->flashProgrammer.path, rig.path("nprg6250.hex"));
        // The package has no OEM SBL part, so its record has to stay empty.
        EXPECT_FALSE(RecordOf(rig, engine::kOemSbl).Present());
        const auto lines = rig.LogTexts();
        for (const std::string& line :
             {std::string("Function: UCE(): package type, ") + std::to_string(kind), std::string("Function: UCE(): DONE"),
              std::string("Function: SearchForFiles(): default"), std::string("Function: SearchForFiles(): DONE")})
            EXPECT_TRUE(Has(lines, line)) << line;

        // A second call leaves the package alone, even when the program's file is gone.
        engine::SetOwnProgramPath(rig.path("gone"));
        // The program path now leads nowhere, so a renewed attempt to open the package would fail.
        // Files() still returns 0; the log shows Files() entered twice but UCE() only once, and
        // the count stays at 9 instead of doubling.
        EXPECT_EQ(rig.engine->Files(), 0);
        EXPECT_EQ(CountOf(rig.LogTexts(), "Function: UCE() ..."), 1u);
        EXPECT_EQ(CountOf(rig.LogTexts(), "Function: Files() ..."), 2u);
        EXPECT_EQ(rig.engine->fileCount, 9);

        Reports::Get().Clear();  // the extraction's progress
        // The first argument is 1 where the files came from a package and 0 in the tests that read
        // a file of their own. The image is read through the path in its record.
        rig.engine->CheckSWVersion(1, RecordOf(rig, engine::kAmssImage).path.c_str());
        EXPECT_TRUE(rig.engine->packageHasVersionInfo);
        EXPECT_EQ(rig.engine->newSwModel, "KX-100");
        EXPECT_EQ(rig.engine->newSwVersion, "7");
        EXPECT_EQ(rig.engine->newSwVersionText, "Q6250K-ZRTA_1.2.3.7");
        EXPECT_EQ(rig.engine->newSwKey, "KEY9");
        EXPECT_EQ(rig.engine->newCustomization, "Cust_B2");
        // Messages come in a fixed order: model, version with SVN. in front, customisation name,
        // then the customisation's kind. The name is the CEFS part's file name without its
        // extension.
        const std::vector<std::pair<int, std::string>> expected = {
            {908, "KX-100"}, {901, "SVN.7"}, {933, "Cust_B2"}, {934, "CEFS"}};
        EXPECT_EQ(Messages(), expected);
        EXPECT_TRUE(Has(rig.LogTexts(), "New customization: Cust_B2"));
        // The record is also logged in full, as one line from the tag up to the zero byte.
        EXPECT_TRUE(Has(rig.LogTexts(), kRecord));

        // The part files stay until the engine exits.
        rig.engine->_BeforeExit();
        EXPECT_FALSE(fs::exists(rig.path("amss.mbn")));
        EXPECT_TRUE(fs::exists(rig.program));
    }
}

// Kinds 7 and 8 leave the parts in memory. The records then borrow the reader's bytes, so the
// package has to stay open from Files() to _BeforeExit(), unlike the file kinds, which close it at
// once.
TEST(PackageStep, MemoryKindsPointIntoThePackageUntilExit) {
    if (!HaveZipTool()) GTEST_SKIP() << "Info-ZIP zip is not installed";
    for (int kind : {7, 8}) {
        SCOPED_TRACE(kind);
        PackageRig rig;
        const std::string zip = EfsArchiveOf5000Bytes(rig);
        ASSERT_FALSE(zip.empty());

        // The AMSS image's record runs to the end of its part; the next part's bytes follow it.
        const std::string amss = std::string("image bytes\0", 12) + "O'zapft is!x;KX-100;7;TEXT 7;KEY9";
        const std::vector<mkpackage::Part> parts = {
            {"partition.mbn", 1, ToBytes("partition table")},
            {"amss.mbn", 9, ToBytes(amss)},
            {"amsshd.mbn", 8, ToBytes(std::string("HDR\0", 4))},
            {"efs_D4.Qzefs", 12, ToBytes(zip)},
            {"Cust_C3.Qvcefs", 13, ToBytes("cefs image")},
            {"x.Qsnv", 22, ToBytes("[plain]\n")},
            {"y.Qzcs", 23, ToBytes("product")},
            {"template.qcn", 25, ToBytes("qcn")},
            {"c.vt", 29, ToBytes("vantel")},
            {"Vrem.ini", 103, ToBytes("[sms]\n")},
            {"nprg6250.hex", 101, ToBytes(":00000001FF\n")},
        };
        rig.WritePackage(kind, parts);

        ASSERT_EQ(rig.engine->Files(), 0);
        // Six of the eleven parts count: the five in the placed map and the flash programmer. The
        // other five get no record from memory, only the log lines checked below.
        EXPECT_EQ(rig.engine->fileCount, 6);
        EXPECT_TRUE(rig.engine->packageOpen);
        EXPECT_TRUE(rig.engine->packageExtracted);
        EXPECT_TRUE(ReaderHoldsPackage()) << "kept open: the records point into it";
        // The need is measured from the archive's unpacked content: the 5,000 bytes are just under
        // 5 KB, and the expected figure is 6. A change in the rounding shows up here.
        EXPECT_EQ(rig.engine->efsNeededKB, 6);

        const std::map<Record, size_t> placed = {{engine::kPartitionTable, 0}, {engine::kAmssImage, 1},
                                                 {engine::kAmssHeader, 2},     {engine::kEfsArchive, 3},
                                                 {engine::kCefsImage, 4}};
        for (const auto& [record, part] : placed) {
            const engine::EngineFileRecord& r = RecordOf(rig, record);
            const Bytes& bytes = parts[part].bytes;
            // Size and pointer are asserted first, because the memcmp below reads that many bytes
            // through the record's pointer.
            ASSERT_EQ(r.size, bytes.size()) << parts[part].name;
            ASSERT_NE(r.data, nullptr);
            EXPECT_EQ(std::memcmp(r.data, bytes.data(), bytes.size()), 0) << parts[part].name;
            // Only the EFS and CEFS records keep the part's name as their path, which the
            // customisation's name is later taken from. The other records leave the path empty, as
            // there is no file behind them.
            const bool named = record == engine::kEfsArchive || record == engine::kCefsImage;
            EXPECT_EQ(r.path, named ? parts[part].name : "");
        }
        EXPECT_NE(rig.engine->flashProgrammer.data, nullptr);
        EXPECT_EQ(rig.engine->flashProgrammer.size, parts[10].bytes.size());
        // These parts are in the package, yet their records must stay empty when the parts are in
        // memory.
        for (Record r : {engine::kPlainIni, engine::kProductSpecific, engine::kQcnTemplate, engine::kCustomisationFile,
                         engine::kSmsOnExit})
            EXPECT_FALSE(RecordOf(rig, r).Present()) << r;
        const auto lines = rig.LogTexts();
        for (const char* line :
             {"Function: SearchForFiles(): ERROR, plainini from ram", "Function: SearchForFiles(): product_specific from ram",
              "Function: SearchForFiles(): ERROR, qcn_template from ram", "\tFunction: SearchForFiles(): vantel_file from ram",
              "Function: SearchForFiles(): ERROR, sms on exit from ram"})
            EXPECT_TRUE(Has(lines, line)) << line;
        // Nothing may be written to the work directory for a memory kind.
        for (const mkpackage::Part& part : parts) EXPECT_FALSE(fs::exists(rig.path(part.name))) << part.name;

        Reports::Get().Clear();  // the extraction's progress
        // The path is empty, so the version can only come from the AMSS record's bytes in memory.
        rig.engine->CheckSWVersion(1, "");
        EXPECT_TRUE(rig.engine->packageHasVersionInfo);
        EXPECT_EQ(rig.engine->newSwKey, "KEY9") << "read up to the end of the AMSS part only";
        EXPECT_EQ(rig.engine->newSwVersionText, "TEXT 7");
        // Both an EFS archive and a CEFS image are present; the customisation is Cust_C3, from the
        // CEFS image.
        const std::vector<std::pair<int, std::string>> expected = {
            {908, "KX-100"}, {901, "SVN.7"}, {933, "Cust_C3"}, {934, "CEFS"}};
        EXPECT_EQ(Messages(), expected);

        // This closes the package, so the records' data pointers may be followed only before this
        // call.
        rig.engine->_BeforeExit();
        EXPECT_FALSE(rig.engine->packageOpen);
        EXPECT_FALSE(ReaderHoldsPackage());
    }
}

// Part names come out of the package, and a name with a directory, a drive or nothing in it must
// not become a record's path. The first block goes through a real package; the second places parts
// directly in the shared state, which lets it try each name for both a file kind and a memory
// kind.
TEST(PackageStep, PartNamesOutsideTheWorkDirectoryNeverBecomePaths) {
    const char* const names[] = {"../x", "/etc/x", "..", "a\\b", "c:x", ""};
    {
        // In-memory parts keep their names: the reader hands any name over.
        PackageRig rig;
        rig.WritePackage(7, {{"partition.mbn", 1, ToBytes("table")},
                             {"../x.Qzefs", 12, ToBytes("efs")},
                             {"/etc/x.Qvcefs", 13, ToBytes("cefs")}});
        ASSERT_EQ(rig.engine->Files(), 0);
        // Only the partition table counts. A refused name costs its own part and does not fail the
        // package: Files() still returns 0.
        EXPECT_EQ(rig.engine->fileCount, 1);
        EXPECT_FALSE(RecordOf(rig, engine::kEfsArchive).Present());
        EXPECT_FALSE(RecordOf(rig, engine::kCefsImage).Present());
        EXPECT_EQ(CountOf(rig.LogTexts(), "\tFunction: SearchForFiles(): ERROR, part name refused"), 2u);
    }
    for (int kind : {5, 7}) {
        SCOPED_TRACE(kind);
        EngineRig rig;
        {
            // The lock covers just the filling of the shared state; the block ends before
            // SearchForFiles() runs, so it is not held during the search.
            std::lock_guard lock(engine::State().mutex);
            engine::State().packageKind = kind;
            for (const char* name : names) {
                engine::ExtractedPart part;
                // Type 9 is an image that a file kind records by path. For the memory kind type 13
                // is used, since there the CEFS and EFS parts are the ones whose name is kept.
                part.partType = kind == 5 ? 9 : 13;
                (kind == 5 ? part.fileName : part.name) = name;
                // The literal doubles as the part's data, so the part has a non-null pointer and a
                // size, and the name is what it is refused for.
                part.data = name;
                part.size = 1;
                engine::State().parts.push_back(part);
            }
        }
        EXPECT_EQ(rig.engine->SearchForFiles(1), 0);
        for (const engine::EngineFileRecord& r : rig.engine->fileRecords) EXPECT_FALSE(r.Present());
        // One refusal for each of the six names. The second pass expects six as well, so it relies
        // on a new rig starting with an empty parts list.
        EXPECT_EQ(CountOf(rig.LogTexts(), "\tFunction: SearchForFiles(): ERROR, part name refused"), std::size(names));
    }
}

// Each image is checked twice, idle and with the download flag raised. The parsed fields must be
// the same both times; only the messages fall away during a download.
TEST(PackageStep, VersionRecordTable) {
    struct Case {
        const char* what;
        std::string image;  // the AMSS file's bytes
        bool info;
        std::string model, version, text, key;
        std::vector<std::pair<int, std::string>> messages;
    };
    const std::string pad = std::string(100, '\xAA');
    // The padding and the record make 123 bytes, and 3,973 more in front bring the file to exactly
    // 4,096. The record then ends with the page and no zero byte follows it, so the search has to
    // stop at the file's size.
    std::string pageLong = pad + "O'zapft is!x;M;7;T;KEYZ";
    pageLong.insert(0, 4096 - pageLong.size(), 'p');
    // Longer than the 512 characters the engine keeps of a model name. The table expects the cut
    // name and still the right version, 3, from the field after it.
    const std::string longModel(600, 'm');
    // With the tag found, info is true and absent fields stay empty; text after the fourth field,
    // or a second record after the zero byte, is ignored. Without the tag the first string with
    // the build prefix becomes the version text, with trailing blanks and line ends cut off, but
    // info stays false and message 901 is empty.
    const std::vector<Case> cases = {
        {"all tokens and more", pad + '\0' + "O'zapft is!x;KX-100;7;TEXT 7;KEY9;more;and;more" + '\0' + "O'zapft is!y;OTHER",
         true, "KX-100", "7", "TEXT 7", "KEY9", {{908, "KX-100"}, {901, "SVN.7"}}},
        {"model only", "O'zapft is!x;KX-100" + std::string(1, '\0'), true, "KX-100", "", "", "",
         {{908, "KX-100"}, {901, "SVN."}}},
        {"tag only", "O'zapft is!" + std::string(1, '\0'), true, "", "", "", "", {{908, ""}, {901, "SVN."}}},
        {"no marker: the build prefix, trimmed", pad + '\0' + "Q6250K-ZRTA_1.2.3.4  \r\n" + '\0' + "Q6250K-ZRTA_9", false,
         "", "", "Q6250K-ZRTA_1.2.3.4", "", {{901, ""}}},
        {"neither", pad + "O'zapft i", false, "", "", "", "", {{901, ""}}},
        {"no zero byte before a page-sized file ends", pageLong, true, "M", "7", "T", "KEYZ",
         {{908, "M"}, {901, "SVN.7"}}},
        {"a long model name", "O'zapft is!x;" + longModel + ";3", true, longModel.substr(0, 512), "3", "", "",
         {{908, longModel.substr(0, 512)}, {901, "SVN.3"}}},
        {"empty file", "", false, "", "", "", "", {{901, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool downloading : {false, true}) {
            EngineRig rig;
            Reports::Get().Clear();
            testsupport::WriteFile(rig.path("amss.mbn"), c.image);
            {
                // The optional lets the flag object be created only for the second pass and still
                // live across the call; leaving the block destroys it before the checks.
                std::optional<engine::ActiveFlag> flag;
                if (downloading) flag.emplace(&engine::EngineState::swDownloadActive);
                EXPECT_EQ(rig.engine->CheckSWVersion(0, rig.path("amss.mbn").c_str()), 0);
            }
            EXPECT_EQ(rig.engine->packageHasVersionInfo, c.info);
            EXPECT_EQ(rig.engine->newSwModel, c.model);
            EXPECT_EQ(rig.engine->newSwVersion, c.version);
            EXPECT_EQ(rig.engine->newSwVersionText, c.text);
            EXPECT_EQ(rig.engine->newSwKey, c.key);
            EXPECT_EQ(Messages(), downloading ? decltype(c.messages){} : c.messages) << "downloading " << downloading;
            const auto lines = rig.LogTexts();
            // The search lines of bfind() must be present for an image with bytes and absent for
            // an empty one; the other lines are expected in both cases.
            for (const char* line : {"Function: CheckSWVersion() ...", "Function: GetNewSWVersion() ...",
                                     "Function: GetNewSWVersion(): DONE", "Function: bfind() ...", "Function: bfind(): DONE",
                                     "Function: CheckSWVersion(): DONE"})
                EXPECT_EQ(Has(lines, line), c.image.size() > 0 || std::strstr(line, "bfind") == nullptr) << line;
        }
    }
}

// Paths that give no readable image must count as no version record: the call still returns 0 and
// the fields are emptied.
TEST(PackageStep, VersionRecordOfAFifoMissingFileFolderOrOversizedFile) {
    EngineRig rig;
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so an engine
    // that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(rig.path("amss.mbn").c_str(), 0600), 0);
    fs::create_directories(rig.path("folder.mbn"));
    // Past 256 MiB a file is no image: not read, whatever it holds (sparse here, the record at its end).
    testsupport::WriteFile(rig.path("huge.mbn"), "");
    // One byte over the limit: 268,435,457 bytes, before the record is added behind them.
    fs::resize_file(rig.path("huge.mbn"), (uintmax_t{256} << 20) + 1);
    {
        // Opening for input as well as output keeps the existing bytes; an output stream opened
        // without it would cut the file to nothing.
        std::ofstream tail(rig.path("huge.mbn"), std::ios::in | std::ios::out | std::ios::binary);
        tail.seekp(0, std::ios::end);
        tail << kRecord;
    }
    for (const std::string& file : {rig.path("amss.mbn"), rig.path("missing.mbn"), rig.path("folder.mbn"),
                                    rig.path("huge.mbn"), std::string()}) {
        Reports::Get().Clear();
        // A leftover value shows that a failed reading clears the text and does not keep an
        // earlier version.
        rig.engine->newSwVersionText = "earlier";
        EXPECT_EQ(rig.engine->CheckSWVersion(0, file.c_str()), 0) << file;
        EXPECT_FALSE(rig.engine->packageHasVersionInfo);
        EXPECT_EQ(rig.engine->newSwVersionText, "");
    }
    std::string text = "unchanged";
    // A null path is accepted too and clears the text in the same way.
    engine::CUpdateEngine::GetNewSWVersion(text, nullptr, "O'zapft is!");
    EXPECT_EQ(text, "");
}

// The customisation is named after the CEFS image, else after the EFS archive; the service
// program's engine leaves out its kind, and the check repeated in the download says nothing.
TEST(PackageStep, CustomisationAnnouncementTable) {
    struct Case {
        const char* what;
        std::string cefs, efs;  // the records' paths
        bool service = false, downloading = false;
        std::string customisation;
        std::vector<std::pair<int, std::string>> messages;
    };
    // The name is the last path element without its last extension only: e_D4.v2.Qzefs gives
    // e_D4.v2, and the dot in the folder dir.x plays no part. Where nothing is announced, the
    // earlier name stays.
    const std::vector<Case> cases = {
        {"CEFS image", "/w/dir.x/Cust_B2.Qvcefs", "", false, false, "Cust_B2", {{933, "Cust_B2"}, {934, "CEFS"}}},
        {"EFS archive", "", "e_D4.v2.Qzefs", false, false, "e_D4.v2", {{933, "e_D4.v2"}, {934, "EFS-DELTA"}}},
        {"both: the CEFS image", "c.Qvcefs", "e.Qzefs", false, false, "c", {{933, "c"}, {934, "CEFS"}}},
        {"neither", "", "", false, false, "earlier", {}},
        {"service: no kind", "", "e.Qzefs", true, false, "e", {{933, "e"}}},
        {"during the download", "c.Qvcefs", "e.Qzefs", false, true, "earlier", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig(c.service ? engine::EngineProfile::Service() : engine::EngineProfile::EndUser());
        // The paths are written straight into the records and no such files are created, so the
        // announcement has to work from the path alone.
        RecordOf(rig, engine::kCefsImage).path = c.cefs;
        RecordOf(rig, engine::kEfsArchive).path = c.efs;
        rig.engine->newCustomization = "earlier";
        Reports::Get().Clear();  // the first initialisation's
        {
            std::optional<engine::ActiveFlag> flag;
            if (c.downloading) flag.emplace(&engine::EngineState::swDownloadActive);
            EXPECT_EQ(rig.engine->CheckSWVersion(0, ""), 0);
        }
        EXPECT_EQ(rig.engine->newCustomization, c.customisation);
        std::vector<std::pair<int, std::string>> expected;
        // The empty version message comes first, before the customisation's messages, because
        // there is no image to read.
        if (!c.downloading) expected.emplace_back(901, "");  // no version record
        expected.insert(expected.end(), c.messages.begin(), c.messages.end());
        EXPECT_EQ(Messages(), expected);
        // For the cases without an announcement this also checks that the kept name, earlier, is
        // not logged as new.
        EXPECT_EQ(Has(rig.LogTexts(), "New customization: " + c.customisation), !c.messages.empty());
    }
}

// The EFS archive found in the work directory is measured for the end-user program's free-space
// check; the service program's engine has none and leaves it.
TEST(PackageStep, EfsArchiveInTheWorkDirectoryIsMeasuredByProfile) {
    if (!HaveZipTool()) GTEST_SKIP() << "Info-ZIP zip is not installed";
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service" : "end user");
        EngineRig rig(service ? engine::EngineProfile::Service() : engine::EngineProfile::EndUser());
        const std::string zip = EfsArchiveOf5000Bytes(rig);
        ASSERT_FALSE(zip.empty());
        testsupport::WriteFile(rig.path("efs_D4.Qzefs"), zip);
        // The search returns the number of files found. Both profiles record the archive; they
        // differ only in whether its unpacked size is worked out.
        EXPECT_EQ(rig.engine->SearchForFiles(0), 1);
        EXPECT_EQ(RecordOf(rig, engine::kEfsArchive).path, rig.path("efs_D4.Qzefs"));
        EXPECT_EQ(rig.engine->efsNeededKB, service ? 0 : 6);
    }
}

// The image is cut to nothing between its reading and the search (at the search's first log
// line, through the log's clock), as a copy over it in the work directory would: the search keeps
// to the bytes it read, and the process lives on.
std::string g_cutImage;
// The log clock is a plain function without arguments, so the line count and the image's path
// reach it through globals.
int g_logLines = 0;
long long CutImageAtSecondLogLine() {
    // The first log line belongs to GetNewSWVersion() and the second to bfind(), by which time the
    // image must have been read. Testing for exactly 2 cuts the file once.
    if (++g_logLines == 2) {
        EXPECT_EQ(::truncate(g_cutImage.c_str(), 0), 0);
    }
    return 0;
}

TEST(PackageStep, VersionRecordOfAnImageCutShortWhileItIsSearched) {
    EngineRig rig;
    g_cutImage = rig.path("amss.mbn");
    // The 64 KiB in front place the record well beyond the first pages. Had the engine mapped the
    // file, touching those pages after the cut would end the process with SIGBUS.
    testsupport::WriteFile(g_cutImage, std::string(64 * 1024, 'i') + kAmss);
    g_logLines = 0;
    // Installed right before the call, with the count at zero, so no earlier log line can use up
    // the count. It is taken out again directly afterwards, before any check can log or end the
    // test.
    engine::SetLogClock(&CutImageAtSecondLogLine);
    std::string text;
    engine::CUpdateEngine::GetNewSWVersion(text, g_cutImage.c_str(), "O'zapft is!");
    engine::SetLogClock(nullptr);
    // Together with the file size below, this shows that the cut really took place during the
    // call; without it the test would pass without proving anything.
    EXPECT_GE(g_logLines, 2);
    EXPECT_EQ(fs::file_size(g_cutImage), 0u);
    EXPECT_EQ(text, kRecord);
    const auto lines = rig.LogTexts();
    EXPECT_TRUE(Has(lines, "Function: bfind() ...")) << "the file was read before the search";
}

// The fixed sequence: the work directory's files by name, case ignored.
TEST(PackageStep, FixedSequenceNameTable) {
    using Expect = std::map<Record, std::string>;
    // Files and FIFOs are created by name, and records gives the file name expected for each
    // record. Any record not listed must end up empty.
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> fifos;
        Expect records;
        std::vector<std::string> lines;
    };
    // Matching ignores case, but which file comes first does not: Cust.Qvcefs wins over
    // a_second.Qvcefs because capital letters sort before small ones in byte order. A mark such as
    // .qcsblhd begins with .qcsbl, so a header has to be recognised before its image. FIFOs are
    // passed over, and a later regular file can still fill the record.
    const std::vector<Case> cases = {
        {".mbn names, any case; .Q* names left out",
         {"PARTITION.MBN", "Qcsblhd_cfgdata.mbn", "qcsbl.mbn", "OemSbl.mbn", "oemsblhd.mbn", "AMSS.mbn", "amsshd.MBN",
          "obl.mbn", "pbl.mbn", "other.qpart"},
         {},
         {{engine::kPartitionTable, "PARTITION.MBN"}, {engine::kChipsetSblHeader, "Qcsblhd_cfgdata.mbn"},
          {engine::kChipsetSbl, "qcsbl.mbn"}, {engine::kOemSbl, "OemSbl.mbn"}, {engine::kOemSblHeader, "oemsblhd.mbn"},
          {engine::kAmssImage, "AMSS.mbn"}, {engine::kAmssHeader, "amsshd.MBN"}, {engine::kOtpBootLoader, "obl.mbn"},
          {engine::kPrimaryBootLoader, "pbl.mbn"}},
         {}},
        {".Q* marks: a header is never taken for its image",
         {"a.qcsblhd", "b.QCSBL", "c.Qapphd", "d.qapp", "e.QPART", "f.qoemsbhd", "g.qoemsbl", "h.qobl", "i.qpbl"},
         {},
         {{engine::kChipsetSblHeader, "a.qcsblhd"}, {engine::kChipsetSbl, "b.QCSBL"}, {engine::kAmssHeader, "c.Qapphd"},
          {engine::kAmssImage, "d.qapp"}, {engine::kPartitionTable, "e.QPART"}, {engine::kOemSblHeader, "f.qoemsbhd"},
          {engine::kOemSbl, "g.qoemsbl"}, {engine::kOtpBootLoader, "h.qobl"}, {engine::kPrimaryBootLoader, "i.qpbl"}},
         {}},
        {"the first file of a record in name order", {"b_amss.mbn", "a_amss.mbn"}, {}, {{engine::kAmssImage, "a_amss.mbn"}}, {}},
        {"a FIFO named like an image is no file", {"x.qapp"}, {"amss.mbn"}, {{engine::kAmssImage, "x.qapp"}}, {}},
        {"nothing", {"readme.txt"}, {"partition.mbn"}, {}, {"Function: SearchForFiles(): didnt find any mbn and *.Q* files"}},
        {"support files",
         {"Cust.Qvcefs", "a_second.Qvcefs", "n.QSNV", "p.qzcs", "template_a.qcn", "Template_b.brt", "ftm_c.brt", "e.Qzefs",
          "c.vt", "backup_list.csv", "unwanted_1.txt", "nprg6250.hex", "VREM.INI", "template_x.txt"},
         {},
         {{engine::kCefsImage, "Cust.Qvcefs"}, {engine::kPlainIni, "n.QSNV"}, {engine::kProductSpecific, "p.qzcs"},
          {engine::kQcnTemplate, "template_a.qcn"}, {engine::kTemplateNvBackup, "Template_b.brt"},
          {engine::kFactoryNvBackup, "ftm_c.brt"}, {engine::kEfsArchive, "e.Qzefs"}, {engine::kCustomisationFile, "c.vt"},
          {engine::kBackupList, "backup_list.csv"}, {engine::kUnwantedList, "unwanted_1.txt"},
          {engine::kSmsOnExit, "VREM.INI"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineRig rig;
        // Each file holds just its own name, so e.Qzefs is not a real archive and its needed space
        // is expected to be 0.
        for (const std::string& f : c.files) testsupport::WriteFile(rig.path(f), f);
        for (const std::string& f : c.fifos) ASSERT_EQ(::mkfifo(rig.path(f).c_str(), 0600), 0);
        // The flash programmer has no entry in the record array and adds one to the count. The
        // support files give 11 records and the programmer, 12 in all; a_second.Qvcefs and
        // template_x.txt add nothing.
        const bool programmer = std::count(c.files.begin(), c.files.end(), "nprg6250.hex") > 0;

        EXPECT_EQ(rig.engine->SearchForFiles(0), static_cast<int>(c.records.size()) + (programmer ? 1 : 0));
        for (size_t r = 0; r < engine::kRecordCount; ++r) {
            const auto found = c.records.find(static_cast<Record>(r));
            EXPECT_EQ(rig.engine->fileRecords[r].path, found != c.records.end() ? rig.path(found->second) : "") << r;
        }
        EXPECT_EQ(rig.engine->flashProgrammer.path, programmer ? rig.path("nprg6250.hex") : "");
        std::vector<std::string> lines = c.lines;
        if (programmer) {
            // The paths of the last four support files are logged, in their order.
            for (const char* f : {"backup_list.csv", "unwanted_1.txt", "nprg6250.hex", "VREM.INI"}) lines.push_back(rig.path(f));
            EXPECT_EQ(rig.engine->efsNeededKB, 0) << "an archive that does not open counts nothing";
        }
        std::vector<std::string> logged = rig.LogTexts();
        // Comparison starts at the search's own first line, which leaves out what the engine
        // logged while it was set up.
        const auto first = std::find(logged.begin(), logged.end(), "Function: SearchForFiles() ...");
        ASSERT_NE(first, logged.end());
        std::vector<std::string> expected = {"Function: SearchForFiles() ..."};
        expected.insert(expected.end(), lines.begin(), lines.end());
        expected.push_back("Function: SearchForFiles(): DONE");
        std::vector<std::string> got(first, logged.end());
        // The lines from measuring the EFS archive are dropped by their beginnings; the rest must
        // match exactly, in order and with nothing extra.
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [](const std::string& l) { return l.rfind("Function: GetZipSize", 0) == 0 ||
                                                                   l.rfind("Function: DownloadEFS", 0) == 0; }),
                  got.end());
        EXPECT_EQ(got, expected);
    }
}

// Without a package the search runs again on every look for a phone: each run takes what the
// folder holds then, as a first run would.
TEST(PackageStep, FixedSequenceSearchedAgainTakesTheFolderAsItIsNow) {
    EngineRig rig;
    testsupport::WriteFile(rig.path("b_amss.mbn"), "b");
    testsupport::WriteFile(rig.path("b.Qvcefs"), "b");
    EXPECT_EQ(rig.engine->SearchForFiles(0), 2);
    EXPECT_EQ(RecordOf(rig, engine::kAmssImage).path, rig.path("b_amss.mbn"));

    testsupport::WriteFile(rig.path("a_amss.mbn"), "a");
    testsupport::WriteFile(rig.path("a.Qvcefs"), "a");
    // The new names sort before the old ones and take over both records. The result is still 2, so
    // the count starts afresh and the second file of a kind adds nothing.
    EXPECT_EQ(rig.engine->SearchForFiles(0), 2);
    EXPECT_EQ(RecordOf(rig, engine::kAmssImage).path, rig.path("a_amss.mbn"));
    EXPECT_EQ(RecordOf(rig, engine::kCefsImage).path, rig.path("a.Qvcefs"));

    // The recorded image is deleted and the other renamed, so a record kept from the run before
    // would point at a file that is gone.
    fs::remove(rig.path("a_amss.mbn"));
    fs::rename(rig.path("b_amss.mbn"), rig.path("c_amss.mbn"));
    EXPECT_EQ(rig.engine->SearchForFiles(0), 2);
    EXPECT_EQ(RecordOf(rig, engine::kAmssImage).path, rig.path("c_amss.mbn"));
}

TEST(PackageStep, SearchForUCCTakesTheFirstPackageFile) {
    EngineRig rig;
    EXPECT_EQ(rig.engine->SearchForUCC(), 0);
    EXPECT_TRUE(Has(rig.LogTexts(), "Function: SearchForUCC(), cant find file"));
    EXPECT_EQ(rig.engine->packagePath, "");

    // The FIFO sorts first of the three names, yet it must be skipped. Of the two regular files
    // A.UCC is taken although b.ucc was created earlier: name order decides, and the extension's
    // case does not matter.
    ASSERT_EQ(::mkfifo(rig.path("0.ucc").c_str(), 0600), 0);
    testsupport::WriteFile(rig.path("b.ucc"), "b");
    testsupport::WriteFile(rig.path("A.UCC"), "a");
    EXPECT_EQ(rig.engine->SearchForUCC(), 1);
    EXPECT_EQ(rig.engine->packagePath, rig.path("A.UCC"));
    EXPECT_TRUE(Has(rig.LogTexts(), "Function: SearchForUCC(): DONE"));
}

}  // namespace
