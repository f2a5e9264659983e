/*
 * Tests the version reader on DLL fixtures, on the test program's own stamped record and on blocks
 * built in memory. A read goes from a path through the PE resource tree to a raw version block,
 * and from there to the fixed numbers and the string-table texts that fill a CVFXVersionData. The
 * hostile tests start from input that reads well and cut or patch a fresh copy for each case, so a
 * failure points to one check. The small byte helpers at the top locate and make those edits.
 */
#include "pe_resource.h"
#include "platform/version_info.h"

#include "testsupport/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::CVFXVersionData;
using platform::CVFXVersionInfo;
using platform::GetFileVersionText;
namespace pe = platform::pe;

std::string Fixture(const std::string& name) { return std::string(VERSION_FIXTURES) + "/" + name; }

std::vector<uint8_t> Bytes(const std::string& path) {
    const std::string s = testsupport::ReadFile(path);
    return {s.begin(), s.end()};
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// Runs the PE search on bytes in memory, so thousands of damaged images can be tried without
// writing files.
pe::ResourceResult FindIn(const std::vector<uint8_t>& image, std::vector<uint8_t>& resource) {
    return pe::FindVersionResource(pe::MemorySource(image.data(), image.size()), resource);
}

// Checks the last of the four bytes with at() and then steps back to the first, so an offset too
// close to the end throws instead of reading past the vector. The copy allows unaligned offsets.
// It takes the host's byte order, which must be little-endian to match PE fields.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, &b.at(at + 3) - 3, 4);
    return v;
}
// Overwrites four bytes in place with the same bounds check as Get32. To change a 16-bit field,
// the caller must merge in the neighbouring half itself.
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b.at(at + 3) - 3, &v, 4); }

// File offsets of a fixture's PE structures, found the plain way, for the hostile edits below.
struct Layout {
    // All are absolute file offsets. The two .rsrc members stay 0 when no section has that name.
    size_t peHeader, optionalHeader, sectionTable, rsrcSection, rsrcRaw;
};
Layout LayoutOf(const std::vector<uint8_t>& b) {
    Layout l{};
    // The DOS header keeps the offset of the PE signature at 0x3c.
    l.peHeader = Get32(b, 0x3c);
    // The 4-byte signature and the 20-byte file header come before the optional header.
    l.optionalHeader = l.peHeader + 24;
    // The optional header's size is a 16-bit field, so the mask drops the field that follows it.
    // Taking the size from the file makes this work for PE32 and PE32+, whose optional headers
    // differ in length.
    l.sectionTable = l.optionalHeader + (Get32(b, l.peHeader + 20) & 0xFFFF);
    // The section count is the 16-bit field at offset 6 of the PE header, the high half of the
    // word read at 4.
    const size_t count = Get32(b, l.peHeader + 4) >> 16;
    for (size_t i = 0; i < count; ++i) {
        // A section header is 40 bytes long; its name comes first and its raw data offset is at
        // 20.
        const size_t s = l.sectionTable + i * 40;
        if (std::memcmp(&b.at(s), ".rsrc", 5) == 0) {
            l.rsrcSection = s;
            l.rsrcRaw = Get32(b, s + 20);
        }
    }
    return l;
}

// ---- real DLLs built by mingw-w64 (fixtures/make.sh), PE32 and PE32+ ----

class FixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureTest, ProductVersionAndEveryText) {
    const std::string path = Fixture("v1234-" + GetParam() + ".dll");
    EXPECT_EQ(GetFileVersionText(path), "1.2.3.4");
    CVFXVersionData r;
    ASSERT_TRUE(CVFXVersionInfo(1200, 1033).GetVersionInfo(r, path));
    EXPECT_EQ(r.fileName, path);
    EXPECT_EQ(r.fileVersion, (std::array<uint16_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(r.productVersion, (std::array<uint16_t, 4>{1, 2, 3, 4}));
    const std::vector<std::pair<std::string, std::string>> texts = {
        {r.fileVersionText, "5.6.7.8"},           {r.productVersionText, "1.2.3.4"},
        {r.companyName, "Phone Makers Ltd"},      {r.fileDescription, "USB serial driver"},
        {r.internalName, "phoneusb"},             {r.legalCopyright, "Copyright \u00a9 2008 Phone Makers"},
        {r.originalFilename, "phoneusb.sys"},     {r.productName, "Phone USB Driver"},
        {r.comments, "Test fixture"},             {r.legalTrademarks, "None"},
        {r.privateBuild, "private"},              {r.specialBuild, "special"}};
    for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
}

TEST_P(FixtureTest, NoVersionResourceGivesAnEmptyRecord) {
    const std::string path = Fixture("noversion-" + GetParam() + ".dll");
    EXPECT_EQ(GetFileVersionText(path), "");
    EXPECT_EQ(CVFXVersionInfo(1200, 1033).GetInfoSize(path), 0u);
    CVFXVersionData r;
    // The record starts out filled, which shows that a failed read also clears what an earlier one
    // left.
    r.companyName = "left over";
    EXPECT_FALSE(CVFXVersionInfo(1200, 1033).GetVersionInfo(r, path));
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.Format(), "No version information is available");
}

// The fixed numbers belong to no language, so a reader set to 1033 still gets them from a file
// whose texts are in the 0x407 table. The read succeeds and the texts stay empty.
TEST_P(FixtureTest, OtherTableGivesNumbersButNoTexts) {
    const std::string path = Fixture("german-" + GetParam() + ".dll");
    EXPECT_EQ(GetFileVersionText(path), "2.0.1.9");
    CVFXVersionData r;
    ASSERT_TRUE(CVFXVersionInfo(1200, 1033).GetVersionInfo(r, path));
    EXPECT_EQ(r.fileVersion, (std::array<uint16_t, 4>{2, 0, 1, 7}));
    EXPECT_EQ(r.productVersionText, "");
    EXPECT_EQ(r.companyName, "");
    // The table is there: a reader for German finds it.
    ASSERT_TRUE(CVFXVersionInfo(1200, 0x407).GetVersionInfo(r, path));
    EXPECT_EQ(r.companyName, "Telefonbau GmbH");
}

TEST_P(FixtureTest, LongValueIsCutToOutputSizeLessOne) {
    const std::string path = Fixture("long-" + GetParam() + ".dll");
    CVFXVersionData r;
    ASSERT_TRUE(CVFXVersionInfo(1200, 1033).GetVersionInfo(r, path));
    std::string full;
    // The text has 300 characters and repeats only after 36, so a cut at the wrong place gives a
    // different ending or length.
    for (int i = 0; i < 300; ++i) full.push_back("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 36]);
    // GetVersionInfo reads each text with room for 256 units including the terminator, which
    // leaves 255 characters.
    EXPECT_EQ(r.comments, full.substr(0, 255));

    const CVFXVersionInfo info(1200, 1033);
    std::vector<uint8_t> block;
    ASSERT_TRUE(info.GetInfo(path, info.GetInfoSize(path), block));
    std::string value;
    // The size counts the terminator: 300 keeps 299 characters, 301 is the first that holds all
    // 300, and 1 leaves room for an empty text, which still counts as success.
    for (const auto& [size, want] : std::vector<std::pair<size_t, std::string>>{
             {300, full.substr(0, 299)}, {301, full}, {1000, full}, {1, ""}}) {
        EXPECT_TRUE(info.QueryStringValue(block, "Comments", value, size));
        EXPECT_EQ(value, want) << size;
    }
    // Size 0 has no room even for the terminator, so it fails where 1 succeeded. A key that is not
    // in the table fails too.
    EXPECT_FALSE(info.QueryStringValue(block, "Comments", value, 0));
    EXPECT_FALSE(info.QueryStringValue(block, "CompanyName", value, 256));
    EXPECT_EQ(value, "");
}

TEST_P(FixtureTest, BlankPathsAndRenamedCopyRead) {
    testsupport::TempDir dir;
    const std::string folder = dir / "phone drivers";
    std::filesystem::create_directory(folder);
    const std::string copy = folder + "/phone usb.sys";
    std::filesystem::copy_file(Fixture("v1234-" + GetParam() + ".dll"), copy);
    EXPECT_EQ(GetFileVersionText(copy), "1.2.3.4");
    CVFXVersionData r;
    // Blanks and tabs around the path are dropped, while those inside the folder and file names
    // must stay. The record keeps the trimmed path.
    ASSERT_TRUE(CVFXVersionInfo(1200, 1033).GetVersionInfo(r, " \t" + copy + "  "));
    EXPECT_EQ(r.fileName, copy);
    // Through a link the file reads as itself.
    std::filesystem::create_symlink(copy, dir / "link.dll");
    EXPECT_EQ(GetFileVersionText(dir / "link.dll"), "1.2.3.4");
}

// Runs each fixture test twice, once per PE format; the value becomes part of the fixture's file
// name.
INSTANTIATE_TEST_SUITE_P(Pe, FixtureTest, ::testing::Values("pe32", "pe64"));

// ---- the program's own stamped record ----

TEST(OwnProgram, EmptyOrBlankPathReadsTheStamp) {
    std::string self;
    ASSERT_TRUE(platform::GetModulePath(self));
    // Both sides are made canonical, so a link or another spelling of the same path does not fail
    // the test.
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), std::filesystem::canonical(self).string());
    // An empty path, a path of blanks and the program's own path must all give the same record.
    for (const std::string& path : {std::string(), std::string("   "), self}) {
        EXPECT_EQ(GetFileVersionText(path), "7.3.0.42") << '"' << path << '"';
        CVFXVersionData r;
        ASSERT_TRUE(CVFXVersionInfo(1200, 1033).GetVersionInfo(r, path));
        // The record holds the resolved module path, even when the path passed in was blank.
        EXPECT_EQ(r.fileName, self);
        EXPECT_EQ(r.fileVersion, (std::array<uint16_t, 4>{7, 3, 0, 42}));
        EXPECT_EQ(r.productVersionText, "7.3.0.42");
        EXPECT_EQ(r.productName, "Version \"reader\" tests");
        EXPECT_EQ(r.fileDescription, "Checks the stamped record");
        EXPECT_EQ(r.internalName, "platform_version_tests");
    }
}

