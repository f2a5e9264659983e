// Where each program's engine finds its package and flash programmers, which programmer a phone
// gets, and the files the service engine reports as found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "service_rig.h"
#include "uce.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

// An engine of either program whose own file is given by the test, with the demo key trusted.
struct PackageRig : enginetest::EngineRig {
    std::string program = path("program");

    explicit PackageRig(Program p) : EngineRig(MakerFor(p)) {
        TrustDemoKey(env);
        engine::SetOwnProgramPath(program);
        testsupport::WriteFile(program, "\x7f" "ELF a program without a package");
        Reports::Get().Clear();
    }
    ~PackageRig() {
        engine::SetOwnProgramPath("");
        UCE_ClosePackage();
    }
    // A package whose partition table part carries its name, so the test can tell which one was opened.
    std::string Package(int kind, const std::string& tag, std::vector<mkpackage::Part> more = {}) const {
        std::vector<mkpackage::Part> parts{{"partition.mbn", engine::kPartitionTablePart, ToBytes("table of " + tag)},
                                           {"amss.mbn", engine::kAmssPart, ToBytes("amss of " + tag)}};
        parts.insert(parts.end(), more.begin(), more.end());
        return PackageBytes(kind, parts);
    }
    std::string Opened() const {
        const std::string& table = engine->fileRecords[engine::kPartitionTable].path;
        if (table.empty()) return "";
        return testsupport::ReadFile(table);
    }
};

TEST(ServicePackage, AUccFileComesFirstThenTheProgramsOwnFileThenLooseFiles) {
    enum class Content { Package, Garbage, Fifo, Folder };
    struct Expect {
        int files;
        int iUCC;
        std::string path;    // the file name of packagePath
        std::string opened;  // the package whose parts are held ("loose": the work directory's)
    };
    struct Case {
        const char* name;
        std::map<std::string, Content> workDir;
        bool ownPackage;
        Expect service, endUser;
    };
    const Case cases[] = {
        {"two *.ucc files: the first by name",
         {{"b.ucc", Content::Package}, {"a.ucc", Content::Package}},
         true,
         {0, 1, "a.ucc", "table of a.ucc"},
         {0, 1, "program", "table of program"}},
        {"a *.ucc in capitals",
         {{"UPDATE.UCC", Content::Package}},
         false,
         {0, 1, "UPDATE.UCC", "table of UPDATE.UCC"},
         {-1, 1, "program", ""}},
        {"no *.ucc: the program's own file", {}, true, {0, 1, "program", "table of program"}, {0, 1, "program", "table of program"}},
        {"no package anywhere: the loose files", {}, false, {0, 0, "program", "loose"}, {-1, 1, "program", ""}},
        {"a *.ucc that does not open ends the step",
         {{"a.ucc", Content::Garbage}, {"b.ucc", Content::Package}},
         true,
         {-1, 1, "a.ucc", ""},
         {0, 1, "program", "table of program"}},
        {"a FIFO or a folder named *.ucc is no package",
         {{"a.ucc", Content::Fifo}, {"b.ucc", Content::Folder}},
         true,
         {0, 1, "program", "table of program"},
         {0, 1, "program", "table of program"}},
    };
    for (const Program p : {Program::Service, Program::EndUser}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(p)) + ": " + c.name);
            PackageRig rig(p);
            testsupport::WriteFile(rig.path("partition.mbn"), "loose");
            for (const auto& [name, content] : c.workDir) {
                const std::string at = rig.path(name);
                if (content == Content::Package) testsupport::WriteFile(at, rig.Package(5, name));
                if (content == Content::Garbage) testsupport::WriteFile(at, "not a package");
                if (content == Content::Fifo) {
                    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                }
                if (content == Content::Folder) fs::create_directory(at);
            }
            if (c.ownPackage) testsupport::WriteFile(rig.program, rig.Package(5, "program", {}));
            const Expect& want = p == Program::Service ? c.service : c.endUser;

            EXPECT_EQ(rig.engine->Files(), want.files);
            EXPECT_EQ(rig.engine->iUCC_exist, want.iUCC);
            EXPECT_EQ(NameOf(rig.engine->packagePath), want.path);
            EXPECT_EQ(rig.Opened(), want.opened);
            rig.engine->_BeforeExit();
        }
    }
}

