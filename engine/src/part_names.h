#pragma once
// Part names come from the package: only plain file names are ever joined to the work directory.
#include <string>

namespace engine {

inline bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos && name.find(':') == std::string::npos;
}

}  // namespace engine
