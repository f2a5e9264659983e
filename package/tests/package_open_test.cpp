// Opening packages of every kind, the checks on untrusted headers, and what an open holds.
#include "package_crypto.h"
#include "package_format.h"
#include "package_reader.h"
#include "package_test_util.h"
#include "testsupport/stuck_fifo.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace pkgtest;

namespace {

// Builds packages from recipes, opens them through the UCE_ functions and checks which are
// accepted, what status a refusal gives, and what stays readable or held afterwards. A recipe can
// bend the header, the key text or the signed stream while the package is built, and a test can
// bend the finished bytes before they are written to its own directory. The opened package, the
// callback and the status carry over from one UCE_ call to the next without a handle, so every
// test ends by closing and clearing them. Settings have to be written before the open, which takes
// the trusted keys and cipher values from them.
class PackageOpen : public testing::Test {
protected:
    // Each test starts with the demo key as the one trusted key and with no callback, so a test
    // that counts reports has to call RecordCalls itself first.
    void SetUp() override {
        env_.writeSettings(SettingsText({DemoFingerprint()}));
        UCE_SetCallback(nullptr);
    }
    void TearDown() override {
        UCE_ClosePackage();
        UCE_SetCallback(nullptr);
    }
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string p = env_.dir() / name;
        WriteBytes(p, bytes);
        return p;
    }
    // A failed build is recorded as a test failure and gives empty bytes. EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    Bytes build(const mkpackage::PackageRecipe& recipe) {
        std::string err;
        auto b = mkpackage::BuildPackage(recipe, &err);
        EXPECT_TRUE(b) << err;
        return b ? *b : Bytes{};
    }
    testsupport::TestEnv env_;
};

// The count includes the entries "." and ".." and the descriptor opendir itself uses. That surplus
// is the same each time, so only differences between two counts mean anything.
int openFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Runs kinds 1 to 8 through open, version, operations and extraction. The first part has type 18,
// which is not handed over, so three parts in the recipe give two deliveries in either mode.
TEST_F(PackageOpen, EveryKindBehindALargePrefixOpensVerifiesAndHandsOverItsParts) {
    const Bytes prefix = RandomBytes(3 * 1024 * 1024, 1);
    const Bytes big = RandomBytes(300000, 2), small = RandomBytes(1000, 3);
    for (int kind = 1; kind <= 8; ++kind) {
        SCOPED_TRACE(kind);
        auto recipe = Recipe(kind);
        recipe.prefix = prefix;
        recipe.parts = {{"skipme.bin", 18, RandomBytes(50, 4)}, {"amss.mbn", 0, big}, {"nprg6275.hex", 5, small}};
        recipe.operations = {{1, "backup"}, {7, "download"}};
        const Bytes file = build(recipe);
        const std::string path = write("pkg" + std::to_string(kind) + ".ucc", file);
        RecordCalls();
        ASSERT_EQ(UCE_OpenPackage(path.c_str()), kind);
        // The search reports 0 first and then only rising whole percentages of the magic's position.
        ASSERT_FALSE(Calls().empty());
        EXPECT_EQ(Calls()[0].status, UCE_SearchingForHeader);
        EXPECT_EQ(Calls()[0].partPercent, 0);
        // Strictly greater, so a percentage that did not change must not be reported again.
        for (size_t i = 1; i < Calls().size(); ++i) EXPECT_GT(Calls()[i].partPercent, Calls()[i - 1].partPercent);
        // The magic follows the prefix directly, so the last report is the prefix's share of the
        // whole file, rounded down by the integer division.
        EXPECT_EQ(Calls().back().partPercent, static_cast<int>(prefix.size() * 100 / file.size()));
        char version[256];
        EXPECT_EQ(UCE_GetVersionString(version), UCE_VersionStringRead);
        EXPECT_STREQ(version, "V1.2.3");
        UCE_OperationEntry ops[32];
        EXPECT_EQ(UCE_GetOperationList(ops), UCE_OperationListRead);
        EXPECT_EQ(ops[1].code, 7u);
        EXPECT_STREQ(ops[1].text, "download");
        // Two operations were given, so the entry behind them has to read as code 0.
        EXPECT_EQ(ops[2].code, 0u);

        RecordCalls();
        const std::string out = env_.dir() / ("out" + std::to_string(kind));
        const int rc = UCE_Extract(out.c_str());
        if (uce::IsInMemoryKind(kind)) {
            EXPECT_EQ(rc, UCE_ExtractingToMemory);
            // Delivery indexes count what was handed over, not table entries: 0 is amss.mbn
            // although skipme.bin stands before it in the table.
            ASSERT_EQ(Calls().size(), 2u);
            EXPECT_EQ(Calls()[0].name, "amss.mbn");
            EXPECT_TRUE(DeliveredInMemory(0, big));
            EXPECT_TRUE(DeliveredInMemory(1, small));
        } else {
            EXPECT_EQ(rc, UCE_EndOfExtracting);
            write("expect-big", big);
            write("expect-small", small);
            EXPECT_EQ(Shell("cmp " + out + "/amss.mbn " + env_.dir() / "expect-big"), 0);
            EXPECT_EQ(Shell("cmp " + out + "/nprg6275.hex " + env_.dir() / "expect-small"), 0);
            // -A lists dot files as well, so a leftover temporary file would raise the count. grep
            // -x accepts the line only if it is exactly 2, and its exit status becomes the result.
            EXPECT_EQ(Shell("ls -A " + out + " | wc -l | grep -qx 2"), 0);  // nothing else written
        }
        UCE_ClosePackage();
    }
}

