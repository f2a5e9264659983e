// Handing the parts over: as files written into a folder, or as pointers into the package.
#include "package_reader.h"

#include "package_format.h"
#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace uce {

namespace {

constexpr char kUninstallerName[] = "Uninstall.exe";

int percent(uint64_t part, uint64_t whole) {
    return whole ? static_cast<int>(static_cast<unsigned __int128>(part) * 100 / whole) : 0;
}

// The progress total of an enciphered package leaves the key text out twice, and overlapping
// parts can be counted twice, so the bytes written may outgrow it: the total never shows past 100.
int totalPercent(uint64_t written, uint64_t total) {
    if (!total) return 0;
    return static_cast<int>(std::min<unsigned __int128>(static_cast<unsigned __int128>(written) * 100 / total, 100));
}

// A temporary name no part can have (part names never start with a dot and a hyphen pair).
std::string temporaryName() {
    static std::atomic<unsigned> counter{0};
    return ".-uce-part-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

}  // namespace

bool IsSafePartName(const char* name) {
    const size_t n = strnlen(name, UCE_NAME_SIZE);
    if (n == 0 || n >= UCE_NAME_SIZE) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

int PackageReader::MakePath(const char* path) {
    std::error_code ec;
    if (!path || !*path) {
        status_ = UCE_CannotCreateDirectoryPath;
        return -1;
    }
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec)) {
        status_ = UCE_CannotCreateDirectoryPath;
        return -1;
    }
    return 0;
}

int PackageReader::Extract(const char* folder) {
    switch (kind_) {
        case 1: case 2: case 5: case 6: return ExtractToFiles(folder);
        case 3: case 4: case 7: case 8: return DeliverToMemory();
        default: return 0;
    }
}

int PackageReader::ExtractToFiles(const char* folder) {
    // The folder is opened once and every file is made relative to it: the process's current
    // directory is shared with every other thread and is never changed.
    if (MakePath(folder) != 0) return status_ = UCE_ErrorCreatingDirectory;
    platform::UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return status_ = UCE_ErrorCreatingDirectory;
    if (valid_ != 1) return status_ = UCE_CrcMismatch;

    const uint32_t count = header_.partCount;
    int64_t total = static_cast<int64_t>(dataLength_) - static_cast<int64_t>(deciphered_ ? kHeaderRest : UCE_HEADER_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t t = header_.parts[i].type;
        if (t == UCE_PART_KEY_TEXT || t == UCE_PART_NEVER_DELIVERED) total -= header_.parts[i].size;
    }
    const uint64_t T = total > 0 ? static_cast<uint64_t>(total) : 0;
    const uint64_t C = T * 5 / 100;
    uint64_t W = 0;

    // Every name is judged before the first file is written, so a bad one leaves nothing behind.
    for (uint32_t i = 0; i < count; ++i) {
        if (!deliverable(i)) continue;
        const char* name = header_.parts[i].type == UCE_PART_UNINSTALLER ? kUninstallerName : header_.parts[i].name;
        const bool prefixed = packageName_ == name;
        if (!IsSafePartName(name) || (prefixed && std::strlen(name) + 1 >= UCE_NAME_SIZE))
            return status_ = UCE_CannotCreateFile;
    }

    std::vector<uint8_t> bounce;
    for (uint32_t i = 0; i < count; ++i) {
        if (!deliverable(i)) continue;
        UCE_PartEntry& part = header_.parts[i];
        char saved[UCE_NAME_SIZE];
        const bool uninstaller = part.type == UCE_PART_UNINSTALLER;
        if (uninstaller) {
            std::memcpy(saved, part.name, UCE_NAME_SIZE);
            std::memset(part.name, 0, UCE_NAME_SIZE);
            std::memcpy(part.name, kUninstallerName, sizeof kUninstallerName);
        }
        const auto restore = [&] {
            if (uninstaller) std::memcpy(part.name, saved, UCE_NAME_SIZE);
        };
        if (packageName_ == part.name) {
            status_ = UCE_PartRenamed;
            const size_t n = std::strlen(part.name);
            std::memmove(part.name + 1, part.name, n + 1);
            part.name[0] = '_';
        }
        const std::string temp = temporaryName();
        platform::UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out.valid()) {
            restore();
            return status_ = UCE_CannotCreateFile;
        }
        const auto abandon = [&](int code) {
            unlinkat(dir.get(), temp.c_str(), 0);
            restore();
            return status_ = code;
        };
        status_ = UCE_ExtractingInProgress;
        const uint64_t size = part.size;
        if (size <= C || C == 0) {
            // Small parts, and every part of a package too small for a piece size, go at once.
            if (const int rc = writePart(out.get(), part.offset, size, bounce)) return abandon(rc);
            W += size;
            status_ = UCE_EndOfExtracting;
            report(UCE_EndOfExtracting, part.name, nullptr, 0, static_cast<int>(part.type), 100,
                   T ? totalPercent(W, T) : static_cast<int>(i * 100 / count));
        } else {
            for (uint64_t o = 0; o < size; o += C) {
                const bool lastPiece = size - o < C;
                const uint64_t piece = lastPiece ? size - o : C;
                if (const int rc = writePart(out.get(), part.offset + o, piece, bounce)) return abandon(rc);
                W += piece;
                const int st = o == 0 ? UCE_BeginOfExtracting : lastPiece ? UCE_EndOfExtracting : UCE_ExtractingInProgress;
                status_ = st;
                report(st, part.name, nullptr, 0, static_cast<int>(part.type), percent(o, size), totalPercent(W, T));
            }
        }
        if (!out.close()) return abandon(UCE_CannotWriteFile);
        // Only a complete part ever carries its own name.
        if (renameat(dir.get(), temp.c_str(), dir.get(), part.name) != 0) return abandon(UCE_CannotCreateFile);
        restore();
    }
    return status_;
}

int PackageReader::writePart(int out, uint64_t offset, uint64_t size, std::vector<uint8_t>& bounce) {
    if (dataBase_) return platform::WriteAllFd(out, dataBase_ + offset, size) ? 0 : UCE_CannotWriteFile;
    // From the file, through a small buffer: a file cut short meanwhile gives a status.
    constexpr uint64_t kBounce = 1u << 20;
    if (bounce.empty() && size > 0) bounce.resize(kBounce);
    for (uint64_t done = 0; done < size;) {
        const uint64_t n = std::min<uint64_t>(kBounce, size - done);
        if (!readAt(offset + done, bounce.data(), n)) return UCE_CannotReadFile;
        if (!platform::WriteAllFd(out, bounce.data(), n)) return UCE_CannotWriteFile;
        done += n;
    }
    return 0;
}

int PackageReader::DeliverToMemory() {
    const uint32_t count = header_.partCount;
    bool delivered = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!deliverable(i) || !dataBase_) continue;
        const UCE_PartEntry& part = header_.parts[i];
        status_ = UCE_ExtractingToMemory;
        // A single entry has no "one before the last": it is all of the package.
        const int total = count > 1 ? static_cast<int>(i * 100 / (count - 1)) : 100;
        report(UCE_ExtractingToMemory, part.name, dataBase_ + part.offset, static_cast<int>(part.size),
               static_cast<int>(part.type), 0, total);
        delivered = true;
    }
    return delivered ? UCE_ExtractingToMemory : status_;
}

}  // namespace uce
