// ZIP archives over libzip, checked whole at opening and extracted without following links.
#include "engine/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include "platform/file_io.h"

namespace engine {

namespace {

constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixLink = 0120000;

// Both slashes separate and empty pieces are dropped: "a//b\c/" gives "a", "b" and "c".
std::vector<std::string> Components(std::string_view name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t stop = name.find_first_of("/\\", start);
        if (stop == std::string_view::npos) stop = name.size();
        if (stop > start) parts.emplace_back(name.substr(start, stop - start));
        start = stop + 1;
    }
    return parts;
}

bool IsLinkEntry(::zip* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    // Unix writers keep the file mode in the upper 16 bits. Mode 0120777 masked with 0170000
    // leaves 0120000, a link.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixLink;
}

}  // namespace

// Accepts only relative names that stay below the target folder: "a/../b" and "C:x" are refused,
// "a..b" passes. Backslashes count as separators, so it can be asked before Load() rewrites them.
bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || name.size() > ZipArchive::kMaxNameLength || name[0] == '/' || name[0] == '\\') return false;
    // The cast is needed because isalpha is undefined for negative char values.
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    const std::vector<std::string> parts = Components(name);
    if (parts.empty()) return false;
    return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p == ".." || p == "."; });
}

ZipArchive::~ZipArchive() { Close(); }

void ZipArchive::Close() {
    // zip_discard frees the archive without writing anything back. Close() may be called
    // repeatedly, since the pointer is cleared next.
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = nullptr;
    entries_.clear();
}

ZipOpenResult ZipArchive::OpenFile(const std::string& path) {
    Close();
    int fd = -1;
    uint64_t size = 0;
    if (platform::OpenRegularFileForRead(path, std::numeric_limits<uint64_t>::max(), fd, size) !=
        platform::OpenReadResult::Ok)
        return ZipOpenResult::OpenFailed;
    int error = 0;
    // On success libzip owns the descriptor and closes it with the archive.
    archive_ = zip_fdopen(fd, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
        ::close(fd);  // still ours when libzip refused it
        return ZipOpenResult::OpenFailed;
    }
    return Load();
}

ZipOpenResult ZipArchive::OpenMemory(const void* data, size_t size) {
    Close();
    if (data == nullptr) return ZipOpenResult::OpenFailed;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 means libzip neither copies nor frees the buffer, so the caller must keep data alive
    // and unchanged until Close().
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (source != nullptr) {
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
        // An opened archive owns its source; after a failed open the source is still ours to free.
        if (archive_ == nullptr) zip_source_free(source);
    }
    zip_error_fini(&error);
    return archive_ == nullptr ? ZipOpenResult::OpenFailed : Load();
}

// Lists every entry or none. Because nothing is left out, a position in entries_ is also libzip's
// index, which both extract methods rely on.
ZipOpenResult ZipArchive::Load() {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    ZipOpenResult result = count < 0 ? ZipOpenResult::OpenFailed : ZipOpenResult::Ok;
    uint64_t total = 0;
    for (zip_int64_t i = 0; result == ZipOpenResult::Ok && i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        // libzip marks in valid which fields it filled in; without a name and a size the entry
        // cannot be judged.
        if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
            (st.valid & ZIP_STAT_SIZE) == 0 || st.name == nullptr) {
            result = ZipOpenResult::OpenFailed;
            break;
        }
        ZipEntry entry;
        entry.name = st.name;
        if (!IsSafeEntryName(entry.name) || IsLinkEntry(archive_, index)) {
            result = ZipOpenResult::Unsafe;
            break;
        }
        // From here on names hold only forward slashes, so the directory test and EfsFolderOrder()
        // need to look for just one separator.
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        entry.directory = entry.name.back() == '/';
        entry.size = entry.directory ? 0 : st.size;
        // Compared by subtraction so that a huge declared size cannot overflow the sum; total
        // never exceeds the limit. With a limit of 100 and 90 used, 10 still fits and 11 is too
        // large.
        if (entry.size > kMaxTotalSize - total) {
            result = ZipOpenResult::TooLarge;
        } else {
            total += entry.size;
            entries_.push_back(std::move(entry));
        }
    }
    // Drops the entries gathered so far, so a refused archive leaves the object closed and empty.
    if (result != ZipOpenResult::Ok) Close();
    return result;
}

uint64_t ZipArchive::TotalFileSize() const {
    uint64_t total = 0;
    // Cannot overflow, as Load() keeps this same sum within kMaxTotalSize.
    for (const ZipEntry& e : entries_) total += e.size;
    return total;
}

