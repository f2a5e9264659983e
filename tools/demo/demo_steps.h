#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "phonesim/phone.h"
#include "platform/file_io.h"

namespace demo {

inline int Fail(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    return 1;
}
inline void Step(const std::string& what) { std::printf("-> %s\n", what.c_str()); }

// Ensures the port and runtime folders exist; when the caller set none, private ones in the work folder.
inline void PrepareFolders() {
    for (const char* name : {"PHONE_PORT_DIR", "PHONE_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        const std::filesystem::path here = std::filesystem::current_path();
        std::string dir = value && *value ? value : (here / (std::string(name) == "PHONE_PORT_DIR" ? "ports" : "run")).string();
        std::filesystem::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
        std::printf("   %s=%s\n", name, dir.c_str());
    }
}

// The demo's input files: regular ones only (a FIFO or a device would stall the demo) and no
// larger than a phone image is.
inline bool ReadInputFile(const std::string& path, std::vector<uint8_t>& out) {
    constexpr uint64_t kMaxInputFile = 256u << 20;
    return platform::ReadRegularFile(path, kMaxInputFile, out) == platform::OpenReadResult::Ok;
}

int RunQlibSession(phonesim::Phone& phone);
int RunDownloadSession(const std::string& hexPath, const std::string& binPath);
int RunSoftwareDownload(const std::string& folder);
int RunNvBackupRestore();
// argv[1] is "--update"; the options follow.
int RunWholeUpdate(int argc, char** argv);
// argv[1] is "--phone"; the options follow.
int RunPhoneHost(int argc, char** argv);

}  // namespace demo