// ---- record and report ----

TEST(VersionData, FormatClearCopyAndShow) {
    CVFXVersionData r;
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.Format(), "No version information is available");
    // Any one field makes the record non-empty.
    r.productVersion[3] = 1;
    EXPECT_FALSE(r.IsEmpty());
    // Without this the product version would still be set, and the next check would not show that
    // a text alone is enough.
    r.Clear();
    r.specialBuild = "x";
    EXPECT_FALSE(r.IsEmpty());

    // The %s must come out unchanged: the report treats the file name as data, not as a format.
    r.fileName = "/a/100%s.dll";
    // The fields are listed in the order of the report and get t0 to t11, so two swapped fields or
    // labels would show up.
    std::string* texts[] = {&r.fileVersionText, &r.productVersionText, &r.companyName,  &r.fileDescription,
                            &r.internalName,    &r.legalCopyright,     &r.originalFilename, &r.productName,
                            &r.comments,        &r.legalTrademarks,    &r.privateBuild, &r.specialBuild};
    for (size_t i = 0; i < std::size(texts); ++i) {
        *texts[i] = "t";
        *texts[i] += std::to_string(i);
    }
    const std::string report =
        "VS_VERSION_INFO for /a/100%s.dll:\n\nFileVersion: t0\nProductVersion: t1\nCompanyName: t2\n"
        "FileDescription: t3\nInternalName: t4\nLegalCopyright: t5\nOriginalFileName: t6\nProductName: t7\n"
        "Comments t8\nLegalTradeMarks: t9\nPrivateBuild: t10\nSpecialBuild: t11\n";
    EXPECT_EQ(r.Format(), report);

    CVFXVersionData copy;
    copy.Copy(r);
    EXPECT_EQ(copy.Format(), report);

    std::string shown;
    // The sink holds a reference to the local string, so it has to be taken out again before that
    // string goes out of scope.
    platform::SetVersionMessageSink([&](const std::string& text) { shown = text; });
    // With false the report goes to the sink, with true to standard output; both must get the same
    // text.
    r.Show(false);
    platform::SetVersionMessageSink({});
    EXPECT_EQ(shown, report);
    ::testing::internal::CaptureStdout();
    r.Show(true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), report);

    copy.Clear();
    EXPECT_TRUE(copy.IsEmpty());
}

// ---- blocks made by BuildVersionBlock ----

