/*
 * Opens, lists, reads, replaces and deletes files relative to folder descriptors, so a path is
 * resolved one name at a time. The calls that take a single name check it with plainName first,
 * then hand it to an *at system call or to the platform reader. Failures come back as false, an
 * empty string or an invalid Fd with the reason in errno; Fail and FailWithErrno move such a
 * reason into the last store error. Since errno carries the result, cleanup that could overwrite
 * it saves and restores it.
 */
#include "store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "driverinst/driver_store.h"
#include "platform/file_io.h"

namespace driverinst::detail {

namespace {

// A name that stays inside its folder.
bool plainName(const std::string& name) {
    // The NUL test matters because c_str() would end there: "a\0b" would pass as one name here and
    // reach the kernel as "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
// Whether fd was opened and is a regular file (EINVAL when it is something else).
bool openedRegular(const Fd& fd, struct stat& st) {
    // A failed open or fstat leaves its own errno for the caller.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    errno = EINVAL;
    return false;
}
}  // namespace

Fd OpenFolder(const std::string& path) {
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Fd OpenSubfolder(int dir, const std::string& name) {
    if (!plainName(name)) {
        errno = EINVAL;
        return Fd();
    }
    return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opening "." again gives the listing its own file position. A duplicated descriptor would share
// the position with dir, and a second listing would then start at the end.
bool ListFolder(int dir, std::vector<Entry>& entries) {
    entries.clear();
    // fdopendir takes the descriptor over; the caller keeps its own.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return false;
    }
    // errno is cleared before each read: the fstatat of an entry gone meanwhile sets it, and only
    // readdir's own error ends the listing in a failure.
    for (errno = 0; const dirent* e = ::readdir(d); errno = 0) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Kind kind = e->d_type == DT_REG ? Kind::Regular : e->d_type == DT_DIR ? Kind::Folder : e->d_type == DT_LNK ? Kind::Link : Kind::Other;
        // Some file systems don't fill in d_type, so the kind is asked for separately. If the
        // entry has vanished by then, it stays listed as Other.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                kind = S_ISREG(st.st_mode) ? Kind::Regular : S_ISDIR(st.st_mode) ? Kind::Folder : S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
        }
        entries.push_back({name, kind});
    }
    // Taken before closedir and the sort, either of which may change errno. After a read error
    // entries still holds what was read up to that point.
    const int err = errno;
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    errno = err;
    return err == 0;
}

std::string FindNoCase(int dir, const std::string& name) {
    if (!plainName(name)) {
        errno = EINVAL;
        return {};
    }
    struct stat st {};
    // The exact name wins without a listing; lstat semantics let a dangling link count as found
    // too.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    std::vector<Entry> entries;
    if (!ListFolder(dir, entries)) return {};
    // The list is sorted bytewise, so the choice between several spellings is stable: for
    // "Readme", "README" is returned before "readme".
    for (const Entry& e : entries)
        if (EqualNoCase(e.name, name)) return e.name;
    errno = ENOENT;
    return {};
}

// With no components the result is a fresh descriptor of root itself. The names found on disk are
// appended to what realPath already holds, so after a failure it may contain only the leading part
// of the path.
Fd OpenFolderPathNoCase(int root, const std::vector<std::string>& components, std::string* realPath) {
    Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& component : components) {
        if (!current.valid()) return current;
        const std::string real = FindNoCase(current.get(), component);
        if (real.empty()) return Fd();
        // The subfolder is opened while current still holds its parent; only then is current
        // replaced.
        current = OpenSubfolder(current.get(), real);
        if (realPath != nullptr) *realPath = JoinPath(*realPath, real);
    }
    return current;
}

bool ReadFileAt(int dir, const std::string& name, std::vector<uint8_t>& bytes, uint64_t cap) {
    bytes.clear();
    if (!plainName(name)) {
        errno = EINVAL;
        return false;
    }
    switch (platform::ReadRegularFileAt(dir, name, true, cap, bytes)) {
        case platform::OpenReadResult::Ok: return true;
        case platform::OpenReadResult::NotRegular: errno = EINVAL; return false;
        case platform::OpenReadResult::TooLarge: errno = EFBIG; return false;
        case platform::OpenReadResult::OpenFailed: break;
    }
    // A failed open must not look like success to a caller that reads errno, so zero becomes EIO.
    if (errno == 0) errno = EIO;
    return false;
}