TEST_F(PackageOpen, ProgramsOfOursScanAsNoPackage) {
    // Our own executables hold the magics only in halves, so a bare program is no package.
    for (const std::string& program : {std::string("/proc/self/exe"), std::string(MKPACKAGE_TOOL)}) {
        // Finding no magic is answered with 0 and not with an error status. The version call then
        // reports that there is no header.
        EXPECT_EQ(UCE_OpenPackage(program.c_str()), 0) << program;
        char v[256];
        EXPECT_EQ(UCE_GetVersionString(v), UCE_NoHeaderInMapping);
        EXPECT_EQ(UCE_Extract(env_.dir().path().c_str()), 0);
        UCE_ClosePackage();
    }
}

TEST_F(PackageOpen, MagicAcrossTheFileScansReadingWindowsIsFound) {
    // The file is scanned in windows of 4 MiB: a magic on, across or just past a window's end.
    auto recipe = Recipe(5);
    recipe.parts = {{"amss.mbn", 0, RandomBytes(1000, 7)}};
    const Bytes package = build(recipe);
    // The magic is 8 bytes long. At 4 MiB - 8 it ends right on the 4 MiB mark, at - 5 it has 5
    // bytes before the mark and 3 behind, at - 1 it has 1 and 7, and at 4 MiB it starts there. The
    // last size splits it 4 and 4 over the 8 MiB mark.
    for (const size_t prefixSize : {(size_t{4} << 20) - 8, (size_t{4} << 20) - 5, (size_t{4} << 20) - 1,
                                    size_t{4} << 20, (size_t{8} << 20) - 4}) {
        SCOPED_TRACE(prefixSize);
        Bytes file(prefixSize, 'x');
        file.insert(file.end(), package.begin(), package.end());
        ASSERT_EQ(UCE_OpenPackage(write("across.ucc", file).c_str()), 5);
        char version[256];
        // Reading the version shows that the header was taken from the right offset, which the
        // kind alone would not prove.
        EXPECT_EQ(UCE_GetVersionString(version), UCE_VersionStringRead);
        UCE_ClosePackage();
    }
}

// Calls the scan directly on memory. It returns the offset of the match or -1, and sets the kind
// that UCE_GetKind answers, so each pair of checks looks at both results of one scan.
TEST_F(PackageOpen, MagicScanEdges) {
    uint8_t m5[8], m1[8];
    uce::MagicBytes(5, m5);
    uce::MagicBytes(1, m1);
    Bytes buf(100, 'x');
    std::memcpy(buf.data() + 60, m5, 8);
    std::memcpy(buf.data() + 30, m1, 8);
    EXPECT_EQ(UCE_FindMagicInMemory(buf.data(), buf.size()), 30);  // lowest offset wins
    EXPECT_EQ(UCE_GetKind(), 1);
    Bytes tail(100, 'x');
    // Offsets 93 to 99 hold the first 7 bytes of the magic. In 100 bytes a whole one can start at
    // 92 at the latest.
    std::memcpy(tail.data() + 93, m5, 7);  // cut short in the last 7 bytes
    EXPECT_EQ(UCE_FindMagicInMemory(tail.data(), tail.size()), -1);
    // The earlier scan left kind 1, so a scan without a match has to reset it.
    EXPECT_EQ(UCE_GetKind(), 0);
    EXPECT_EQ(UCE_FindMagicInMemory(m5, 7), -1);
    EXPECT_EQ(UCE_FindMagicInMemory(m5, 8), 0);
    EXPECT_EQ(UCE_GetKind(), 5);
    // In a short buffer one offset can raise the percentage by several points: one report each.
    Bytes shortBuf(40, 'x');
    RecordCalls();
    EXPECT_EQ(UCE_FindMagicInMemory(shortBuf.data(), shortBuf.size()), -1);
    // 40 - 8 + 1 = 33 possible offsets. Each step adds 2 or 3 points (0, 2, 5, 7, 10 and so on),
    // ending at 32 * 100 / 40 = 80, so no offset goes unreported.
    ASSERT_EQ(Calls().size(), 33u);  // offsets 0 to 32
    for (size_t i = 0; i < Calls().size(); ++i) EXPECT_EQ(Calls()[i].partPercent, static_cast<int>(i * 100 / 40));
}