// A borrowed block is never freed by the holder; an owned one is freed once, also when replaced.
// (Under AddressSanitizer a double free or a leak fails this test.)
TEST(VersionPointer, FreesOnlyWhatItOwns) {
    // Counts the living objects through a reference to the test's own counter, so both a missing
    // and an extra delete change the number.
    struct Counted {
        explicit Counted(int& alive) : alive_(alive) { ++alive_; }
        ~Counted() { --alive_; }
        int& alive_;
    };
    int alive = 0;
    Counted borrowed(alive);
    {
        // The false marks the block as borrowed: the holder's end must leave the count at 1.
        platform::CVFXPointer<Counted> holder(&borrowed, false);
        EXPECT_EQ(holder.Get(), &borrowed);
    }
    EXPECT_EQ(alive, 1);
    {
        platform::CVFXPointer<Counted> holder(new Counted(alive));
        EXPECT_EQ(alive, 2);
        // Freeing the old block first would leave the holder with a dangling pointer here, so the
        // same address must be recognised.
        holder.Reset(holder.Get());  // the same block again stays held
        EXPECT_EQ(alive, 2);
        // The new object raises the count to 3 and freeing the old one brings it back to 2.
        holder.Reset(new Counted(alive));
        EXPECT_EQ(alive, 2);
        // Resetting to null frees the block at once. The holder's end then has nothing left to
        // free, so the count stays at 1.
        holder.Reset(nullptr);
        EXPECT_TRUE(holder.IsNull());
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 1);
}

TEST(VersionBlock, QueryMatchesTableIgnoringCaseAndNeverPartsASurrogatePair) {
    platform::VersionBlockContent c;
    c.productVersion = {1, 0, 0, 2};
    // The value takes 254 + 2 = 256 UTF-16 units, so the limit of 255 falls between the halves of
    // the pair.
    std::string longValue(254, 'a');
    longValue += "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
    c.strings = {{"Comments", longValue}, {"ProductName", "Ph\u00f6ne"}};
    std::vector<uint8_t> block = platform::BuildVersionBlock(c);
    const CVFXVersionInfo info(1200, 1033);
    std::string value;
    ASSERT_TRUE(info.QueryStringValue(block, "productname", value, 256));
    EXPECT_EQ(value, "Ph\u00f6ne");
    // Size 256 leaves 255 units, which would keep half of the pair, so the cut moves back to 254.
    // Size 257 holds the whole value.
    ASSERT_TRUE(info.QueryStringValue(block, "Comments", value, 256));
    EXPECT_EQ(value, std::string(254, 'a'));
    ASSERT_TRUE(info.QueryStringValue(block, "Comments", value, 257));
    EXPECT_EQ(value, longValue);

    // The table written as "040904B0".
    const std::u16string lower = u"040904b0";
    // Looks for the table key as raw bytes, which works because the block stores UTF-16 in the
    // host's byte order.
    auto at = std::search(block.begin(), block.end(), reinterpret_cast<const uint8_t*>(lower.data()),
                          reinterpret_cast<const uint8_t*>(lower.data() + lower.size()));
    ASSERT_NE(at, block.end());
    // The letter b is the seventh unit, so its low byte is at 6 * 2 = 12.
    at[12] = 'B';
    ASSERT_TRUE(info.QueryStringValue(block, "ProductName", value, 256));
    EXPECT_EQ(value, "Ph\u00f6ne");
}

TEST(VersionBlock, EveryTruncationIsRefusedOrReadWithinBounds) {
    platform::VersionBlockContent c;
    c.fileVersion = {1, 2, 3, 4};
    c.strings = {{"CompanyName", "Phone Makers"}, {"ProductVersion", "1.2"}};
    const std::vector<uint8_t> full = platform::BuildVersionBlock(c);
    // Runs from the empty block to one byte short of the full one.
    for (size_t n = 0; n < full.size(); ++n) {
        const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        pe::FixedFileInfo fixed;
        std::u16string value;
        // The root's length no longer fits: nothing is read.
        EXPECT_FALSE(pe::ReadFixedFileInfo(cut, fixed)) << n;
        EXPECT_FALSE(pe::FindStringValue(cut, u"040904b0", u"CompanyName", value)) << n;
    }
}

