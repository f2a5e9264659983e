/*
 * Helpers that turn callers' and phone paths into usable local names and make folders on both
 * sides. Local folders are made through a PrivateTempFolder that the caller owns, given a parent
 * and a name prefix; phone folders go through the layer's EfsMkdir. A path that can't be made
 * absolute is used as given.
 */
#include "vantel_local_copies.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "modules/vantel_phone_layer.h"

namespace modules {

std::string AbsolutePath(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

bool CreateNamedTempFolder(engine::PrivateTempFolder& folder, std::string named) {
    while (named.size() > 1 && (named.back() == '/' || named.back() == '\\')) named.pop_back();
    const std::filesystem::path path(AbsolutePath(named));
    return folder.Create(path.parent_path().string(), path.filename().string());
}

std::string LocalCopyName(const std::string& phonePath) {
    std::string name = phonePath.substr(phonePath.find_last_of("/\\") + 1);
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!safe) c = '_';
    }
    // An empty name, as from "a/", or one of dots alone, such as "..", would not name a file.
    if (name.find_first_not_of('.') == std::string::npos) name = "phonefile";
    return name;
}

bool CreateLocalCopyFolder(engine::PrivateTempFolder& folder, const std::string& workFolder) {
    return folder.Create(workFolder.empty() ? "." : workFolder, "phonefile");
}

void MakePhoneFolders(CVantelPhoneLayer* layer, const std::string& phonePath) {
    if (layer == nullptr) return;
    const std::size_t slash = phonePath.find_last_of('/');
    std::string made;
    for (std::size_t at = 0; slash != std::string::npos && at < slash;) {
        // Empty parts are passed over: "/a//b/f" makes "a", then "a/b". Capping at the last slash
        // keeps the file name out.
        const std::size_t end = std::min(phonePath.find('/', at), slash);
        if (end > at) {
            if (!made.empty()) made += '/';
            made.append(phonePath, at, end - at);
            layer->EfsMkdir(made);
        }
        at = end + 1;
    }
}

}  // namespace modules
