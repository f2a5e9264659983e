#pragma once
// What an unattended station (-AUTODESTRUCTION) deletes once its phone is updated: the package
// files the engine reported while searching, the phone's two IMEI backups, the program itself and
// its logs. Only regular files are deleted, never through a link, and everything but the program
// only when its real path lies inside the work folder.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quiltor {

inline constexpr size_t kPathTableSize = 64;
// The engine's text buffers hold 1,024 bytes with their terminator.
inline constexpr size_t kPathTextBytes = 1023;

// The logs that the engine and its scripts leave in the work folder.
inline constexpr const char* kExitLogNames[] = {"VANTEL_PYTHON0.log", "updateFU.log", "BackupBRTList.log",
                                                "BackupBRTAll.log", "RestoreBRT.log"};

// The file paths reported by the engine's file search. Without a package the search runs again at
// every poll and reports the same files, so a path is kept once, and never more than 64.
class PathTable {
public:
    // False when the text is empty, already kept, longer than 1,023 bytes (cut, it would name
    // another file) or the table is full.
    bool Add(std::string_view path);
    const std::vector<std::string>& Paths() const { return paths_; }
    void Clear() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

// An IMEI that may name backup files: 15 or 16 hex digits and nothing else.
bool IsImeiFileStem(std::string_view imei);

// The real path of a regular file (not a link, FIFO or folder) inside the work folder, or empty. A
// relative path is taken in the work folder; a missing file gives empty.
std::string RegularFileInside(const std::string& workFolder, const std::string& path);

// What the tick after a successful unattended update deletes: the stored paths in their order, then
// IMEI + ".brt" and IMEI + ".qcn"; each as a real path, once.
std::vector<std::string> StoredFilesToDelete(const std::string& workFolder, const std::vector<std::string>& storedPaths,
                                             const std::string& imei);

// What the end of the close deletes: the program's own file (ownProgramPath, when it is a regular
// file), then the fixed logs inside the work folder; each as a real path, once.
std::vector<std::string> ExitFilesToDelete(const std::string& workFolder, const std::string& ownProgramPath);

// Deletes each real path of the two sets above, walking to it from "/" without following any link
// and deleting only a regular file found there; a file gone or changed meanwhile is skipped
// silently. Returns how many were deleted.
int DeleteCleanupFiles(const std::vector<std::string>& realPaths);

}  // namespace quiltor
