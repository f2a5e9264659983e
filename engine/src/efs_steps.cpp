// The steps on the phone's file system: the EFS archive copied into the phone (from a file or
// from memory), its size, the free-space check and the deletion of the files the package lists.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_text.h"
#include "engine/engine_state.h"
#include "engine/file_name_codec.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "engine/zip_archive.h"
#include "platform/file_io.h"

namespace engine {

namespace {

// An unwanted list larger than this is not a list.
constexpr uint64_t kMaxListFileSize = 16u << 20;
// Lines of the unwanted list are read as the file form reads them: 1,023 characters at most.
constexpr size_t kListLineBuffer = 1024;

std::string WorkDir() {
    const std::string workDir = WorkDirectory();
    return workDir.empty() ? std::string(".") : workDir;
}

// An archive or list path as a phone path: "/" separators, trimmed, relative to the EFS root.
std::string PhonePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    path = Trim(path);
    const size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return path.substr(first, path.find_last_not_of('/') - first + 1);
}

std::string Line(const char* lead, const std::string& function, const char* text) {
    std::string line = lead;
    line += "Function: ";
    line += function;
    line += text;
    return line;
}

int EfsFailure(const std::string& function, const char* text) {
    WriteLog(Line("", function, text));
    ReportMessage(msg::kEfsError);
    return -1;
}

// Both EFS downloads: unpack, make the folders, write the files. Files unpack into a private
// folder (or into memory); a file that fails to reach the phone lets the others go on and fails
// the step at the end.
int RunEfsDownload(CUpdateEngine& e, bool fromMemory, const std::function<void()>& announce) {
    const std::string function = fromMemory ? "DownloadEFSRam()" : "DownloadEFS()";
    WriteLog(Line("", function, " ..."));
    const EngineFileRecord& record = e.fileRecords[kEfsArchive];
    if (fromMemory ? !record.HasData() : !record.HasPath()) {
        WriteLog(Line("\t", function, ": WARNING, cant find file"));
        return 0;
    }
    announce();
    WriteLog(Line("\t", function, ", unpacking"));
    ZipArchive zip;
    const ZipOpenResult opened = fromMemory ? zip.OpenMemory(record.data, record.size) : zip.OpenFile(record.path);
    if (opened != ZipOpenResult::Ok) return EfsFailure(function, ": ERROR, during zip opening");

    PrivateTempFolder temp;
    std::string prefix = "tempEFSRoot";
    prefix += std::to_string(e.comPort);
    if (!fromMemory && !temp.Create(WorkDir(), prefix)) return EfsFailure(function, ": ERROR, during zip extraction");
    {
        std::lock_guard lock(State().mutex);
        State().efsTotal = 0;
        State().efsCounted = 0;
        State().lastEfsFile.clear();
    }
    QLIB_SetEfsCallBacks(e.diagHandle, &EFSProgressCallback, nullptr);
    ReportStatus(3, 0);

    const std::vector<ZipEntry>& entries = zip.Entries();
    std::vector<std::string_view> folders;
    std::vector<size_t> files;
    std::vector<std::vector<uint8_t>> contents;  // the memory form's files, in file order
    uint64_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        bool extracted = true;
        if (entries[i].directory) {
            folders.push_back(entries[i].name);
            extracted = fromMemory || zip.ExtractTo(i, temp.path());
        } else {
            files.push_back(i);
            total += entries[i].size;
            extracted = fromMemory ? zip.ExtractToMemory(i, contents.emplace_back()) : zip.ExtractTo(i, temp.path());
        }
        if (!extracted) return EfsFailure(function, ": ERROR, during zip extraction");
        ReportEFSProgress(1, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(i + 1));
    }
    {
        std::lock_guard lock(State().mutex);
        State().efsTotal = total;
    }

    bool derived = false;
    const std::vector<std::string_view> order = EfsFolderOrder(std::move(folders), entries, files, derived);
    if (derived) WriteLog(Line("\t", function, ": WARNING, incorrect zip format"));
    WriteLog(Line("\t", function, ", creating directories"));
    for (size_t k = 0; k < order.size(); ++k) {
        // An existing folder refuses; that is fine.
        QLIB_EFS2_DIAG_MKDIR(e.diagHandle, PhonePath(std::string(order[k])).c_str());
        ReportEFSProgress(2, static_cast<uint32_t>(order.size()), static_cast<uint32_t>(k + 1));
    }