// One way to damage a package. The change hook alters the recipe before the build, the fileChange
// hook alters the finished bytes after it, and a null hook is skipped.
struct Corrupt {
    const char* what;
    int kind;
    std::function<void(mkpackage::PackageRecipe&)> change;
    std::function<void(Bytes&)> fileChange;
    int expect;
};

TEST_F(PackageOpen, CorruptPackagesAreRefusedWithoutReadingOutOfBounds) {
    // Turns a header edit into a recipe change. The inner lambda captures f by value because it is
    // called after headerChange has returned.
    const auto headerChange = [](std::function<void(UCE_PackageHeader&)> f) {
        return [f](mkpackage::PackageRecipe& s) { s.headerHook = f; };
    };
    // Limit checks share UCE_CrcMismatch with a spoiled CRC, so that status does not tell which
    // check refused. In the wrap case 0xFFFFFFF0 + 0x20 is 0x100000010, which in 32 bits becomes
    // 0x10 and would look like a position inside the file. The cut to 8 + 26000 bytes leaves 26000
    // = 16 * 1625 behind the magic, so it is refused for its length and not for its alignment.
    const std::vector<Corrupt> cases = {
        {"plain: CRC spoiled", 5, [](auto& s) { s.spoilCrc = true; }, nullptr, UCE_CrcMismatch},
        {"plain: 65 parts", 5, headerChange([](auto& h) { h.partCount = 65; }), nullptr, UCE_CrcMismatch},
        {"plain: huge part count", 7, headerChange([](auto& h) { h.partCount = 0xFFFFFFFF; }), nullptr, UCE_CrcMismatch},
        {"plain: offset past the end", 5, headerChange([](auto& h) { h.parts[1].offset += 1000000; }), nullptr, UCE_CrcMismatch},
        {"plain: size past the end", 7, headerChange([](auto& h) { h.parts[1].size += 1; }), nullptr, UCE_CrcMismatch},
        {"plain: offset + size wraps 32 bits", 5,
         headerChange([](auto& h) { h.parts[1].offset = 0xFFFFFFF0u; h.parts[1].size = 0x20; }), nullptr, UCE_CrcMismatch},
        {"plain: name without NUL", 5, headerChange([](auto& h) { std::memset(h.parts[0].name, 'A', 256); }), nullptr, UCE_CrcMismatch},
        {"plain: operation text without NUL", 5, headerChange([](auto& h) { std::memset(h.operations[31].text, 'A', 256); }), nullptr, UCE_CrcMismatch},
        {"plain: version without NUL", 7, headerChange([](auto& h) { std::memset(h.version, 'A', 256); }), nullptr, UCE_CrcMismatch},
        {"enciphered: CRC spoiled", 6, [](auto& s) { s.spoilCrc = true; }, nullptr, UCE_CrcMismatch},
        {"enciphered: 65 parts", 8, headerChange([](auto& h) { h.partCount = 65; }), nullptr, UCE_CrcMismatch},
        {"enciphered: no parts", 8, headerChange([](auto& h) { h.partCount = 0; }), nullptr, UCE_VerificationFailed},
        {"enciphered: no key text", 6, headerChange([](auto& h) { h.parts[h.partCount - 1].type = 102; }), nullptr, UCE_VerificationFailed},
        {"enciphered: key offset below the stream", 8, headerChange([](auto& h) { h.parts[h.partCount - 1].offset = 3; }), nullptr, UCE_CrcMismatch},
        {"enciphered: key beyond the signed bytes", 8, headerChange([](auto& h) { h.parts[h.partCount - 1].size += 300; }), nullptr, UCE_CrcMismatch},
        {"enciphered: part beyond the signed bytes", 8, headerChange([](auto& h) { h.parts[0].size += 100000; }), nullptr, UCE_CrcMismatch},
        {"enciphered: signature position past the end", 6,
         headerChange([](auto& h) { h.partCount = 1; h.parts[0].type = 0; h.parts[0].size = 0x7FFFFFFF; }), nullptr, UCE_CrcMismatch},
        {"enciphered: signature bit flipped", 8, [](auto& s) { s.streamHook = [](Bytes& b) { b[b.size() - 100] ^= 1; }; }, nullptr, UCE_VerificationFailed},
        {"enciphered: signed byte flipped", 6, [](auto& s) { s.streamHook = [](Bytes& b) { b[30000] ^= 0x10; }; }, nullptr, UCE_VerificationFailed},
        {"enciphered: signed by a stranger", 8, [](auto& s) { s.rsaKeyPem = FixtureKey("stranger_2048_e3.pem"); }, nullptr, UCE_VerificationFailed},
        {"enciphered: other cipher key", 8, [](auto& s) { s.aesKey[0] ^= 1; }, nullptr, UCE_DecryptionFailed},
        {"enciphered: cut to a non-multiple of 16", 8, nullptr, [](Bytes& f) { f.resize(f.size() - 5); }, UCE_DecryptionFailed},
        {"enciphered: too short for header and signature", 8, nullptr, [](Bytes& f) { f.resize(8 + 26000); }, UCE_DecryptionFailed},
        {"enciphered: magic and nothing else", 6, nullptr, [](Bytes& f) { f.resize(8); }, UCE_DecryptionFailed},
    };
    const int fdsBefore = openFds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto recipe = Recipe(c.kind);
        // Part b.bin is the last one of a plain package, so adding 1 to its size already reaches
        // past the end of the file. Its 40000 bytes also place stream byte 30000 well before the
        // signature.
        recipe.parts = {{"a.bin", 0, RandomBytes(4000, 5)}, {"b.bin", 0, RandomBytes(40000, 6)}};
        if (c.change) c.change(recipe);
        Bytes file = build(recipe);
        if (c.fileChange) c.fileChange(file);
        const std::string path = write("corrupt.ucc", file);
        // Output is captured around the open alone and fetched at once, so the checks below can
        // search it for messages.
        testing::internal::CaptureStdout();
        EXPECT_EQ(UCE_OpenPackage(path.c_str()), c.expect);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(UCE_GetStatus(), c.expect);
        // Nothing of a refused package stays readable.
        char v[256];
        EXPECT_EQ(UCE_GetVersionString(v), UCE_NoHeaderInMapping);
        RecordCalls();
        // A refused package may answer with 0 or an error, but never with a positive status, and
        // no callback may run.
        EXPECT_LE(UCE_Extract((env_.dir() / "never").c_str()), 0);
        EXPECT_TRUE(Calls().empty());
        EXPECT_EQ(said.find("58c470f9"), std::string::npos);  // the cipher key is never printed
        if (c.expect == UCE_VerificationFailed) {
            EXPECT_NE(said.find("RSA verification failed."), std::string::npos);
        }
        if (std::string(c.what).find("stranger") != std::string::npos) {
            EXPECT_NE(said.find("not a trusted package key"), std::string::npos);
        }
    }
    EXPECT_EQ(openFds(), fdsBefore);  // failed opens hold no file
}

