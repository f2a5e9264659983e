// A whole software download and a CEFS download into the simulated phone, from an image table
// built from the files of a folder, with every step and status word the library reports, the
// throughput, and a check that the phone holds each image byte-exact.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demo_steps.h"
#include "klib.h"
#include "phonesim/phone.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;
using phonesim::Bytes;

struct SlotFile {
    int slot;
    const char* name;
    int type;  // the image type the phone records it under; 0: not an image
    bool header;
};

// The table's slots and the files that fill them.
const SlotFile kSlots[] = {
    {KLIB_SLOT_PROGRAMMER_HEX, "programmer.hex", 0, false},
    {KLIB_SLOT_PARTITION_TABLE, "partition.bin", 0, false},
    {KLIB_SLOT_OTP_BOOT_LOADER, "otpboot.mbn", KLIB_IMAGE_OTP_BOOT_LOADER, false},
    {KLIB_SLOT_PRIMARY_BOOT_LOADER, "pbl.mbn", KLIB_IMAGE_PRIMARY_BOOT_LOADER, false},
    {KLIB_SLOT_CHIPSET_SBL, "sbl.mbn", KLIB_IMAGE_CHIPSET_SBL, false},
    {KLIB_SLOT_CHIPSET_SBL_HEADER, "sblhd.mbn", KLIB_IMAGE_CHIPSET_SBL_HEADER, false},
    {KLIB_SLOT_OEM_SBL, "oemsbl.mbn", KLIB_IMAGE_OEM_SBL, false},
    {KLIB_SLOT_OEM_SBL_HEADER, "oemsblhd.mbn", KLIB_IMAGE_OEM_SBL, true},
    {KLIB_SLOT_AMSS, "amss.mbn", KLIB_IMAGE_AMSS, false},
    {KLIB_SLOT_AMSS_HEADER, "amsshd.mbn", KLIB_IMAGE_AMSS, true},
    {KLIB_SLOT_APPS, "apps.mbn", KLIB_IMAGE_APPS, false},
    {KLIB_SLOT_APPS_HEADER, "appshd.mbn", KLIB_IMAGE_APPS, true},
    {KLIB_SLOT_APPS_BOOT_LOADER, "appsboot.mbn", KLIB_IMAGE_APPS_BOOT_LOADER, false},
    {KLIB_SLOT_APPS_BOOT_LOADER_HEADER, "appsboothd.mbn", KLIB_IMAGE_APPS_BOOT_LOADER, true},
    {KLIB_SLOT_CEFS, "cefs.mbn", KLIB_IMAGE_CEFS, false},
};

// Prints each step once when it starts, every failure, and for image steps the last progress.
struct StepPrinter {
    int step = -1;
    int lastItem = 0;
    Clock::time_point started;
    void finish() {
        if (step >= KLIB_STEP_IMAGE_BASE && step < KLIB_STEP_RESET_STREAMING && lastItem > 0) {
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            std::printf("      image type %d: acknowledged up to offset %d, %.2f MB/s with its open and close\n",
                        step - KLIB_STEP_IMAGE_BASE, lastItem, seconds > 0 ? lastItem / seconds / 1e6 : 0.0);
        }
    }
} g_printer;

void OnStep(int step, int status, int itemBytes, int totalBytes) {
    step &= 0xFF;
    status &= 0xFFFF;
    if (step != g_printer.step) {
        g_printer.finish();
        g_printer = {step, 0, Clock::now()};
        std::printf("   [step %2d] started (total %d bytes)\n", step, totalBytes);
    }
    if (status != 0) std::printf("   [step %2d] status 0x%04X (item %d, total %d)\n", step, status, itemBytes, totalBytes);
    g_printer.lastItem = itemBytes;
}

