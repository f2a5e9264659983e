#pragma once
// A phone program's run: until SIGINT or SIGTERM (blocked in every thread, so they arrive here) or
// the end of the standard input; whatever comes on the input is read and dropped.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"

namespace demo {

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts afterwards.
inline sigset_t BlockEndSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

inline void WaitForEnd(const sigset_t& signals) {
    const platform::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
        const int n = ::poll(fds, signalFd.get() >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        if (fds[0].revents & (POLLNVAL | POLLERR)) return;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0 && !(got < 0 && errno == EINTR)) return;
        }
    }
}

}  // namespace demo
