// The engine log: one line per call, appended and on disk before the call returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "platform/file_io.h"

namespace engine {

namespace {

std::atomic<LogClock> g_clock{nullptr};

}  // namespace

void SetLogClock(LogClock clock) { g_clock.store(clock); }

void WriteLog(const std::string& text) {
    std::string path;
    bool create = false;
    {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        path = s.workDir.empty() ? kLogFileName : s.workDir + "/" + kLogFileName;
        create = s.createsLog;
    }
    const LogClock clock = g_clock.load();
    const std::time_t now = clock != nullptr ? static_cast<std::time_t>(clock()) : std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local);
    const std::string line = std::string(stamp) + " " + text + "\n";

    // The log holds phone data: private when created, never written through a link, and only a
    // regular file of this user is written (a FIFO under that name must not stall the engine, and
    // a log another user left in a shared folder must not collect this phone's data).
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        platform::WriteAllFd(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace engine