TEST(VersionBlock, HostileLengthsEndTheWalk) {
    platform::VersionBlockContent c;
    c.strings = {{"CompanyName", "Phone Makers"}};
    const std::vector<uint8_t> good = platform::BuildVersionBlock(c);
    pe::FixedFileInfo fixed;
    std::u16string value;
    ASSERT_TRUE(pe::FindStringValue(good, u"040904b0", u"CompanyName", value));

    // Root key, fixed-info signature, a child of length 0, a child longer than its parent, a key
    // without its NUL, a value length past the node's end.
    const size_t stringFileInfo = 6 + 2 * 16 + 2 + 52;  // header, key + NUL, pad, fixed info
    // The numbers and the texts are judged apart: a bad signature costs only the numbers, and a
    // broken child length only the texts.
    struct Edit {
        const char* what;
        size_t at;
        uint8_t byte;
        bool fixedReadable, textReadable;
    };
    const Edit edits[] = {
        {"root key", 6, 'W', false, false},
        {"signature", 40, 0, false, true},
        {"child length 0", stringFileInfo, 0, true, false},
        {"child length past parent", stringFileInfo + 1, 0xFF, true, false},
    };
    for (const Edit& e : edits) {
        std::vector<uint8_t> b = good;
        b[e.at] = e.byte;
        // The length has 16 bits with the low byte first, so both bytes must be cleared to make it
        // 0. Such a child would never move the walk forward.
        if (e.at == stringFileInfo) b[e.at + 1] = 0;
        EXPECT_EQ(pe::ReadFixedFileInfo(b, fixed), e.fixedReadable) << e.what;
        EXPECT_EQ(pe::FindStringValue(b, u"040904b0", u"CompanyName", value), e.textReadable) << e.what;
    }
    // A block that ends inside the root's key, its length saying so: the key's NUL is never looked
    // for past the block (AddressSanitizer sees any such read).
    const std::vector<uint8_t> keyCut{36, 0, 52, 0, 0, 0, 'V', 0, 'S', 0, '_', 0, 'V', 0, 'E', 0, 'R', 0,
                                      'S', 0, 'I', 0, 'O', 0, 'N', 0, '_', 0, 'I', 0, 'N', 0, 'F', 0, 'O', 0};
    // The length 36 is the 6-byte header plus 15 units of two bytes, exactly the size of the
    // vector.
    EXPECT_FALSE(pe::ReadFixedFileInfo(keyCut, fixed));
    EXPECT_FALSE(pe::FindStringValue(keyCut, u"040904b0", u"CompanyName", value));

    // A value length far past the end is read only to the node's end.
    std::vector<uint8_t> b = good;
    const std::u16string key = u"CompanyName";
    auto at = std::search(b.begin(), b.end(), reinterpret_cast<const uint8_t*>(key.data()),
                          reinterpret_cast<const uint8_t*>(key.data() + key.size()));
    ASSERT_NE(at, b.end());
    // A node starts with three 16-bit fields, its length, value length and type, and the key
    // follows at 6. The value length at offset 2 is therefore 4 bytes before the key; the two
    // writes make it 0xFFFF.
    at[-4] = 0xFF;
    at[-3] = 0xFF;
    ASSERT_TRUE(pe::FindStringValue(b, u"040904b0", u"CompanyName", value));
    EXPECT_EQ(value, u"Phone Makers");
}

// ---- hostile PE files ----

TEST(PeReader, EveryTruncationOfARealDllIsSafe) {
    for (const char* name : {"v1234-pe32.dll", "v1234-pe64.dll"}) {
        const std::vector<uint8_t> image = Bytes(Fixture(name));
        std::vector<uint8_t> whole;
        // The resource of the uncut file is the reference for every shorter copy below.
        ASSERT_EQ(FindIn(image, whole), pe::ResourceResult::Found);
        for (size_t n = 0; n < image.size(); ++n) {
            const std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(n));
            std::vector<uint8_t> resource;
            const pe::ResourceResult r = FindIn(cut, resource);
            // Either the whole resource was still there, or nothing is returned.
            if (r == pe::ResourceResult::Found) EXPECT_EQ(resource, whole) << name << " " << n;
            else EXPECT_TRUE(resource.empty()) << name << " " << n;
        }
        // Cut at the headers' boundaries, the file reader refuses the same way.
        const Layout l = LayoutOf(image);
        testsupport::TempDir dir;
        // The sizes stop in turn after nothing, the two-byte DOS mark, the DOS header, the PE
        // signature, the file header, the optional header, the data before .rsrc and the root
        // directory's header.
        for (size_t n : {size_t{0}, size_t{2}, size_t{0x40}, l.peHeader + 4, l.optionalHeader, l.sectionTable,
                         l.rsrcRaw, l.rsrcRaw + 16}) {
            const std::string path = dir / ("cut" + std::to_string(n) + ".dll");
            Write(path, std::vector<uint8_t>(image.begin(), image.begin() + static_cast<long>(n)));
            EXPECT_EQ(GetFileVersionText(path), "") << name << " " << n;
        }
    }
}