TEST_F(PackageOpen, PlainHeaderEdges) {
    auto recipe = Recipe(5);
    recipe.parts = {{"a.bin", 0, RandomBytes(100, 1)}};
    recipe.operations = {{3, "x"}};
    Bytes file = build(recipe);
    // The CRC covers the first 1,172 header bytes only: a change in the operation list passes.
    Bytes opsChanged = file;
    // The file has no prefix, so a header offset is also a file offset. The 4 bytes skipped are
    // the first operation's code, which makes this the first character of its text, the "x".
    opsChanged[offsetof(UCE_PackageHeader, operations) + 4] = 'y';
    ASSERT_EQ(UCE_OpenPackage(write("ops.ucc", opsChanged).c_str()), 5);
    UCE_OperationEntry ops[32];
    ASSERT_EQ(UCE_GetOperationList(ops), UCE_OperationListRead);
    EXPECT_STREQ(ops[0].text, "y");
    Bytes inCrc = file;
    // Index 1171 is the last of the 1,172 covered bytes.
    inCrc[1171] ^= 1;
    EXPECT_EQ(UCE_OpenPackage(write("crc.ucc", inCrc).c_str()), UCE_CrcMismatch);
    // Too short for a header: the kind is known, nothing else.
    Bytes cut(file.begin(), file.begin() + 20000);
    ASSERT_EQ(UCE_OpenPackage(write("cut.ucc", cut).c_str()), 5);
    // The fill pattern shows whether the failing call wrote to the caller's array.
    UCE_OperationEntry untouched[32];
    std::memset(untouched, 0x5C, sizeof untouched);
    EXPECT_EQ(UCE_GetOperationList(untouched), UCE_NoHeaderInMapping);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(untouched)[100], 0x5C);
    EXPECT_EQ(UCE_Extract((env_.dir() / "o").c_str()), UCE_CrcMismatch);
    // A path that does not exist and a path that opens but cannot be mapped give different
    // statuses. The empty file and the directory belong to the second group.
    EXPECT_EQ(UCE_OpenPackage((env_.dir() / "missing.ucc").c_str()), UCE_CannotOpenFile);
    EXPECT_EQ(UCE_OpenPackage(write("empty.ucc", {}).c_str()), UCE_MappingFailed);
    EXPECT_EQ(UCE_OpenPackage(env_.dir().path().c_str()), UCE_MappingFailed);
}

