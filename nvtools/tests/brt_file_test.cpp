#include "nvtools/brt_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/file_size_cap.h"
#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

namespace {

using nvtools::CNVItem;
using nvtools::CNVItemList;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Rec {
    uint32_t id;
    Bytes data;
};

CNVItemList listOf(const std::vector<Rec>& recs) {
    CNVItemList list;
    for (const auto& r : recs) {
        CNVItem item(r.data.data(), static_cast<int32_t>(r.data.size()), static_cast<int32_t>(r.id));
        item.SetName("named " + std::to_string(r.id));  // names are not stored
        list.Add(item);
    }
    return list;
}

// The layout written out by hand, independent of the encoder.
Bytes imageOf(const std::vector<Rec>& recs) {
    Bytes out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(static_cast<uint32_t>(recs.size()));
    for (const auto& r : recs) {
        u32(r.id);
        u32(static_cast<uint32_t>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

void expectItems(const CNVItemList& list, const std::vector<Rec>& recs) {
    ASSERT_EQ(list.GetCount(), static_cast<int>(recs.size()));
    for (size_t i = 0; i < recs.size(); ++i) {
        const CNVItem* item = list.GetAtPtr(static_cast<int>(i));
        EXPECT_EQ(static_cast<uint32_t>(item->GetId()), recs[i].id);
        EXPECT_EQ(item->GetSize(), static_cast<int32_t>(recs[i].data.size()));
        EXPECT_EQ(item->GetName(), "");
        ASSERT_NE(item->GetData(), nullptr);
        EXPECT_EQ(Bytes(item->GetData(), item->GetData() + item->GetSize()), recs[i].data);
    }
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes fileBytes(const std::string& path) {
    const std::string s = testsupport::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// Reads from a heap copy of exactly the given bytes, so AddressSanitizer sees any read past them.
bool readExact(const Bytes& bytes, CNVItemList& list) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return nvtools::ReadBrtBuffer(copy.get(), bytes.size(), list);
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

TEST(BrtFile, RoundTripsThroughFileAndBuffer) {
    const std::vector<std::vector<Rec>> cases = {
        {},
        {{550, pattern(128, 1)}, {0x12345678, pattern(256, 2)}},
        {{1, pattern(1, 3)}, {2, pattern(3, 4)}, {3, pattern(5, 5)}, {4, {}}, {0xFFFFFFFF, pattern(7, 6)}},
    };
    testsupport::TestEnv env;
    const std::string folder = env.dir() / "backups";
    fs::create_directory(folder);
    for (size_t c = 0; c < cases.size(); ++c) {
        const std::string path = folder + "/case" + std::to_string(c) + ".brt";
        const Bytes expected = imageOf(cases[c]);
        std::string error = "untouched";
        ASSERT_TRUE(nvtools::WriteBrtFile(listOf(cases[c]), path, &error)) << c;
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(fileBytes(path), expected) << c;
        EXPECT_EQ(nvtools::EncodeBrt(listOf(cases[c])), expected) << c;

        CNVItemList fromFile = listOf({{9, {9}}}), fromBuffer = listOf({{9, {9}}});
        ASSERT_TRUE(nvtools::ReadBrtFile(path, fromFile, &error)) << c;
        expectItems(fromFile, cases[c]);
        ASSERT_TRUE(readExact(expected, fromBuffer)) << c;
        expectItems(fromBuffer, cases[c]);
    }
    EXPECT_EQ(fileBytes(folder + "/case0.brt"), (Bytes{0, 0, 0, 0}));
    // Only the finished files are left, no temporaries.
    std::vector<std::string> names = namesIn(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"case0.brt", "case1.brt", "case2.brt"}));
}

TEST(BrtFile, ItemWithoutDataIsStoredEmpty) {
    CNVItemList list;
    CNVItem bare;
    bare.SetId(77);
    list.Add(bare);
    EXPECT_EQ(nvtools::EncodeBrt(list), imageOf({{77, {}}}));
}

TEST(BrtFile, CorruptImagesGiveAnEmptyList) {
    const std::vector<Rec> good = {{10, pattern(3, 1)}, {11, {}}, {12, pattern(5, 2)}};
    const Bytes image = imageOf(good);
    testsupport::TestEnv env;
    const std::string path = env.dir() / "bad.brt";

    std::vector<std::pair<std::string, Bytes>> bad;
    for (size_t cut = 0; cut < image.size(); ++cut)
        bad.emplace_back("cut at " + std::to_string(cut), Bytes(image.begin(), image.begin() + static_cast<long>(cut)));
    auto patched = [&](size_t at, uint32_t v) {
        Bytes b = image;
        for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    bad.emplace_back("count one more", patched(0, 4));
    bad.emplace_back("count all ones", patched(0, 0xFFFFFFFF));
    bad.emplace_back("count 2^29", patched(0, 0x20000000));  // count * 8 wraps in 32 bits
    bad.emplace_back("first size one more", patched(8, 4));
    bad.emplace_back("last size one more", patched(4 + 11 + 8 + 4, 6));
    bad.emplace_back("size all ones", patched(8, 0xFFFFFFFF));
    bad.emplace_back("size 2^31", patched(8, 0x80000000));

    // Every record there, but more of them than NV ids exist.
    Bytes tooMany(4 + 8 * (size_t{nvtools::kMaxBrtRecords} + 1), 0);
    tooMany[0] = 0x01, tooMany[2] = 0x01;  // count 65537
    bad.emplace_back("more records than ids", tooMany);

    for (const auto& [what, bytes] : bad) {
        CNVItemList list = listOf(good);
        EXPECT_FALSE(readExact(bytes, list)) << what;
        EXPECT_EQ(list.GetCount(), 0) << what;

        testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        list = listOf(good);
        std::string error;
        EXPECT_FALSE(nvtools::ReadBrtFile(path, list, &error)) << what;
        EXPECT_EQ(list.GetCount(), 0) << what;
        EXPECT_EQ(error, nvtools::kBrtFormatError) << what;
    }
    CNVItemList list = listOf(good);
    EXPECT_FALSE(nvtools::ReadBrtBuffer(nullptr, 0, list));
    EXPECT_EQ(list.GetCount(), 0);
    // One record per NV id is still a backup.
    Bytes allIds(4 + 8 * size_t{nvtools::kMaxBrtRecords}, 0);
    allIds[2] = 0x01;  // count 65536
    EXPECT_TRUE(readExact(allIds, list));
    EXPECT_EQ(list.GetCount(), 65536);
}

TEST(BrtFile, BytesAfterTheCountedRecordsAreIgnored) {
    const std::vector<Rec> recs = {{10, pattern(3, 1)}, {11, {}}, {12, pattern(5, 2)}};
    Bytes image = imageOf(recs);
    image.push_back(0x7E);
    CNVItemList list;
    ASSERT_TRUE(readExact(image, list));
    expectItems(list, recs);
    // A count one short reads that many records; the last one's bytes are left over.
    image[0] = 2;
    ASSERT_TRUE(readExact(image, list));
    expectItems(list, {recs[0], recs[1]});
}

TEST(BrtFile, UnopenableFilesReportOpenError) {
    testsupport::TestEnv env;
    testsupport::StuckFifo fifo(env.dir() / "fifo.brt");
    // Larger than any real backup; sparse, so it costs no disk.
    const std::string huge = env.dir() / "huge.brt";
    testsupport::WriteFile(huge, std::string(4, '\0'));
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(nvtools::kMaxBrtFileSize) + 1), 0);
    for (const std::string& path : {env.dir() / "missing.brt", env.dir().path(), fifo.path(), std::string("/dev/zero"), huge}) {
        CNVItemList list = listOf({{1, {1}}});
        std::string error;
        EXPECT_FALSE(nvtools::ReadBrtFile(path, list, &error)) << path;
        EXPECT_EQ(error, nvtools::kBrtOpenError) << path;
        EXPECT_EQ(list.GetCount(), 0);
    }
    EXPECT_FALSE(fifo.ReaderBlocked());
}

TEST(BrtFile, BackupsArePrivateAndNeverWrittenThroughALink) {
    testsupport::TestEnv env;
    const std::string victim = env.dir() / "victim", path = env.dir() / "123456789012345.brt";
    testsupport::WriteFile(victim, "keep");
    fs::create_symlink(victim, path);
    ::umask(022);
    ASSERT_TRUE(nvtools::WriteBrtFile(listOf({{550, pattern(9, 1)}}), path));
    EXPECT_EQ(testsupport::ReadFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BrtFile, FailedCreationWritesNothing) {
    testsupport::TestEnv env;
    testsupport::WriteFile(env.dir() / "plain", "x");
    for (const std::string& path : {env.dir() / "plain/backup.brt", env.dir() / "none/backup.brt"}) {
        std::string error;
        EXPECT_FALSE(nvtools::WriteBrtFile(listOf({{1, {1}}}), path, &error)) << path;
        EXPECT_EQ(error, nvtools::kBrtCreateError) << path;
    }
    EXPECT_EQ(testsupport::ReadFile(env.dir() / "plain"), "x");
    EXPECT_FALSE(fs::exists(env.dir() / "none"));
}

TEST(BrtFile, FailedWriteLeavesTheEarlierFileUntouched) {
    testsupport::TestEnv env;
    const std::string folder = env.dir() / "backups";
    fs::create_directory(folder);
    const std::string path = folder + "/123456789012345.brt";
    const std::vector<Rec> earlier = {{550, pattern(128, 9)}};
    ASSERT_TRUE(nvtools::WriteBrtFile(listOf(earlier), path));
    const Bytes earlierBytes = fileBytes(path);

    std::vector<Rec> big;
    for (uint32_t id = 0; id < 200; ++id) big.push_back({id, pattern(128, static_cast<uint8_t>(id))});
    {
        // The disk fills up in the middle of the new backup.
        testsupport::FileSizeCap cap(8192);
        ASSERT_TRUE(cap.ok());
        std::string error;
        EXPECT_FALSE(nvtools::WriteBrtFile(listOf(big), path, &error));
        EXPECT_EQ(error, nvtools::kBrtWriteError);
    }
    EXPECT_EQ(fileBytes(path), earlierBytes);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"123456789012345.brt"});

    // A folder where the file should be: the rename fails, the folder stays as it was.
    const std::string blocked = folder + "/blocked.brt";
    fs::create_directory(blocked);
    std::string error;
    EXPECT_FALSE(nvtools::WriteBrtFile(listOf(big), blocked, &error));
    EXPECT_EQ(error, nvtools::kBrtWriteError);
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_EQ(namesIn(folder).size(), 2u);

    // And the next good backup replaces the earlier one.
    ASSERT_TRUE(nvtools::WriteBrtFile(listOf(big), path));
    EXPECT_EQ(fileBytes(path), imageOf(big));
    EXPECT_EQ(namesIn(folder).size(), 2u);
}

}  // namespace