// Up to four service programs share a work directory: each one's parts go into a private folder
// of its own there, which it removes at exit without following a link out of it, and never over a
// file of the work directory.
TEST(ServicePackage, APackagesPartsGoIntoAFolderOfTheProgramsOwn) {
    for (const int kind : {5, 6, 7}) {
        SCOPED_TRACE(kind);
        PackageRig rig(Program::Service);
        testsupport::WriteFile(rig.path("update.ucc"), rig.Package(kind, "update.ucc"));
        testsupport::WriteFile(rig.path("amss.mbn"), "another program's part");
        ASSERT_EQ(rig.engine->Files(), 0);
        const std::string folder = Probe(*rig.engine).PartsFolderPath();
        const std::string amss = rig.engine->fileRecords[engine::kAmssImage].path;
        if (kind == 7) {
            EXPECT_EQ(folder, "");  // parts kept in memory need none
            EXPECT_FALSE(rig.engine->fileRecords[engine::kAmssImage].HasPath());
        } else {
            ASSERT_FALSE(folder.empty());
            EXPECT_EQ(fs::path(folder).parent_path(), fs::path(rig.env.dir().path()));
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(amss, folder + "/amss.mbn");
            EXPECT_EQ(testsupport::ReadFile(amss), "amss of update.ucc");
            // Links put into the folder meanwhile go with it; what they point at stays.
            fs::remove(amss);
            fs::create_symlink(rig.path("amss.mbn"), amss);
            fs::create_directory(rig.path("kept"));
            testsupport::WriteFile(rig.path("kept/file"), "kept");
            fs::create_directory_symlink(rig.path("kept"), folder + "/kept");
        }
        rig.engine->_BeforeExit();
        if (!folder.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
            EXPECT_EQ(testsupport::ReadFile(rig.path("kept/file")), "kept");
        }
        EXPECT_EQ(testsupport::ReadFile(rig.path("amss.mbn")), "another program's part");
        EXPECT_TRUE(fs::exists(rig.path("update.ucc")));
    }
}

// Without a package the service engine looks up three fixed programmer names for its slots;
// the end-user engine takes the first "nprg62*.hex".
TEST(ServicePackage, ProgrammersOfTheWorkDirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> fifos;
        std::array<std::string, 4> slots;  // service: slots 0 to 3
        std::string endUser;               // end user: the flash programmer's file
    };
    const Case cases[] = {
        {"all three and another", {"nprg6299.hex", "nprg6280.hex", "nprg6275.hex", "nprg6250sec.hex"}, {},
         {"", "nprg6250sec.hex", "nprg6275.hex", "nprg6280.hex"}, "nprg6250sec.hex"},
        {"a name in capitals", {"NPRG6275.HEX"}, {}, {"", "", "NPRG6275.HEX", ""}, "NPRG6275.HEX"},
        {"only another", {"nprg6299.hex"}, {}, {"", "", "", ""}, "nprg6299.hex"},
        {"a FIFO is no programmer", {"nprg6275.hex"}, {"nprg6280.hex"}, {"", "", "nprg6275.hex", ""}, "nprg6275.hex"},
        {"none", {}, {}, {"", "", "", ""}, ""},
    };
    for (const Program p : {Program::Service, Program::EndUser}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(p)) + ": " + c.name);
            enginetest::EngineRig rig(MakerFor(p));
            for (const std::string& f : c.files) testsupport::WriteFile(rig.path(f), ":00000001FF\n");
            for (const std::string& f : c.fifos) {
                ASSERT_EQ(::mkfifo(rig.path(f).c_str(), 0600), 0);
            }
            rig.engine->SearchForFiles(0);
            if (p == Program::EndUser) {
                EXPECT_EQ(NameOf(rig.engine->flashProgrammer.path), c.endUser);
                continue;
            }
            for (size_t slot = 0; slot < 4; ++slot)
                EXPECT_EQ(NameOf(Probe(*rig.engine).programmerPaths[slot]), c.slots[slot]) << slot;
            // A later search tells what the folder holds then.
            for (const std::string& f : c.files) fs::remove(rig.path(f));
            rig.engine->SearchForFiles(0);
            for (const std::string& slotPath : Probe(*rig.engine).programmerPaths) EXPECT_EQ(slotPath, "");
        }
    }
}

