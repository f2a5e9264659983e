/*
 * Provides named exclusive locks that work between processes and between threads of this one. A
 * name becomes a file in the runtime folder; TryAcquire looks its path up in the set of paths held
 * here, then takes a non-blocking flock on the file. Acquire repeats this until its deadline. The
 * registry mutex covers both the set and the flock steps, so other threads see them change
 * together. Destroying the NamedLock gives up both.
 */
#include "platform/named_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr size_t kMaxLockName = 120;

std::mutex registryMutex;
std::set<std::string>& heldPaths() {
    static std::set<std::string> held;
    return held;
}

bool makeDirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" creates "/a", then "/a/b" once find
        // returns npos.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    // EEXIST is also reported for a plain file, so the final path must prove to be a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The shared /tmp fallback must be our own private folder, never one another user planted.
bool privateDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path fails the folder test.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

uint32_t fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

std::string RuntimeDir() {
    // The first variable that is set decides alone: if its folder cannot be made, the result is
    // empty and the later choices are not tried.
    if (const char* d = std::getenv("PHONE_RUNTIME_DIR"); d && *d) return makeDirs(d) ? std::string(d) : std::string();
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        const std::string dir = std::string(x) + "/phoneupd";
        return makeDirs(dir) ? dir : std::string();
    }
    const std::string dir = "/tmp/phoneupd-" + std::to_string(::getuid());
    return privateDir(dir) ? dir : std::string();
}

std::string LockFileName(const std::string& name) {
    std::string out;
    bool changed = name.empty();
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // A dot is kept only after another character, so ".x" becomes "_x" and no lock file is
        // hidden.
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                           c == '_' || c == ',' || (c == '.' && !out.empty());
        out.push_back(plain ? c : '_');
        changed |= !plain;
    }
    // 120 characters plus 9 for the hash and 5 for ".lock" make at most 134, well within the usual
    // 255-byte name limit.
    if (out.size() > kMaxLockName) {
        out.resize(kMaxLockName);
        changed = true;
    }
    // The hash of the full name separates names that look alike once altered: "a/b" gets "a_b-"
    // and eight hex digits, while "a_b" stays as it is.
    if (changed) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "-%08x", fnv1a(name));
        out += hash;
    }
    return out + ".lock";
}

std::unique_ptr<NamedLock> NamedLock::TryAcquire(const std::string& name, std::string* error, bool* held) {
    if (held) *held = false;
    auto fail = [&](const std::string& why, bool isHeld = false) -> std::unique_ptr<NamedLock> {
        if (error) *error = why;
        if (held) *held = isHeld;
        return nullptr;
    };
    const std::string dir = RuntimeDir();
    if (dir.empty()) return fail("no runtime folder");
    const std::string path = dir + "/" + LockFileName(name);

    std::lock_guard<std::mutex> guard(registryMutex);
    if (heldPaths().count(path)) return fail("held in this process", true);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::string("cannot open lock file: ") + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return fail("held by another process", true);
        return fail(std::string("flock: ") + std::strerror(err));
    }
    heldPaths().insert(path);
    if (error) error->clear();
    return std::unique_ptr<NamedLock>(new NamedLock(name, path, fd));
}

std::unique_ptr<NamedLock> NamedLock::Acquire(const std::string& name, int timeoutMs, std::string* error) {
    const auto deadline = SteadyClock::now() + Millis(timeoutMs);
    for (;;) {
        // Tried at least once, even with a timeout of zero. Every kind of failure is retried, and
        // error keeps the reason of the last attempt.
        if (auto lock = TryAcquire(name, error)) return lock;
        if (SteadyClock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(Millis(5));
    }
}

NamedLock::~NamedLock() {
    std::lock_guard<std::mutex> guard(registryMutex);
    // The file stays: unlinking it would let a waiter lock an inode that a newcomer no longer sees.
    ::close(fd_);
    heldPaths().erase(path_);
}

}  // namespace platform
