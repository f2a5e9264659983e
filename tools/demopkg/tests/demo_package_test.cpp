// The demo package: every part with its type and name, a programmer HEX text that reads back to
// its bytes and addresses, the version record once in the AMSS image, the same bytes for the same
// seed, a package the reader opens in every kind the engine takes, and a phone identity that
// passes the engine's checks (and one that does not).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo_images.h"
#include "demo_package.h"
#include "engine/zip_archive.h"
#include "intel_hex.h"
#include "nvtools/item_list_text.h"
#include "streamdl/hex_image.h"
#include "testsupport/test_env.h"
#include "uce.h"

namespace {

using demopkg::Bytes;
using demopkg::DemoOptions;
using demopkg::DemoPackage;

// Scale 0.01 keeps the images small, so that a test can build several packages. The fields not set
// here keep the defaults of DemoOptions, and the tests depend on those: the names with
// KALVO_EU01_GEN_0007 and the version text KALVO.04.20 come from them.
DemoOptions Small(int kind = 7, uint32_t seed = 1) {
    DemoOptions o;
    o.kind = kind;
    o.seed = seed;
    o.scale = 0.01;
    return o;
}

// A fatal ASSERT needs a function that returns void, so a failed build is recorded with EXPECT and
// its error text, and the caller goes on with an empty package.
DemoPackage Build(const DemoOptions& o) {
    std::string error;
    auto p = demopkg::BuildDemoPackage(o, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : DemoPackage{};
}

// Turns the recipe of a built package into the bytes of the package file. As in Build, a failure
// is recorded and gives empty bytes.
Bytes PackageBytes(const DemoPackage& p) {
    std::string error;
    auto bytes = mkpackage::BuildPackage(p.recipe, &error);
    EXPECT_TRUE(bytes) << error;
    return bytes ? *bytes : Bytes{};
}

// The first part of that type, or null when there is none. The pointer goes into p.recipe.parts,
// so p has to outlive it and its parts must not be changed meanwhile. Callers here dereference it
// at once and therefore ask for types that the default options put in the package.
const mkpackage::Part* FindPart(const DemoPackage& p, uint32_t type) {
    for (const auto& part : p.recipe.parts)
        if (part.type == type) return &part;
    return nullptr;
}

// Built from the byte range, so zero bytes inside stay part of the string.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ";"-separated tokens after the "!".
std::vector<std::string> Tokens(const std::string& record) {
    // "O'zapft is!B1;KV-9000;0815;KALVO.08.15;KEY1" gives five tokens: [1] is the model, [2] the
    // version number, [4] the key. Without a '!' find returns npos, npos + 1 is 0, and the whole
    // text is split.
    std::vector<std::string> out;
    std::stringstream rest(record.substr(record.find('!') + 1));
    for (std::string t; std::getline(rest, t, ';');) out.push_back(t);
    return out;
}

// c1 and c3 of a customisation text, after its prefix and without an extension.
std::pair<std::string, unsigned> CustomisationKey(std::string text) {
    // "KALVO_EU01_GEN_0007.qvcefs" loses its extension and its prefix up to the first '_', leaves
    // EU01, GEN and 0007, and returns {"EU01", 7}. A text without a dot stays whole, as rfind then
    // gives npos. With fewer than three pieces at() throws, which fails the test.
    text = text.substr(0, text.rfind('.'));
    std::vector<std::string> pieces;
    std::stringstream rest(text.substr(text.find('_') + 1));
    for (std::string t; std::getline(rest, t, '_');) pieces.push_back(t);
    return {pieces.at(0), static_cast<unsigned>(std::stoul(pieces.at(2)))};
}

// Builds the package with three sets of options and compares parts and steps with full lists,
// order included. A part or step that is added, lost or moved therefore fails here and needs its
// list changed.
TEST(DemoPackage, EveryPartHasItsTypeAndNameAndTheStepsFollowTheContents) {
    struct Case {
        const char* what;
        bool cefs, efs, unwanted;
        std::vector<std::pair<uint32_t, std::string>> parts;
        std::vector<uint32_t> steps;
    };
    // These thirteen parts lead the list in each case; the options change just what follows them.
    const std::vector<std::pair<uint32_t, std::string>> images = {
        {102, "readme.txt"}, {101, "nprg6275.hex"}, {1, "partition.mbn"}, {2, "obl.mbn"}, {3, "pbl.mbn"},
        {4, "qcsblhd_cfgdata.mbn"}, {5, "qcsbl.mbn"},      {6, "oemsblhd.mbn"},  {7, "oemsbl.mbn"}, {8, "amsshd.mbn"},
        {9, "amss.mbn"},            {10, "appshd.mbn"},    {11, "apps.mbn"}};
    // Works on a copy, so the base list stays the same for the next case.
    auto with = [&](std::vector<std::pair<uint32_t, std::string>> tail) {
        auto all = images;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // Between the first and the third case, leaving out the CEFS image takes away part 13 and step
    // 6 and nothing else. The second case also drops parts 12 and 104 and steps 3 and 53, which
    // leaves 7, 2, 8, 1.
    const Case cases[] = {
        {"everything", true, true, true,
         with({{13, "KALVO_EU01_GEN_0007.qvcefs"}, {12, "KALVO_EU01_GEN_0007.qzefs"}, {26, "backup_nv.csv"},
               {104, "unwanted_files.txt"}}),
         {7, 2, 6, 3, 8, 53, 1}},
        {"software and NV only", false, false, false, with({{26, "backup_nv.csv"}}), {7, 2, 8, 1}},
        {"no CEFS image", false, true, true,
         with({{12, "KALVO_EU01_GEN_0007.qzefs"}, {26, "backup_nv.csv"}, {104, "unwanted_files.txt"}}),
         {7, 2, 3, 8, 53, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoOptions o = Small();
        o.withCefs = c.cefs;
        o.withEfs = c.efs;
        o.withUnwanted = c.unwanted;
        const DemoPackage p = Build(o);
        std::vector<std::pair<uint32_t, std::string>> parts;
        for (const auto& part : p.recipe.parts) {
            parts.push_back({part.type, part.name});
            EXPECT_FALSE(part.bytes.empty()) << part.name;
        }
        EXPECT_EQ(parts, c.parts);
        std::vector<uint32_t> steps;
        for (const auto& op : p.recipe.operations) steps.push_back(op.code);
        EXPECT_EQ(steps, c.steps);
        // The CEFS image counts as one of the images, hence 8 with it and 7 without. What an
        // option leaves out must also be empty in the slots and file lists, since the other tests
        // compare against those.
        EXPECT_EQ(p.images.size(), c.cefs ? 8u : 7u);
        EXPECT_EQ(p.slots[KLIB_SLOT_CEFS].empty(), !c.cefs);
        EXPECT_EQ(p.efsFiles.empty(), !c.efs);
        EXPECT_EQ(p.unwantedFiles.empty(), !c.unwanted);
    }
}

TEST(DemoPackage, ImagesFillTheirSlotsAndHeadersGiveTheirSizes) {
    const DemoPackage p = Build(Small());
    // Each image the phone receives is the part of that name, in its slot.
    const std::map<int, const char*> slotPart = {
        {KLIB_SLOT_PROGRAMMER_HEX, "nprg6275.hex"}, {KLIB_SLOT_PARTITION_TABLE, "partition.mbn"},
        {KLIB_SLOT_OTP_BOOT_LOADER, "obl.mbn"},     {KLIB_SLOT_PRIMARY_BOOT_LOADER, "pbl.mbn"},
        {KLIB_SLOT_CHIPSET_SBL, "qcsbl.mbn"},       {KLIB_SLOT_CHIPSET_SBL_HEADER, "qcsblhd_cfgdata.mbn"},
        {KLIB_SLOT_OEM_SBL, "oemsbl.mbn"},          {KLIB_SLOT_OEM_SBL_HEADER, "oemsblhd.mbn"},
        {KLIB_SLOT_AMSS, "amss.mbn"},               {KLIB_SLOT_AMSS_HEADER, "amsshd.mbn"},
        {KLIB_SLOT_APPS, "apps.mbn"},               {KLIB_SLOT_APPS_HEADER, "appshd.mbn"},
        {KLIB_SLOT_CEFS, "KALVO_EU01_GEN_0007.qvcefs"}};
    // Walks the whole slot array and not the map, so that a slot filled without an entry in the
    // map is noticed too.
    for (int slot = 0; slot < KLIB_IMAGE_SLOTS; ++slot) {
        const auto it = slotPart.find(slot);
        if (it == slotPart.end()) {
            EXPECT_TRUE(p.slots[slot].empty()) << slot;
            continue;
        }
        const mkpackage::Part* part = nullptr;
        for (const auto& candidate : p.recipe.parts)
            if (candidate.name == it->second) part = &candidate;
        // Fatal, because the next check dereferences part.
        ASSERT_NE(part, nullptr) << it->second;
        EXPECT_EQ(p.slots[slot], part->bytes) << it->second;
    }
    // A header's size word (the fifth) is its image's size; no image is a whole number of blocks.
    const auto sizeWord = [](const Bytes& header) {
        // Word five starts at byte 16. It is copied out with memcpy because the header's bytes
        // need not be aligned for a uint32_t; the value is read in the byte order of the host.
        uint32_t v = 0;
        std::memcpy(&v, header.data() + 16, 4);
        return v;
    };
    for (const auto& image : p.images) {
        // A size that is no multiple of 1024 leaves a short last block, so a size rounded up to
        // whole blocks would differ from the real one.
        EXPECT_NE(image.data.size() % 1024, 0u) << image.part;
        if (!image.header.empty()) {
            EXPECT_EQ(sizeWord(image.header), image.data.size()) << image.part;
        }
    }
    // The same rule checked on the slots that the phone receives, where the loop above looks at
    // p.images.
    EXPECT_EQ(sizeWord(p.slots[KLIB_SLOT_CHIPSET_SBL_HEADER]), p.slots[KLIB_SLOT_CHIPSET_SBL].size());
    EXPECT_EQ(Text(Bytes(p.slots[KLIB_SLOT_PARTITION_TABLE].begin(), p.slots[KLIB_SLOT_PARTITION_TABLE].begin() + 4)),
              "PTBL");
}

TEST(DemoPackage, ScaleOneMakesAnAmssImageOfSeveralMegabytes) {
    DemoOptions o = Small();
    o.scale = 1;
    const DemoPackage p = Build(o);
    // 5u << 20 is 5,242,880 bytes and 7u << 20 is 7,340,032; the size has to lie strictly between
    // them.
    EXPECT_GT(p.slots[KLIB_SLOT_AMSS].size(), 5u << 20);
    EXPECT_LT(p.slots[KLIB_SLOT_AMSS].size(), 7u << 20);
}

// The records of a text, each line's checksum checked: types in order, the data bytes at the
// addresses the records give, and the start address.
struct HexRecords {
    std::vector<int> types;
    // Keyed by absolute address. Two records that write the same address leave one entry, so
    // comparing the number of entries with the number of input bytes reveals overlaps as well as
    // gaps.
    std::map<uint32_t, uint8_t> bytes;
    uint32_t start = 0;
};
// A second, strict reading of the text that does not use CHexImage. A bad line is recorded as a
// failure and skipped, so the lines after it are still checked.
HexRecords ReadRecords(const std::string& hex) {
    HexRecords out;
    // The upper 16 address bits hold for the data records that follow until the next type 4
    // record; before the first one they are 0.
    uint32_t upper = 0;
    std::stringstream lines(hex);
    // getline removes the LF, so a good line still ends in CR. The first character after the ':'
    // that is no hex digit must be that CR. ':' plus digit pairs plus CR has an even length, so an
    // odd length means half a pair.
    for (std::string line; std::getline(lines, line);) {
        // ':', upper-case hex digit pairs, CR LF.
        if (line.size() < 2 || line.front() != ':' || line.back() != '\r' ||
            line.find_first_not_of("0123456789ABCDEF", 1) != line.size() - 1 || line.size() % 2 != 0) {
            ADD_FAILURE() << "not a record line: " << line;
            continue;
        }
        // Without the CR, the digits run from index 1 to the end of the line.
        line.pop_back();
        std::vector<uint8_t> b;
        for (size_t i = 1; i + 1 < line.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        // The last byte of a record is chosen so that its bytes add up to 0 modulo 256. For
        // ":00000001FF" the sum is 0x01 + 0xFF = 0x100, whose low byte is 0.
        unsigned sum = 0;
        for (uint8_t v : b) sum += v;
        EXPECT_EQ(sum & 0xFF, 0u) << line;
        // Besides its data a record has five bytes: count, two of offset, type and checksum. A
        // record with 32 data bytes is thus 37 bytes long. The size test comes first so that b[0]
        // to b[3] exist.
        if (b.size() < 5 || b.size() != b[0] + 5u) {
            ADD_FAILURE() << "count does not match the record: " << line;
            continue;
        }
        const uint8_t type = b[3];
        out.types.push_back(type);
        // Offsets and addresses in the records have their high byte first.
        const uint32_t offset = uint32_t{b[1]} << 8 | b[2];
        // End of file, extended linear address and start linear address: offset 0, 0, 2 or 4 bytes.
        const std::map<uint8_t, uint8_t> countOf = {{1, 0}, {4, 2}, {5, 4}};
        if (type != 0) {
            const auto count = countOf.find(type);
            if (count == countOf.end()) {
                ADD_FAILURE() << "record type " << int{type} << ": " << line;
                continue;
            }
            EXPECT_EQ(b[0], count->second) << line;
            EXPECT_EQ(offset, 0u) << line;
        }
        if (type == 0) {
            EXPECT_GT(b[0], 0u) << line;
            // A record may end exactly at the boundary: offset 0xFFF0 with 16 bytes reaches
            // 0x10000 and passes, with 17 bytes it fails.
            EXPECT_LE(offset + b[0], 0x10000u) << line;
            // With upper 0x0020 and offset 0xFFF0 the first data byte belongs to 0x0020FFF0. The
            // data starts at b[4], after count, offset and type.
            for (size_t i = 0; i < b[0]; ++i) out.bytes[(upper << 16) + offset + static_cast<uint32_t>(i)] = b[4 + i];
        }
        if (type == 4) upper = uint32_t{b[4]} << 8 | b[5];
        if (type == 5) out.start = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
    }
    return out;
}

// Reads the text twice: the engine's CHexImage must give back the programmer's bytes, base and
// start address, and ReadRecords shows the order of the record types.
TEST(DemoPackage, ProgrammerHexReadsBackToItsBytesAndAddresses) {
    const DemoPackage p = Build(Small());
    const std::string hex = Text(p.slots[KLIB_SLOT_PROGRAMMER_HEX]);
    EXPECT_EQ(Text(FindPart(p, 101)->bytes), hex);
    CHexImage image(64);
    ASSERT_EQ(image.LoadIntelHex(hex.data(), static_cast<uint32_t>(hex.size())), 1);
    EXPECT_TRUE(image.sawLinearAddress());
    EXPECT_EQ(image.GetSegmentBase(0), demopkg::kProgrammerBase);
    EXPECT_EQ(image.GetSegmentLength(0), p.programmer.size());
    EXPECT_EQ(image.GetStartAddress(), demopkg::kProgrammerBase);
    Bytes back(p.programmer.size());
    ASSERT_TRUE(image.ReadAt(demopkg::kProgrammerBase, back.data(), static_cast<uint32_t>(back.size()), 0));
    EXPECT_EQ(back, p.programmer);
    // The address record has to come first, as it places the data behind it, and the start address
    // stands just before the end record. At least four records means that one or more lie between
    // these, and it keeps the index size() - 2 valid.
    const std::vector<int> types = ReadRecords(hex).types;
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types.front(), 4);
    EXPECT_EQ(types[types.size() - 2], 5);
    EXPECT_EQ(types.back(), 1);
}

TEST(DemoPackage, HexTextSplitsItsRecordsAtEvery64KiBBoundary) {
    struct Case {
        uint32_t base;
        size_t size;
        int addressRecords;
    };
    // 40 bytes from 0x0020FFF0 split into 16 before the boundary and 24 after it, hence two
    // address records. 0x12000 bytes from 0x0001F000 end before 0x00031000 and touch the upper
    // halves 1, 2 and 3. 32 bytes from 0xFFFFFFE0 fill the address space to its last byte and
    // still need one record.
    for (const Case c : {Case{0x00200000, 1, 1}, Case{0x0020FFF0, 40, 2}, Case{0x0001F000, 0x12000, 3},
                         Case{0xFFFFFFE0, 32, 1}}) {
        SCOPED_TRACE(c.base);
        Bytes bytes(c.size);
        // 13 is odd, so the pattern repeats after 256 bytes and not sooner; data moved by one
        // record of 32 bytes would not match.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        const HexRecords records = ReadRecords(demopkg::IntelHexText(bytes, c.base, c.base + 4));
        EXPECT_EQ(std::count(records.types.begin(), records.types.end(), 4), c.addressRecords);
        // The start address is 4 above the base, so a mix-up of the two would show.
        EXPECT_EQ(records.start, c.base + 4);
        // Equal counts rule out lost bytes and bytes written twice. This check is fatal since at()
        // below throws for an address that is missing.
        ASSERT_EQ(records.bytes.size(), c.size);
        for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(records.bytes.at(c.base + static_cast<uint32_t>(i)), bytes[i]) << i;
    }
    // One byte more than the address space holds would wrap to address 0: refused.
    EXPECT_THROW(demopkg::IntelHexText(Bytes(33), 0xFFFFFFE0, 0), std::invalid_argument);
}

TEST(DemoPackage, TheVersionRecordStandsOnceInTheAmssImageWithAZeroBehind) {
    // Several seeds, because the filler around the record differs with the seed and must not
    // contain the marker by chance in any of these images.
    for (uint32_t seed : {1u, 2u, 77u}) {
        DemoOptions o = Small(7, seed);
        o.version = {"B1", "KV-9000", "0815", "KALVO.08.15", "KEY1"};
        const DemoPackage p = Build(o);
        const Bytes& amss = FindPart(p, 9)->bytes;
        const auto at = demopkg::FindAll(amss, demopkg::kVersionMarker);
        ASSERT_EQ(at.size(), 1u) << seed;
        // The record has no length field that the test could use; it is the text from the marker
        // up to the first zero byte. If no zero followed, the string could not be cut, hence the
        // fatal check.
        const auto zero = std::find(amss.begin() + static_cast<std::ptrdiff_t>(at[0]), amss.end(), 0);
        ASSERT_NE(zero, amss.end());
        const std::string record(amss.begin() + static_cast<std::ptrdiff_t>(at[0]), zero);
        // The first comparison ties the image to what the package reports, the second to a literal
        // text, so the two cannot be wrong in the same way unnoticed.
        EXPECT_EQ(record, p.versionRecord);
        EXPECT_EQ(record, "O'zapft is!B1;KV-9000;0815;KALVO.08.15;KEY1");
        EXPECT_GE(at[0], amss.size() / 4);
    }
}

TEST(DemoPackage, TheSameSeedGivesTheSamePackageAndAnotherSeedAnotherOne) {
    // The same bytes on a machine in another time zone too (POSIX zone texts need no zone files).
    const char* const zone = std::getenv("TZ");
    // The value is copied before setenv runs, since the text that getenv points to may change with
    // it. An empty optional means that TZ was not set, which differs from TZ being set to an empty
    // text.
    const std::optional<std::string> savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
    // tzset makes the C library take up the changed variable.
    const auto setZone = [](const std::optional<std::string>& tz) {
        if (tz)
            ::setenv("TZ", tz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    };
    // One plain kind and one enciphered and signed kind, so that the encryption and the signature
    // have to be repeatable too.
    for (int kind : {5, 8}) {
        SCOPED_TRACE(kind);
        setZone("UTC0");
        const Bytes first = PackageBytes(Build(Small(kind, 9)));
        // POSIX zone texts count westward, so "JST-9" is nine hours ahead of UTC. A local time
        // written into the package would differ between the two builds.
        setZone("JST-9");
        EXPECT_EQ(PackageBytes(Build(Small(kind, 9))), first);
        EXPECT_NE(PackageBytes(Build(Small(kind, 10))), first);
    }
    // The checks in the loop are not fatal, so this line is reached after a mismatch too and the
    // following tests get their old time zone back.
    setZone(savedZone);
    // Each image has its own stream: a smaller scale changes the sizes, not the first bytes.
    DemoOptions half = Small(7, 9);
    half.scale = 0.005;
    const DemoPackage a = Build(Small(7, 9)), b = Build(half);
    EXPECT_EQ(Bytes(a.slots[KLIB_SLOT_APPS].begin(), a.slots[KLIB_SLOT_APPS].begin() + 512),
              Bytes(b.slots[KLIB_SLOT_APPS].begin(), b.slots[KLIB_SLOT_APPS].begin() + 512));
    // The programmer does not depend on the scale at all, so it is compared whole.
    EXPECT_EQ(a.programmer, b.programmer);
}

// Parts as the reader hands them over in memory.
std::map<std::string, Bytes> g_delivered;
// The callback is a plain function without a context argument, so the parts go into a global map
// that the test clears for each kind. The data is copied, so the map does not depend on the
// reader's buffer. An empty part still gets an entry and counts as delivered.
int Deliver(int status, const char* name, const void* data, int size, int, int, int) {
    if (status == UCE_ExtractingToMemory && data != nullptr && size >= 0)
        g_delivered[name] = Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return 0;
}

TEST(DemoPackage, EveryKindTheEngineTakesOpensAndHandsOverEachPartByteExact) {
    testsupport::TestEnv env;
    std::string error;
    const auto fingerprint = mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &error);
    ASSERT_TRUE(fingerprint) << error;
    // The enciphered kinds are signed with the demo key, so the settings name its fingerprint as
    // the trusted key. They are written before the first package is opened.
    env.writeSettings("[package]\ntrusted_key = " + *fingerprint + "\n");
    for (int kind : {5, 6, 7, 8}) {
        SCOPED_TRACE(kind);
        DemoPackage p = Build(Small(kind));
        // With 5000 bytes in front, the package does not start at offset 0 of the file and the
        // reader has to find it.
        p.recipe.prefix = Bytes(5000, 0x90);  // a program in front, as the end-user program carries it
        const std::string path = env.dir() / ("kalvo" + std::to_string(kind));
        testsupport::WriteFile(path, Text(PackageBytes(p)));
        g_delivered.clear();
        UCE_SetCallback(&Deliver);
        ASSERT_EQ(UCE_OpenPackage(path.c_str()), kind);
        char version[256] = {};
        EXPECT_EQ(UCE_GetVersionString(version), UCE_VersionStringRead);
        EXPECT_STREQ(version, "KALVO.04.20");
        // The array starts zeroed and the list is closed by an entry with code 0, which the check
        // after the loop looks for.
        UCE_OperationEntry ops[UCE_MAX_OPERATIONS] = {};
        ASSERT_EQ(UCE_GetOperationList(ops), UCE_OperationListRead);
        for (size_t i = 0; i < p.recipe.operations.size(); ++i) {
            EXPECT_EQ(ops[i].code, p.recipe.operations[i].code);
            EXPECT_STREQ(ops[i].text, p.recipe.operations[i].text.c_str());
        }
        EXPECT_EQ(ops[p.recipe.operations.size()].code, 0u);
        const std::string folder = env.dir() / ("parts" + std::to_string(kind));
        ASSERT_GE(UCE_Extract(folder.c_str()), 0);
        for (const auto& part : p.recipe.parts) {
            // Parts of this type are in the package but must not come out: no file content for
            // kinds 5 and 6, no callback entry for kinds 7 and 8.
            const bool handedOut = part.type != UCE_PART_NEVER_DELIVERED;
            if (kind <= 6) {
                EXPECT_EQ(testsupport::ReadFile(folder + "/" + part.name), handedOut ? Text(part.bytes) : "") << part.name;
            } else {
                EXPECT_EQ(g_delivered.count(part.name), handedOut ? 1u : 0u) << part.name;
                if (handedOut) {
                    EXPECT_EQ(g_delivered[part.name], part.bytes) << part.name;
                }
            }
        }
        // The reader's state is global, so the package is closed and the callback taken away
        // before the next kind starts.
        UCE_ClosePackage();
        UCE_SetCallback(nullptr);
    }
}

TEST(DemoPackage, TheListsAndTheArchiveReadAsTheEngineReadsThem) {
    const DemoPackage p = Build(Small());
    nvtools::CNVItemList listed;
    const Bytes& list = FindPart(p, 26)->bytes;
    ASSERT_EQ(nvtools::ReadItemListText(reinterpret_cast<const char*>(list.data()), list.size(), listed),
              static_cast<int>(p.nvItems.size()));
    for (const auto& item : p.nvItems) {
        EXPECT_TRUE(listed.ContainsId(item.id)) << item.name;
        // An item holds either 128 bytes of data or no data and three elements, never a mixture.
        EXPECT_TRUE(item.data.size() == 128 || (item.data.empty() && item.elements.size() == 3)) << item.name;
        // The IMEI and the customisation identify the phone, so a list that is written to it must
        // not contain them.
        EXPECT_NE(item.id, demopkg::kImeiItem);
        EXPECT_NE(item.id, demopkg::kCustomisationItem);
    }

    engine::ZipArchive zip;
    const Bytes& archive = FindPart(p, 12)->bytes;
    ASSERT_EQ(zip.OpenMemory(archive.data(), archive.size()), engine::ZipOpenResult::Ok);
    std::vector<std::string> folders;
    std::map<std::string, Bytes> files;
    for (size_t i = 0; i < zip.Entries().size(); ++i) {
        const engine::ZipEntry& e = zip.Entries()[i];
        if (e.directory) {
            // Folder entries end in '/', so "a/b/" becomes "/a/b", the form of p.efsFolders. The
            // folders are compared in order, the files by path.
            folders.push_back("/" + e.name.substr(0, e.name.size() - 1));
            continue;
        }
        ASSERT_TRUE(zip.ExtractToMemory(i, files["/" + e.name]));
    }
    EXPECT_EQ(folders, p.efsFolders);
    ASSERT_EQ(files.size(), p.efsFiles.size());
    // The first character of the path is replaced by '/', which gives the form of the map's keys.
    for (const auto& f : p.efsFiles) EXPECT_EQ(files["/" + f.path.substr(1)], f.bytes) << f.path;

    // Every unwanted file and folder has its line; comments and the user's files have none.
    const std::string unwanted = Text(FindPart(p, 104)->bytes);
    EXPECT_EQ(unwanted.rfind("#", 0), 0u);
    // The search includes the CR LF, so a longer line that merely begins with the same path does
    // not count.
    for (const auto& f : p.unwantedFiles) EXPECT_NE(unwanted.find(f.path + "\r\n"), std::string::npos) << f.path;
    EXPECT_NE(unwanted.find("\\brew\\oldgame\\\r\n"), std::string::npos);
    for (const auto& f : p.keptFiles) EXPECT_EQ(unwanted.find(f.path), std::string::npos) << f.path;
}

TEST(DemoPackage, ThePhonePassesTheChecksAndTheOtherPhoneFailsTheCustomisation) {
    const DemoPackage p = Build(Small());
    const demopkg::PhoneIdentity& phone = p.phone;

    // IMEI: fifteen digits with a good check digit.
    ASSERT_EQ(phone.imei.size(), 15u);
    // The Luhn sum: from the left each second digit is doubled, and 9 is taken off when the result
    // has two digits, so 7 gives 14 and then 5. The check digit at index 14 is not doubled and
    // brings the sum to a multiple of ten.
    int sum = 0;
    for (int i = 0; i < 15; ++i) {
        int d = phone.imei[i] - '0';
        if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    EXPECT_EQ(sum % 10, 0) << phone.imei;
    // Model string: same model and key as the package, an older version number.
    const auto mine = Tokens(phone.modelString), theirs = Tokens(p.versionRecord);
    ASSERT_EQ(mine.size(), 5u);
    ASSERT_EQ(theirs.size(), 5u);
    // rfind with position 0 can match at the very start and nowhere else, so this means "begins
    // with the marker".
    EXPECT_EQ(phone.modelString.rfind(demopkg::kVersionMarker, 0), 0u);
    EXPECT_EQ(mine[1], theirs[1]);
    EXPECT_EQ(mine[4], theirs[4]);
    EXPECT_LT(std::stoul(mine[2]), std::stoul(theirs[2]));

    // Customisation: the first part matches and the number is not a downgrade; the other phone's
    // first part differs.
    const auto fresh = CustomisationKey(p.customisation), held = CustomisationKey(phone.customisation);
    EXPECT_EQ(held.first, fresh.first);
    EXPECT_LT(held.second, fresh.second);
    EXPECT_NE(CustomisationKey(p.otherPhone.customisation).first, fresh.first);
    EXPECT_NE(p.otherPhone.imei, phone.imei);
}

TEST(DemoPackage, OptionsThatCannotMakeAPackageAreRefused) {
    struct Case {
        const char* what;
        void (*change)(DemoOptions&);
        const char* error;
    };
    // Each case makes one change to options that are otherwise good, so the error can come from
    // that change alone. NaN needs its own case because each ordered comparison with it is false,
    // which slips past a plain range test. The long name is 54 letters plus 11 characters, 65 in
    // all.
    const Case cases[] = {
        {"kind 4", [](DemoOptions& o) { o.kind = 4; }, "kind"},
        {"kind 9", [](DemoOptions& o) { o.kind = 9; }, "kind"},
        {"scale 0", [](DemoOptions& o) { o.scale = 0; }, "scale"},
        {"scale 100", [](DemoOptions& o) { o.scale = 100; }, "scale"},
        {"scale negative", [](DemoOptions& o) { o.scale = -1; }, "scale"},
        {"scale NaN", [](DemoOptions& o) { o.scale = std::nan(""); }, "scale"},
        {"customisation of two parts", [](DemoOptions& o) { o.customisation = "KALVO_EU01"; }, "customisation"},
        {"customisation without a number", [](DemoOptions& o) { o.customisation = "KALVO_EU01_GEN_X7"; }, "customisation"},
        {"customisation with a folder", [](DemoOptions& o) { o.customisation = "a/b_EU01_GEN_7"; }, "customisation"},
        {"customisation with a dot", [](DemoOptions& o) { o.customisation = "KALVO_EU.01_GEN_7"; }, "customisation"},
        {"customisation of 65 characters",
         [](DemoOptions& o) { o.customisation = std::string(54, 'K') + "_EU01_GEN_7"; }, "customisation"},
        {"model with a ';'", [](DemoOptions& o) { o.version.model = "KV;6275"; }, "version token"},
        {"key with a '!'", [](DemoOptions& o) { o.version.key = "K!"; }, "version token"},
        {"version number not a number", [](DemoOptions& o) { o.version.number = "4.20"; }, "version number"},
        {"no model", [](DemoOptions& o) { o.version.model.clear(); }, "model"},
    };
    for (const Case& c : cases) {
        DemoOptions o = Small();
        c.change(o);
        std::string error;
        EXPECT_FALSE(demopkg::BuildDemoPackage(o, &error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(DemoPackage, CommandLineOptionsAreTakenAndBadValuesNamed) {
    std::vector<std::string> args = {"--kind", "6", "--seed", "42", "--scale", "0.25", "--no-efs", "--sw-version",
                                     "0500", "--customisation", "KALVO_US02_GEN_0003", "--other"};
    // The pointers go into the strings of args, so args must not be changed after this point.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    DemoOptions o;
    std::string error;
    std::vector<std::string> rest;
    for (int i = 0; i < static_cast<int>(argv.size()); ++i) {
        // i is passed by reference: an option with a value moves it on to that value, and the loop
        // then steps to the next option. What is not a demo option is left for the caller, here
        // "--other".
        const auto r = demopkg::TakeDemoOption(static_cast<int>(argv.size()), argv.data(), i, o, &error);
        ASSERT_NE(r, demopkg::OptionResult::Bad) << error;
        if (r == demopkg::OptionResult::NotDemoOption) rest.push_back(argv[i]);
    }
    EXPECT_EQ(o.kind, 6);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_DOUBLE_EQ(o.scale, 0.25);
    EXPECT_FALSE(o.withEfs);
    EXPECT_TRUE(o.withCefs);
    EXPECT_EQ(o.version.number, "0500");
    EXPECT_EQ(o.customisation, "KALVO_US02_GEN_0003");
    EXPECT_EQ(rest, std::vector<std::string>{"--other"});

    // Values that a careless parse would take: wrapped, signed, padded, hexadecimal, out of range.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--kind", "3"}, {"--kind", "7x"}, {"--kind", ""}, {"--kind", "0x6"},
          {"--kind", "4294967302"}, {"--seed", "-1"}, {"--seed", "+5"}, {"--seed", " 5"}, {"--seed", "4294967296"},
          {"--seed", "18446744073709551616"}, {"--scale", "nan"}, {"--scale", "inf"}, {"--scale", "1e999"},
          {"--scale", ""}, {"--scale", "0.5x"}, {"--scale"}, {"--customisation"}}) {
        // 4294967302 is 2^32 + 6 and would become the good kind 6 in 32 bits; 4294967296 would
        // become seed 0. 1e999 is too large for a double. The last two cases end where the value
        // should stand.
        std::vector<char*> v;
        for (auto& a : bad) v.push_back(a.data());
        int i = 0;
        // Cleared so that the message checked below belongs to this case.
        error.clear();
        EXPECT_EQ(demopkg::TakeDemoOption(static_cast<int>(v.size()), v.data(), i, o, &error), demopkg::OptionResult::Bad)
            << bad[0];
        EXPECT_NE(error.find(bad[0]), std::string::npos) << error;
    }
}

}  // namespace
