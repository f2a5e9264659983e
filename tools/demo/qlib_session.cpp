// Second stage of the demo: the whole diagnostic link through its QLIB_ functions on the
// simulated phone's diagnostic port: ping, build id, an NV item read and written back, and a file
// copied into the phone's file system and back.
#include "demo_steps.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hex_dump.h"
#include "qlib.h"

namespace demo {
namespace {

constexpr uint16_t kNvItem = 550;  // an item the simulated phone is given below

// Operation 5 is shown as a write and every other value as a read. A null local path is shown as
// "(memory)". It returns 1 on each call.
unsigned char Progress(const char* local, const char* efs, int operation, int, uint32_t done, uint32_t total,
                       ResourceContext) {
    std::printf("   %s %s <-> %s: %u of %u bytes\n", operation == 5 ? "write" : "read", local ? local : "(memory)",
                efs ? efs : "", done, total);
    return 1;
}

}  // namespace

// Runs the steps in order and stops at the first one that fails. Once the context is open, each
// failing return uses the comma operator: the left side disconnects first, then the value of Fail
// becomes the result. A new step that can fail has to keep this form, or the context stays open.
// The phone belongs to the caller and is not stopped here.
int RunQlibSession(phonesim::Phone& phone) {
    const int diag = phone.comNumber(phonesim::Port::Diag);
    // Seeded before the link is opened, so the read below has a known item to find. Its eight
    // bytes are why the later dumps, the write and the comparison all use a length of 8.
    phone.setNvItem(kNvItem, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});

    Step("QLIB_ConnectServer(" + std::to_string(diag) + "): opening the diagnostic port by COM number");
    ResourceContext h = QLIB_ConnectServer(static_cast<uint16_t>(diag));
    if (!h) return Fail("no context for COM" + std::to_string(diag));
    QLIB_StartLogging(h, "QLIB_Log.txt");
    std::printf("   context log: %s\n", (std::filesystem::current_path() / "QLIB_Log.txt").c_str());

    Step("QLIB_PingPhone");
    if (!QLIB_PingPhone(h)) return QLIB_DisconnectServer(h), Fail("the phone did not answer the ping");
    std::printf("   the phone answers\n");

    Step("QLIB_DIAG_EXT_BUILD_ID_F");
    uint32_t chip = 0, model = 0;
    char sw[QLIB_BUILD_ID_TEXT_SIZE] = {}, modelText[QLIB_BUILD_ID_TEXT_SIZE] = {};
    if (!QLIB_DIAG_EXT_BUILD_ID_F(h, &chip, &model, sw, modelText)) return QLIB_DisconnectServer(h), Fail("no build id");
    std::printf("   chip 0x%08X, model %u, software \"%s\", model text \"%s\"\n", chip, model, sw, modelText);

    Step("QLIB_DIAG_NV_READ_F(" + std::to_string(kNvItem) + ")");
    uint8_t item[128] = {};
    // Starts out nonzero, so a read that fails without storing a status is reported with 65535 and
    // not with 0, which counts as success here.
    uint16_t status = 0xFFFF;
    if (!QLIB_DIAG_NV_READ_F(h, kNvItem, item, sizeof item, &status) || status != 0)
        return QLIB_DisconnectServer(h), Fail("NV read, status " + std::to_string(status));
    std::printf("   status %u, first bytes: %s\n", status, diaglink::HexDump(item, 8).c_str());

    Step("QLIB_DIAG_NV_WRITE_F(" + std::to_string(kNvItem) + "): first byte changed, then read back");
    item[0] = 0xA5;
    if (!QLIB_DIAG_NV_WRITE_F(h, kNvItem, item, 8, &status) || status != 0)
        return QLIB_DisconnectServer(h), Fail("NV write, status " + std::to_string(status));
    // A fresh zeroed buffer, so the comparison can't pass on old contents: without a real read its
    // first byte would be 0, not 0xA5.
    uint8_t back[128] = {};
    if (!QLIB_DIAG_NV_READ_F(h, kNvItem, back, sizeof back, &status) || std::memcmp(back, item, 8) != 0)
        return QLIB_DisconnectServer(h), Fail("the item read back differs from what was written");
    std::printf("   written and read back: %s\n", diaglink::HexDump(back, 8).c_str());

    Step("copying a file into the phone's file system and back");
    QLIB_SetEfsCallBacks(h, &Progress, nullptr);
    std::vector<uint8_t> original(3000), copied;
    // The bytes run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37. The
    // pattern repeats only after 256 bytes, so most shifts or losses within the file show up.
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before QLIB_EfsWrite opens it by name.
    std::ofstream("demo_file.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    QLIB_EFS2_DIAG_MKDIR(h, "/demo");
    if (!QLIB_EfsWrite(h, "demo_file.bin", "/demo/file.bin")) return QLIB_DisconnectServer(h), Fail("EFS write");
    uint32_t err = 0, mode = 0, size = 0, nlink = 0, at = 0, mt = 0, ct = 0;
    // For information only: when the query fails the line is left out and the copy back still
    // decides the outcome.
    if (QLIB_EFS2_DIAG_STAT(h, "/demo/file.bin", &err, &mode, &size, &nlink, &at, &mt, &ct))
        std::printf("   phone says /demo/file.bin has %u bytes (mode 0%o)\n", size, mode);
    if (!QLIB_EfsRead(h, "/demo/file.bin", "demo_file_back.bin")) return QLIB_DisconnectServer(h), Fail("EFS read");
    // Comparing the vectors covers the length as well as the contents, so a shortened copy fails
    // too.
    if (!ReadInputFile("demo_file_back.bin", copied) || copied != original) return QLIB_DisconnectServer(h), Fail("the file read back differs");
    std::printf("   demo_file.bin and demo_file_back.bin are the same (%zu bytes)\n", original.size());

    QLIB_DisconnectServer(h);
    return 0;
}

}  // namespace demo
