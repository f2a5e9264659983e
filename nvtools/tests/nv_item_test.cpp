/*
 * Checks the ownership, resizing and lookup rules of CNVItem and its two containers, CNVItemList
 * and CNVItemArray, along with decimal parsing. Items are built by named() and their bytes
 * compared through dataOf(), so the container tests can tell items apart by id, name and content.
 * The list tests rely on item addresses staying put, while the array tests expect an exception for
 * a bad index where the list gives null or an empty optional. Sorting is compared with
 * moveToFrontSort, a plain model run on the same random input.
 */
#include "nvtools/nv_item.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nvtools::CNVItem;
using nvtools::CNVItemArray;
using nvtools::CNVItemList;
using Bytes = std::vector<uint8_t>;

// An item without data reports size -1, so the null check has to come before the pointer range is
// formed.
Bytes dataOf(const CNVItem& item) {
    if (item.GetData() == nullptr) return {};
    return Bytes(item.GetData(), item.GetData() + item.GetSize());
}

// The returned item outlives data, so this works because the constructor copies the bytes, which
// ConstructionCopyAndResize checks by comparing addresses.
CNVItem named(int32_t id, const std::string& name, Bytes data = {1, 2, 3}) {
    CNVItem item(data.data(), static_cast<int32_t>(data.size()), id);
    item.SetName(name);
    return item;
}

TEST(NvItem, ConstructionCopyAndResize) {
    const CNVItem empty;
    EXPECT_EQ(empty.GetSize(), -1);
    EXPECT_EQ(empty.GetId(), -1);
    EXPECT_EQ(empty.GetName(), "");
    EXPECT_EQ(empty.GetData(), nullptr);
    const CNVItem emptyCopy(empty);
    EXPECT_EQ(emptyCopy.GetData(), nullptr);
    EXPECT_EQ(emptyCopy.GetSize(), -1);

    const Bytes bytes = {10, 20, 30, 40};
    const CNVItem byId(bytes.data(), 4, 550);
    EXPECT_EQ(byId.GetId(), 550);
    EXPECT_EQ(byId.GetName(), "");
    EXPECT_EQ(dataOf(byId), bytes);
    EXPECT_NE(byId.GetData(), bytes.data());
    const CNVItem byName(bytes.data(), 4, "NV_ESN_I");
    EXPECT_EQ(byName.GetId(), -1);
    EXPECT_EQ(byName.GetName(), "NV_ESN_I");

    // Copies own their bytes: changing one leaves the other alone.
    CNVItem copy(byId);
    CNVItem assigned;
    assigned = byName;
    copy.GetData()[0] = 99;
    assigned.GetData()[0] = 98;
    EXPECT_EQ(dataOf(byId), bytes);
    EXPECT_EQ(dataOf(byName), bytes);
    EXPECT_EQ(assigned.GetName(), "NV_ESN_I");
    // Assigning an item without data over one that has some must drop the old buffer and bring the
    // size back to -1.
    assigned = empty;
    EXPECT_EQ(assigned.GetData(), nullptr);
    EXPECT_EQ(assigned.GetSize(), -1);

    CNVItem item(bytes.data(), 4, 1);
    item.SetSize(2);
    EXPECT_EQ(dataOf(item), (Bytes{10, 20}));
    // The shrink to 2 dropped 30 and 40, so growing to 5 must show zeros there, not the old bytes.
    item.SetSize(5);
    EXPECT_EQ(item.GetSize(), 5);
    EXPECT_EQ(dataOf(item), (Bytes{10, 20, 0, 0, 0}));
    item.SetSize(-1);
    EXPECT_EQ(item.GetData(), nullptr);
    CNVItem grown;
    grown.SetSize(128);
    EXPECT_EQ(dataOf(grown), Bytes(128, 0));

    // Replacing the data from the item's own buffer.
    CNVItem self(bytes.data(), 4, 1);
    // The source points into the buffer being replaced, so SetData must take the three bytes
    // before it lets that buffer go.
    self.SetData(self.GetData() + 1, 3);
    EXPECT_EQ(dataOf(self), (Bytes{20, 30, 40}));
    // A null source with a positive size gives that many zero bytes instead of an item without
    // data.
    self.SetData(nullptr, 2);
    EXPECT_EQ(dataOf(self), (Bytes{0, 0}));
    self.SetIdFromText("  -42abc");
    EXPECT_EQ(self.GetId(), -42);
}