namespace {

// Hands sink exactly the entry's declared bytes; a stream that ends early, runs on, or fails its
// check sum is an error.
bool ReadEntry(::zip* archive, size_t index, uint64_t size, const std::function<bool(const uint8_t*, size_t)>& sink) {
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return false;
    std::array<uint8_t, 64 * 1024> buffer{};
    uint64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        // Never asks for more than is left: 100000 bytes are read as at most 65536 and then 34464.
        const auto want = static_cast<zip_uint64_t>(std::min<uint64_t>(left, buffer.size()));
        const zip_int64_t got = zip_fread(file, buffer.data(), want);
        // A read of 0 means the stream ended early, as bytes are still due; a negative one is a
        // read error.
        ok = got > 0 && static_cast<zip_uint64_t>(got) <= want && sink(buffer.data(), static_cast<size_t>(got));
        if (ok) left -= static_cast<uint64_t>(got);
    }
    // The end of the stream is where libzip checks the size and the CRC.
    if (ok) ok = zip_fread(file, buffer.data(), 1) == 0;
    // Closed before the results are joined, so the file is released after a failed read too.
    const bool closed = zip_fclose(file) == 0;
    return ok && closed;
}

}  // namespace

// Walks down folder by folder on descriptors, each opened relative to the one before, so no link
// below the target folder is followed.
bool ZipArchive::ExtractTo(size_t index, const std::string& folder) {
    if (archive_ == nullptr || index >= entries_.size()) return false;
    const ZipEntry& entry = entries_[index];
    const std::vector<std::string> parts = Components(entry.name);
    if (parts.empty()) return false;
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // "a/b/c.txt" and "a/b/" both make two folders; only the first has a file name left over.
    const size_t folders = entry.directory ? parts.size() : parts.size() - 1;
    for (size_t k = 0; k < folders && dir.get() >= 0; ++k) {
        // An existing name is fine, since entries share folders; the open that follows fails if it
        // is a file or a link.
        if (::mkdirat(dir.get(), parts[k].c_str(), 0700) != 0 && errno != EEXIST) return false;
        dir.reset(::openat(dir.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (dir.get() < 0) return false;
    if (entry.directory) return true;

    const std::string& name = parts.back();
    // O_EXCL refuses an existing file, so a second entry of the same name fails and the first file
    // stays as it was.
    platform::UniqueFd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return false;
    const bool ok = ReadEntry(archive_, index, entry.size, [&](const uint8_t* data, size_t n) {
        return platform::WriteAllFd(out.get(), data, n);
    });
    out.reset();
    // Removes the partly written file; folders made on the way stay.
    if (!ok) ::unlinkat(dir.get(), name.c_str(), 0);
    return ok;
}

bool ZipArchive::ExtractToMemory(size_t index, std::vector<uint8_t>& out) {
    out.clear();
    if (archive_ == nullptr || index >= entries_.size() || entries_[index].directory) return false;
    const uint64_t size = entries_[index].size;
    // The declared size is bounded by the total that Load() accepted.
    out.reserve(static_cast<size_t>(size));
    const bool ok = ReadEntry(archive_, index, size, [&](const uint8_t* data, size_t n) {
        out.insert(out.end(), data, data + n);
        return true;
    });
    // The check sum is known only at the end, so bytes already gathered must not reach the caller
    // after a failure.
    if (!ok) out.clear();
    return ok;
}

// The result views the names in entries or the caller's own text, so both must outlive it. Folders
// derived from several files appear once for each file.
std::vector<std::string_view> EfsFolderOrder(std::vector<std::string_view> folders, const std::vector<ZipEntry>& entries,
                                             const std::vector<size_t>& files, bool& derived) {
    derived = false;
    if (folders.empty()) {
        // Views, not copies: copies would grow with the square of a path's depth.
        for (size_t index : files) {
            const std::string_view name = entries[index].name;
            for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
                // "a/b/c.txt" yields "a/" and "a/b/", each with its closing slash.
                folders.push_back(name.substr(0, slash + 1));
                derived = true;
            }
        }
    }
    const auto shorter = [](std::string_view a, std::string_view b) { return a.size() < b.size(); };
    if (!folders.empty()) {
        const std::string_view shortest = *std::min_element(folders.begin(), folders.end(), shorter);
        const std::string_view trimmed = shortest.substr(0, shortest.size() - 1);
        // When even the shortest folder lies deeper, its top folder is added: "a/b/" brings in
        // "a/". This does not set derived.
        if (const size_t slash = trimmed.find('/'); slash != std::string_view::npos) folders.push_back(trimmed.substr(0, slash + 1));
    }
    // A parent's path is always shorter than its children's, so sorting by length puts parents
    // first; folders of equal length keep their order.
    std::stable_sort(folders.begin(), folders.end(), shorter);
    return folders;
}

PrivateTempFolder::~PrivateTempFolder() { Remove(); }

bool PrivateTempFolder::Create(const std::string& parent, const std::string& prefix) {
    Remove();
    std::string pattern = parent + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in place and makes the folder for this user alone. path_ is set
    // only afterwards, so Remove() never touches a folder that was not made here.
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    path_ = pattern;
    return true;
}

void PrivateTempFolder::Remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error code form does not throw on file system errors, which matters because the
    // destructor comes through here. The path is forgotten even if something could not be deleted.
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

}  // namespace engine
