// Third stage of the demo: this program with a package appended to it opens the package from its
// own file, verifies it against the trusted keys of the settings, and extracts its parts.
#include "demo_steps.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "uce.h"

namespace demo {

int OpenOwnPackage(const std::string& folder) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Fail("cannot name this program's own file");
    self[n] = '\0';

    Step(std::string("opening the package appended to ") + self);
    const int kind = UCE_OpenPackage(self);
    char text[256];
    if (kind <= 0) {
        UCE_GetStatusText(kind < 0 ? kind : UCE_GetStatus(), text, sizeof text);
        return Fail("no usable package (" + std::to_string(kind) + ": " + text + ")");
    }
    char version[256] = {};
    UCE_GetVersionString(version);
    std::printf("   kind %d, signature verified, version \"%s\"\n", kind, version);
    UCE_OperationEntry ops[32] = {};
    if (UCE_GetOperationList(ops) >= 0)
        for (const auto& op : ops)
            if (op.text[0]) std::printf("   operation %u: %s\n", op.code, op.text);

    Step("extracting its parts into " + folder);
    const int rc = UCE_Extract(folder.c_str());
    const int status = UCE_GetStatus();
    UCE_GetStatusText(status, text, sizeof text);
    std::printf("   status %d: %s\n", status, text);
    UCE_ClosePackage();
    if (rc < 0 || status < 0) return Fail("extraction");
    return 0;
}

}  // namespace demo
