// The two download drivers the update engine calls. Each takes the phone from whatever mode it is
// in (diagnostic, its boot loader's download mode, or running the flash programmer already) to a
// programmer that has the security mode and the partition table, writes its images and resets it.
#include <cstdio>
#include <memory>

#include "klib.h"
#include "klib_state.h"
#include "platform/clock.h"
#include "step_support.h"
#include "streamdl/hex_image.h"

using namespace streamdl;

namespace {
constexpr uint8_t kFeatureByte = 9;
constexpr uint8_t kCefsSecurityMode = 1;
constexpr int kDiagPingTries = 3, kSwitchTries = 3, kDownloadPingTries = 1, kStreamingPingTries = 3;
constexpr uint32_t kProgrammerImageKb = 64;

struct ImageSlots {
    uint8_t type;
    int image;
    int header;  // -1: the type has none
};
// The order in which KLIB_DownloadSoftware writes the images.
constexpr ImageSlots kSoftwareImages[] = {
    {KLIB_IMAGE_OTP_BOOT_LOADER, KLIB_SLOT_OTP_BOOT_LOADER, -1},
    {KLIB_IMAGE_PRIMARY_BOOT_LOADER, KLIB_SLOT_PRIMARY_BOOT_LOADER, -1},
    {KLIB_IMAGE_CHIPSET_SBL_HEADER, KLIB_SLOT_CHIPSET_SBL_HEADER, -1},
    {KLIB_IMAGE_CHIPSET_SBL, KLIB_SLOT_CHIPSET_SBL, -1},
    {KLIB_IMAGE_OEM_SBL, KLIB_SLOT_OEM_SBL, KLIB_SLOT_OEM_SBL_HEADER},
    {KLIB_IMAGE_AMSS, KLIB_SLOT_AMSS, KLIB_SLOT_AMSS_HEADER},
    {KLIB_IMAGE_APPS_BOOT_LOADER, KLIB_SLOT_APPS_BOOT_LOADER, KLIB_SLOT_APPS_BOOT_LOADER_HEADER},
    {KLIB_IMAGE_APPS, KLIB_SLOT_APPS, KLIB_SLOT_APPS_HEADER},
};
constexpr ImageSlots kCefsImage = {KLIB_IMAGE_CEFS, KLIB_SLOT_CEFS, -1};

bool filled(const KLIB_ImageEntry& entry) { return entry.data != nullptr; }

// From the boot loader: the parameter check and, when it passes, the programmer's segment 0
// uploaded and started; then the Hello (the check refusing means the programmer may run already).
bool startProgrammer(ResourceContext handle, const KLIB_ImageTable& table) {
    if (KLIB_CheckDownloadParameters(handle)) {
        const KLIB_ImageEntry& hex = table.slot[KLIB_SLOT_PROGRAMMER_HEX];
        if (!filled(hex)) {
            KLIB_ReportNandprogMissing(handle);
            return false;
        }
        auto image = std::make_unique<CHexImage>(kProgrammerImageKb);
        if (!KLIB_LoadNandprogHex(handle, image.get(), reinterpret_cast<const char*>(hex.data), hex.size) ||
            !KLIB_SendNandprog(handle, image->GetSegmentBase(0), image->GetSegmentLength(0), image.get()) ||
            !KLIB_StartNandprog(handle, image->GetStartAddress()))
            return false;
    }
    return KLIB_ConnectProgrammer(handle, kFeatureByte) != 0;
}

bool preamble(ResourceContext handle, const KLIB_ImageTable* table, uint8_t overrideByte, uint8_t securityMode) {
    const KlibProfile profile = CurrentProfile();
    platform::PauseFor(profile.driverStartPause);
    Link().SetServerMode(0);
    if (!KLIB_ResetTotalBytes(handle)) return false;
    if (table == nullptr) {
        KLIB_ReportPartitionTableMissing(handle);
        return false;
    }
    if (KLIB_PingDiag(handle, kDiagPingTries)) {
        if (!KLIB_SwitchDiagToDownload(handle, kSwitchTries)) return false;
        platform::PauseFor(profile.afterSwitchPause);
    }
    // A boot loader that does not answer means the programmer runs already.
    if (KLIB_PingDownload(handle, kDownloadPingTries) && !startProgrammer(handle, *table)) return false;
    if (!KLIB_PingStreaming(handle, 1, kStreamingPingTries)) return false;
    KLIB_CloseImage(handle);  // an image an earlier attempt left open
    if (!KLIB_SetSecurityMode(handle, securityMode)) return false;
    const KLIB_ImageEntry& partitions = table->slot[KLIB_SLOT_PARTITION_TABLE];
    if (!filled(partitions)) {
        KLIB_ReportPartitionTableMissing(handle);
        return false;
    }
    return KLIB_SendPartitionTable(handle, overrideByte, partitions.data, partitions.size) != 0;
}

// False only for an image that failed; an empty slot is nothing to send. An image without its
// header is skipped, so the update may end partial: that is said in a warning.
bool sendImage(ResourceContext handle, const KLIB_ImageTable& table, const ImageSlots& slots) {
    const KLIB_ImageEntry& image = table.slot[slots.image];
    if (!filled(image)) return true;
    const KLIB_ImageEntry* header = slots.header >= 0 ? &table.slot[slots.header] : nullptr;
    if (header != nullptr && !filled(*header)) {
        char line[64];
        std::snprintf(line, sizeof line, "Image type %d skipped: its header slot is empty", slots.type);
        if (auto port = FindSlot(handle)) Warn(*port, line);
        return true;
    }
    return SendMBNFileData(handle, image.data, image.size, header ? header->data : nullptr, header ? header->size : 0,
                           slots.type) != 0;
}

int finish(ResourceContext handle, int skipReset) { return skipReset || KLIB_ResetStreaming(handle) ? 1 : 0; }
}  // namespace

extern "C" {

int KLIB_DownloadSoftware(ResourceContext handle, const KLIB_ImageTable* table, uint8_t overrideByte, int skipReset,
                          uint8_t securityMode) {
    if (!preamble(handle, table, overrideByte, securityMode)) return 0;
    for (const ImageSlots& slots : kSoftwareImages) {
        // The OTP boot loader is one-time programmable and may be in place already: whatever its
        // result, the download goes on.
        if (!sendImage(handle, *table, slots) && slots.type != KLIB_IMAGE_OTP_BOOT_LOADER) return 0;
    }
    return finish(handle, skipReset);
}

int KLIB_DownloadCEFS(ResourceContext handle, const KLIB_ImageTable* table, uint8_t overrideByte, int skipReset) {
    if (!preamble(handle, table, overrideByte, kCefsSecurityMode) || !sendImage(handle, *table, kCefsImage)) return 0;
    return finish(handle, skipReset);
}

}  // extern "C"