// An empty part table is valid for plain kinds, whereas an enciphered package without parts is
// refused for lack of a key text.
TEST_F(PackageOpen, APlainPackageWithoutPartsOpensWithItsOperations) {
    for (int kind : {5, 7}) {
        auto recipe = Recipe(kind);
        recipe.operations = {{51, "spc"}, {6, "reset"}};
        recipe.headerHook = [](UCE_PackageHeader& h) { h.partCount = 0; };
        ASSERT_EQ(UCE_OpenPackage(write("none.ucc", build(recipe)).c_str()), kind);
        UCE_OperationEntry ops[32];
        ASSERT_EQ(UCE_GetOperationList(ops), UCE_OperationListRead);
        EXPECT_EQ(ops[1].code, 6u);
        RecordCalls();
        const std::string out = env_.dir() / "none";
        // Extracting nothing is no error: any status from 0 up will do, as long as no callback
        // runs.
        EXPECT_GE(UCE_Extract(out.c_str()), 0);
        EXPECT_TRUE(Calls().empty());
        UCE_ClosePackage();
    }
}

// Twenty bytes cannot hold the lines for modulus and exponent. The open can therefore verify the
// signature only if the reader goes on past the size the table claims.
TEST_F(PackageOpen, TheKeyTextIsReadInItsWindowWhateverTheKeyPartsSize) {
    // The key part claims 20 bytes; its lines go on behind that, inside the deciphered bytes.
    std::string err;
    const auto keyText = mkpackage::KeyTextFromPem(DemoKey(), &err);
    ASSERT_TRUE(keyText) << err;
    auto recipe = Recipe(8);
    recipe.parts = {{"a.bin", 0, RandomBytes(3000, 1)}, {"key.txt", 37, Bytes(keyText->begin(), keyText->end())}};
    // The builder's own key entry, last, stays where the signature follows but is no key.
    recipe.headerHook = [](UCE_PackageHeader& h) {
        // The table is a.bin, key.txt and then the builder's own entry. Changing the type of that
        // last one leaves parts[1] as the only key text to be found.
        h.parts[h.partCount - 1].type = UCE_PART_NEVER_DELIVERED;
        h.parts[1].size = 20;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(UCE_OpenPackage(write("window.ucc", build(recipe)).c_str()), 8);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("successfull"), std::string::npos);
}

// Extends one file in place with truncate, so the package at its start stays whole and the length
// alone decides the outcome.
TEST_F(PackageOpen, FilesOf4GiBOrMoreAreRefused) {
    // Offsets are 32-bit: a file the format cannot address is refused before it is mapped,
    // even with a whole package at its start. Sparse files cost no disk space.
    auto recipe = Recipe(5);
    recipe.parts = {{"a.bin", 0, RandomBytes(100, 1)}};
    const std::string path = write("huge.ucc", build(recipe));
    // Cut to 32 bits these sizes would read as 0 and 4096, so the check has to be made on the full
    // length.
    for (const uint64_t size : {0x100000000ull, 0x100000000ull + 4096}) {
        if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no sparse file of 4 GiB here";
        EXPECT_EQ(UCE_OpenPackage(path.c_str()), UCE_MappingFailed) << size;
        char v[256];
        EXPECT_EQ(UCE_GetVersionString(v), UCE_NoHeaderInMapping);
    }
    // Just below the limit the package opens.
    ASSERT_EQ(truncate(path.c_str(), 0xFFFFFFFFll), 0);
    EXPECT_EQ(UCE_OpenPackage(path.c_str()), 5);
}

// Opening a FIFO for reading normally waits until a writer comes, and /dev/zero never ends, so the
// reader has to tell a regular file from anything else without waiting.
TEST_F(PackageOpen, OnlyRegularFilesAreReadAndNoneIsWaitedFor) {
    testsupport::StuckFifo fifo(env_.dir() / "fifo.ucc");
    EXPECT_EQ(UCE_OpenPackage(fifo.path().c_str()), UCE_MappingFailed);
    EXPECT_FALSE(fifo.ReaderBlocked());
    for (const char* device : {"/dev/zero", "/dev/null"}) EXPECT_EQ(UCE_OpenPackage(device), UCE_MappingFailed) << device;
}