    WriteLog(Line("\t", function, ", writing files"));
    bool allWritten = true;
    for (size_t f = 0; f < files.size(); ++f) {
        const ZipEntry& entry = entries[files[f]];
        const std::string phonePath = PhonePath(entry.name);
        bool written = false;
        if (fromMemory) {
            const std::vector<uint8_t>& bytes = contents[f];
            written = QLIB_EfsWriteMem(e.diagHandle, bytes.data(), static_cast<uint32_t>(bytes.size()), phonePath.c_str());
        } else {
            const std::string local = temp.path() + "/" + entry.name;
            written = QLIB_EfsWrite(e.diagHandle, local.c_str(), phonePath.c_str());
        }
        if (!written) {
            WriteLog(Line("", function, ": Error"));
            allWritten = false;
        }
    }
    contents.clear();
    temp.Remove();
    if (!allWritten) return EfsFailure(function, ": ERROR");
    ReportStatus(3, 100);
    WriteLog(Line("", function, ": DONE"));
    return 0;
}

// One line of the unwanted list: a phone folder or file to delete when it is there.
void DeleteListed(ResourceContext handle, std::string_view line) {
    std::string entry = Trim(line);
    if (entry.empty() || entry[0] == '#') return;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    entry = Trim(entry);
    if (!entry.empty() && entry.front() == '/') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.empty()) return;
    uint32_t error = 0, mode = 0, size = 0, links = 0, atime = 0, mtime = 0, ctime = 0;
    if (!QLIB_EFS2_DIAG_STAT(handle, entry.c_str(), &error, &mode, &size, &links, &atime, &mtime, &ctime) ||
        error != 0) {
        WriteLog("Function: DeleteUnwanted(): ERROR, can not read DIAG_STAT");
        return;
    }
    // A readable folder, a readable regular file.
    if ((mode & 0x4100) == 0x4100 && !QLIB_EFS2_DIAG_RMDIR(handle, entry.c_str()))
        WriteLog("Function: DeleteUnwanted(): ERROR, can not delete mobile dir");
    if ((mode & 0x8100) == 0x8100 && !QLIB_EFS2_DIAG_UNLINK(handle, entry.c_str()))
        WriteLog("Function: DeleteUnwanted(): ERROR, can not delete mobile file");
}

bool IsLineStop(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool IsOnePhoneName(std::string_view name) {
    constexpr std::string_view kNotInName("/\0", 2);
    return !name.empty() && name != "." && name != ".." && name.find_first_of(kNotInName) == std::string_view::npos;
}

}  // namespace

int CUpdateEngine::DownloadEFS() {
    return RunEfsDownload(*this, false, [this] { AnnounceStep(msg::kDownloadingEfs); });
}

int CUpdateEngine::DownloadEFSRam() {
    return RunEfsDownload(*this, true, [this] { AnnounceStep(msg::kDownloadingEfs); });
}

int CUpdateEngine::GetZipSize() {
    WriteLog("Function: GetZipSize(): ...");
    const EngineFileRecord& record = fileRecords[kEfsArchive];
    ZipArchive zip;
    const ZipOpenResult opened =
        IsMemoryPackage(PackageKind()) ? zip.OpenMemory(record.data, record.size) : zip.OpenFile(record.path);
    if (opened != ZipOpenResult::Ok) {
        WriteLog("Function: DownloadEFS(): ERROR, during zip opening");
        return -1;
    }
    // At most 1 GiB in all, so the kilobytes fit.
    const uint64_t total = zip.TotalFileSize();
    zip.Close();
    WriteLog("Function: GetZipSize(): DONE");
    return static_cast<int>(total / 1000);
}

int CUpdateEngine::FreeMobileSpaceCondition(unsigned neededKB) {
    uint32_t error = 0, fsId = 0, fsType = 0, blockSize = 0, totalBlocks = 0, availBlocks = 0, freeBlocks = 0,
             maxFileSize = 0, files = 0, maxFiles = 0;
    if (!QLIB_EFS2_DIAG_STATFS(diagHandle, "", &error, &fsId, &fsType, &blockSize, &totalBlocks, &availBlocks,
                               &freeBlocks, &maxFileSize, &files, &maxFiles) ||
        error != 0) {
        WriteLog("Function: FreeMobileSpaceCondition(): ERROR, can not read parameters");
        return -1;
    }
    // 64 bits: a large file system's byte count does not fit 32.
    const uint64_t freeKB = (static_cast<uint64_t>(availBlocks) * blockSize) >> 10;
    std::string line = "Function: FreeMobileSpaceCondition(): freespace ";
    line += std::to_string(freeKB);
    WriteLog(line);
    if (freeKB >= neededKB) return 0;
    WriteLog("Function: FreeMobileSpaceCondition(): ERROR, not enought space");
    SpaceShortfall();
    return -1;
}

