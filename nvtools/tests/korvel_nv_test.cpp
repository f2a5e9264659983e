/*
 * Runs CKorvelNV against a simulated phone and checks what it reads, writes and reports. A test
 * builds a Rig, which starts the phone and opens a link to it, hands that link to a worker, names
 * the input as files or memory buffers, and then runs a backup or a restore. Results are judged by
 * the return value and counters, the worker's item list, the files on disk and the writes the
 * phone recorded. Progress reports gather in one global list, which a new Rig empties; a test that
 * checks a second run on the same Rig has to empty it itself.
 */
#include "nvtools/korvel_nv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "nvtools/brt_file.h"
#include "nvtools/item_list_text.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "testsupport/file_size_cap.h"
#include "testsupport/stuck_fifo.h"
#include "testsupport/test_env.h"

namespace {

using nvtools::CKorvelNV;
using nvtools::CNVItem;
using nvtools::CNVItemList;
using nvtools::NvWorkerBuild;
using Bytes = std::vector<uint8_t>;
using Progress = std::vector<std::pair<int, int>>;
namespace fs = std::filesystem;

// The callback receives only an id and a percent, with nothing that leads back to a Rig, so its
// reports are collected here.
Progress g_progress;
void RecordProgress(int id, int percent) { g_progress.emplace_back(id, percent); }

// Byte i is seed + 13 * i, wrapped to 8 bits: pattern(4, 250) gives 250, 7, 20, 33. As 13 is odd,
// no value repeats within 256 bytes, so data that is shifted or cut shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// The item must hold data. One whose read failed has size -1, and the end of the range would then
// lie before its start.
Bytes itemBytes(const CNVItem& item) { return Bytes(item.GetData(), item.GetData() + item.GetSize()); }

std::vector<int> idsOf(const CNVItemList& list) {
    std::vector<int> ids;
    for (int i = 0; i < list.GetCount(); ++i) ids.push_back(list.GetAtPtr(i)->GetId());
    return ids;
}

std::vector<int> percentsOf(const Progress& p) {
    std::vector<int> out;
    for (const auto& e : p) out.push_back(e.second);
    return out;
}

Bytes fileBytes(const std::string& path) {
    const std::string s = testsupport::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// A simulated phone and a diagnostic-link handle on it; every test has its own.
struct Rig {
    testsupport::TestEnv env;
    // env is declared first, so its port folder exists when the phone is built and outlives the
    // phone on destruction.
    phonesim::Phone phone{[this] {
        phonesim::PhoneOptions o;
        o.portDir = env.portDir();
        return o;
    }()};
    ResourceContext handle = nullptr;

    // Reports of an earlier Rig are dropped here, and the phone is started before the link to its
    // diagnostic port is opened.
    Rig() {
        g_progress.clear();
        phone.start();
        handle = QLIB_ConnectServer(static_cast<uint16_t>(phone.comNumber(phonesim::Port::Diag)));
    }
    // This body runs before the members are destroyed, so the link closes while the phone still
    // exists. Workers are declared after their Rig and are therefore gone by then.
    ~Rig() { QLIB_DisconnectServer(handle); }

    std::string path(const std::string& name) const { return env.dir() / name; }

    // The worker only borrows the handle: the Rig still closes it, so a worker must not be used
    // after its Rig.
    void worker(CKorvelNV& nv) const {
        nv.SetProgressCallback(RecordProgress);
        nv.SetHandle(handle);
    }
    // An indexed item of n elements of 127 bytes each.
    std::vector<Bytes> indexed(uint16_t id, int n, uint8_t seed) {
        std::vector<Bytes> elements;
        for (int i = 0; i < n; ++i) {
            // Each element gets its own seed, for example 40, 41 and 42 for three elements from
            // seed 40, so elements in the wrong order are noticed. Seeds wrap after 255, which
            // leaves 256 elements still distinct.
            elements.push_back(pattern(127, static_cast<uint8_t>(seed + i)));
            phone.setNvElement(id, static_cast<uint8_t>(i), elements.back());
        }
        return elements;
    }
    // Writes the list file and backs it up into b.brt.
    int backupList(CKorvelNV& nv, const std::string& list, short& saved, int& percent) const {
        // The last argument of Backup is left at its default, which selects the list file and not
        // the list in memory.
        testsupport::WriteFile(path("list.txt"), list);
        nv.SetFiles(path("list.txt"), path("b.brt"));
        return nv.Backup(&saved, &percent);
    }
    // The phone's own element bytes, as it would answer them.
    Bytes element(uint16_t id, uint8_t index) const { return phone.nvItem(id)->elements.at(index); }
};

// ---- item lists --------------------------------------------------------------------------------

struct ListCase {
    const char* name;
    std::string text;
    std::vector<int> ids;       // items processed, in order
    std::vector<int> percents;  // progress reported before each, list file
    std::vector<int> memPercents;  // the same for the list in memory, which counts its lines apart
};

// The parameter is true for a list handed over in memory and false for one read from a file.
class ItemListForms : public ::testing::TestWithParam<bool> {};

TEST_P(ItemListForms, EveryItemLineIsProcessedWithItsProgress) {
    const bool fromMemory = GetParam();
    // The percents are items started so far, divided by a line count. For the file that count is
    // the line ends plus one, with CR and LF counted apart: the first case has 8 ends, so its
    // items report 1/9, 2/9 and 3/9, or 11, 22 and 33. In memory an empty tail after the last end
    // is not counted, which gives 1/8, 2/8 and 3/8. A count cut short by a zero byte would take
    // later items past 100, so they are held at 100.
    const std::vector<ListCase> cases = {
        {"CR LF with header", "Item Name;ID\r\nA;10\r\nB;11\r\nC;12\r\n", {10, 11, 12}, {11, 22, 33}, {12, 25, 37}},
        {"LF, no header, no final end", "A;10\nB;11\nC;12", {10, 11, 12}, {33, 66, 100}, {33, 66, 100}},
        // In memory the line count stops at the first zero byte, the lines do not.
        {"zero bytes end lines", std::string("A;10\0B;11\0C;12", 14), {10, 11, 12}, {33, 66, 100}, {100, 100, 100}},
        {"zero byte after a line end", std::string("A;10\n\0B;11\n", 11), {10, 11}, {25, 50}, {100, 100}},
        {"lower-case header is an item", "item name;id\nA;10\n", {0, 10}, {33, 66}, {50, 100}},
        {"leading separators, empty lines", ";;10\n\n\nB;;11\n", {0, 11}, {20, 40}, {25, 50}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& text = c.text;
        Rig rig;
        // The seed is the id, so the last loop of the test can tell whether each item holds its
        // own data and not a neighbour's.
        for (int id : c.ids) rig.phone.setNvItem(static_cast<uint16_t>(id), pattern(128, static_cast<uint8_t>(id)));
        CKorvelNV nv;
        rig.worker(nv);
        if (fromMemory) {
            // The length is passed explicitly because some of the texts contain zero bytes, where
            // a C string would end.
            nv.SetListBuffer(text.data(), static_cast<int>(text.size()), rig.path("b.brt"));
        } else {
            testsupport::WriteFile(rig.path("list.txt"), text);
            nv.SetFiles(rig.path("list.txt"), rig.path("b.brt"));
        }
        // Starting values of -1 cannot be mistaken for results, so the checks below prove that
        // Backup wrote both outputs.
        short saved = -1;
        int percent = -1;
        ASSERT_EQ(nv.Backup(&saved, &percent, fromMemory), 1);
        std::vector<int> reported;
        for (const auto& p : g_progress) reported.push_back(p.first);
        EXPECT_EQ(reported, c.ids);
        EXPECT_EQ(percentsOf(g_progress), fromMemory ? c.memPercents : c.percents);
        EXPECT_EQ(idsOf(nv.Items()), c.ids);
        EXPECT_EQ(saved, static_cast<short>(c.ids.size()));
        // The final percent compares saved items with items handled, so it is 100 even where the
        // last progress report was only 33.
        EXPECT_EQ(percent, 100);
        // The file form writes the accepted backup; the memory form keeps it in the worker only.
        EXPECT_EQ(fs::exists(rig.path("b.brt")), !fromMemory);
        for (int i = 0; i < nv.Items().GetCount(); ++i) {
            const CNVItem* item = nv.Items().GetAtPtr(i);
            EXPECT_EQ(itemBytes(*item), pattern(128, static_cast<uint8_t>(item->GetId())));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, ItemListForms, ::testing::Values(false, true));

TEST(KorvelNv, MissingListsFail) {
    Rig rig;
    CKorvelNV nv;
    rig.worker(nv);
    short saved = -1;
    int percent = -1;
    fs::create_directory(rig.path("folder"));
    // A FIFO nobody writes to, a device and a huge file are refused unread, without blocking.
    testsupport::StuckFifo fifo(rig.path("fifo.txt"));
    const std::string huge = rig.path("huge.txt");
    testsupport::WriteFile(huge, "Item Name;ID\n");
    fs::resize_file(huge, nvtools::kMaxItemListFileSize + 1);  // sparse: costs no disk
    for (const std::string& list : {rig.path("absent.txt"), rig.path("folder"), fifo.path(), std::string("/dev/zero"), huge}) {
        SCOPED_TRACE(list);
        // Both builds have to refuse each list. Only the customisation build's error text is
        // checked.
        for (NvWorkerBuild build : {NvWorkerBuild::EndUser, NvWorkerBuild::Customisation}) {
            CKorvelNV reader(build);
            rig.worker(reader);
            reader.SetFiles(list, rig.path("b.brt"));
            EXPECT_EQ(reader.Backup(&saved, &percent, false), 0);
            if (build == NvWorkerBuild::Customisation) {
                EXPECT_EQ(reader.GetLastError(), "NV list open failed");
            }
        }
    }
    EXPECT_FALSE(fifo.ReaderBlocked());
    // An empty list in memory fails as well, and the checks below show that the run sets both
    // outputs to 0 rather than leaving them at -1.
    nv.SetListBuffer("", 0, rig.path("b.brt"));
    EXPECT_EQ(nv.Backup(&saved, &percent, true), 0);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(percent, 0);
    EXPECT_FALSE(fs::exists(rig.path("b.brt")));
    // The log covers all the failed runs above: a list is refused before anything is sent to the
    // phone.
    EXPECT_TRUE(rig.phone.requests(phonesim::Port::Diag).empty());
}

TEST(KorvelNv, CustomisationBuildReadsItsListItsOwnWay) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> ids;
        std::vector<int> percents;
        std::vector<std::string> names;
    };
    // Here the divisor is the number of lines with the header included and CR LF taken as one end.
    // The first case has 4 lines, so its three items report 25, 50 and 75, where the end-user
    // build reports 11, 22 and 33 for the same file. The third has 3 lines and gives 33 and 66.
    // The first line is never processed, which is why id 10 is absent from the second case.
    const std::vector<Case> cases = {
        {"CR LF with header", "Item Name;ID\r\nA;10\r\nB;11\r\nC;12\r\n", {10, 11, 12}, {25, 50, 75}, {"A", "B", "C"}},
        // The first line is taken as the header whatever it holds; an empty line is item 0.
        {"first line is an item", "A;10\nB;11\n\nC;12", {11, 0, 12}, {25, 50, 75}, {"B", "", "C"}},
        {"no id after the name", "h\nA\nB;x\n", {0, 0}, {33, 66}, {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (int id : c.ids) rig.phone.setNvItem(static_cast<uint16_t>(id), pattern(128, 1));
        CKorvelNV nv(NvWorkerBuild::Customisation);
        rig.worker(nv);
        short saved = 0;
        int percent = 0;
        ASSERT_EQ(rig.backupList(nv, c.text, saved, percent), 1);
        EXPECT_EQ(percentsOf(g_progress), c.percents);
        EXPECT_EQ(idsOf(nv.Items()), c.ids);
        std::vector<std::string> names;
        for (int i = 0; i < nv.Items().GetCount(); ++i) names.push_back(nv.Items().GetAtPtr(i)->GetName());
        EXPECT_EQ(names, c.names);
        // The header takes no part in the final percent, so it reaches 100 although progress
        // stopped at 75 or 66.
        EXPECT_EQ(percent, 100);
        EXPECT_TRUE(fs::exists(rig.path("b.brt")));
    }

    // A new phone and worker, so that nothing read in the cases above can influence the failing
    // lists.
    Rig rig;
    CKorvelNV nv(NvWorkerBuild::Customisation);
    rig.worker(nv);
    nv.SetFiles(rig.path("absent.txt"), rig.path("b.brt"));
    short saved = 0;
    int percent = -1;
    EXPECT_EQ(nv.Backup(&saved, &percent), 0);
    EXPECT_EQ(nv.GetLastError(), "NV list open failed");
    // Only the header: nothing handled, 0 percent rather than a division by zero.
    testsupport::WriteFile(rig.path("list.txt"), "Item Name;ID\r\n");
    nv.SetFiles(rig.path("list.txt"), rig.path("b.brt"));
    // A list without items is a completed run, not a failure: the result is 1, and only the
    // percent of 0 and the absence of a file show that nothing was saved.
    EXPECT_EQ(nv.Backup(&saved, &percent), 1);
    EXPECT_EQ(percent, 0);
    EXPECT_FALSE(fs::exists(rig.path("b.brt")));
}

// ---- what the phone answers --------------------------------------------------------------------

TEST(KorvelNv, StatusMixGivesCountsAndPercent) {
    struct Case {
        const char* name;
        int inactive;  // items that answer status 5 (counted, not saved)
        int failing;   // items that answer status 7 (neither saved nor counted as done)
        short saved;
        int percent;
        bool fileWritten;
    };
    // The percent is saved items out of the ten listed. At 90 the file is written, at 80 it is
    // not, so 90 itself is still accepted. An inactive and a failing item lower the percent alike.
    const std::vector<Case> cases = {
        {"all there", 0, 0, 10, 100, true},
        {"one not initialised", 1, 0, 9, 90, true},
        {"two not initialised", 2, 0, 8, 80, false},
        {"one failed", 0, 1, 9, 90, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::string list = "Item Name;ID\n";
        for (int i = 0; i < 10; ++i) {
            const auto id = static_cast<uint16_t>(100 + i);
            list += "item" + std::to_string(i) + ";" + std::to_string(id) + "\n";
            rig.phone.setNvItem(id, pattern(128, static_cast<uint8_t>(i)));
            // Inactive items are taken from the front and failing ones from the back. Id 100 is
            // thus missing from the list exactly when a case has inactive items, which the
            // ContainsId check below relies on.
            if (i < c.inactive) rig.phone.setNvStatus(id, phonesim::kNvInactive);
            if (i >= 10 - c.failing) rig.phone.setNvStatus(id, 7);
        }
        CKorvelNV nv;
        rig.worker(nv);
        short saved = 0;
        int percent = 0;
        // The result is 1 in every case, also for the refused backup: it says that the run
        // finished, not that the backup is good enough.
        ASSERT_EQ(rig.backupList(nv, list, saved, percent), 1);
        EXPECT_EQ(saved, c.saved);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(nv.Items().GetCount(), c.saved);
        EXPECT_EQ(nv.Items().ContainsId(100), c.inactive == 0);
        // A backup below the bar is refused by every caller: no file is written for it.
        EXPECT_EQ(fs::exists(rig.path("b.brt")), c.fileWritten);
    }
}

TEST(KorvelNv, EachBuildTruncatesItsPercentItsOwnWay) {
    // 29 of 100 saved: 29 / 100 x 100 in double precision is just below 29; 29 x 100 / 100 is 29.
    for (const auto& [build, expected] : {std::pair{NvWorkerBuild::EndUser, 28}, {NvWorkerBuild::Customisation, 29}}) {
        SCOPED_TRACE(static_cast<int>(build));
        Rig rig;
        std::string list = "Item Name;ID\n";
        for (int i = 0; i < 100; ++i) {
            list += "n;" + std::to_string(i) + "\n";
            // Ids 0 to 28 answer with data and the other 71 as not initialised, which makes the 29
            // of 100 that the rounding needs.
            rig.phone.setNvItem(static_cast<uint16_t>(i), pattern(128, 1), i < 29 ? phonesim::kNvActive : phonesim::kNvInactive);
        }
        CKorvelNV nv(build);
        rig.worker(nv);
        short saved = 0;
        int percent = 0;
        ASSERT_EQ(rig.backupList(nv, list, saved, percent), 1);
        EXPECT_EQ(saved, 29);
        EXPECT_EQ(percent, expected);
    }
}

TEST(KorvelNv, IndexedItemRoundTripsElementByElement) {
    Rig rig;
    const std::vector<Bytes> elements = rig.indexed(300, 3, 40);
    rig.phone.setNvItem(301, pattern(128, 7));
    CKorvelNV nv;
    rig.worker(nv);
    short saved = 0;
    int percent = 0;
    ASSERT_EQ(rig.backupList(nv, "Item Name;ID\nArr;300\nPlain;301\n", saved, percent), 1);
    ASSERT_EQ(saved, 2);
    const CNVItem* arr = nv.Items().GetById(300);
    ASSERT_NE(arr, nullptr);
    // Three elements take 3 x 128 = 384 bytes. Element i starts at 128 * i with its 127 bytes, and
    // the last byte of each slot is left over; no value is expected of it here.
    ASSERT_EQ(arr->GetSize(), 384);
    for (int i = 0; i < 3; ++i) {
        const Bytes chunk(arr->GetData() + 128 * i, arr->GetData() + 128 * i + 127);
        EXPECT_EQ(chunk, elements[static_cast<size_t>(i)]) << i;
    }

    // The phone changes; restoring the file puts every element back byte for byte.
    for (int i = 0; i < 3; ++i) rig.phone.setNvElement(300, static_cast<uint8_t>(i), pattern(127, 99));
    rig.phone.setNvItem(301, pattern(128, 99));
    // Clearing the log leaves only the writes of the restore to be inspected below.
    rig.phone.clearNvWrites();
    g_progress.clear();
    // A fresh worker holds no items, so whatever it restores must have come from b.brt.
    CKorvelNV restorer;
    rig.worker(restorer);
    restorer.SetFiles("", rig.path("b.brt"));
    short restored = 0;
    ASSERT_EQ(restorer.Restore(&restored, &percent), 1);
    EXPECT_EQ(restored, 2);
    EXPECT_EQ(percent, 100);
    std::vector<int> indexes;
    for (const phonesim::NvWrite& w : rig.phone.nvWrites())
        if (w.id == 300) indexes.push_back(w.index.value_or(-1));
    // One write per element, in index order. A write without an index would appear as -1, so a
    // plain write of this item would fail the check.
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.element(300, static_cast<uint8_t>(i)), elements[static_cast<size_t>(i)]);
    EXPECT_EQ(rig.phone.nvItem(301)->data, pattern(128, 7));
    // A restore reports before each item how much is already done, 0/2 and then 1/2. A backup
    // counts the item it is starting, so its reports are one step ahead.
    EXPECT_EQ(percentsOf(g_progress), (std::vector<int>{0, 50}));
}

// A whole answer to an element read or write, status 0, echoing the id and index given.
Bytes elementAnswer(uint8_t command, uint16_t id, uint8_t index) {
    // The layout is the command, the id with its low byte first, the index, 127 data bytes at
    // offsets 4 to 130, and two status bytes, 133 in all. For id 500, which is 0x01F4, bytes 1 and
    // 2 are 0xF4 and 0x01.
    Bytes answer(133, 0x5A);
    answer[0] = command;
    answer[1] = static_cast<uint8_t>(id & 0xFF);
    answer[2] = static_cast<uint8_t>(id >> 8);
    answer[3] = index;
    answer[131] = 0;
    answer[132] = 0;
    return answer;
}

// What the phone sends in place of its answer to element 1 of an indexed item.
enum class Element1 { AsStored, Short, StrayIndex, StrayId, Lost };

void spoilElement1(phonesim::Phone& phone, uint8_t command, uint16_t id, Element1 how) {
    if (how == Element1::AsStored) return;
    phonesim::ReplyFault fault;
    // The prefix holds the command, the id and index 1, so requests for the other elements, and
    // those with another command, are answered as usual.
    fault.requestPrefix = {command, static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), 1};
    fault.action = how == Element1::Lost ? phonesim::ReplyFault::Action::Drop : phonesim::ReplyFault::Action::Replace;
    if (how == Element1::Short) {
        fault.packet = elementAnswer(command, id, 1);
        fault.packet.resize(5);  // cut long before its status
    }
    // Both stray answers are complete and carry status 0. Only the echoed index or id gives them
    // away, so a reader that checked length and status alone would accept them.
    if (how == Element1::StrayIndex) fault.packet = elementAnswer(command, id, 0);
    if (how == Element1::StrayId) fault.packet = elementAnswer(command, static_cast<uint16_t>(id + 1), 1);
    phone.addReplyFault(phonesim::Port::Diag, fault);
}

TEST(KorvelNv, IndexedItemEdgesAreReadSafely) {
    struct Case {
        const char* name;
        int elements;
        uint16_t firstStatus;  // status of element 0 (0: as stored)
        Element1 element1;     // what element 1 answers
        int result;            // ReadArrayItem
        int size;
    };
    // ReadArrayItem gives 1 for an item read, 5 when element 0 is not initialised and 0 for other
    // failures. A failed read leaves size -1 even where element 0 answered well, so a partial item
    // is never handed back. With 256 elements every index from 0 to 255 answers, and no reply is
    // left to mark the end.
    const std::vector<Case> cases = {
        {"one element keeps its index byte", 1, 0, Element1::AsStored, 1, 128},
        {"first element not initialised", 3, phonesim::kNvInactive, Element1::AsStored, 5, -1},
        {"first element bad parameter", 3, phonesim::kNvIndexed, Element1::AsStored, 0, -1},
        {"short answer", 3, 0, Element1::Short, 0, -1},
        // An answer to another element or item is no answer: the item is not cut short at it.
        {"stray answer to another index", 3, 0, Element1::StrayIndex, 0, -1},
        {"stray answer for another id", 3, 0, Element1::StrayId, 0, -1},
        {"lost answer", 3, 0, Element1::Lost, 0, -1},
        {"256 elements, the end unknown", 256, 0, Element1::AsStored, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::vector<Bytes> elements = rig.indexed(77, c.elements, 3);
        if (c.firstStatus != 0) rig.phone.setNvElementStatus(77, 0, c.firstStatus);
        // 0x26 is the command byte of an element read; the write test below uses 0x27.
        spoilElement1(rig.phone, 0x26, 77, c.element1);
        CKorvelNV nv;
        rig.worker(nv);
        CNVItem item;
        item.SetId(77);
        EXPECT_EQ(nv.ReadArrayItem(item), c.result);
        EXPECT_EQ(item.GetSize(), c.size);
        if (c.size == 128) {
            // A single element is stored as its index byte followed by its 127 bytes, 128 in all.
            // In longer items each slot starts with the element's data instead, so code that
            // handles this data has to tell the two layouts apart.
            EXPECT_EQ(item.GetData()[0], 0);  // the index
            EXPECT_EQ(Bytes(item.GetData() + 1, item.GetData() + 128), elements[0]);
        }
    }
}

TEST(KorvelNv, IndexedItemIsRestoredOnlyWhenEveryElementIsTaken) {
    // Element 1 is refused, or its answer is short, stray or lost: the other two are taken.
    const struct {
        const char* name;
        bool refused;
        Element1 element1;
    } cases[] = {
        {"refused", true, Element1::AsStored},   {"short answer", false, Element1::Short},
        {"stray index", false, Element1::StrayIndex}, {"stray id", false, Element1::StrayId},
        {"lost answer", false, Element1::Lost},
    };
    // 384 bytes are three slots of 128, one for each element the phone holds.
    const Bytes data = pattern(384, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.indexed(500, 3, 1);
        if (c.refused) rig.phone.setNvElementStatus(500, 1, 7);
        CKorvelNV nv;
        rig.worker(nv);
        nv.Items().Add(CNVItem(data.data(), 384, 500));
        spoilElement1(rig.phone, 0x27, 500, c.element1);
        // The result counts the elements taken. It is 2 and not 1, so element 2 is still sent
        // after element 1 has failed.
        EXPECT_EQ(nv.WriteArrayItem(*nv.Items().GetAtPtr(0)), 2);
        // The refusal is a status set on the phone, so it applies to the second run below as well.
        if (!c.refused) continue;
        short restored = -1;
        int percent = -1;
        // RestoreItems completes with 1, but an item with two of three elements taken counts as
        // not restored, hence 0 items and 0 percent.
        ASSERT_EQ(nv.RestoreItems(&restored, &percent), 1);
        EXPECT_EQ(restored, 0);
        EXPECT_EQ(percent, 0);
    }

    Rig rig;
    CKorvelNV nv;
    rig.worker(nv);
    short restored = -1;
    int percent = -1;
    // 256 elements, the most an index byte addresses, are all sent.
    const Bytes most = pattern(256 * 128, 1);
    nv.Items().Add(CNVItem(most.data(), static_cast<int32_t>(most.size()), 500));
    ASSERT_EQ(nv.RestoreItems(&restored, &percent), 1);
    EXPECT_EQ(restored, 1);
    ASSERT_EQ(rig.phone.nvWrites().size(), 256u);
    // Indexes run from 0, so the 256th element carries 255, the highest value of one byte.
    EXPECT_EQ(rig.phone.nvWrites().back().data.at(0), 255);  // the index byte

    // More elements than an index byte can address: nothing is sent for the item.
    rig.phone.clearNvWrites();
    // The 257th element would need index 256, which wraps to 0 in one byte and would overwrite the
    // first element.
    const Bytes huge = pattern(257 * 128, 1);
    nv.Items().RemoveAll();
    nv.Items().Add(CNVItem(huge.data(), static_cast<int32_t>(huge.size()), 500));
    ASSERT_EQ(nv.RestoreItems(&restored, &percent), 1);
    EXPECT_EQ(restored, 0);
    EXPECT_TRUE(rig.phone.nvWrites().empty());
}

// ---- range backups -----------------------------------------------------------------------------

TEST(KorvelNv, BackupAllReadsIdsUpToTheLimit) {
    Rig rig;
    rig.phone.setNvItem(0, pattern(128, 1));
    rig.phone.setNvItem(4000, pattern(128, 2));
    rig.phone.setNvItem(4001, pattern(128, 3));
    rig.indexed(1234, 2, 9);
    CKorvelNV nv;
    rig.worker(nv);
    nv.SetFiles("", rig.path("all.brt"));
    short saved = 0;
    // The limit is 4000, whatever higher last id is passed. Item 4001 exists on the phone but is
    // not read, and the progress list holds 4001 reports, for ids 0 to 4000.
    ASSERT_EQ(nv.BackupAll(5000, &saved), 1);
    EXPECT_EQ(saved, 3);
    EXPECT_EQ(idsOf(nv.Items()), (std::vector<int>{0, 1234, 4000}));
    // No list supplies names here, so the items carry a fixed text in place of one.
    EXPECT_EQ(nv.Items().GetAtPtr(0)->GetName(), "Name not available");
    ASSERT_EQ(g_progress.size(), 4001u);
    EXPECT_EQ(g_progress.front(), std::make_pair(0, 0));
    EXPECT_EQ(g_progress.back(), std::make_pair(4000, 100));
    // The end-user build keeps an "all" backup in memory only.
    EXPECT_FALSE(fs::exists(rig.path("all.brt")));

    // Progress never passes 100, not for the last id nor for a range of one id.
    for (const auto& [lastId, percents] :
         {std::pair{3, std::vector<int>{33, 66, 100, 100}}, {0, std::vector<int>{100}}}) {
        // Progress is ids started divided by the last id, not by the number of ids. For 3 that
        // gives 33, 66 and 100, and the fourth id would reach 133, so it is held at 100. For 0
        // there is nothing to divide by, and the single id reports 100.
        g_progress.clear();
        ASSERT_EQ(nv.BackupAll(lastId, &saved), 1);
        EXPECT_EQ(percentsOf(g_progress), percents) << lastId;
    }
}

TEST(KorvelNv, ServiceBuildsWriteTheAllBackupAndRestoreIt) {
    for (NvWorkerBuild build : {NvWorkerBuild::ServiceEngine, NvWorkerBuild::Customisation}) {
        SCOPED_TRACE(static_cast<int>(build));
        Rig rig;
        rig.phone.setNvItem(3, pattern(128, 1));
        // This item exists but answers as not initialised, so it is neither counted in saved nor
        // stored in the file.
        rig.phone.setNvItem(8, pattern(128, 2), phonesim::kNvInactive);
        const std::vector<Bytes> elements = rig.indexed(9, 2, 3);
        CKorvelNV nv(build);
        rig.worker(nv);
        nv.SetFiles("", rig.path("all.brt"));
        short saved = 0;
        ASSERT_EQ(nv.BackupAll(20, &saved), 1);
        EXPECT_EQ(saved, 2);
        CNVItemList stored;
        // The file is read back into a separate list, which shows what is on disk and not what the
        // worker holds in memory.
        ASSERT_TRUE(nvtools::ReadBrtFile(rig.path("all.brt"), stored));
        EXPECT_EQ(idsOf(stored), (std::vector<int>{3, 9}));

        rig.phone.setNvItem(3, pattern(128, 50));
        // Element 0 of item 9 stays unchanged, yet the count of three writes below includes it: a
        // restore sends all elements without comparing them with the phone first.
        rig.phone.setNvElement(9, 1, pattern(127, 50));
        rig.phone.clearNvWrites();
        CKorvelNV restorer(build);
        rig.worker(restorer);
        restorer.SetFiles("", rig.path("all.brt"));
        short restored = 0;
        int percent = 0;
        ASSERT_EQ(restorer.Restore(&restored, &percent), 1);
        EXPECT_EQ(restored, 2);
        EXPECT_EQ(rig.phone.nvItem(3)->data, pattern(128, 1));
        EXPECT_EQ(rig.element(9, 1), elements[1]);
        EXPECT_EQ(rig.phone.nvWrites().size(), 3u);  // one plain write, two elements
    }
}

TEST(KorvelNv, AnAllBackupWithNothingReadKeepsTheEarlierFile) {
    Rig rig;
    const std::string path = rig.path("all.brt");
    testsupport::WriteFile(path, "earlier");
    CKorvelNV nv(NvWorkerBuild::ServiceEngine);
    rig.worker(nv);
    nv.SetFiles("", path);
    short saved = -1;
    // The phone holds none of the ids 0 to 5. Unlike Backup with a list that holds only its
    // header, a range backup that saved nothing returns 0.
    EXPECT_EQ(nv.BackupAll(5, &saved), 0);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(testsupport::ReadFile(path), "earlier");
}

// ---- restores and memory forms -----------------------------------------------------------------

TEST(KorvelNv, MemoryRestoreWithoutImageDependsOnTheBuild) {
    for (NvWorkerBuild build : {NvWorkerBuild::EndUser, NvWorkerBuild::ServiceEngine, NvWorkerBuild::Customisation}) {
        SCOPED_TRACE(static_cast<int>(build));
        Rig rig;
        rig.phone.setNvItem(20, pattern(128, 1));
        rig.phone.setNvItem(21, pattern(128, 2));
        const std::string list = "A;20\nB;21\n";
        CKorvelNV nv(build);
        rig.worker(nv);
        nv.SetListBuffer(list.data(), static_cast<int>(list.size()), rig.path("m.brt"));
        short saved = 0;
        int percent = 0;
        const int backedUp = nv.Backup(&saved, &percent, true);
        // The customisation build has no memory forms; the service engine also writes the file.
        EXPECT_EQ(backedUp, build == NvWorkerBuild::Customisation ? 0 : 1);
        EXPECT_EQ(fs::exists(rig.path("m.brt")), build == NvWorkerBuild::ServiceEngine);

        // Only item 20 is changed, so the check on its data further down shows whether a restore
        // really wrote to the phone.
        rig.phone.setNvItem(20, pattern(128, 9));
        rig.phone.clearNvWrites();
        // With no image given, the end-user build falls back on the items its own backup left in
        // the worker. The service engine holds such items too but refuses, and the customisation
        // build refuses any memory restore.
        nv.SetBrtBuffer(nullptr, 0);
        short restored = 0;
        const int result = nv.Restore(&restored, &percent, true);
        if (build == NvWorkerBuild::EndUser) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(restored, 2);
            EXPECT_EQ(rig.phone.nvItem(20)->data, pattern(128, 1));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(rig.phone.nvWrites().empty());
        }
    }
}

TEST(KorvelNv, MemoryRestoreReadsTheImageItIsGiven) {
    Rig rig;
    CNVItemList list;
    // The temporary from pattern lives only until the end of this statement, so the list must own
    // a copy of the bytes by then.
    list.Add(CNVItem(pattern(128, 4).data(), 128, 42));
    list.Add(CNVItem(pattern(3, 6).data(), 3, 43));  // short items are padded with zeros
    const Bytes image = nvtools::EncodeBrt(list);
    for (NvWorkerBuild build : {NvWorkerBuild::EndUser, NvWorkerBuild::ServiceEngine}) {
        rig.phone.clearNvWrites();
        CKorvelNV nv(build);
        rig.worker(nv);
        nv.SetBrtBuffer(image.data(), static_cast<int>(image.size()));
        short restored = 0;
        int percent = 0;
        ASSERT_EQ(nv.Restore(&restored, &percent, true), 1);
        EXPECT_EQ(restored, 2);
        // The three bytes 6, 19 and 32 are followed by 125 zeros, since a plain write carries 128
        // bytes.
        Bytes padded = pattern(3, 6);
        padded.resize(128, 0);
        EXPECT_EQ(rig.phone.nvItem(43)->data, padded);
        // A cut image restores nothing.
        nv.SetBrtBuffer(image.data(), static_cast<int>(image.size()) - 1);
        // The missing byte belongs to the last item, yet the whole image is rejected although the
        // first item in it is complete.
        EXPECT_EQ(nv.Restore(&restored, &percent, true), 0);
        EXPECT_EQ(nv.GetLastError(), nvtools::kBrtFormatError);
    }
}

TEST(KorvelNv, ServiceCodeIsSentOncePerRun) {
    Rig rig;
    rig.phone.setNvItem(1, pattern(128, 1));
    rig.phone.setNvItem(2, pattern(128, 2));
    CKorvelNV nv;
    rig.worker(nv);
    nv.SetSPC("123456");
    const std::string list = "A;1\nB;2\n";
    nv.SetListBuffer(list.data(), static_cast<int>(list.size()), "");
    short count = 0;
    int percent = 0;
    ASSERT_EQ(nv.Backup(&count, &percent, true), 1);
    ASSERT_EQ(nv.Restore(&count, &percent, true), 1);
    // Two runs give two attempts, although each run handled two items: the code is sent per run
    // and not per item.
    EXPECT_EQ(rig.phone.serviceCodeAttempts(), (std::vector<std::string>{"123456", "123456"}));
    nv.ClearSPC();
    ASSERT_EQ(nv.Backup(&count, &percent, true), 1);
    // The count stays at 2, so the third run sent no code after ClearSPC.
    EXPECT_EQ(rig.phone.serviceCodeAttempts().size(), 2u);
}

TEST(KorvelNv, UnpluggedPhoneStopsTheCustomisationBuildBeforeAnyWrite) {
    Rig rig;
    CNVItemList list;
    list.Add(CNVItem(pattern(128, 4).data(), 128, 42));
    ASSERT_TRUE(nvtools::WriteBrtFile(list, rig.path("b.brt")));
    testsupport::WriteFile(rig.path("list.txt"), "Item Name;ID\nA;42\n");
    // Requests that begin with 0x7B stay unanswered for all three runs below. The customisation
    // build waits for that answer before it reads or writes items, so its absence stops the run.
    phonesim::ReplyFault silent;
    silent.requestPrefix = {0x7B};
    silent.times = -1;
    rig.phone.addReplyFault(phonesim::Port::Diag, silent);

    CKorvelNV nv(NvWorkerBuild::Customisation);
    rig.worker(nv);
    nv.SetFiles(rig.path("list.txt"), rig.path("b.brt"));
    short count = -1;
    int percent = -1;
    EXPECT_EQ(nv.Restore(&count, &percent), 0);
    EXPECT_EQ(nv.GetLastError(), "No phone connnected");
    // Restore loads the file before it checks for the phone, so the item is in the worker even
    // though the run failed.
    EXPECT_EQ(nv.Items().GetCount(), 1);  // the file was read first
    EXPECT_EQ(nv.Backup(&count, &percent), 0);
    EXPECT_EQ(nv.BackupAll(10, &count), 0);
    EXPECT_EQ(nv.GetLastError(), "No phone connnected");
    EXPECT_TRUE(rig.phone.nvWrites().empty());
    // This is still the file written at the start, 140 bytes with 128 of them item data, so
    // neither failed backup touched it.
    EXPECT_EQ(testsupport::ReadFile(rig.path("b.brt")).size(), 4u + 8u + 128u);
}

TEST(KorvelNv, FailedBackupNeverReplacesTheEarlierFile) {
    Rig rig;
    // Forty items of 128 bytes are 5120 bytes of data, far above the 1024 byte cap set below, so
    // the write fails part way.
    for (int i = 0; i < 40; ++i) rig.phone.setNvItem(static_cast<uint16_t>(i), pattern(128, static_cast<uint8_t>(i)));
    std::string list;
    for (int i = 0; i < 40; ++i) list += "n;" + std::to_string(i) + "\n";
    testsupport::WriteFile(rig.path("list.txt"), list);
    const std::string brt = rig.path("123456789012345.brt");
    testsupport::WriteFile(brt, "earlier backup");

    CKorvelNV nv;
    rig.worker(nv);
    nv.SetFiles(rig.path("list.txt"), brt);
    short saved = 0;
    int percent = 0;
    {
        // The disk fills up while the backup is written.
        testsupport::FileSizeCap cap(1024);
        ASSERT_TRUE(cap.ok());
        EXPECT_EQ(nv.Backup(&saved, &percent), 0);
    }
    EXPECT_EQ(nv.GetLastError(), nvtools::kBrtWriteError);
    EXPECT_EQ(testsupport::ReadFile(brt), "earlier backup");

    // A folder that cannot take the file.
    nv.SetFiles(rig.path("list.txt"), rig.path("absent/b.brt"));
    EXPECT_EQ(nv.Backup(&saved, &percent), 0);
    EXPECT_EQ(nv.GetLastError(), "Output file creation error");

    // A refused backup (below 90 %) leaves it too; an accepted one replaces it.
    for (int i = 0; i < 5; ++i) rig.phone.setNvStatus(static_cast<uint16_t>(i), phonesim::kNvInactive);
    nv.SetFiles(rig.path("list.txt"), brt);
    EXPECT_EQ(nv.Backup(&saved, &percent), 1);
    EXPECT_EQ(percent, 87);
    EXPECT_EQ(testsupport::ReadFile(brt), "earlier backup");
    for (int i = 0; i < 5; ++i) rig.phone.setNvStatus(static_cast<uint16_t>(i), phonesim::kNvActive);
    EXPECT_EQ(nv.Backup(&saved, &percent), 1);
    // After an accepted run the file matches the encoding of the worker's own list, so nothing of
    // the earlier content is left.
    EXPECT_EQ(fileBytes(brt), nvtools::EncodeBrt(nv.Items()));
    // The new file is readable and writable by its owner alone.
    EXPECT_EQ((fs::status(brt).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(KorvelNv, IdsTheLinkCannotAddressAreFailedItems) {
    Rig rig;
    rig.phone.setNvItem(5, pattern(128, 1));
    // 70000 - 65536 = 4464. A worker that cut the id to 16 bits would find this item and report
    // two saved items instead of one.
    rig.phone.setNvItem(4464, pattern(128, 2));  // 70000 cut to 16 bits
    const std::string list = "A;70000\nB;-1\nC;5\n";
    CKorvelNV nv;
    rig.worker(nv);
    nv.SetListBuffer(list.data(), static_cast<int>(list.size()), "");
    short saved = 0;
    int percent = 0;
    ASSERT_EQ(nv.Backup(&saved, &percent, true), 1);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(percent, 33);
    EXPECT_EQ(idsOf(nv.Items()), std::vector<int>{5});
    // The single request is the one for id 5; the other two ids fail without anything being sent.
    EXPECT_EQ(rig.phone.requests(phonesim::Port::Diag).size(), 1u);

    // A .brt file can name such ids too, plain or indexed: restoring them writes nothing.
    CNVItemList stored;
    const Bytes plain = pattern(128, 3), indexed = pattern(256, 4);
    // This puts four items in front of id 5: a plain and a two-element one for each bad id.
    // Position 1 is the indexed item of id 70000, which is passed to WriteArrayItem below.
    for (int32_t id : {70000, -1}) {
        stored.Add(CNVItem(plain.data(), 128, id));
        stored.Add(CNVItem(indexed.data(), 256, id));
    }
    stored.Add(CNVItem(plain.data(), 128, 5));
    ASSERT_TRUE(nvtools::WriteBrtFile(stored, rig.path("ids.brt")));
    rig.phone.clearNvWrites();
    // The result counts elements taken, so 0 means that not even the first one was accepted.
    EXPECT_EQ(nv.WriteArrayItem(*stored.GetAtPtr(1)), 0);
    nv.SetFiles("", rig.path("ids.brt"));
    short restored = 0;
    ASSERT_EQ(nv.Restore(&restored, &percent), 1);
    EXPECT_EQ(restored, 1);
    // One item of five was restored. The bad ids stay in the total, which gives 20 and not 100.
    EXPECT_EQ(percent, 20);
    ASSERT_EQ(rig.phone.nvWrites().size(), 1u);
    EXPECT_EQ(rig.phone.nvWrites()[0].id, 5);
}

TEST(KorvelNv, CustomisationBuildCanOpenItsOwnPort) {
    Rig rig;
    platform::RecordingSleeper pauses;
    platform::SetSleeper(&pauses);
    const auto com = static_cast<uint16_t>(rig.phone.comNumber(phonesim::Port::Diag));
    // The Rig's own link is closed first so that the worker can open the port. The handle is then
    // cleared because the Rig's destructor would otherwise close the same link twice.
    QLIB_DisconnectServer(rig.handle);
    rig.handle = nullptr;
    {
        CKorvelNV endUser;
        // The end-user build refuses to open a port itself and works only on a handle it is given.
        EXPECT_FALSE(endUser.Connect(com, nullptr));
    }
    rig.phone.setNvItem(7, pattern(128, 3));
    {
        CKorvelNV nv(NvWorkerBuild::Customisation);
        ASSERT_TRUE(nv.Connect(com, nullptr));
        // Connect pauses for 250 milliseconds in total, as added up by the recording sleeper.
        EXPECT_EQ(pauses.total, std::chrono::milliseconds(250));
        // The link's text log goes into the current folder.
        const auto cwd = fs::current_path();
        // The current folder belongs to the whole process, so it is switched only around the
        // logging calls and put back before the checks go on.
        fs::current_path(rig.env.dir().path());
        EXPECT_TRUE(nv.SetLinkLogging(true));
        EXPECT_TRUE(nv.SetLinkLogging(false));
        fs::current_path(cwd);
        EXPECT_TRUE(fs::exists(rig.path("QLog.txt")));
        nv.SetFiles("", rig.path("all.brt"));
        short saved = 0;
        // Ids 0 to 7 are asked for and only 7 is on the phone, so one saved item proves that the
        // worker's own link carries requests.
        ASSERT_EQ(nv.BackupAll(7, &saved), 1) << nv.GetLastError();
        EXPECT_EQ(saved, 1);
        nv.Disconnect();
        // The port is free again for the next user.
        ResourceContext again = QLIB_ConnectServer(com);
        EXPECT_NE(again, nullptr);
        // A ping over the new link shows that the phone still answers after the worker has let go
        // of the port.
        EXPECT_TRUE(QLIB_PingPhone(again));
        QLIB_DisconnectServer(again);
    }
    // The sleeper is a local variable, so the global pointer to it has to be withdrawn before it
    // goes out of scope.
    platform::SetSleeper(nullptr);
}

}  // namespace