TEST_F(PackageOpen, APackageCutShortWhileOpenGivesAStatusNeverAFault) {
    // Another process truncates the file after the open: what is handed over was read before, and
    // a file kind that still reads from the file fails with a status and leaves no part behind.
    const Bytes big = RandomBytes(300000, 1), small = RandomBytes(1000, 2);
    for (int kind : {5, 6, 7, 8}) {
        SCOPED_TRACE(kind);
        auto recipe = Recipe(kind);
        recipe.parts = {{"big.bin", 0, big}, {"small.bin", 0, small}};
        const std::string path = write("cut" + std::to_string(kind) + ".ucc", build(recipe));
        testing::internal::CaptureStdout();
        ASSERT_EQ(UCE_OpenPackage(path.c_str()), kind);
        testing::internal::GetCapturedStdout();
        // With 300000 bytes in the first part, a cut at 30000 always falls before that part's end,
        // so even the first part can no longer be read in full from the file.
        ASSERT_EQ(truncate(path.c_str(), 30000), 0);
        RecordCalls();
        const std::string out = env_.dir() / ("out" + std::to_string(kind));
        const int rc = UCE_Extract(out.c_str());
        if (uce::IsInMemoryKind(kind)) {
            EXPECT_EQ(rc, UCE_ExtractingToMemory);
            ASSERT_EQ(Calls().size(), 2u);
            EXPECT_TRUE(DeliveredInMemory(0, big));
            EXPECT_TRUE(DeliveredInMemory(1, small));
        } else if (kind == 5) {
            // Kind 5 reads its parts during extraction. The first one fails, so the directory
            // exists but has to be empty, with no partial or temporary file.
            EXPECT_EQ(rc, UCE_CannotReadFile);
            EXPECT_TRUE(std::filesystem::is_empty(out));
        } else {
            EXPECT_EQ(rc, UCE_EndOfExtracting);
            // Kind 6 is also a file kind, yet it writes the part whole: its deciphered bytes were
            // kept from the open and the shortened file is not needed.
            EXPECT_EQ(ReadBytes(out + "/big.bin"), big);
        }
        UCE_ClosePackage();
    }
}

// Opens the same unchanged file under different settings. The result has to follow the settings
// alone, which also shows that each open reads them afresh.
TEST_F(PackageOpen, TrustComesOnlyFromTheSettings) {
    auto recipe = Recipe(8);
    recipe.parts = {{"a.bin", 0, RandomBytes(100, 1)}};
    const std::string path = write("p.ucc", build(recipe));
    // The field line is a piece of text that the open has to print under these settings.
    struct Row { const char* what; std::string settings; int expect; const char* line; };
    const Row rows[] = {
        {"demo key trusted", SettingsText({DemoFingerprint()}), 8, "Authentication of the binary file successfull."},
        {"trusted among others", SettingsText({std::string(64, 'a'), DemoFingerprint()}), 8, "successfull"},
        {"no trusted key", SettingsText({}), UCE_VerificationFailed, "No trusted package key is configured"},
        {"no [package] section: the defaults trust nothing", "[link]\nrate = 1\n", UCE_VerificationFailed,
         "No trusted package key is configured"},
        {"another key trusted", SettingsText({std::string(64, 'b')}), UCE_VerificationFailed, "not a trusted package key"},
        {"cipher key malformed", SettingsText({DemoFingerprint()}, "aes_key = 1234\n"), UCE_DecryptionFailed,
         "[package] aes_key is not 32 hex digits"},
        // A file without cipher values keeps the defaults' values, key by key.
        {"no cipher values in the file", "[package]\ntrusted_key = " + DemoFingerprint() + "\n", 8, "successfull"},
        // No built-in key stands in for one the settings blank out.
        {"cipher IV blanked", SettingsText({DemoFingerprint()}, "aes_iv =\n"), UCE_DecryptionFailed,
         "[package] aes_iv is missing"},
        {"other cipher IV", SettingsText({DemoFingerprint()}, "aes_iv = 00000000000000000000000000000000\n"),
         UCE_CrcMismatch, ""},
    };
    for (const auto& r : rows) {
        env_.writeSettings(r.settings);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UCE_OpenPackage(path.c_str()), r.expect) << r.what;
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(r.line), std::string::npos) << r.what << ": " << said;
        // The malformed cipher key in the table is 1234. The message may name the setting but must
        // not repeat its value.
        EXPECT_EQ(said.find("1234"), std::string::npos);
        EXPECT_EQ(said.find("58c470f9"), std::string::npos);  // the cipher key is never printed
    }
    // mkpackage's digest is the one openssl gives for the key's DER SubjectPublicKeyInfo.
    std::string fp;
    // Takes the public half of the key, encodes it as DER and hashes it. sha256sum prints 64 hex
    // digits and then a file name, so only the first 64 characters are compared.
    ASSERT_EQ(Shell("openssl pkey -in " + DemoKey() + " -pubout 2>/dev/null | openssl pkey -pubin -outform DER | sha256sum", &fp), 0);
    EXPECT_EQ(fp.substr(0, 64), DemoFingerprint());
}

// The demo modulus split after its 63rd byte, the rest moved into the exponent: the same bytes in
// a row, but a weak key whose private half trial division finds at once.
struct SplitKey {
    Bytes modulus, exponent;
    // Owned through a raw pointer, so a copy of the struct would free the number twice. It is
    // passed around in a unique_ptr for that reason.
    BIGNUM* d = BN_new();
    ~SplitKey() { BN_clear_free(d); }
};

