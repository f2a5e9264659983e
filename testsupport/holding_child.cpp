/*
 * The parent forks, closes its write end of the pipe and blocks until one byte from the child says
 * whether it got its hold. The child then sleeps in tell(), so its hold lasts until End() kills
 * it.
 */
#include "testsupport/holding_child.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

void HoldingChild::start(const std::function<void()>& inChild) {
    if (::pipe(answer_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        inChild();
        ::_exit(0);
    }
    ::close(answer_[1]);
    answer_[1] = -1;
    char c = 0;
    ssize_t n;
    do n = ::read(answer_[0], &c, 1);
    while (n < 0 && errno == EINTR);
    // A child that dies before answering gives end of file, n == 0, and counts as not holding.
    holding_ = n == 1 && c == 'y';
}

void HoldingChild::tell(bool held) {
    const char c = held ? 'y' : 'n';
    (void)!::write(answer_[1], &c, 1);
    for (;;) ::pause();
}

void HoldingChild::End() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    holding_ = false;
    for (int& fd : answer_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace testsupport
