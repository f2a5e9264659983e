#pragma once
#include <cstdio>
#include <string>

#include "phonesim/phone.h"

namespace demo {

inline int Fail(const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    return 1;
}
inline void Step(const std::string& what) { std::printf("-> %s\n", what.c_str()); }

int RunQlibSession(phonesim::Phone& phone);
int OpenOwnPackage(const std::string& folder);
int RunDownloadSession(const std::string& hexPath, const std::string& binPath);
int RunSoftwareDownload(const std::string& folder);

}  // namespace demo