TEST(NvItem, ParseDecimalActsLikeAtoi) {
    // A sign counts when a digit follows it directly, so "- 7" gives 0. Parsing stops at the first
    // non-digit, and values beyond 32 bits are held at the nearest limit rather than wrapped.
    const struct { const char* text; int32_t value; } cases[] = {
        {"", 0}, {"abc", 0}, {"42", 42}, {"  \t\n42", 42}, {"+7", 7}, {"-7", -7}, {"- 7", 0},
        {"12ab34", 12}, {"0042", 42}, {"3.9", 3}, {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"99999999999999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(nvtools::ParseDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(NvItemList, AddAppendAndLookups) {
    CNVItemList list;
    EXPECT_EQ(list.Add(named(10, "a")), 0);
    EXPECT_EQ(list.Add(named(20, "b")), 1);
    // The third item repeats id 10 and differs from the first in name case, so the lookups below
    // can show which one wins.
    EXPECT_EQ(list.Add(named(10, "A")), 2);

    EXPECT_EQ(list.FindIndexById(10), 0);  // first match
    EXPECT_EQ(list.FindIndexById(30), -1);
    EXPECT_EQ(list.FindIndexByName("A"), 2);  // case-sensitive
    EXPECT_EQ(list.FindIndexByName("c"), -1);
    EXPECT_EQ(list.GetById(30), nullptr);
    EXPECT_EQ(list.GetByName(""), nullptr);
    ASSERT_NE(list.GetById(20), nullptr);
    EXPECT_EQ(list.GetById(20)->GetName(), "b");
    EXPECT_TRUE(list.ContainsName("a"));
    EXPECT_FALSE(list.ContainsId(-1));
    for (int bad : {-1, 3}) {
        EXPECT_EQ(list.GetAtPtr(bad), nullptr);
        EXPECT_FALSE(list.GetAt(bad).has_value());
    }
    ASSERT_TRUE(list.GetAt(1).has_value());
    EXPECT_EQ(list.GetAt(1)->GetId(), 20);

    // The list keeps copies, at addresses that survive later additions.
    CNVItem* second = list.GetAtPtr(1);
    for (int i = 0; i < 100; ++i) list.Add(named(1000 + i, "x"));
    EXPECT_EQ(list.GetAtPtr(1), second);
    second->SetId(21);
    EXPECT_TRUE(list.ContainsId(21));

    CNVItemList other;
    other.Add(named(7, "seven"));
    EXPECT_EQ(other.Append(list), 1);
    EXPECT_EQ(other.GetCount(), 104);
    // The source grows while it is being read, so Append must settle the count of 104 beforehand
    // or the walk would not end. The result is the index of the first added item, here the second
    // "seven".
    EXPECT_EQ(other.Append(other), 104);  // appending a list to itself doubles it once
    EXPECT_EQ(other.GetCount(), 208);
    EXPECT_EQ(other.GetAtPtr(104)->GetName(), "seven");

    CNVItemArray array;
    // This item must be gone after CopyToArray, which replaces the array's content instead of
    // adding to it.
    array.Add(named(1, "stale"));
    list.CopyToArray(array);
    ASSERT_EQ(array.GetSize(), list.GetCount());
    EXPECT_EQ(array[2].GetName(), "A");
    CNVItemList fromArray;
    fromArray.Add(named(5, "first"));
    // The result is 103, the number of items added, whereas Append above returned the count held
    // before the call.
    EXPECT_EQ(fromArray.AppendArray(array), list.GetCount());
    EXPECT_EQ(fromArray.GetAtPtr(3)->GetName(), "A");
    EXPECT_EQ(dataOf(*fromArray.GetAtPtr(3)), (Bytes{1, 2, 3}));

    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(fromArray.GetCount(), 104);
}

TEST(NvItemArray, IndexOutsideBoundsThrows) {
    CNVItemArray array;
    EXPECT_THROW(array.GetAt(0), std::invalid_argument);
    array.SetSize(2);
    EXPECT_EQ(array.GetAt(1).GetId(), -1);
    for (int bad : {-1, 2, 1000}) {
        EXPECT_THROW(array.GetAt(bad), std::invalid_argument);
        EXPECT_THROW(array.SetAt(bad, CNVItem()), std::invalid_argument);
        EXPECT_THROW(array[bad], std::invalid_argument);
    }
    EXPECT_THROW(array.SetSize(-1), std::invalid_argument);
}

// The sort as the rounds describe it: move the largest remaining id (nearest the front on ties)
// to the front, once per position.
std::vector<std::string> moveToFrontSort(std::vector<std::pair<int, std::string>> items) {
    // Positions before i hold the items already picked. With 5a, 3, 5b, 1 the rounds give 5a 3 5b
    // 1, then 5b 5a 3 1, then 3 5b 5a 1, then 1 3 5b 5a: ids ascend, and equal ids end up in
    // reverse of their first order.
    for (size_t i = 0; i < items.size(); ++i) {
        size_t best = i;
        for (size_t j = i + 1; j < items.size(); ++j)
            if (items[j].first > items[best].first) best = j;
        auto picked = items[best];
        items.erase(items.begin() + static_cast<long>(best));
        items.insert(items.begin(), picked);
    }
    std::vector<std::string> names;
    for (const auto& it : items) names.push_back(it.second);
    return names;
}

TEST(NvItemList, SortByIdMatchesTheMoveToFrontRounds) {
    CNVItemList list;
    for (auto [id, name] : {std::pair{5, "5a"}, {3, "3"}, {5, "5b"}, {1, "1"}}) list.Add(named(id, name));
    const CNVItem* first5 = list.GetAtPtr(0);
    list.SortById();
    std::vector<std::string> names;
    for (int i = 0; i < list.GetCount(); ++i) names.push_back(list.GetAtPtr(i)->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"1", "3", "5b", "5a"}));
    // Item 5a moved from index 0 to index 3 at the same address, so sorting must not copy items;
    // callers may hold pointers across it.
    EXPECT_EQ(list.GetAtPtr(3), first5);

    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::pair<int, std::string>> items;
        CNVItemList random;
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            // Ids run from -2 to 5 over at most 39 items, which forces many ties, and the name
            // records the first position so tie order shows. The cast before the subtraction keeps
            // negative ids negative.
            items.emplace_back(static_cast<int>(rng() % 8) - 2, std::to_string(i));
            random.Add(named(items.back().first, items.back().second));
        }
        random.SortById();
        std::vector<std::string> got;
        for (int i = 0; i < random.GetCount(); ++i) got.push_back(random.GetAtPtr(i)->GetName());
        EXPECT_EQ(got, moveToFrontSort(items)) << "round " << round;
    }
}

}  // namespace