TEST(PeReader, OffsetsAndSizesFromTheFileAreChecked) {
    const std::vector<uint8_t> image = Bytes(Fixture("v1234-pe32.dll"));
    const Layout l = LayoutOf(image);
    ASSERT_NE(l.rsrcSection, 0u);
    // The resource tree of the fixture: root -> type 16 -> name -> language -> data entry.
    const size_t typeEntry = l.rsrcRaw + 16;
    // 16 is RT_VERSION. The edits below rely on it being the first type in this fixture.
    ASSERT_EQ(Get32(image, typeEntry), 16u);
    // The top bit marks a subdirectory and is masked off. What is left counts from the start of
    // the resource section, not of the file.
    const uint32_t nameDir = Get32(image, typeEntry + 4) & 0x7FFFFFFF;
    const uint32_t langDir = Get32(image, l.rsrcRaw + nameDir + 16 + 4) & 0x7FFFFFFF;
    // The language entry leads to a leaf, so its offset has no top bit to remove.
    const uint32_t dataEntry = Get32(image, l.rsrcRaw + langDir + 16 + 4);

    struct Edit {
        const char* what;
        size_t at;
        uint32_t value;
        pe::ResourceResult want;
    };
    // Every edit replaces a whole 32-bit word, so the rows for 16-bit counts keep the other half
    // from the image. An offset without the top bit means a data entry, and 0x80000000 means the
    // directory at offset 0, the root. In a data entry the first word is the address and the
    // second the size. NotFound means a sound tree without a version; broken structure gives
    // Malformed.
    const Edit edits[] = {
        {"PE header past the end", 0x3c, 0xFFFFFFF0, pe::ResourceResult::Malformed},
        {"not PE", l.peHeader, 0x00004550 ^ 1, pe::ResourceResult::Malformed},
        {"unknown optional magic", l.optionalHeader, 0x10c, pe::ResourceResult::Malformed},
        {"too many sections", l.peHeader + 4, (Get32(image, l.peHeader + 4) & 0xFFFF) | 0xFFFF0000,
         pe::ResourceResult::Malformed},
        {"resource section data past the end", l.rsrcSection + 20, 0xFFFFFF00, pe::ResourceResult::Malformed},
        {"no RT_VERSION", typeEntry, 3, pe::ResourceResult::NotFound},
        {"type points at a data entry", typeEntry + 4, nameDir, pe::ResourceResult::Malformed},
        {"loop back to the root", l.rsrcRaw + nameDir + 16 + 4, 0x80000000, pe::ResourceResult::Malformed},
        {"directory past the section", typeEntry + 4, 0xFFFFFFF0, pe::ResourceResult::Malformed},
        {"entry count past the section", l.rsrcRaw + 14, (Get32(image, l.rsrcRaw + 14) & 0xFFFF0000) | 0xFFFF,
         pe::ResourceResult::Malformed},
        {"data past the section", l.rsrcRaw + dataEntry, 0xFFFFFF00, pe::ResourceResult::Malformed},
        {"data larger than 1 MiB", l.rsrcRaw + dataEntry + 4, (1u << 20) + 1, pe::ResourceResult::Malformed},
        {"data of size 0", l.rsrcRaw + dataEntry + 4, 0, pe::ResourceResult::NotFound},
    };
    for (const Edit& e : edits) {
        // A fresh copy for each row keeps the edits from adding up.
        std::vector<uint8_t> b = image;
        Set32(b, e.at, e.value);
        std::vector<uint8_t> resource;
        EXPECT_EQ(FindIn(b, resource), e.want) << e.what;
        EXPECT_TRUE(resource.empty()) << e.what;
    }
}

TEST(PeReader, FileShrinkingWhileOpenFailsTheRead) {
    testsupport::TempDir dir;
    const std::string path = dir / "shrinks.dll";
    std::filesystem::copy_file(Fixture("v1234-pe64.dll"), path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file is cut through its path while fd stays open on it, so the descriptor now meets the
    // end at byte 1024. A short read must count as malformed, not as missing.
    ASSERT_EQ(::truncate(path.c_str(), 1024), 0);
    std::vector<uint8_t> resource;
    EXPECT_EQ(pe::FindVersionResource(pe::FdSource(fd), resource), pe::ResourceResult::Malformed);
    ::close(fd);
}

TEST(PeReader, NonRegularFilesAreRefusedWithoutBlocking) {
    testsupport::TempDir dir;
    const std::string fifo = dir / "fifo.dll";
    // A blocking open of a FIFO for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir / "folder.dll";
    std::filesystem::create_directory(folder);
    // The steady clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : {fifo, folder, dir / "missing.dll"}) {
        EXPECT_EQ(GetFileVersionText(path), "") << path;
        EXPECT_EQ(CVFXVersionInfo(1200, 1033).GetInfoSize(path), 0u) << path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
