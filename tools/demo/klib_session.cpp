// The download library's first stages against the simulated phone: switch it from diagnostic to
// download mode, check its boot loader, upload a flash programmer from an Intel HEX file into its
// RAM and start it, printing every step and status word the library reports.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "demo_steps.h"
#include "streamdl/hex_image.h"
#include "klib.h"
#include "phonesim/phone.h"

namespace demo {
namespace {

const char* StepName(int step) {
    switch (step) {
        case KLIB_STEP_PING_DOWNLOAD: return "ping in download mode";
        case KLIB_STEP_PING_DIAG: return "ping in diagnostic mode";
        case KLIB_STEP_SWITCH_TO_DOWNLOAD: return "switch to download mode";
        case KLIB_STEP_LOAD_PROGRAMMER_HEX: return "read the programmer's Intel HEX text";
        case KLIB_STEP_DOWNLOAD_PARAMETERS: return "boot loader parameters";
        case KLIB_STEP_SEND_PROGRAMMER: return "send the programmer";
        case KLIB_STEP_START_PROGRAMMER: return "start the programmer";
        default: return "step";
    }
}

// Handed to the library as its callback. Only the low byte of step picks the name, so 0x0103 is
// shown as step 3, and the status is cut to 16 bits, so -1 prints as 0xFFFF and not as eight
// digits.
void OnKlibStep(int step, int status, int itemBytes, int totalBytes) {
    std::printf("   [step %2d %-36s] status 0x%04X  item %6d  total %6d\n", step & 0xFF, StepName(step & 0xFF),
                status & 0xFFFF, itemBytes, totalBytes);
}

}  // namespace

// Returns 0 on success and 1 after printing the reason of a failure. Both files are read before
// the phone starts, so a wrong path ends the session early. The content of binPath is never sent:
// it is what the phone's RAM is compared with after the HEX text has been uploaded.
int RunDownloadSession(const std::string& hexPath, const std::string& binPath) {
    std::vector<uint8_t> hex, bin;
    if (!ReadInputFile(hexPath, hex)) return Fail("cannot read " + hexPath);
    if (!ReadInputFile(binPath, bin)) return Fail("cannot read " + binPath);

    Step("starting the simulated phone (diagnostic mode, boot loader version 5)");
    phonesim::Phone phone;
    phone.start();
    const int com = phone.comNumber(phonesim::Port::Diag);

    Step("KLIB_OpenPort(" + std::to_string(com) + ")");
    ResourceContext h = KLIB_OpenPort(static_cast<uint16_t>(com));
    if (!h) return Fail("the port could not be opened");
    // Set before the first ping so that the steps from there on are printed.
    KLIB_SetCallback(h, OnKlibStep);
    std::printf("   library version %s, slot %d\n", KLIB_GetVersion(), KLIB_FindPort(h));
    // For failures while the port is open: it closes the port before reporting. Once the port is
    // closed at the end of the upload, the plain Fail is used, since closing again would use a
    // finished handle.
    auto fail = [&](const std::string& what) {
        KLIB_ClosePort(h);
        return Fail(what);
    };

    Step("KLIB_PingDiag, then KLIB_SwitchDiagToDownload");
    // The order follows the phone's mode: it starts in diagnostic mode, and the boot loader is
    // pinged only after the switch to download mode. Its parameters are checked before anything is
    // uploaded.
    if (!KLIB_PingDiag(h, 3)) return fail("the phone did not answer in diagnostic mode");
    if (!KLIB_SwitchDiagToDownload(h, 3)) return fail("the phone did not switch to download mode");
    Step("KLIB_PingDownload and KLIB_CheckDownloadParameters");
    if (!KLIB_PingDownload(h, 1)) return fail("the boot loader did not answer");
    if (!KLIB_CheckDownloadParameters(h)) return fail("the boot loader's parameters do not allow the upload");

    Step("KLIB_LoadNandprogHex(" + hexPath + ")");
    CHexImage image(64);
    // The length goes along with the text because the vector holds the bare file bytes, with no
    // terminating zero.
    if (!KLIB_LoadNandprogHex(h, &image, reinterpret_cast<const char*>(hex.data()), static_cast<uint32_t>(hex.size())))
        return fail("the HEX text could not be read");
    std::printf("   segment 0: base 0x%08X, %u bytes; start address 0x%08X\n", image.GetSegmentBase(0),
                image.GetSegmentLength(0), image.GetStartAddress());

    Step("KLIB_SendNandprog and KLIB_StartNandprog");
    // Only segment 0 is passed on, so the programmer has to lie in that one segment. The start
    // address comes from the HEX text too and need not equal the segment's base.
    if (!KLIB_SendNandprog(h, image.GetSegmentBase(0), image.GetSegmentLength(0), &image))
        return fail("the upload failed");
    if (!KLIB_StartNandprog(h, image.GetStartAddress())) return fail("the programmer did not start");
    KLIB_ClosePort(h);

    // Asks the simulated phone itself, not the library, so the result does not depend on what the
    // library reported. This works with the port already closed.
    const auto ram = phone.ramRead(image.GetSegmentBase(0), bin.size());
    const auto go = phone.goAddress();
    std::printf("   phone: %zu RAM writes, go address 0x%08X, RAM %s the programmer binary\n", phone.ramWrites().size(),
                go ? *go : 0u, ram && *ram == bin ? "equals" : "DIFFERS FROM");
    if (!ram || !go || *go != image.GetStartAddress()) return Fail("the phone's RAM or go address is wrong");
    phone.stop();
    std::printf("-> done\n");
    return 0;
}

}  // namespace demo
