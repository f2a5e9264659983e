/*
 * Runs the engine's steps for the phone's file system against a simulated phone: unpacking a zip
 * archive onto it, deleting the entries of a list, checking free space, and the path and line
 * helpers below these. The archive tests follow one path: build a rig, put the input into the
 * engine's file record and the package kind into the shared engine state, call the step, then
 * compare the phone's tree, the log and the reported codes. Archives come from the zip tool or a
 * Python script, and a test skips itself when its tool is absent.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_state.h"
#include "engine/zip_archive.h"
#include "engine_rig.h"

namespace {

using enginetest::Reports;

// A phone rig whose reports start after the engine's own first message.
struct PhoneEngineRig : enginetest::PhoneEngineRig {
    // The base rig is fully built before this body runs, so whatever its construction reported is
    // dropped here. Tests compare Codes() with exact lists, and Reports is shared by the whole
    // process, so a leftover code would fail them.
    PhoneEngineRig() { Reports::Get().Clear(); }
};
using phonesim::EfsOp;
namespace fs = std::filesystem;

// The path is relative, with "/" between its parts and no leading slash. Tests put a "/" in front
// to get the name on the phone.
struct TreeFile {
    std::string path;
    std::string bytes;
};

// Byte i is (i * 31 + seed * 17 + 7) modulo 256, so seed 1 starts 24, 55, 86. As 31 is odd, 256
// bytes in a row take in each byte value once, zero and line ends included, which shows up any
// handling of the contents as text.
std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 17 + 7) & 0xFF);
    return s;
}

// The shell's own lookup decides: "command -v" exits with 0 only when it finds the name. The name
// goes into the command unquoted, so it has to be a plain word.
bool HasTool(const char* tool) {
    std::string command = "command -v ";
    command += tool;
    command += " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes the files below folder/src and zips the top names there with Info-ZIP zip.
std::string MakeInfoZip(const std::string& folder, const std::vector<TreeFile>& files, bool folderEntries) {
    // The paths stand between single quotes in the shell command below, so neither the folder nor
    // a top name may contain one. The folder itself need not exist yet, as create_directories
    // makes the whole chain for the first file.
    const std::string src = folder + "/src";
    std::set<std::string> tops;
    for (const TreeFile& f : files) {
        fs::create_directories(fs::path(src + "/" + f.path).parent_path());
        testsupport::WriteFile(src + "/" + f.path, f.bytes);
        // "brew/mod/app.bin" gives "brew". A name without a slash, such as "top.txt", makes find
        // return npos, and substr then takes all of it. The set names each top once, however many
        // files lie below it.
        tops.insert(f.path.substr(0, f.path.find('/')));
    }
    const std::string archive = folder + "/efs.zip";
    // Changing into src first keeps the stored names relative to it, and "&&" stops zip from
    // running in the wrong folder if that fails.
    std::string command = "cd '" + src + "' && zip -q -r";
    // With -D zip stores files only, so the folders have to be worked out from the file names.
    if (!folderEntries) command += " -D";
    command += " '" + archive + "'";
    for (const std::string& top : tops) command += " '" + top + "'";
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string. After a failure here the path is still returned, and the caller's own checks go on
    // to fail.
    EXPECT_TRUE(Run(command)) << command;
    return archive;
}

// Archives Info-ZIP will not make: unsafe names, links, sizes that lie. One run makes
// <folder>/<n>.zip for the n-th kind named.
constexpr const char* kCraftScript = R"(import struct, sys, zipfile
def patch(out, name, size):
    data = bytearray(open(out, 'rb').read())
    for sig, name_len_at, name_at, size_at in ((b'PK\x03\x04', 26, 30, 22), (b'PK\x01\x02', 28, 46, 24)):
        i = data.find(sig)
        while i >= 0:
            n = struct.unpack_from('<H', data, i + name_len_at)[0]
            if bytes(data[i + name_at:i + name_at + n]) == name.encode():
                struct.pack_into('<I', data, i + size_at, size)
            i = data.find(sig, i + 4)
    open(out, 'wb').write(data)
def craft(out, kind):
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('good.txt', 'good')
        if kind == 'link':
            info = zipfile.ZipInfo('link')
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            z.writestr(info, '/etc/passwd')
        elif kind == 'subfolder':
            for name in ('x/y/z/', 'x/y/'):
                z.writestr(zipfile.ZipInfo(name), '')
            z.writestr('x/y/z/deep.txt', 'deep')
            z.writestr('x/y/top.txt', 'top')
        elif kind == 'wide':
            for k in range(40):
                z.writestr('%02d/' % k + 'a/' * 509 + 'f', '')
        elif kind == 'deep':
            z.writestr('d/' * 600 + 'deep.txt', 'evil')
        elif kind in ('huge', 'short', 'long'):
            z.writestr('data.bin', bytes(range(256)) * 4)
        else:
            z.writestr(zipfile.ZipInfo(kind), 'evil')
    sizes = {'huge': 0x7FFFFFFF, 'short': 512, 'long': 2048}
    if kind in sizes:
        patch(out, 'data.bin', sizes[kind])
for n, kind in enumerate(sys.argv[2:]):
    craft('%s/%d.zip' % (sys.argv[1], n), kind)
)";

// The crafted archives' paths, in the order of kinds.
std::vector<std::string> MakeCrafted(const std::string& folder, const std::vector<std::string>& kinds) {
    // The script takes the folder and then the kinds. Each archive starts with the ordinary entry
    // good.txt; a kind the script does not know is used as the name of a second entry holding
    // "evil". For the three size kinds, patch overwrites the unpacked size of data.bin in both the
    // local header and the central directory, so the two agree on the false value: the real size
    // is 1,024 bytes, and "short" claims 512.
    const std::string script = folder + "/craft.py";
    testsupport::WriteFile(script, kCraftScript);
    std::string command = "python3 '" + script + "' '" + folder + "'";
    // Single quotes keep the shell from reading the backslash in a kind such as "\abs.txt".
    for (const std::string& kind : kinds) command += " '" + kind + "'";
    EXPECT_TRUE(Run(command)) << command;
    std::vector<std::string> archives;
    // Numbering from 0 has to match the '%s/%d.zip' in the script, since this path is the only
    // link between a kind and its archive.
    for (size_t n = 0; n < kinds.size(); ++n) archives.push_back(folder + "/" + std::to_string(n) + ".zip");
    return archives;
}

// Lists the top level only. directory_iterator promises no order, so the names are sorted to let
// two listings be compared directly.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool HasTempFolder(const std::string& folder) {
    const std::vector<std::string> names = Names(folder);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test and
    // whatever follows "tempEFSRoot" does not matter.
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("tempEFSRoot", 0) == 0; });
}

// Gives one line per entry in the order of the phone's listing: "/x/" for a folder, "/good.txt 4"
// for a file of four bytes. Contents are left out, so tests that care about them read the file
// itself.
std::string TreeText(const std::vector<phonesim::EfsEntry>& tree) {
    std::string text;
    for (const auto& e : tree) {
        text += e.path;
        text += e.directory ? "/" : " ";
        if (!e.directory) text += std::to_string(e.data.size());
        text += '\n';
    }
    return text;
}

// The archive handed to the engine as the package would: a file (kind 5) or its bytes (kind 7).
struct ArchiveInput {
    // In the memory form the engine's record points into this string and holds no copy, so the
    // ArchiveInput has to stay alive and unchanged until the step is over.
    std::string bytes;
    // Sets the record and the package kind together under the state's lock. The path argument is
    // used for the file form only; in memory the record gets a bare name and the bytes. Call it
    // before the step, with the same inMemory that Download gets.
    void Hand(PhoneEngineRig& rig, bool inMemory, const std::string& path) const {
        engine::EngineFileRecord& r = rig.engine->fileRecords[engine::kEfsArchive];
        std::lock_guard lock(engine::State().mutex);
        if (inMemory) {
            engine::State().packageKind = 7;
            r.path = "efs.qzefs";
            r.data = reinterpret_cast<const uint8_t*>(bytes.data());
            r.size = static_cast<uint32_t>(bytes.size());
        } else {
            engine::State().packageKind = 5;
            r.path = path;
        }
    }
};

// Both forms return 0 for success and -1 for failure, which lets a test run the same checks over
// either.
int Download(PhoneEngineRig& rig, bool inMemory) {
    return inMemory ? rig.engine->DownloadEFSRam() : rig.engine->DownloadEFS();
}

// Matches anywhere in the log, not whole lines. A leading tab or a closing "\n" in the searched
// text is therefore part of the check, as in ": Error\n".
bool LogHas(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST(DownloadEfs, InfoZipArchivesReachThePhoneFromFileAndFromMemory) {
    if (!HasTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    // Covers nested folders, binary contents, an empty file and a file at the top level that needs
    // no folder at all.
    const std::vector<TreeFile> tree = {{"brew/mod/app.bin", Pattern(1500, 1)},
                                        {"brew/mod/sub/cfg.txt", "volume=3\n"},
                                        {"brew/empty.txt", ""},
                                        {"top.txt", Pattern(40, 2)}};
    // Neither /a nor /a/b holds a file of its own kind beside the one path, so both folders can be
    // learned only from "a/b/only.txt" when zip stores no folder entries.
    const std::vector<TreeFile> deepOnly = {{"a/b/only.txt", "only"}};
    const struct {
        const char* name;
        std::vector<TreeFile> files;
        bool folderEntries;
        const char* folders;  // the phone's folders afterwards
    } cases[] = {
        {"with folder entries", tree, true, "/brew /brew/mod /brew/mod/sub"},
        {"without folder entries", tree, false, "/brew /brew/mod /brew/mod/sub"},
        {"one file two folders deep", deepOnly, false, "/a /a/b"},
    };
    for (const auto& c : cases) {
        // The file run comes first and leaves its tree here for the memory run to be compared
        // with, so the order false, true in the loop matters.
        std::string expectedTree;
        for (bool inMemory : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inMemory ? ", memory" : ", file"));
            PhoneEngineRig rig;
            // The archive is built inside the rig's folder and must exist before the listing in
            // "before" is taken; otherwise its folder would look like something the step left
            // behind.
            const std::string archive = MakeInfoZip(rig.path("archive"), c.files, c.folderEntries);
            const ArchiveInput input{testsupport::ReadFile(archive)};
            input.Hand(rig, inMemory, archive);
            const std::vector<std::string> before = Names(rig.env.dir().path());

            ASSERT_EQ(Download(rig, inMemory), 0);
            // Contents are compared byte for byte, since the tree text below shows sizes only.
            for (const TreeFile& f : c.files) EXPECT_EQ(rig.phone.efsFile("/" + f.path), phonesim::Bytes(f.bytes.begin(), f.bytes.end())) << f.path;
            std::string folders;
            for (const auto& e : rig.phone.efsTree()) {
                if (!e.directory) continue;
                if (!folders.empty()) folders += ' ';
                folders += e.path;
            }
            EXPECT_EQ(folders, c.folders);
            // The memory form gives the same tree and leaves no file behind; the file form
            // leaves no temporary folder.
            const std::string treeText = TreeText(rig.phone.efsTree());
            if (inMemory) {
                EXPECT_EQ(treeText, expectedTree);
            }
            expectedTree = treeText;
            EXPECT_EQ(Names(rig.env.dir().path()), before);

            const std::string log = rig.Log();
            const std::string fn = inMemory ? "DownloadEFSRam()" : "DownloadEFS()";
            // The two sides must agree: the warning appears exactly when the archive was made
            // without folder entries. It is only a warning, as the step has already returned 0 by
            // now.
            EXPECT_EQ(LogHas(log, "\tFunction: " + fn + ": WARNING, incorrect zip format"), !c.folderEntries);
            EXPECT_TRUE(LogHas(log, "Function: " + fn + ": DONE"));
            EXPECT_TRUE(Reports::Get().Codes().empty());
            // The bar ends at the top of the step's window (15 of the first initialisation).
            ASSERT_FALSE(Reports::Get().All().empty());
            EXPECT_EQ(Reports::Get().All().back().progress, 15);
        }
    }
}

TEST(DownloadEfs, UnsafeOrLyingArchivesAreRefusedBeforeAnythingIsWritten) {
    if (!HasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // Here "opened" is what opening alone must answer. It also tells at which stage the step has
    // to fail, which picks the error text expected in the log.
    const struct {
        const char* kind;
        engine::ZipOpenResult opened;
    } cases[] = {
        {"../evil.txt", engine::ZipOpenResult::Unsafe},
        {"ok/../../evil.txt", engine::ZipOpenResult::Unsafe},
        {"/abs.txt", engine::ZipOpenResult::Unsafe},
        {"\\abs.txt", engine::ZipOpenResult::Unsafe},
        {"C:/win.txt", engine::ZipOpenResult::Unsafe},
        {"link", engine::ZipOpenResult::Unsafe},
        {"deep", engine::ZipOpenResult::Unsafe},  // 600 folders: no phone path is that long
        {"huge", engine::ZipOpenResult::TooLarge},
        {"short", engine::ZipOpenResult::Ok},  // found out while extracting
        {"long", engine::ZipOpenResult::Ok},
    };
    // The archives are crafted once, outside the rigs' folders, and shared by the runs. Each run
    // still gets a new rig, so nothing a failed step left could hide in the next.
    const testsupport::TempDir crafted;
    std::vector<std::string> kinds;
    for (const auto& c : cases) kinds.push_back(c.kind);
    const std::vector<std::string> archives = MakeCrafted(crafted.path(), kinds);
    for (size_t n = 0; n < kinds.size(); ++n) {
        const auto& c = cases[n];
        const std::string& archive = archives[n];
        for (bool inMemory : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + (inMemory ? ", memory" : ", file"));
            PhoneEngineRig rig;
            engine::ZipArchive zip;
            // Asks the archive reader directly first, which separates a refusal at opening from
            // one that comes later in the step.
            EXPECT_EQ(zip.OpenFile(archive), c.opened);
            zip.Close();
            const ArchiveInput input{testsupport::ReadFile(archive)};
            input.Hand(rig, inMemory, archive);

            EXPECT_EQ(Download(rig, inMemory), -1);
            EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{814});
            const std::string fn = inMemory ? "DownloadEFSRam()" : "DownloadEFS()";
            // An archive that opens well can fail only while its data is unpacked: "short" and
            // "long" declare 512 and 2,048 bytes for data that unpacks to 1,024.
            const char* why = c.opened == engine::ZipOpenResult::Ok ? "extraction" : "opening";
            EXPECT_TRUE(LogHas(rig.Log(), "Function: " + fn + ": ERROR, during zip " + why));
            // The ordinary good.txt stands before the bad entry in each archive, so an empty tree
            // shows that nothing is sent to the phone until the whole archive has passed.
            EXPECT_TRUE(rig.phone.efsTree().empty());
            EXPECT_FALSE(HasTempFolder(rig.env.dir().path()));
            // The temporary folder would lie directly in the work directory, so "../evil.txt" and
            // "ok/../../evil.txt" would both land here if they were followed.
            EXPECT_FALSE(fs::exists(rig.path("evil.txt")));
            EXPECT_FALSE(fs::exists(rig.path("good.txt")));
            // No answer is asked for the two archives that open, because their false sizes come to
            // light only in unpacking.
            if (c.opened != engine::ZipOpenResult::Ok) {
                EXPECT_EQ(rig.engine->GetZipSize(), -1);
            }
        }
    }
}

TEST(DownloadEfs, AnArchiveOfASubFolderGetsItsTopFolderAndParentsBeforeChildren) {
    if (!HasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // Folder entries "x/y/z/" and then "x/y/", none for "x/": the phone makes no folder
    // without its parent.
    const testsupport::TempDir crafted;
    const std::string archive = MakeCrafted(crafted.path(), {"subfolder"}).front();
    for (bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "memory" : "file");
        PhoneEngineRig rig;
        const ArchiveInput input{testsupport::ReadFile(archive)};
        input.Hand(rig, inMemory, archive);

        ASSERT_EQ(Download(rig, inMemory), 0);
        // The listing is in path order, which is why top.txt stands before z; it does not show the
        // order of creation. That parents came first follows from the folders being there at all.
        EXPECT_EQ(TreeText(rig.phone.efsTree()), "/good.txt 4\n/x/\n/x/y/\n/x/y/top.txt 3\n/x/y/z/\n/x/y/z/deep.txt 4\n");
        // Two folder entries are enough to keep the warning away, although "x/" has none and must
        // be added from the names.
        EXPECT_FALSE(LogHas(rig.Log(), "incorrect zip format"));
        EXPECT_TRUE(Reports::Get().Codes().empty());
    }
}

// The most heap in use whenever the engine reports; messages are recorded as usual, progress
// reports are not, so the record takes no heap of its own.
struct HeapSampler {
    // uordblks counts the bytes in use in malloc's arenas, and hblkhd those in blocks mapped on
    // their own. Large buffers are usually mapped, so the first number alone would miss them.
    static size_t InUse() {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    }
    // The engine's callback is a plain function without a context argument, so the peak has to be
    // static. It starts at 0 and is not reset; a second test using it would need to clear it
    // first.
    static size_t& Peak() {
        static size_t peak = 0;
        return peak;
    }
    static int64_t Callback(int progress, int code, const char* text) {
        Peak() = std::max(Peak(), InUse());
        // A null or empty text marks a progress report, which is sampled and then answered with 0
        // without being recorded.
        return text != nullptr && *text != '\0' ? Reports::Callback(progress, code, text) : 0;
    }
};

TEST(DownloadEfs, FoldersOfAnArchiveWithoutFolderEntriesTakeNoCopiesOfTheirPaths) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps no malloc statistics";
#endif
    if (!HasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // 40 files 510 folders deep: each of their 20,400 folder prefixes as a copy of its own would
    // take some 11 MB more, for an archive of 90 KB.
    const testsupport::TempDir crafted;
    // Each long name has 3 + 1,018 + 1 = 1,022 characters. That still passes at opening, unlike
    // the 1,208 of the "deep" kind, so the step really gets as far as working out the folders.
    const std::string archive = MakeCrafted(crafted.path(), {"wide"}).front();
    PhoneEngineRig rig;
    const ArchiveInput input{testsupport::ReadFile(archive)};
    input.Hand(rig, true, archive);
    rig.engine->_SetCallBack(&HeapSampler::Callback);
    // Taken after the rig is up and the archive's bytes are loaded, so neither counts towards the
    // growth.
    const size_t before = HeapSampler::InUse();
    // No such path fits a phone request: the folders and files are refused on this side.
    EXPECT_EQ(rig.engine->DownloadEFSRam(), -1);
    // The limit is 7,340,032 bytes, below what the copies alone would add. Had the callback not
    // run, the peak would still be 0 and the unsigned difference would wrap to a huge value, so
    // the check fails in that case too.
    EXPECT_LT(HeapSampler::Peak() - before, size_t{7} << 20);
    EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{814});
    // The refused names do not stop the step: the short one still reaches the phone, though the
    // result as a whole is a failure.
    EXPECT_TRUE(rig.phone.efsExists("/good.txt"));
    EXPECT_TRUE(LogHas(rig.Log(), "\tFunction: DownloadEFSRam(): WARNING, incorrect zip format"));
}

TEST(DownloadEfs, AFileThePhoneRefusesLetsTheOthersThroughThenFails) {
    if (!HasTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    for (bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory ? "memory" : "file");
        PhoneEngineRig rig;
        const std::string archive =
            MakeInfoZip(rig.path("archive"), {{"d/one.txt", "1"}, {"d/two.txt", "2"}, {"d/three.txt", "3"}}, true);
        const ArchiveInput input{testsupport::ReadFile(archive)};
        input.Hand(rig, inMemory, archive);
        // Only opening this one path fails, so the phone stays usable for the other two files.
        rig.phone.setEfsError(EfsOp::Open, "/d/two.txt", 28);

        EXPECT_EQ(Download(rig, inMemory), -1);
        // One refused file leads to a single report for the whole step.
        EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{814});
        EXPECT_TRUE(rig.phone.efsExists("/d/one.txt"));
        EXPECT_FALSE(rig.phone.efsExists("/d/two.txt"));
        EXPECT_TRUE(rig.phone.efsExists("/d/three.txt"));
        const std::string log = rig.Log();
        const std::string fn = inMemory ? "DownloadEFSRam()" : "DownloadEFS()";
        EXPECT_TRUE(LogHas(log, "Function: " + fn + ": Error\n"));
        EXPECT_FALSE(LogHas(log, "Function: " + fn + ": DONE"));
        EXPECT_FALSE(HasTempFolder(rig.env.dir().path()));
    }
}

TEST(DownloadEfs, NoArchiveIsNoStep) {
    PhoneEngineRig rig;
    // A record without a path means the package has no such part: the step is skipped with a
    // warning in the log and counts as success. The exact list of codes checked further down also
    // shows that these two calls reported none.
    EXPECT_EQ(rig.engine->DownloadEFS(), 0);
    EXPECT_EQ(rig.engine->DownloadEFSRam(), 0);
    EXPECT_TRUE(LogHas(rig.Log(), "\tFunction: DownloadEFS(): WARNING, cant find file"));
    EXPECT_TRUE(LogHas(rig.Log(), "\tFunction: DownloadEFSRam(): WARNING, cant find file"));
    // Once a path is set, a file that is not there is an error and no longer a skipped step.
    rig.engine->fileRecords[engine::kEfsArchive].path = rig.path("missing.zip");
    EXPECT_EQ(rig.engine->DownloadEFS(), -1);
    EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{814});
    EXPECT_EQ(rig.engine->GetZipSize(), -1);
}

TEST(GetZipSize, CountsTheFilesInThousandsFromFileOrMemory) {
    if (!HasTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    for (bool inMemory : {false, true}) {
        PhoneEngineRig rig;
        const std::string archive =
            MakeInfoZip(rig.path("archive"), {{"x/a.bin", Pattern(1000, 3)}, {"x/y/b.bin", Pattern(1500, 4)}}, true);
        const ArchiveInput input{testsupport::ReadFile(archive)};
        input.Hand(rig, inMemory, archive);
        // The files unpack to 1,000 + 1,500 = 2,500 bytes, and the result 2 drops the remainder.
        EXPECT_EQ(rig.engine->GetZipSize(), 2);
        EXPECT_TRUE(LogHas(rig.Log(), "Function: GetZipSize(): DONE"));
    }
}

TEST(FreeMobileSpace, KilobytesOfAvailableBlocksInSixtyFourBits) {
    // Eight blocks of 512 bytes are 4,096 bytes, or 4 KB: needing 4 passes and needing 5 fails, so
    // an exact fit is enough. In the large cases 65,536 x 65,536 bytes divided by 1,024 gives
    // 4,194,304.
    const struct {
        uint32_t blockSize;
        uint32_t available;
        unsigned needed;
        int result;
        const char* logged;
    } cases[] = {
        {512, 8, 4, 0, "freespace 4\n"},
        {512, 8, 5, -1, "freespace 4\n"},
        {512, 0, 0, 0, "freespace 0\n"},
        // 4 GiB: its byte count wraps to 0 in 32 bits.
        {65536, 65536, 4194304, 0, "freespace 4194304\n"},
        {65536, 65536, 4194305, -1, "freespace 4194304\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + " x " + std::to_string(c.available));
        PhoneEngineRig rig;
        rig.phone.setEfsBlockSize(c.blockSize);
        rig.phone.setEfsAvailableBlocks(c.available);
        EXPECT_EQ(rig.engine->FreeMobileSpaceCondition(c.needed), c.result);
        const std::string log = rig.Log();
        EXPECT_TRUE(LogHas(log, std::string("Function: FreeMobileSpaceCondition(): ") + c.logged));
        EXPECT_EQ(LogHas(log, "Function: FreeMobileSpaceCondition(): ERROR, not enought space"), c.result != 0);
    }
    PhoneEngineRig rig;
    rig.phone.setEfsError(EfsOp::Statfs, "", 5);
    // Even a need of 0 fails when the phone does not answer the query, so unknown space is not
    // taken for enough. The failure is logged, but no code goes to the callback.
    EXPECT_EQ(rig.engine->FreeMobileSpaceCondition(0), -1);
    EXPECT_TRUE(LogHas(rig.Log(), "Function: FreeMobileSpaceCondition(): ERROR, can not read parameters"));
    EXPECT_TRUE(Reports::Get().Codes().empty());
}

// The service program's engine hangs its messages on these.
TEST(EfsSteps, ServiceHooksAreCalledWhereItsMessagesGo) {
    // Stands in for a derived engine and only notes which hooks were called and in what order.
    struct Recording : engine::CUpdateEngine {
        std::vector<int> announced;
        int shortfalls = 0;
        void AnnounceStep(const engine::Message& m) override { announced.push_back(m.code); }
        void SpaceShortfall() override { ++shortfalls; }
    };
    PhoneEngineRig rig;
    auto recording = std::make_unique<Recording>();
    // The unique_ptr is moved into the rig below. The object stays where it is, so this plain
    // pointer remains valid for as long as the rig keeps the engine.
    Recording* r = recording.get();
    // The open connection has to change hands before the assignment below destroys the old engine,
    // so that it belongs to just one engine at a time.
    std::swap(recording->diagHandle, rig.engine->diagHandle);
    rig.engine = std::move(recording);
    // This cannot be opened as an archive, yet 914 is expected all the same: the announcement does
    // not depend on the step's success.
    testsupport::WriteFile(rig.path("efs.zip"), "not a zip");
    testsupport::WriteFile(rig.path("unwanted.txt"), "");
    r->fileRecords[engine::kEfsArchive].path = rig.path("efs.zip");
    r->fileRecords[engine::kUnwantedList].path = rig.path("unwanted.txt");
    r->DownloadEFS();
    r->DeleteUnwanted();
    EXPECT_EQ(r->announced, (std::vector<int>{914, 924}));
    rig.phone.setEfsAvailableBlocks(1);
    EXPECT_EQ(r->FreeMobileSpaceCondition(1000), -1);
    // The count of one also shows that the two steps before did not call this hook.
    EXPECT_EQ(r->shortfalls, 1);
}

TEST(DeleteUnwanted, FileAndMemoryListsDeleteTheSameEntries) {
    // Blanks around an entry are dropped, "#" after them starts a remark, and "\" works like "/".
    // Entries count from the phone's root with or without a leading slash. If the tail of the long
    // line were read as a line of its own, /keep.txt would be deleted.
    const std::vector<std::string> lines = {
        "# keep.txt",
        "   #keep.txt",
        "\\a\\",
        "  /b/file.txt  ",
        "c\\d",
        "",
        "missing/file.txt",
        std::string(1023, 'x') + "keep.txt",  // cut at 1,023 characters: none of it is used
        "e/f.txt",
    };
    for (const char* ending : {"\n", "\r\n"}) {
        for (bool inMemory : {false, true}) {
            // For "\n" the element ending[1] is the closing zero and thus false; for "\r\n" it is
            // the line feed.
            SCOPED_TRACE(std::string(inMemory ? "memory" : "file") + (ending[1] ? ", CR LF" : ", LF"));
            PhoneEngineRig rig;
            rig.phone.efsMakeDir("/a");
            rig.phone.efsPutFile("/b/file.txt", {1, 2});
            rig.phone.efsMakeDir("/c/d");
            rig.phone.efsPutFile("/keep.txt", {3});
            rig.phone.efsPutFile("/e/f.txt", {4});
            std::string text;
            for (const std::string& line : lines) text += line + ending;
            // The last entry is e/f.txt, whose STAT is refused below. The error it causes proves
            // that a final line without an end is still read.
            text.resize(text.size() - std::string(ending).size());  // the last line without an end
            engine::EngineFileRecord& record = rig.engine->fileRecords[engine::kUnwantedList];
            if (inMemory) {
                std::lock_guard lock(engine::State().mutex);
                engine::State().packageKind = 8;
                record.data = reinterpret_cast<const uint8_t*>(text.data());
                record.size = static_cast<uint32_t>(text.size());
            } else {
                testsupport::WriteFile(rig.path("unwanted.txt"), text);
                record.path = rig.path("unwanted.txt");
            }
            // One entry the phone refuses neither stops the list nor changes the result, which
            // stays 0.
            rig.phone.setEfsError(EfsOp::Stat, "/e/f.txt", 5);

            EXPECT_EQ(rig.engine->DeleteUnwanted(), 0);
            std::vector<std::string> left;
            for (const auto& e : rig.phone.efsTree()) left.push_back(e.path);
            // Only the named entries go: /b and /c stay although they are now empty.
            EXPECT_EQ(left, (std::vector<std::string>{"/b", "/c", "/e", "/e/f.txt", "/keep.txt"}));
            const std::string log = rig.Log();
            // The missing file and the refused STAT.
            size_t statErrors = 0;
            for (size_t at = log.find("can not read DIAG_STAT"); at != std::string::npos;
                 at = log.find("can not read DIAG_STAT", at + 1))
                ++statErrors;
            EXPECT_EQ(statErrors, 2u);
            EXPECT_TRUE(LogHas(log, "Function: DeleteUnwanted(): DONE"));
            EXPECT_TRUE(Reports::Get().Codes().empty());
        }
    }
}

TEST(DeleteUnwanted, MissingListsAndEmptyMemory) {
    PhoneEngineRig rig;
    EXPECT_EQ(rig.engine->DeleteUnwanted(), 0);
    EXPECT_TRUE(LogHas(rig.Log(), "\tFunction: DeleteUnwanted(): WARNING, cant find file"));

    rig.engine->fileRecords[engine::kUnwantedList].path = rig.path("absent.txt");
    EXPECT_EQ(rig.engine->DeleteUnwanted(), -1);
    EXPECT_EQ(Reports::Get().Codes(), std::vector<int>{833});
    EXPECT_TRUE(LogHas(rig.Log(), "Function: DeleteUnwanted(): ERROR, can not open file"));

    // Drops the 833 from above, so the last check speaks for the memory list alone.
    Reports::Get().Clear();
    {
        // The lock covers just this write and is let go before the step runs.
        std::lock_guard lock(engine::State().mutex);
        engine::State().packageKind = 7;
    }
    // The zero byte ends the text at once, so the list has no entry although more bytes follow.
    // Its size below leaves out the terminator that the compiler adds, which gives 8 bytes.
    static const char kZeroFirst[] = "\0a/b.txt";
    rig.engine->fileRecords[engine::kUnwantedList].data = reinterpret_cast<const uint8_t*>(kZeroFirst);
    rig.engine->fileRecords[engine::kUnwantedList].size = sizeof kZeroFirst - 1;
    // The record still holds the path of the absent file. A result of 0 instead of -1 shows that
    // the package kind makes the step read memory.
    EXPECT_EQ(rig.engine->DeleteUnwanted(), 0);
    EXPECT_TRUE(LogHas(rig.Log(), "Function: DeleteUnwanted(): ERROR, no entry in file"));
    EXPECT_TRUE(Reports::Get().Codes().empty());
}

TEST(ListLines, ReadLineIsBoundedAndCountLinesCountsBreaks) {
    using engine::CUpdateEngine;
    // CR and LF each end a line, so "\r\n" yields an extra empty one; a zero byte ends a line as
    // well. outSize includes the terminator: 4 leaves room for "abc".
    const struct {
        std::string text;
        size_t outSize;
        std::vector<std::string> lines;
    } reads[] = {
        {"abc\ndef", 1024, {"abc", "def"}},
        {"abc\r\ndef\r\n", 1024, {"abc", "", "def", ""}},
        {"ab", 1024, {"ab"}},
        {std::string("ab\0cd", 5), 1024, {"ab", "cd"}},
        {"abcdef\nxy", 4, {"abc", "xy"}},  // the rest of a long line is passed over
        {"abc\ndef", 0, {"", ""}},        // nowhere to copy: lines are skipped
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.text);
        // At least one element keeps data() usable when outSize is 0. The "?" filling makes a
        // missing terminator visible as wrong text.
        std::vector<char> out(std::max<size_t>(r.outSize, 1), '?');
        std::vector<std::string> lines;
        const char* cursor = r.text.data();
        const char* end = r.text.data() + r.text.size();
        // The limit of 10 lines ends the loop if ReadLine should fail to move the cursor.
        while (cursor < end && lines.size() < 10) {
            CUpdateEngine::ReadLine(&cursor, r.outSize == 0 ? nullptr : out.data(), r.outSize, end);
            lines.push_back(r.outSize == 0 ? "" : out.data());
        }
        EXPECT_EQ(lines, r.lines);
    }
    const std::string two = "a\nb";
    const char* cursor = two.data();
    char line[8];
    // The result tells whether more text follows, not whether a line was read: the second call
    // returns false and still delivers "b".
    EXPECT_TRUE(CUpdateEngine::ReadLine(&cursor, line, sizeof line, two.data() + two.size()));  // "b" follows
    EXPECT_FALSE(CUpdateEngine::ReadLine(&cursor, line, sizeof line, two.data() + two.size()));
    EXPECT_STREQ(line, "b");

    // The text after the last break counts as a line too, so "a\r\nb" gives 3: "a", the empty one
    // between CR and LF, and "b". A zero byte ends the count, whereas ReadLine goes on behind it.
    // Strings with a zero inside need an explicit length, or they would be cut there.
    const std::pair<std::string, int> counts[] = {
        {"", 0}, {"a", 1}, {"a\n", 1}, {"a\r\nb", 3}, {std::string("\0a", 2), 0}, {std::string("a\nb\0\n", 5), 2},
    };
    for (const auto& [text, n] : counts) EXPECT_EQ(CUpdateEngine::CountLines(text.data(), text.data() + text.size()), n) << text;
    EXPECT_EQ(CUpdateEngine::CountLines(nullptr, nullptr), 0);
}

TEST(EfsPaths, BuildEfsPathDecodesEachPart) {
    using engine::CUpdateEngine;
    // Backslashes become slashes, and the escape turns into the two UTF-8 bytes of "é".
    EXPECT_EQ(CUpdateEngine::BuildEFSPath("brew\\caf~1af2.txt"), "brew/caf\xC3\xA9.txt");
    // Empty parts vanish, so the result has neither a leading nor a closing slash.
    EXPECT_EQ(CUpdateEngine::BuildEFSPath("/a//b/"), "a/b");
    EXPECT_EQ(CUpdateEngine::BuildEFSPath("a/~3ab/c"), "");  // a part that does not decode
    // Parts that decode to no single phone name: an escaped "/" (47), a zero, "." or ".." (46).
    for (const char* path : {"a/x~1abgy/c", "a/x~1aaa", "~1abf/c", "a/~2abfabf/c", "~r~1abf"}) {
        EXPECT_EQ(CUpdateEngine::BuildEFSPath(path), "") << path;
    }
    // The test for "." and ".." applies to the whole decoded part, so names that merely begin with
    // dots are kept.
    EXPECT_EQ(CUpdateEngine::BuildEFSPath("a/~2abfabfx/.b"), "a/..x/.b");
    EXPECT_EQ(CUpdateEngine::BuildEFSPath(""), "");
}

TEST(EfsPaths, TempWorkDirIsOursAndPrivate) {
    testsupport::TestEnv env;
    // The optional keeps "not set" apart from "set to an empty text", so that the loop at the end
    // can restore either.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"TMPDIR", "TMP"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    const std::string base = env.dir().path();
    setenv("TMPDIR", (base + "/t").c_str(), 1);
    fs::create_directories(base + "/t");
    setenv("TMP", (base + "/u").c_str(), 1);
    fs::create_directories(base + "/u");

    // Both variables are set here, and TMPDIR wins. The folder is created on this call, and the
    // result ends in a slash.
    EXPECT_EQ(engine::CUpdateEngine::GetTempWorkDir(), base + "/t/ZL_KZR/");
    struct stat st {};
    // lstat does not follow links, so this proves that a real folder with exactly the owner's
    // rights was made.
    ASSERT_EQ(::lstat((base + "/t/ZL_KZR").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(engine::CUpdateEngine::GetTempWorkDir(), base + "/t/ZL_KZR/");  // an existing one is kept

    // With TMPDIR gone the function turns to TMP, where the two refused cases are laid out.
    unsetenv("TMPDIR");
    fs::create_directories(base + "/elsewhere");
    fs::create_directory_symlink(base + "/elsewhere", base + "/u/ZL_KZR");
    EXPECT_EQ(engine::CUpdateEngine::GetTempWorkDir(), "");  // a link is refused
    // Removes the link itself, not the folder it points to.
    fs::remove(base + "/u/ZL_KZR");
    fs::create_directory(base + "/u/ZL_KZR");
    // The rights are set explicitly because the umask normally takes some away when a folder is
    // created.
    fs::permissions(base + "/u/ZL_KZR", fs::perms::all);
    EXPECT_EQ(engine::CUpdateEngine::GetTempWorkDir(), "");  // so is one others can write into

    for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

}  // namespace