// Every file found, in one table: each path once, with its code, in this order; the factory NV
// backup is found but not reported. The end-user engine reports none.
TEST(ServicePackage, FoundFilesGoldenTable) {
    const std::vector<std::pair<int, std::string>> golden = {
        {936, "nprg6250sec.hex"},
        {937, "nprg6275.hex"},
        {938, "nprg6280.hex"},
        {950, "partition.mbn"},
        {951, "obl.mbn"},
        {952, "pbl.mbn"},
        {953, "qcsbl.mbn"},
        {954, "qcsblhd_cfgdata.mbn"},
        {955, "oemsbl.mbn"},
        {956, "oemsblhd.mbn"},
        {957, "amss.mbn"},
        {958, "amsshd.mbn"},
        {963, "KALVO_EU01_GEN_0007.Qvcefs"},
        {964, "template_eu.qcn"},
        {965, "template_eu.brt"},
        {966, "plain.Qsnv"},
        {967, "product.Qzcs"},
        {968, "custom.vt"},
        {969, "KALVO_EU01_GEN_0007.Qzefs"},
        {970, "backup_nv.csv"},
        {971, "Vrem.ini"},
        {972, "unwanted_files.txt"},
    };
    for (const Program p : {Program::Service, Program::EndUser}) {
        SCOPED_TRACE(NameOf(p));
        enginetest::EngineRig rig(MakerFor(p));
        for (const auto& [code, name] : golden) testsupport::WriteFile(rig.path(name), name);
        testsupport::WriteFile(rig.path("FTM_factory.brt"), "factory");
        Reports::Get().Clear();
        rig.engine->SearchForFiles(0);
        EXPECT_EQ(rig.engine->fileRecords[engine::kFactoryNvBackup].path, rig.path("FTM_factory.brt"));
        std::vector<std::pair<int, std::string>> expected;
        if (p == Program::Service)
            for (const auto& [code, name] : golden) expected.emplace_back(code, rig.path(name));
        EXPECT_EQ(Messages(), expected);
    }
}

// A package's parts: the programmer part fills slot 0 for a package of files, in its parts folder;
// a package kept in memory reports nothing.
TEST(ServicePackage, FoundFilesOfAPackage) {
    for (const int kind : {5, 7}) {
        SCOPED_TRACE(kind);
        PackageRig rig(Program::Service);
        testsupport::WriteFile(rig.path("update.ucc"),
                               rig.Package(kind, "u", {{"nprg6275.hex", engine::kProgrammerPart, ToBytes(":00000001FF\n")}}));
        ASSERT_EQ(rig.engine->Files(), 0);
        ServiceProbe& e = Probe(*rig.engine);
        if (kind == 7) {
            EXPECT_TRUE(Messages().empty()) << Messages().size();
            EXPECT_EQ(e.programmerPaths[0], "");
            EXPECT_TRUE(e.flashProgrammer.HasData());
            EXPECT_EQ(e.platform, service::ServiceUpdateEngine::kPlatformUnknown);
            continue;
        }
        const std::string folder = e.PartsFolderPath();
        const std::vector<Message> expected = {{935, folder + "/nprg6275.hex"},
                                               {950, folder + "/partition.mbn"},
                                               {957, folder + "/amss.mbn"}};
        EXPECT_EQ(MessagesOf({935, 936, 937, 938, 950, 957}), expected);
        EXPECT_EQ(e.platform, 0);
    }
}

}  // namespace
