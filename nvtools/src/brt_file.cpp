#include "nvtools/brt_file.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace nvtools {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void setError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

// Closes a descriptor on every path out of a scope unless released.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable; a folder that cannot be synced does not undo the backup.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::vector<uint8_t> EncodeBrt(const CNVItemList& items) {
    size_t total = 4;
    for (int i = 0; i < items.GetCount(); ++i) {
        const CNVItem* item = items.GetAtPtr(i);
        total += 8 + (item->GetData() != nullptr ? static_cast<size_t>(item->GetSize()) : 0);
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    putU32(out, static_cast<uint32_t>(items.GetCount()));
    for (int i = 0; i < items.GetCount(); ++i) {
        const CNVItem* item = items.GetAtPtr(i);
        // An item without data would otherwise carry size -1 and make the file unreadable.
        const uint8_t* data = item->GetData();
        const uint32_t size = data != nullptr ? static_cast<uint32_t>(item->GetSize()) : 0;
        putU32(out, static_cast<uint32_t>(item->GetId()));
        putU32(out, size);
        out.insert(out.end(), data, data + size);
    }
    return out;
}

bool ReadBrtBuffer(const uint8_t* data, size_t size, CNVItemList& items) {
    items.RemoveAll();
    if (data == nullptr || size < 4) return false;
    const uint32_t count = getU32(data);
    size_t pos = 4;
    // Every record needs at least its 8-byte head, so a count the bytes cannot hold is refused
    // before anything is built.
    if (count > (size - pos) / 8) return false;
    CNVItemList parsed;
    for (uint32_t r = 0; r < count; ++r) {
        if (size - pos < 8) return false;
        const uint32_t id = getU32(data + pos);
        const uint32_t length = getU32(data + pos + 4);
        pos += 8;
        if (length > size - pos || length > static_cast<uint32_t>(INT32_MAX)) return false;
        parsed.Add(CNVItem(data + pos, static_cast<int32_t>(length), static_cast<int32_t>(id)));
        pos += length;
    }
    // Bytes after the last record are not part of the list: count records are read, the rest is ignored.
    items = std::move(parsed);
    return true;
}

bool ReadBrtFile(const std::string& path, CNVItemList& items, std::string* error) {
    items.RemoveAll();
    std::vector<uint8_t> bytes;
    if (platform::ReadRegularFile(path, kMaxBrtFileSize, bytes) != platform::OpenReadResult::Ok) {
        setError(error, kBrtOpenError);
        return false;
    }
    if (!ReadBrtBuffer(bytes.data(), bytes.size(), items)) {
        setError(error, kBrtFormatError);
        return false;
    }
    return true;
}

bool WriteBrtFile(const CNVItemList& items, const std::string& path, std::string* error) {
    static std::atomic<unsigned> serial{0};
    const std::vector<uint8_t> image = EncodeBrt(items);

    std::string temp;
    Fd file;
    for (int attempt = 0; attempt < 100 && file.fd < 0; ++attempt) {
        temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        // The backup holds the phone's IMEI: readable by its owner only, never written through a link.
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0 && errno != EEXIST) break;
    }
    if (file.fd < 0) {
        setError(error, kBrtCreateError);
        return false;
    }
    const bool written = platform::WriteAllFd(file.fd, image.data(), image.size()) && ::fsync(file.fd) == 0 &&
                         ::close(file.release()) == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temp.c_str());
        setError(error, kBrtWriteError);
        return false;
    }
    syncFolder(folderOf(path));
    return true;
}

}  // namespace nvtools