// Gives the split key together with its private exponent, or null if openssl fails, if the
// remaining factor is not prime or if no inverse exists.
std::unique_ptr<SplitKey> splitDemoKey() {
    std::string hex;
    if (Shell("openssl rsa -in " + DemoKey() + " -noout -modulus 2>/dev/null | cut -d= -f2", &hex) != 0) return nullptr;
    const Bytes demo = FromHex(hex.substr(0, hex.find_first_of("\r\n")));
    auto key = std::make_unique<SplitKey>();
    // For a modulus of 256 bytes this gives a new modulus of 63 bytes and an exponent of 193 + 1
    // bytes. Joined, the two read as the demo modulus followed by 03. The 03 also makes the
    // exponent odd, without which it would have no inverse modulo the even phi.
    key->modulus.assign(demo.begin(), demo.begin() + 63);
    key->exponent.assign(demo.begin() + 63, demo.end());
    key->exponent.push_back(0x03);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *rest = BN_bin2bn(key->modulus.data(), 63, nullptr), *e = BN_bin2bn(key->exponent.data(), static_cast<int>(key->exponent.size()), nullptr);
    BIGNUM *phi = BN_new(), *factor = BN_new(), *q = BN_new();
    BN_one(phi);
    // Small prime factors by trial division; what is left is one large prime.
    for (BN_ULONG p = 2; p < 100000; ++p) {
        // Divisors need no prime test of their own: once 2 and 3 are divided out, 6 can no longer
        // divide the rest. Each factor removed multiplies phi by p - 1.
        while (BN_mod_word(rest, p) == 0) {
            BN_div_word(rest, p);
            BN_set_word(factor, p - 1);
            BN_mul(phi, phi, factor, ctx);
        }
    }
    // The next steps use rest - 1 as the last factor of phi, which holds only for a prime. If the
    // test fails, the inverse is not computed and the caller gets null.
    const bool prime = BN_check_prime(rest, ctx, nullptr) == 1;
    BN_copy(q, rest);
    BN_sub_word(q, 1);
    BN_mul(phi, phi, q, ctx);
    const bool inverted = prime && BN_mod_inverse(key->d, e, phi, ctx) != nullptr;
    BN_free(rest);
    BN_free(e);
    BN_free(phi);
    BN_free(factor);
    BN_free(q);
    BN_CTX_free(ctx);
    return inverted ? std::move(key) : nullptr;
}

// Opens one package twice, first with the split key's own digest trusted and then with the demo
// key's. Only the trust setting changes, so the refusal the second time must come from the digest.
TEST_F(PackageOpen, AKeyWhoseBytesSplitDifferentlyIsNotTheTrustedKey) {
    const auto split = splitDemoKey();
    ASSERT_TRUE(split) << "the split demo modulus did not factor";
    auto recipe = Recipe(6);
    recipe.parts = {{"amss.mbn", 0, RandomBytes(5000, 1)}};
    // Replaces the key text the builder would write: p00 carries the modulus and p01 the exponent.
    recipe.keyText = "[12345678]\np00=" + Hex(split->modulus) + "\np01=" + Hex(split->exponent) + "\n";
    // Signed with the split key's private exponent: 01 FF.. 00, the SHA-1 DigestInfo and digest.
    recipe.streamHook = [&](Bytes& stream) {
        // The stream ends with the 256-byte signature and 16 more bytes; everything before them is
        // signed.
        const size_t signedLength = stream.size() - 256 - 16;
        uint8_t digest[20];
        uce::SHA1_Digest(stream.data(), signedLength, digest);
        // The block is one byte shorter than the modulus, 62 bytes against 63, because its leading
        // zero byte is left out. This also keeps the number below the modulus, as the
        // exponentiation needs.
        Bytes em(split->modulus.size() - 1, 0xFF);
        em[0] = 0x01;
        const Bytes info = FromHex("3021300906052b0e03021a05000414");
        const size_t tail = info.size() + 20;
        // The 15 bytes of info and the 20-byte digest make a tail of 35, so the zero separator
        // lands at index 62 - 35 - 1 = 26, with 25 bytes of FF between it and the 01.
        em[em.size() - tail - 1] = 0x00;
        std::copy(info.begin(), info.end(), em.end() - static_cast<long>(tail));
        std::copy(digest, digest + 20, em.end() - 20);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *m = BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr), *n = BN_bin2bn(split->modulus.data(), 63, nullptr);
        BN_mod_exp(m, m, split->d, n, ctx);
        // The result has at most 63 bytes and is padded with zeros on the left to fill the
        // 256-byte field.
        BN_bn2binpad(m, stream.data() + signedLength, 256);
        BN_free(m);
        BN_free(n);
        BN_CTX_free(ctx);
    };
    const std::string path = write("forged.ucc", build(recipe));
    // The forged signature itself is sound: it verifies once its key is trusted by its own digest.
    uce::PublicKey forgedKey{split->modulus, split->exponent, split->modulus.size()};
    env_.writeSettings(SettingsText({uce::KeyFingerprint(forgedKey)}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(UCE_OpenPackage(path.c_str()), 6);
    testing::internal::GetCapturedStdout();
    UCE_ClosePackage();

    env_.writeSettings(SettingsText({DemoFingerprint()}));
    // The digest is taken over the DER form, which encodes the lengths of modulus and exponent.
    // Equal bytes split at another place therefore give another digest.
    EXPECT_NE(uce::KeyFingerprint(forgedKey), DemoFingerprint());
    RecordCalls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UCE_OpenPackage(path.c_str()), UCE_VerificationFailed);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("not a trusted package key"), std::string::npos);
    EXPECT_EQ(said.find("successfull"), std::string::npos);
    EXPECT_LE(UCE_Extract((env_.dir() / "out").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(env_.dir() / "out/amss.mbn"));
}

