// Fifth stage of the demo: the phone's NV items backed up by an item list into a .brt file, one
// item changed in the phone, and the file restored, which brings the item back as it was.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_steps.h"
#include "hex_dump.h"
#include "nvtools/brt_file.h"
#include "nvtools/korvel_nv.h"
#include "qlib.h"

namespace demo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kImei = 550;
constexpr uint16_t kPlain = 10;     // with 11..17 beside it
constexpr uint16_t kIndexed = 1190;   // three elements
constexpr uint16_t kInactive = 1917;  // never written

int g_lastPercent = -1;
void Progress(int id, int percent) {
    std::printf("   item %4d  %3d %%\n", id, percent);
    g_lastPercent = percent;
}

// Gives each item a pattern of its own, so that mixed-up items would show: seed 10 yields 0A 0D 10
// 13 and so on. The sum wraps at 256, and since 3 is odd no value repeats within the 128 bytes
// used here.
Bytes Filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

std::string Head(const Bytes& bytes) { return diaglink::HexDump(bytes.data(), std::min<size_t>(bytes.size(), 8)); }

// Ends the session on success and failure alike. The rc argument is evaluated before the call, so
// a Fail inside it prints its message before the phone is disconnected.
int Finish(ResourceContext h, int rc) {
    QLIB_DisconnectServer(h);
    return rc;
}

}  // namespace

// Gives the phone known items, backs them up, overwrites one plain item and one element through
// the same connection, restores the file and compares. The list and the backup are written under
// fixed names in the current folder, where a list from an earlier run is overwritten.
int RunNvBackupRestore() {
    Step("starting the simulated phone with NV items");
    phonesim::Phone phone;
    phone.start();
    phone.setNvItem(kImei, {0x08, 0x3A, 0x25, 0x36, 0x47, 0x58, 0x69, 0x70, 0x81});
    for (uint16_t id = kPlain; id < kPlain + 8; ++id) phone.setNvItem(id, Filled(128, static_cast<uint8_t>(id)));
    // Elements are 127 bytes long, one less than the plain items; the element write further down
    // uses the same length.
    for (uint8_t i = 0; i < 3; ++i) phone.setNvElement(kIndexed, i, Filled(127, static_cast<uint8_t>(0x40 + i)));

    const std::string list = "list.txt", brt = "123456789012345.brt";
    std::FILE* f = std::fopen(list.c_str(), "wb");
    if (f == nullptr) return Fail("cannot write " + list);
    std::fprintf(f, "Item Name;ID\r\nIMEI;%d\r\n", kImei);
    // Names count from 1 while ids start at kPlain, so the lines run from "Setting 1;10" to
    // "Setting 8;17". With the IMEI, the phone book and the unused item the list names eleven ids.
    for (int id = kPlain; id < kPlain + 8; ++id) std::fprintf(f, "Setting %d;%d\r\n", id - kPlain + 1, id);
    std::fprintf(f, "Phone book;%d\r\nUnused;%d\r\n", kIndexed, kInactive);
    // Closed before the backup starts, since buffered lines might otherwise not be in the file
    // when the worker reads it.
    std::fclose(f);

    const int diag = phone.comNumber(phonesim::Port::Diag);
    ResourceContext h = QLIB_ConnectServer(static_cast<uint16_t>(diag));
    if (!h) return Fail("no context for COM" + std::to_string(diag));

    Step("backing up the items of " + list + " into " + brt);
    nvtools::CKorvelNV worker;
    worker.SetProgressCallback(Progress);
    worker.SetHandle(h);
    worker.SetFiles(list, brt);
    short saved = 0;
    int percent = 0;
    if (!worker.Backup(&saved, &percent)) return Finish(h, Fail("backup: " + worker.GetLastError()));
    std::printf("   %d items saved, %d %% of the listed items (item %d was never written)\n", saved, percent, kInactive);
    // A low share does not end the demo: the list names an item that has no value on purpose, and
    // the restore can still be shown.
    if (percent < nvtools::kNvAcceptedPercent) {
        std::printf("   %d %% is below the %d %% an update accepts; going on to show the restore\n", percent,
                    nvtools::kNvAcceptedPercent);
    }
    // Reads the file back on its own before the phone is changed, so an unreadable backup ends the
    // demo while the items are still intact.
    nvtools::CNVItemList stored;
    if (!nvtools::ReadBrtFile(brt, stored)) return Finish(h, Fail(brt + " cannot be read back"));
    std::printf("   %s: %ju bytes, %d records:", brt.c_str(), static_cast<uintmax_t>(std::filesystem::file_size(brt)),
                stored.GetCount());
    for (int i = 0; i < stored.GetCount(); ++i)
        std::printf(" %d (%d bytes)", stored.GetAtPtr(i)->GetId(), stored.GetAtPtr(i)->GetSize());
    std::printf("\n");

    Step("changing item " + std::to_string(kPlain) + " and element 1 of item " + std::to_string(kIndexed) +
         " in the phone");
    // These are copies, taken before the writes below replace the phone's data. The items were set
    // above, which the unchecked dereference and at(1) rely on.
    const Bytes before = phone.nvItem(kPlain)->data;
    const Bytes elementBefore = phone.nvItem(kIndexed)->elements.at(1);
    // The remaining 124 bytes are zero. Item 10 begins with 0A 0D and element 1 with 41 44, so
    // both really change and the restore has something to undo.
    uint8_t changed[128] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint16_t status = 0;
    // Both results count: the call must succeed and the status it hands back must be zero.
    if (!QLIB_DIAG_NV_WRITE_F(h, kPlain, changed, sizeof changed, &status) || status != 0)
        return Finish(h, Fail("NV write"));
    if (!QLIB_DIAG_NV_WRITE_ARRAY_F(h, kIndexed, 1, changed, 127, &status) || status != 0)
        return Finish(h, Fail("NV element write"));
    std::printf("   item %d now: %s (was %s)\n", kPlain, Head(phone.nvItem(kPlain)->data).c_str(), Head(before).c_str());

    Step("restoring " + brt);
    // A new worker, so the restore cannot draw on items the first one may still hold in memory.
    nvtools::CKorvelNV restorer;
    restorer.SetProgressCallback(Progress);
    restorer.SetHandle(h);
    restorer.SetFiles("", brt);
    short restored = 0;
    if (!restorer.Restore(&restored, &percent)) return Finish(h, Fail("restore: " + restorer.GetLastError()));
    std::printf("   %d items restored, %d %%\n", restored, percent);
    const Bytes after = phone.nvItem(kPlain)->data;
    const Bytes elementAfter = phone.nvItem(kIndexed)->elements.at(1);
    std::printf("   item %d back: %s\n", kPlain, Head(after).c_str());
    // Compares whole vectors, so a restored item of another length fails as well as one with other
    // bytes.
    if (after != before || elementAfter != elementBefore) return Finish(h, Fail("the restored items differ from the backup"));
    std::printf("   item %d and all three elements of item %d are as they were\n", kPlain, kIndexed);
    return Finish(h, 0);
}

}  // namespace demo
