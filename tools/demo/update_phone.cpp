/*
 * Fills a simulated phone before an update and compares its contents with the demo package
 * afterwards. SetUpPhone stores the starting state, and NvSnapshot must then copy the NV items
 * before the update runs, since nothing here can recover them later. ShowPhone takes that copy,
 * runs one check after another and joins their results. Each check prints its own lines and
 * returns whether its part matched, while CheckNvItems only computes, so a test can call it
 * without a phone.
 */
#include "update_phone.h"

#include <cstdio>
#include <string>

#include "demo_steps.h"
#include "qlib.h"

namespace demo {
namespace {

using demopkg::Bytes;
using demopkg::DemoPackage;

// The end-to-end test searches the program's output for both of these words, so a new wording here
// needs the same change there.
const char* Verdict(bool ok) { return ok ? "byte-exact" : "DIFFERS"; }

// The bytes in RAM and the start address are judged together, but the line's verdict covers the
// bytes alone: a programmer that is byte-exact and was started at another address prints
// "byte-exact" and still returns false.
bool ShowProgrammer(const phonesim::Phone& phone, const DemoPackage& package) {
    const auto ram = phone.ramRead(demopkg::kProgrammerBase, package.programmer.size());
    const auto go = phone.goAddress();
    // Both reads are optionals, so each is tested before it is dereferenced; an unreadable RAM
    // range ends as MISSING instead of DIFFERS.
    const bool ok = ram && *ram == package.programmer && go && *go == package.programmerStart;
    std::printf("   flash programmer: %zu bytes in RAM at 0x%08X %s, last started at 0x%08X (%d starts)\n",
                package.programmer.size(), demopkg::kProgrammerBase, ram ? Verdict(*ram == package.programmer) : "MISSING",
                go ? *go : 0u, phone.programmerStarts());
    return ok;
}

// Compares the partition table first, then looks up each image of the package by its type in what
// the programmer recorded. The reset counts at the end are printed for information and do not
// affect the result.
bool ShowImages(const phonesim::Phone& phone, const DemoPackage& package) {
    const phonesim::ProgrammerRecord record = phone.programmerRecord();
    const Bytes& table = package.slots[KLIB_SLOT_PARTITION_TABLE];
    bool ok = record.partitionTable == table;
    std::printf("   partition table: %zu bytes, %s\n", record.partitionTable.size(), Verdict(ok));
    for (const demopkg::PhoneImage& want : package.images) {
        // Points into the local record, which outlives the loop. With three records of one type
        // and statuses 0, 0 and 3, the second is compared: a refused write does not displace an
        // earlier accepted one.
        const phonesim::ProgrammerImage* got = nullptr;
        for (const auto& image : record.images)
            if (image.type == want.type && image.status == 0) got = &image;  // the last one written counts
        // Equal data is not enough: the image must also be marked whole and closed, and its
        // header, which may be empty, must match too.
        const bool same = got && got->whole && got->closed && got->data == want.data && got->header == want.header;
        ok = ok && same;
        const std::string header = want.header.empty() ? "" : " + " + std::to_string(want.header.size()) + "-byte header";
        std::printf("   image type %2u %-27s %9zu bytes%-18s %s\n", want.type, want.part.c_str(), want.data.size(),
                    header.c_str(), got ? Verdict(same) : "MISSING");
    }
    std::printf("   %d resets of the flash programmer, %d of the phone\n", record.resets, phone.resetCount());
    return ok;
}

// What the phone now reports as its model string, asked over its diagnostic port as the engine
// asks it. A phone that took the new AMSS image and was reset runs it: its model string is the
// image's version record.
bool ShowModelString(const phonesim::Phone& phone, const DemoPackage& package) {
    ResourceContext h = QLIB_ConnectServer(static_cast<uint16_t>(phone.comNumber(phonesim::Port::Diag)));
    uint32_t chip = 0, model = 0;
    char revision[QLIB_BUILD_ID_TEXT_SIZE] = {}, modelText[QLIB_BUILD_ID_TEXT_SIZE] = {};
    // The handle is tested first, so a failed connection skips the request and ends in the same
    // MISSING line as a failed read.
    const bool read = h && QLIB_DIAG_EXT_BUILD_ID_F(h, &chip, &model, revision, modelText);
    // Disconnects before the result is looked at, so the failure return below does not leave the
    // connection open.
    if (h) QLIB_DisconnectServer(h);
    if (!read) {
        std::printf("   model string: MISSING, the phone's build id could not be read\n");
        return false;
    }
    std::printf("   model string: \"%s\"\n", modelText);
    const bool runs = package.versionRecord == modelText;
    if (runs)
        std::printf("   the phone runs the package's software: its model string is the package's version record\n");
    else
        std::printf("   the model string DIFFERS from the package's version record \"%s\"\n", package.versionRecord.c_str());
    return runs;
}

// Takes the second snapshot itself, so it has to run after the update, with the caller's earlier
// snapshot as the reference. Both fault lists must be empty for a pass.
bool ShowNvItems(const phonesim::Phone& phone, const DemoPackage& package,
                 const std::map<uint16_t, phonesim::NvItem>& before) {
    const std::vector<phonesim::NvWrite> writes = phone.nvWrites();
    const NvCheck check = CheckNvItems(package, before, NvSnapshot(phone, package), writes);
    // Plain items have no elements and add nothing: a list of two plain items and one array of
    // three elements gives 3.
    size_t elements = 0;
    for (const demopkg::NvSetting& item : package.nvItems) elements += item.elements.size();
    for (const std::string& line : check.changed) std::printf("   %s\n", line.c_str());
    std::printf("   %zu NV items of the backup list (one an array of %zu elements) %s as before the update\n",
                package.nvItems.size(), elements, check.changed.empty() ? "byte-exact" : "NOT");
    for (const std::string& line : check.notWrittenBack) std::printf("   %s\n", line.c_str());
    if (check.notWrittenBack.empty())
        std::printf("   the restore wrote each of them back with its bytes (%zu NV writes)\n", writes.size());
    return check.changed.empty() && check.notWrittenBack.empty();
}

// Four groups are checked by different rules: archive files by content, archive folders by
// existence, unwanted paths by absence, and the user's files by unchanged content. A failure is
// noted in ok and the loops go on, so the output names each path that is wrong.
bool ShowFiles(const phonesim::Phone& phone, const DemoPackage& package) {
    bool ok = true;
    for (const demopkg::PhoneFile& f : package.efsFiles) {
        const auto now = phone.efsFile(f.path);
        const bool same = now && *now == f.bytes;
        ok = ok && same;
        std::printf("   %-30s %6zu bytes from the EFS archive: %s\n", f.path.c_str(), f.bytes.size(),
                    now ? Verdict(same) : "MISSING");
    }
    // Folders have no content to compare, so a line is printed just for one that is absent.
    for (const std::string& folder : package.efsFolders) {
        if (phone.efsExists(folder)) continue;
        ok = false;
        std::printf("   %-30s from the EFS archive: MISSING\n", (folder + "/").c_str());
    }
    for (const demopkg::PhoneFile& f : package.unwantedFiles) {
        const bool gone = !phone.efsExists(f.path);
        ok = ok && gone;
        std::printf("   %-30s %s\n", f.path.c_str(), gone ? "deleted, as the unwanted list says" : "STILL THERE");
    }
    for (const std::string& folder : package.unwantedFolders) {
        const bool gone = !phone.efsExists(folder);
        ok = ok && gone;
        std::printf("   %-30s %s\n", (folder + "/").c_str(), gone ? "deleted, as the unwanted list says" : "STILL THERE");
    }
    // A user's file that is gone and one with other bytes get the same words, unlike the archive
    // files above.
    for (const demopkg::PhoneFile& f : package.keptFiles) {
        const auto now = phone.efsFile(f.path);
        const bool same = now && *now == f.bytes;
        ok = ok && same;
        std::printf("   %-30s the user's file, %s\n", f.path.c_str(), same ? "kept as it was" : "LOST OR CHANGED");
    }
    return ok;
}

}  // namespace

NvCheck CheckNvItems(const DemoPackage& package, const std::map<uint16_t, phonesim::NvItem>& before,
                     const std::map<uint16_t, phonesim::NvItem>& after, const std::vector<phonesim::NvWrite>& writes) {
    // One accepted write with the same id, index and bytes is enough, wherever it stands in the
    // list; refused or differing writes beside it do no harm. An absent index equals just another
    // absent one, so a write to element 0 does not count for a plain item.
    const auto writtenBack = [&](uint16_t id, std::optional<uint8_t> index, const Bytes& data) {
        for (const phonesim::NvWrite& w : writes)
            if (w.id == id && w.index == index && w.status == 0 && w.data == data) return true;
        return false;
    };
    NvCheck check;
    for (const demopkg::NvSetting& item : package.nvItems) {
        std::string name = "NV item ";
        name += std::to_string(item.id) + " (" + item.name + ")";
        const auto was = before.find(item.id), is = after.find(item.id);
        // The two end checks come first because the later operands dereference the iterators. An
        // item missing on either side counts as changed, even when it is missing on both.
        if (was == before.end() || is == after.end() || is->second.data != was->second.data ||
            is->second.elements != was->second.elements) {
            check.changed.push_back(name + " DIFFERS from before the update");
            // A changed item gets this one line and is not looked up among the writes, so no item
            // appears in both lists.
            continue;
        }
        // The bytes expected in the write come from the phone's state before the update, not from
        // the package's settings.
        if (was->second.elements.empty() && !writtenBack(item.id, std::nullopt, was->second.data))
            check.notWrittenBack.push_back(name + " was NOT WRITTEN BACK by the restore");
        // Each element needs a write of its own: if elements 0 and 1 of three were written, the
        // one line added names element 2. For a plain item the loop has nothing to do.
        for (const auto& [index, data] : was->second.elements)
            if (!writtenBack(item.id, index, data))
                check.notWrittenBack.push_back(name + " element " + std::to_string(index) +
                                               " was NOT WRITTEN BACK by the restore");
    }
    return check;
}

// Puts none of the package's efsFiles on the phone, as those are what the update has to bring.
void SetUpPhone(phonesim::Phone& phone, const DemoPackage& package, const demopkg::PhoneIdentity& who) {
    phone.setImei(who.imei);
    phone.setCustomisation(who.customisation);
    phonesim::BuildId id;
    id.swRevision = who.swRevision;
    id.modelText = who.modelString;
    phone.setBuildId(id);
    for (const demopkg::NvSetting& item : package.nvItems) {
        // An array item is stored through its elements alone; its data field is not used here.
        if (item.elements.empty()) phone.setNvItem(item.id, item.data);
        for (const auto& [index, data] : item.elements) phone.setNvElement(item.id, index, data);
    }
    for (const auto* files : {&package.unwantedFiles, &package.keptFiles})
        for (const demopkg::PhoneFile& f : *files) phone.efsPutFile(f.path, f.bytes);
}

void PreparePhone(phonesim::Phone& phone, const DemoPackage& package, const demopkg::PhoneIdentity& who) {
    SetUpPhone(phone, package, who);
    std::printf("   IMEI %s, model string \"%s\"\n   customisation \"%s\", %zu NV items, %zu files of the old"
                " software and %zu of the user\n",
                who.imei.c_str(), who.modelString.c_str(), who.customisation.c_str(), package.nvItems.size(),
                package.unwantedFiles.size(), package.keptFiles.size());
}

// An item the phone does not hold is left out of the map instead of being entered empty, which
// lets CheckNvItems tell absence from empty data.
std::map<uint16_t, phonesim::NvItem> NvSnapshot(const phonesim::Phone& phone, const DemoPackage& package) {
    std::map<uint16_t, phonesim::NvItem> items;
    for (const demopkg::NvSetting& item : package.nvItems)
        if (auto now = phone.nvItem(item.id)) items[item.id] = *now;
    return items;
}

// Call it while the phone is still running, because the model string is asked over its diagnostic
// port; RunWholeUpdate stops the phone only afterwards.
bool ShowPhone(phonesim::Phone& phone, const DemoPackage& package, const std::map<uint16_t, phonesim::NvItem>& nvBefore) {
    Step("what the phone holds now");
    bool ok = ShowProgrammer(phone, package);
    // The call stands left of && on purpose: with ok first, one failed check would short-circuit
    // the later ones and their lines would be missing from the output.
    ok = ShowImages(phone, package) && ok;
    ok = ShowModelString(phone, package) && ok;
    ok = ShowNvItems(phone, package, nvBefore) && ok;
    ok = ShowFiles(phone, package) && ok;
    return ok;
}

}  // namespace demo
