#pragma once
// Reading ZIP archives that come from a package: an archive is checked as a whole when it is
// opened, so an entry that would land outside the extraction folder (an absolute path, a "..",
// a drive letter) or a link refuses it before anything is written; the declared sizes are capped
// and every extraction yields exactly the bytes declared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace engine {

struct ZipEntry {
    std::string name;  // the stored path, with "\" turned into "/"
    bool directory = false;
    uint64_t size = 0;  // uncompressed
};

enum class ZipOpenResult { Ok, OpenFailed, Unsafe, TooLarge };

class ZipArchive {
public:
    // The most all entries together may unpack to.
    static constexpr uint64_t kMaxTotalSize = uint64_t{1} << 30;
    // The longest entry name taken. Phone paths are far shorter, and a tree nested deeper than
    // the descriptors a process may hold could not be removed again.
    static constexpr size_t kMaxNameLength = 1024;

    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // A regular file only (a FIFO or device is refused without waiting on it).
    ZipOpenResult OpenFile(const std::string& path);
    // The bytes must stay unchanged and alive until Close.
    ZipOpenResult OpenMemory(const void* data, size_t size);
    void Close();
    bool IsOpen() const { return archive_ != nullptr; }

    const std::vector<ZipEntry>& Entries() const { return entries_; }
    // Sum of the file entries' sizes.
    uint64_t TotalFileSize() const;

    // Writes entry index below folder, keeping its path: folders as 0700, files as new 0600 files
    // (an existing name is an error); no link is ever followed below folder.
    bool ExtractTo(size_t index, const std::string& folder);
    // A file entry's bytes; false when fewer or more bytes come than it declares.
    bool ExtractToMemory(size_t index, std::vector<uint8_t>& out);

private:
    ZipOpenResult Load();
    ::zip* archive_ = nullptr;
    std::vector<ZipEntry> entries_;
};

// True when a stored entry name is a relative path that stays below its folder, of at most
// ZipArchive::kMaxNameLength characters.
bool IsSafeEntryName(const std::string& name);

// The folders an EFS download makes on the phone, parents first (ties in the order given), as
// views into the entry names, each with its trailing '/'. An archive without folder entries gets
// the folders of its file paths (files: indexes into entries; repeats included, as the paths give
// them) and derived is set; the top folder of the shortest one is added, as an archive of a
// sub-folder lacks it.
std::vector<std::string_view> EfsFolderOrder(std::vector<std::string_view> folders, const std::vector<ZipEntry>& entries,
                                             const std::vector<size_t>& files, bool& derived);

// A fresh private folder (mode 0700, made with mkdtemp under parent as prefix + ".XXXXXX"),
// removed with everything in it when the object goes; links inside are removed, never followed.
class PrivateTempFolder {
public:
    PrivateTempFolder() = default;
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    bool Create(const std::string& parent, const std::string& prefix);
    const std::string& path() const { return path_; }
    void Remove();

private:
    std::string path_;
};

}  // namespace engine
