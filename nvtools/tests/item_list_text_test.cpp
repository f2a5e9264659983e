/*
 * Checks how item list text becomes items at three levels: a single line, a whole buffer and a
 * file on disk. Tables pair raw text with the names and ids expected, and entriesOf flattens a
 * CNVItemList into Entry values so that one comparison covers count, order, names and ids. The
 * file test goes on to show that reading appends to the list it is given and that refused files
 * leave that list alone.
 */
#include "nvtools/item_list_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

namespace {

using nvtools::CNVItemList;

struct Entry {
    std::string name;
    int32_t id;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << '{' << e.name << ", " << e.id << '}'; }

std::vector<Entry> entriesOf(const CNVItemList& list) {
    std::vector<Entry> out;
    for (int i = 0; i < list.GetCount(); ++i) out.push_back({list.GetAtPtr(i)->GetName(), list.GetAtPtr(i)->GetId()});
    return out;
}

TEST(ItemListText, LineTable) {
    // The first field with text in it is the name and the next one the id, so in ";;42" the 42
    // becomes the name. In "name;;;  -12x;99" the run of separators counts as one, the blanks are
    // skipped, the number ends at the x, which gives -12, and 99 is ignored.
    const struct { std::string line; bool item; Entry expected; } cases[] = {
        {"", false, {}},
        {"Item Name;ID", false, {}},
        {"item name;id", true, {"item name", 0}},
        {"Item Name;ID ", true, {"Item Name", 0}},
        {"NV_ESN_I;0", true, {"NV_ESN_I", 0}},
        {"NV_UE_IMEI_I;550", true, {"NV_UE_IMEI_I", 550}},
        {";;42", true, {"42", 0}},
        {"name;;;  -12x;99", true, {"name", -12}},
        {"no id", true, {"no id", 0}},
        {"name;", true, {"name", 0}},
        {";;;", true, {"", 0}},
        {"Gr\xC3\xBC\xC3\x9F" "e;7", true, {"Gr\xC3\xBC\xC3\x9F" "e", 7}},
        {std::string("a\tb ;  8"), true, {"a\tb ", 8}},
    };
    for (const auto& c : cases) {
        // Stale outputs show that an accepted line sets both: "no id" has to replace -5 with 0,
        // not leave it.
        std::string name = "stale";
        int32_t id = -5;
        EXPECT_EQ(nvtools::ParseItemListLine(c.line, name, id), c.item) << c.line;
        if (c.item) { EXPECT_EQ((Entry{name, id}), c.expected) << c.line; }
    }
}

TEST(ItemListText, TextTable) {
    using std::string_literals::operator""s;
    const struct { std::string text; std::vector<Entry> expected; } cases[] = {
        {"", {}},
        {"Item Name;ID\r\nA;1\r\nB;2\r\nC;3\r\n", {{"A", 1}, {"B", 2}, {"C", 3}}},
        {"A;1\nB;2", {{"A", 1}, {"B", 2}}},  // last line without an end
        {"A;1\rB;2\r", {{"A", 1}, {"B", 2}}},
        {"A;1\0B;2\0\0"s, {{"A", 1}, {"B", 2}}},
        {"\xEF\xBB\xBFItem Name;ID\nA;1\n", {{"A", 1}}},
        {"A;1\n\xEF\xBB\xBF" "B;2\n", {{"A", 1}, {"\xEF\xBB\xBF" "B", 2}}},  // only at the start
        {"\n\n\r\r;;5\n", {{"5", 0}}},
    };
    for (const auto& c : cases) {
        // An exact heap copy without a terminator: nothing past the length may be read.
        std::unique_ptr<char[]> copy(new char[c.text.size() + 1]);
        std::copy(c.text.begin(), c.text.end(), copy.get());
        CNVItemList list;
        EXPECT_EQ(nvtools::ReadItemListText(copy.get(), c.text.size(), list), static_cast<int>(c.expected.size()));
        EXPECT_EQ(entriesOf(list), c.expected) << c.text;
        for (int i = 0; i < list.GetCount(); ++i) EXPECT_EQ(list.GetAtPtr(i)->GetData(), nullptr);
    }
    // The length bounds the text even where it cuts a line.
    const std::string text = "AB;12\nCD;34\n";
    CNVItemList list;
    // The first four characters are "AB;1", so the id read is 1 and not 12.
    nvtools::ReadItemListText(text.data(), 4, list);
    EXPECT_EQ(entriesOf(list), (std::vector<Entry>{{"AB", 1}}));
}

TEST(ItemListText, ReadsFilesAndAppends) {
    testsupport::TestEnv env;
    const std::string path = env.dir() / "items.txt";
    testsupport::WriteFile(path, "Item Name;ID\r\nNV_A;10\r\nNV_B;20");
    CNVItemList list;
    list.Add(nvtools::CNVItem(nullptr, 0, "kept"));
    ASSERT_TRUE(nvtools::ReadItemListFile(path, list));
    EXPECT_EQ(entriesOf(list), (std::vector<Entry>{{"kept", -1}, {"NV_A", 10}, {"NV_B", 20}}));
    testsupport::StuckFifo fifo(env.dir() / "fifo.txt");
    // Larger than any real list; sparse, so it costs no disk.
    const std::string huge = env.dir() / "huge.txt";
    testsupport::WriteFile(huge, "A;1\n");
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(nvtools::kMaxItemListFileSize) + 1), 0);
    // huge.txt starts with a valid line, so a reader that parsed before checking the size would
    // add an item and break the final count of 3.
    for (const std::string& bad : {env.dir() / "missing.txt", env.dir().path(), fifo.path(), std::string("/dev/zero"), huge})
        EXPECT_FALSE(nvtools::ReadItemListFile(bad, list)) << bad;
    EXPECT_FALSE(fifo.ReaderBlocked());
    EXPECT_EQ(list.GetCount(), 3);
}

}  // namespace
