#include "vantel_local_copies.h"

#include <algorithm>

#include "modules/vantel_phone_layer.h"

namespace modules {

std::string LocalCopyName(const std::string& phonePath) {
    std::string name = phonePath.substr(phonePath.find_last_of("/\\") + 1);
    for (char& c : name) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!safe) c = '_';
    }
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
