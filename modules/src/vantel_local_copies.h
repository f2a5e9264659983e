#pragma once
// Phone files pass through local copies on their way to and from the phone. The copies live in a
// fresh private folder under the work folder, never in the work folder itself, and are named by
// the phone path's last part with only harmless characters: a phone path naming one of the
// program's own files ("updateFU.log", a flash programmer) must not overwrite or delete it.
#include <string>

#include "engine/zip_archive.h"

namespace modules {

class CVantelPhoneLayer;

// A caller's path taken against the current folder now (scripts may move it later); an empty
// path stays empty.
std::string AbsolutePath(const std::string& path);

// Makes a fresh private folder (mode 0700) whose name begins with the named one's (trailing
// separators dropped, taken against the current folder). Nothing else lives in it, so removing it
// afterwards removes only what went in, and programs sharing a work folder never share it.
bool CreateNamedTempFolder(engine::PrivateTempFolder& folder, std::string named);

// The local copy's file name for a phone path.
std::string LocalCopyName(const std::string& phonePath);

// Makes the fresh folder (mode 0700) for local copies under the work folder.
bool CreateLocalCopyFolder(engine::PrivateTempFolder& folder, const std::string& workFolder);

// Makes the folders of a phone file's path on the phone, one level after the other ("a", then
// "a/b" for "a/b/f" or "/a/b/f"); the answers are not used.
void MakePhoneFolders(CVantelPhoneLayer* layer, const std::string& phonePath);

}  // namespace modules
