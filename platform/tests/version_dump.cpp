// Prints what our reader sees in a file's version resource, in the layout of
// fixtures/pefile_view.py, so the two can be compared line by line.
#include "pe_resource.h"
#include "platform/utf_text.h"
#include "platform/version_info.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_dump <file>\n");
        return 2;
    }
    // The pair stands for table 040904b0 (1033 is 0x409, 1200 is 0x4B0), but the listing below
    // takes only the block and prints the tables of other languages as well.
    const platform::CVFXVersionInfo info(1200, 1033);
    std::vector<uint8_t> block;
    platform::pe::FixedFileInfo fixed;
    const uint32_t size = info.GetInfoSize(argv[1]);
    // The order matters: GetInfo fills the block that ReadFixedFileInfo then parses. A failure at
    // any step counts as no version and still exits with 0; 2 means wrong usage.
    if (size == 0 || !info.GetInfo(argv[1], size, block) || !platform::pe::ReadFixedFileInfo(block, fixed)) {
        std::printf("no version\n");
        return 0;
    }
    // Each word packs two numbers, the first in the high half: 5.6 is stored as 0x00050006.
    std::printf("file %u.%u.%u.%u\n", fixed.fileVersionMS >> 16, fixed.fileVersionMS & 0xFFFF,
                fixed.fileVersionLS >> 16, fixed.fileVersionLS & 0xFFFF);
    std::printf("product %u.%u.%u.%u\n", fixed.productVersionMS >> 16, fixed.productVersionMS & 0xFFFF,
                fixed.productVersionLS >> 16, fixed.productVersionLS & 0xFFFF);
    for (const auto& table : platform::pe::ListStringTables(block)) {
        std::printf("table %s\n", platform::Utf16ToUtf8(table.name).c_str());
        for (const auto& [key, value] : table.entries)
            std::printf("  %s=%s\n", platform::Utf16ToUtf8(key).c_str(), platform::Utf16ToUtf8(value).c_str());
    }
    return 0;
}
