#pragma once
// Phone files pass through local copies on their way to and from the phone. The copies live in a
// fresh private folder under the work folder, never in the work folder itself, and are named by
// the phone path's last part with only harmless characters: a phone path naming one of the
// program's own files ("updateFU.log", a flash programmer) must not overwrite or delete it.
#include <string>

#include "engine/zip_archive.h"

namespace modules {

class CVantelPhoneLayer;

// The local copy's file name for a phone path.
std::string LocalCopyName(const std::string& phonePath);

// Makes the fresh folder (mode 0700) for local copies under the work folder.
bool CreateLocalCopyFolder(engine::PrivateTempFolder& folder, const std::string& workFolder);

// Makes the folders of a phone file's path on the phone, one level after the other ("a", then
// "a/b" for "a/b/f" or "/a/b/f"); the answers are not used.
void MakePhoneFolders(CVantelPhoneLayer* layer, const std::string& phonePath);

}  // namespace modules
