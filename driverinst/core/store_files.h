#pragma once
// Descriptor-based file work shared by both stores: folders are walked one component at a time
// from the store's root without following links, so nothing is ever read, written or deleted
// outside the root or through a link planted inside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "text.h"

namespace driverinst::detail {

using Fd = platform::UniqueFd;

// No INF, rules or device list comes near this; a larger file is refused unread.
constexpr uint64_t kMaxStoreFileBytes = 16u << 20;

// Opens a folder itself (following a link there: the root is the administrator's choice).
Fd OpenFolder(const std::string& path);
// One component below dir; a link, anything but a folder, "." and ".." are refused (errno set).
Fd OpenSubfolder(int dir, const std::string& name);

enum class Kind { Regular, Folder, Link, Other };
struct Entry {
    std::string name;
    Kind kind;  // as lstat sees it: a link is never followed
};
// The entries of an open folder except "." and "..", sorted by name; the descriptor stays open.
bool ListFolder(int dir, std::vector<Entry>& entries);

// The real name of the entry of dir that equals name ignoring case (an exact match first); empty
// with ENOENT when there is none.
std::string FindNoCase(int dir, const std::string& name);
// Walks components below root ignoring case, each a real folder; the last one is returned open.
Fd OpenFolderPathNoCase(int root, const std::vector<std::string>& components, std::string* realPath = nullptr);

// Reads a regular file below dir without following a link and without waiting on a FIFO; the
// file must be at most cap bytes. False with errno set (EINVAL for a file that is no regular one,
// EFBIG for one that is too large).
bool ReadFileAt(int dir, const std::string& name, std::vector<uint8_t>& bytes, uint64_t cap = kMaxStoreFileBytes);

// Writes bytes to a new file beside name and renames it into place, mode 0644. noReplace: an
// existing name is kept and the call fails with EEXIST. A link at name is replaced, never followed.
bool WriteFileAt(int dir, const std::string& name, const void* data, size_t size, bool noReplace);

// Deletes a regular file below dir; a link, a folder or a FIFO is refused (ELOOP, EISDIR, EPERM).
// Missing: false with ENOENT.
bool DeleteRegularAt(int dir, const std::string& name);

// Sets the calling thread's last store error (code, or EIO for 0) and returns false, as a failing
// Windows call sets its last error.
bool Fail(int code);
bool FailWithErrno();

// Reads a source file the user's installation ships (a link there is followed), bounded and
// without waiting on a FIFO; false with the last store error set (ENOENT when it is missing).
bool ReadSourceFile(const std::string& path, std::vector<uint8_t>& bytes);

// Writes text to an existing file of dir (a sysfs attribute): no creation, no link followed, no
// waiting.
bool WriteAttributeAt(int dir, const std::string& name, const std::string& text);

}  // namespace driverinst::detail