namespace {
// Process id and counter keep processes and threads apart, and the clock's low 24 bits help
// against leftovers of an earlier process with the same id. The longest name is 10 + 11 + 1 + 10 +
// 1 + 6 = 39 characters, well within the buffer.
std::string tempName() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char name[64];
    std::snprintf(name, sizeof name, ".phoneupd-%d-%u-%llx", static_cast<int>(::getpid()), counter++,
                  static_cast<unsigned long long>(now) & 0xffffffull);
    return name;
}

bool putInPlace(int dir, const std::string& temp, const std::string& name, bool noReplace) {
    if (!noReplace) return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Other errors, EEXIST for a taken name among them, are final. Only these two lead to the link
    // fallback.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link fails the same way on a taken name.
    if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return false;
    ::unlinkat(dir, temp.c_str(), 0);
    return true;
}
}  // namespace

// The data is complete, synced and closed under a temporary name before the rename, so a reader of
// name sees the old file or the whole new one. The temporary file must be in the same folder,
// because a rename cannot cross file systems.
bool WriteFileAt(int dir, const std::string& name, const void* data, size_t size, bool noReplace) {
    if (!plainName(name)) {
        errno = EINVAL;
        return false;
    }
    std::string temp;
    Fd fd;
    // O_EXCL makes a taken temporary name fail with EEXIST, the one error worth another name.
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temp = tempName();
        fd = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST) return false;
    }
    // Below, release() gives the descriptor up before close, so it isn't closed twice and an error
    // reported by close still counts as a failed write.
    if (!fd.valid()) return false;
    // The umask may have narrowed the mode; the store's files are readable by everyone.
    const bool written = ::fchmod(fd.get(), 0644) == 0 && platform::WriteAllFd(fd.get(), data, size) &&
                         ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
    if (!written || !putInPlace(dir, temp, name, noReplace)) {
        // Kept because the unlinkat that removes the temporary file may set errno itself.
        const int err = errno != 0 ? errno : EIO;
        ::unlinkat(dir, temp.c_str(), 0);
        errno = err;
        return false;
    }
    ::fsync(dir);
    return true;
}

bool DeleteRegularAt(int dir, const std::string& name) {
    if (!plainName(name)) {
        errno = EINVAL;
        return false;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        return false;
    }
    // Should a link take the file's place in between, unlinkat removes the link, never its target.
    return ::unlinkat(dir, name.c_str(), 0) == 0;
}

bool Fail(int code) {
    SetLastStoreError(code != 0 ? code : EIO);
    return false;
}

bool FailWithErrno() { return Fail(errno); }

bool ReadSourceFile(const std::string& path, std::vector<uint8_t>& bytes) {
    // Cleared so that an error left by an earlier call isn't reported as this one's; if it is
    // still 0 afterwards, Fail turns it into EIO.
    errno = 0;
    switch (platform::ReadRegularFile(path, kMaxStoreFileBytes, bytes)) {
        case platform::OpenReadResult::Ok: return true;
        case platform::OpenReadResult::NotRegular: return Fail(EINVAL);
        case platform::OpenReadResult::TooLarge: return Fail(EFBIG);
        case platform::OpenReadResult::OpenFailed: break;
    }
    return FailWithErrno();
}

bool WriteAttributeAt(int dir, const std::string& name, const std::string& text) {
    if (!plainName(name)) {
        errno = EINVAL;
        return false;
    }
    // Without O_NONBLOCK, opening a FIFO that has no reader would block. The type is checked on
    // the open descriptor, so the file checked is the file written.
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    return openedRegular(fd, st) && platform::WriteAllFd(fd.get(), text.data(), text.size());
}

}  // namespace driverinst::detail