int CUpdateEngine::DeleteUnwanted() {
    WriteLog("Function: DeleteUnwanted() ...");
    const EngineFileRecord& record = fileRecords[kUnwantedList];
    if (!record.Present()) {
        WriteLog("\tFunction: DeleteUnwanted(): WARNING, cant find file");
        return 0;
    }
    AnnounceStep(msg::kDeletingFiles);
    std::vector<uint8_t> fileText;
    const char* text = nullptr;
    const char* end = nullptr;
    if (!IsMemoryPackage(PackageKind())) {
        if (platform::ReadRegularFile(record.path, kMaxListFileSize, fileText) != platform::OpenReadResult::Ok) {
            WriteLog("Function: DeleteUnwanted(): ERROR, can not open file");
            ReportMessage(msg::kDeleteError);
            return -1;
        }
        text = reinterpret_cast<const char*>(fileText.data());
        end = text + fileText.size();
    } else {
        text = reinterpret_cast<const char*>(record.data);
        end = text == nullptr ? nullptr : text + record.size;
        if (CountLines(text, end) < 1) {
            WriteLog("Function: DeleteUnwanted(): ERROR, no entry in file");
            return 0;
        }
    }
    char line[kListLineBuffer];
    for (const char* cursor = text; cursor < end;) {
        ReadLine(&cursor, line, sizeof line, end);
        // A line that filled the buffer was cut: no phone path is that long, and a cut one could
        // name another file.
        const std::string_view read(line);
        if (read.size() < sizeof line - 1) DeleteListed(diagHandle, read);
    }
    WriteLog("Function: DeleteUnwanted(): DONE");
    return 0;
}

bool CUpdateEngine::ReadLine(const char** cursor, char* out, size_t outSize, const char* end) {
    const bool writable = out != nullptr && outSize > 0;
    const size_t room = writable ? outSize - 1 : 0;
    if (writable) out[0] = '\0';
    if (cursor == nullptr || *cursor == nullptr) return false;
    const char* p = *cursor;
    size_t n = 0;
    while (p < end && !IsLineStop(*p) && n < room) out[n++] = *p++;
    if (writable) out[n] = '\0';
    // The rest of an over-long line is passed over, never read as a line of its own.
    while (p < end && !IsLineStop(*p)) ++p;
    if (p < end) ++p;
    *cursor = p;
    return p < end;
}

int CUpdateEngine::CountLines(const char* text, const char* end) {
    if (text == nullptr || end == nullptr || text >= end) return 0;
    int lines = 0;
    const char* p = text;
    for (; p < end && *p != '\0'; ++p)
        if ((*p == '\r' || *p == '\n') && lines < INT_MAX) ++lines;
    if (p > text && p[-1] != '\r' && p[-1] != '\n' && lines < INT_MAX) ++lines;
    return lines;
}

std::string CUpdateEngine::BuildEFSPath(const std::string& localPath) {
    const CFileNameCodec codec;
    std::string path;
    size_t start = 0;
    while (start <= localPath.size()) {
        size_t stop = localPath.find_first_of("/\\", start);
        if (stop == std::string::npos) stop = localPath.size();
        if (stop > start) {
            std::string attrs;
            const std::string name = codec.EncodeUTF8(std::string_view(localPath).substr(start, stop - start), attrs);
            // A part that does not decode would drop a folder from the path; an escaped "/", a
            // zero or a dot name would change the path's shape.
            if (!IsOnePhoneName(name)) return {};
            if (!path.empty()) path += '/';
            path += name;
        }
        start = stop + 1;
    }
    return path;
}

std::string CUpdateEngine::GetTempWorkDir() {
    const char* base = nullptr;
    for (const char* variable : {"TMPDIR", "TMP"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            base = value;
            break;
        }
    }
    std::string folder = base != nullptr ? base : "/tmp";
    folder += "/ZL_KZR";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Only our own private folder: never one that someone else made or can write into, nor a link.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0)
        return {};
    return folder + "/";
}

}  // namespace engine
