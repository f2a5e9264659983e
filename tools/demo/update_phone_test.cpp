// The demo's check of the NV items after an update: an item that changed, went or was never
// written back by the restore (left out, written with other bytes, refused by the phone, written
// to another element) is named; a whole restore of unchanged items passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo_package.h"
#include "update_phone.h"

namespace {

using NvMap = std::map<uint16_t, phonesim::NvItem>;

// All that CheckNvItems needs besides the package, kept in one value so that each case can spoil a
// copy of it.
struct State {
    NvMap before, after;
    std::vector<phonesim::NvWrite> writes;
};

// Starts from a state that passes, applies one change per case and compares both fault lists
// exactly, so a surplus line fails the test just as a missing one does.
TEST(DemoNvCheck, NamesEveryItemThatChangedOrThatTheRestoreDidNotWriteBack) {
    demopkg::DemoOptions options;
    // Keeps the package small; the check under test uses its NV items, not its images.
    options.scale = 0.01;
    std::string error;
    const auto package = demopkg::BuildDemoPackage(options, &error);
    ASSERT_TRUE(package) << error;
    const auto isArray = [](const demopkg::NvSetting& item) { return !item.elements.empty(); };
    // Takes ids from the built package instead of fixing them here. One item of each sort is
    // needed, because plain items and arrays take different paths through the check.
    const auto plainAt = std::find_if_not(package->nvItems.begin(), package->nvItems.end(), isArray);
    const auto arrayAt = std::find_if(package->nvItems.begin(), package->nvItems.end(), isArray);
    ASSERT_NE(plainAt, package->nvItems.end());
    ASSERT_NE(arrayAt, package->nvItems.end());
    // Two cases below drop or redirect the write of element 2, so it must exist for them to mean
    // anything.
    ASSERT_EQ(arrayAt->elements.count(2), 1u);
    const uint16_t plain = plainAt->id, array = arrayAt->id;
    // Has to give the same text as the name built in CheckNvItems, since the expected lines are
    // compared whole.
    const auto nameOf = [](const demopkg::NvSetting& item) {
        std::string name = "NV item ";
        return name + std::to_string(item.id) + " (" + item.name + ")";
    };
    const std::string plainName = nameOf(*plainAt), arrayName = nameOf(*arrayAt);

    // The phone's items before the update, unchanged after it, and a restore that wrote each back.
    State whole;
    for (const demopkg::NvSetting& item : package->nvItems) {
        phonesim::NvItem held;
        held.data = item.data;
        held.elements = item.elements;
        whole.before[item.id] = held;
        // A plain item gets one write without an index and an array one write per element, each
        // with status 0, which is what the check accepts.
        if (item.elements.empty()) whole.writes.push_back({item.id, std::nullopt, item.data, 0});
        for (const auto& [index, data] : item.elements) whole.writes.push_back({item.id, index, data, 0});
    }
    whole.after = whole.before;
    // Returns a reference into the state's own list, so a case can alter the write in place. It
    // throws when nothing matches, so that a case cannot pass without having changed anything.
    const auto writeOf = [](State& s, uint16_t id, std::optional<uint8_t> index) -> phonesim::NvWrite& {
        for (phonesim::NvWrite& w : s.writes)
            if (w.id == id && w.index == index) return w;
        throw std::logic_error("no such write");
    };
    const auto dropWrite = [](State& s, uint16_t id, std::optional<uint8_t> index) {
        std::erase_if(s.writes, [&](const phonesim::NvWrite& w) { return w.id == id && w.index == index; });
    };

    struct Case {
        const char* what;
        std::function<void(State&)> change;
        std::vector<std::string> changed, notWrittenBack;
    };
    const std::string notWritten = " was NOT WRITTEN BACK by the restore";
    const std::string differs = " DIFFERS from before the update";
    // Write faults are expected in the second list and state faults in the first, never both. In
    // the case with index 7, element 2 has lost its write and is named, while the stray write to 7
    // adds no line, as the check starts from the elements held before. The byte flips need at
    // least six bytes in the plain item and four in element 0.
    const Case cases[] = {
        {"a whole restore", [](State&) {}, {}, {}},
        {"a plain item left out", [&](State& s) { dropWrite(s, plain, std::nullopt); }, {}, {plainName + notWritten}},
        {"an element left out", [&](State& s) { dropWrite(s, array, 2); }, {}, {arrayName + " element 2" + notWritten}},
        {"a plain item written with other bytes", [&](State& s) { writeOf(s, plain, std::nullopt).data[5] ^= 1; },
         {}, {plainName + notWritten}},
        {"a write the phone refused", [&](State& s) { writeOf(s, plain, std::nullopt).status = 5; }, {},
         {plainName + notWritten}},
        {"an element written to another index", [&](State& s) { writeOf(s, array, 2).index = 7; }, {},
         {arrayName + " element 2" + notWritten}},
        {"a plain item changed after the restore", [&](State& s) { s.after[plain].data[3] ^= 1; }, {plainName + differs},
         {}},
        {"an element changed after the restore", [&](State& s) { s.after[array].elements[0][3] ^= 1; },
         {arrayName + differs}, {}},
        {"an item gone", [&](State& s) { s.after.erase(plain); }, {plainName + differs}, {}},
        {"an item the phone did not have before", [&](State& s) { s.before.erase(array); }, {arrayName + differs}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one case's damage out of the next.
        State s = whole;
        c.change(s);
        const demo::NvCheck check = demo::CheckNvItems(*package, s.before, s.after, s.writes);
        EXPECT_EQ(check.changed, c.changed);
        EXPECT_EQ(check.notWrittenBack, c.notWrittenBack);
    }
}

}  // namespace
