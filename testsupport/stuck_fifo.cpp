/*
 * A background thread wakes every three seconds and tries to open the FIFO for writing; if that
 * succeeds, it records a blocked reader and closes, which lets the reader's open return. The mutex
 * guards both flags.
 */
#include "testsupport/stuck_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

StuckFifo::StuckFifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_);
    rescuer_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (wake_.wait_for(lock, std::chrono::seconds(3), [this] { return stop_; })) break;
            // A non-blocking open for writing succeeds only while a reader waits in its open.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                blocked_ = true;
                ::close(fd);
            }
        }
    });
}

StuckFifo::~StuckFifo() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Wakes the thread out of its three-second wait, so the join need not sit it out.
    wake_.notify_all();
    rescuer_.join();
    ::unlink(path_.c_str());
}

bool StuckFifo::ReaderBlocked() {
    std::lock_guard lock(mutex_);
    return blocked_;
}

}  // namespace testsupport
