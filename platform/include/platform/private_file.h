#pragma once
// Files that hold phone data (logs, copies of phone files): mode 0600, never opened through a
// symbolic link, never a FIFO or a device, close-on-exec.
#include <string>

namespace platform {

// Opens path for writing, creating it with mode 0600 (or, with create false, only when it exists).
// Refused (-1): a symbolic link as the last component, anything but a regular file, a file with
// further hard links, one of another owner. An existing file is narrowed to 0600; truncate empties
// it once it has passed the checks. append opens it in append mode. Returns the descriptor
// (blocking, close-on-exec) or -1.
int OpenPrivateFileForWrite(const std::string& path, bool truncate, bool append = false, bool create = true);

// A private file written under a temporary name beside its destination and put in place only
// when complete, so a failure never leaves the destination empty or partial.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();  // removes the temporary file unless committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file (0600, new) in the destination's folder.
    bool Open(const std::string& destination);
    int fd() const { return fd_; }
    // Syncs and closes the temporary file and renames it over the destination (a link there is
    // replaced, never written through). False leaves the destination as it was.
    bool Commit();
    // Closes and removes the temporary file; the destination is left as it was.
    void Abort();

private:
    std::string destination_;
    std::string folder_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace platform