TEST_F(PackageOpen, ReopenAndCloseReleaseEverything) {
    auto enc = Recipe(8);
    enc.parts = {{"a.bin", 0, RandomBytes(5000, 1)}};
    auto plain = Recipe(5);  // a file kind keeps its file open for extraction
    plain.parts = {{"b.bin", 0, RandomBytes(5000, 2)}};
    const std::string e = write("e.ucc", build(enc)), p = write("p.ucc", build(plain));
    // Counted after both files are built and written, so only what the opens hold can change it.
    const int before = openFds();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(UCE_OpenPackage(p.c_str()), 5);
        EXPECT_EQ(UCE_OpenPackage(e.c_str()), 8);  // releases the plain package's file
        EXPECT_EQ(UCE_OpenPackage(p.c_str()), 5);
    }
    testing::internal::GetCapturedStdout();
    // After nine opens just the last plain package may hold a descriptor. An open that did not
    // release its predecessor would add more than one.
    EXPECT_EQ(openFds(), before + 1);
    EXPECT_TRUE(UCE_ClosePackage());
    EXPECT_EQ(openFds(), before);
    RecordCalls();
    EXPECT_EQ(UCE_DeliverToMemory(), UCE_GetStatus());  // nothing left to hand out after a close
    EXPECT_TRUE(Calls().empty());
    testing::internal::CaptureStdout();
    EXPECT_EQ(UCE_OpenPackage(e.c_str()), 8);
    testing::internal::GetCapturedStdout();
    // False is therefore no sign of a failed close for these kinds.
    EXPECT_FALSE(UCE_ClosePackage());  // enciphered kinds answer false, as callers expect
}

// The texts are compared letter for letter, unusual spellings included, so correcting one in the
// library breaks this test. Codes next to the known ranges, such as -14, -20, -30 and 8, have to
// give the fallback text.
TEST(PackageStatus, Texts) {
    struct Row { int code; const char* text; };
    const Row rows[] = {
        {0, "Begin of extracting"},
        {1, "Extracting in progress"},
        {2, "End of extracting"},
        {3, "Startup status"},
        {4, "Searching for header"},
        {5, "Operation list read correctly"},
        {6, "Version string read correctly"},
        {7, "Extraxting to memory"},
        {-1, "CRC does not match"},
        {-2, "The name of package is the same as a part of it. Name of a part is changed."},
        {-3, "Can not find header"},
        {-4, "Can not read a header from file"},
        {-5, "Can not read current position of file pointer"},
        {-6, "Can not open and create a new file"},
        {-7, "Can not read from file"},
        {-8, "Can not write to file"},
        {-9, "Specified path could not be found. Chdir error"},
        {-10, "Can not create directory. Can not find a path"},
        {-11, "Can not open a file"},
        {-12, "Can not read current directory"},
        {-13, "Error while creating directory"},
        {-21, "CreateFileMapping failed"},
        {-22, "CreateFileMapping failed, objet already exists"},
        {-23, "Could not map view of file"},
        {-24, "Could not read or find header from maped file"},
        {-25, "UnmapViewOfFile failed"},
        {-26, "CloseHandle failed"},
        {-27, "Verification failed"},
        {-28, "Decryption failed"},
        {-29, "There are some not crypted files before header, package is not correctly created"},
        {-14, "Unrecognized status"},
        {-20, "Unrecognized status"},
        {-30, "Unrecognized status"},
        {8, "Unrecognized status"},
    };
    char out[128];
    for (const auto& r : rows) {
        // Filling the buffer first means the closing NUL has to come from the call and cannot be
        // left over from an earlier row.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(UCE_GetStatusText(r.code, out, sizeof out), 0);
        EXPECT_STREQ(out, r.text) << r.code;
    }
    char tiny[5];
    // Five bytes leave room for four characters of "Verification failed" and the NUL, so a long
    // text is cut and still terminated.
    UCE_GetStatusText(-27, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Veri");
}

}  // namespace
