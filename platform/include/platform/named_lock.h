#pragma once
// A lock with a system-wide name, standing in for a named mutex: flock on a file in the runtime
// folder. The kernel frees it when the holder dies, so it never goes stale. Within one process a
// second holder of the same name is refused too, as a named mutex that already exists would be.
#include <memory>
#include <string>

namespace platform {

// $PHONE_RUNTIME_DIR, else $XDG_RUNTIME_DIR/phoneupd, else /tmp/phoneupd-<uid>; created 0700 when
// missing. Empty when it cannot be created.
std::string RuntimeDir();

// A lock name turned into a plain file name: path separators, control characters and anything but
// letters, digits and "-_.," become '_', leading dots too; cut to a safe length, with a short hash
// of the full name appended when anything was changed so distinct names stay distinct.
std::string LockFileName(const std::string& name);

class NamedLock {
public:
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock at once or fails (nullptr) when another holder, in this process or another
    // one, has it or the lock file cannot be made. error (optional) says why; held (optional) is
    // true only when the lock exists and someone holds it.
    static std::unique_ptr<NamedLock> TryAcquire(const std::string& name, std::string* error = nullptr,
                                                 bool* held = nullptr);
    // Retries until the lock is free or timeoutMs has passed.
    static std::unique_ptr<NamedLock> Acquire(const std::string& name, int timeoutMs, std::string* error = nullptr);

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    NamedLock(std::string name, std::string path, int fd) : name_(std::move(name)), path_(std::move(path)), fd_(fd) {}
    std::string name_;
    std::string path_;
    int fd_;
};

}  // namespace platform