// Opens the phone's diagnostic port, runs one driver and closes the port again.
bool RunDriver(phonesim::Phone& phone, const std::string& what, const KLIB_ImageTable& table, bool cefs) {
    Step(what + " (the phone is in diagnostic mode, COM" + std::to_string(phone.comNumber(phonesim::Port::Diag)) + ")");
    ResourceContext h = KLIB_OpenPort(static_cast<uint16_t>(phone.comNumber(phonesim::Port::Diag)));
    if (!h) return false;
    KLIB_SetCallback(h, OnStep);
    const auto start = Clock::now();
    const int ok = cefs ? KLIB_DownloadCEFS(h, &table, 0, 0) : KLIB_DownloadSoftware(h, &table, 0, 0, 1);
    g_printer.finish();
    g_printer = {};
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t bytes = 0;
    for (const auto& slot : table.slot) bytes += slot.data ? slot.size : 0;
    KLIB_ClosePort(h);
    std::printf("   %s: %s, %llu bytes in %.1f s, %.2f MB/s with the fixed pauses of the protocol\n", what.c_str(),
                ok ? "done" : "FAILED", static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6);
    if (!ok) return false;
    // The reset takes the ports away once its answer is out; the phone is back when they return.
    for (int i = 0; i < 500 && phone.present(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!phone.waitPresent(phonesim::Millis(10000))) return false;
    std::printf("   the phone reset and came back: diagnostic port COM%d\n", phone.comNumber(phonesim::Port::Diag));
    return true;
}

}  // namespace

int RunSoftwareDownload(const std::string& folder) {
    std::map<int, Bytes> files;
    KLIB_ImageTable software{}, cefs{};
    for (const SlotFile& s : kSlots) {
        if (!ReadInputFile(folder + "/" + s.name, files[s.slot])) return Fail("cannot read " + folder + "/" + s.name);
        KLIB_ImageTable& table = s.slot == KLIB_SLOT_CEFS ? cefs : software;
        table.slot[s.slot] = {files[s.slot].data(), static_cast<uint32_t>(files[s.slot].size())};
        std::printf("   slot %2d: %-15s %8zu bytes\n", s.slot, s.name, files[s.slot].size());
    }
    // The CEFS download needs the programmer and the partition table too.
    cefs.slot[KLIB_SLOT_PROGRAMMER_HEX] = software.slot[KLIB_SLOT_PROGRAMMER_HEX];
    cefs.slot[KLIB_SLOT_PARTITION_TABLE] = software.slot[KLIB_SLOT_PARTITION_TABLE];

    Step("starting the simulated phone (diagnostic mode; a reset takes its ports away for 300 ms)");
    phonesim::Phone phone;
    phone.setResetBehaviour(phonesim::Millis(300));
    phone.start();

    if (!RunDriver(phone, "KLIB_DownloadSoftware", software, false)) return Fail("the software download failed");
    if (!RunDriver(phone, "KLIB_DownloadCEFS", cefs, true)) return Fail("the CEFS download failed");

    Step("what the phone holds");
    const phonesim::ProgrammerRecord record = phone.programmerRecord();
    std::printf("   security mode %d, partition table %zu bytes, %d resets, at most %zu blocks in flight\n",
                record.securityMode.value_or(-1), record.partitionTable.size(), record.resets, phone.maxOutstanding());
    bool exact = record.partitionTable == files[KLIB_SLOT_PARTITION_TABLE];
    for (const auto& image : record.images) {
        const SlotFile* data = nullptr;
        const SlotFile* header = nullptr;
        for (const SlotFile& s : kSlots)
            if (s.type == image.type) (s.header ? header : data) = &s;
        const bool same = data && image.whole && image.data == files[data->slot] &&
                          (!header || image.header == files[header->slot]) && image.closed;
        exact = exact && same;
        std::printf("   image type %2d %-15s %8zu bytes%s: %s\n", image.type, data ? data->name : "?", image.data.size(),
                    header ? " with header" : "", same ? "byte-exact" : "DIFFERS");
    }
    phone.stop();
    if (!exact || record.images.size() != 9) return Fail("the phone does not hold every image byte-exact");
    std::printf("-> done\n");
    return 0;
}

}  // namespace demo
