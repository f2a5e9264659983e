#pragma once
// Tests of the demo programs: runs one in a folder with its output in a file, as a user would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/test_env.h"

extern char** environ;

namespace demo_test {

struct ProgramRun {
    bool exited = false;  // false: it did not end on its own (a signal, or it could not start)
    bool killed = false;  // it outlived its time limit
    int status = -1;
    std::string output;   // what it wrote to its standard output and error
};

// Waits for the child's end, killing it once limit has passed (zero: no limit), so that a hang
// fails a test instead of blocking the run. False when it was killed or could not be waited for.
inline bool WaitWithin(pid_t pid, std::chrono::seconds limit, int& status, bool& killed) {
    if (limit.count() > 0) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) {
            pollfd ended = {fd, POLLIN, 0};
            const int limitMs = static_cast<int>(std::chrono::milliseconds(limit).count());
            int n;
            while ((n = ::poll(&ended, 1, limitMs)) < 0 && errno == EINTR) {
            }
            ::close(fd);
            if (n == 0) {
                killed = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return false;
            }
        }
    }
    return ::waitpid(pid, &status, 0) == pid;
}

// Starts program with args in folder (empty: here), its standard output and error going to
// outputFile, in the environment of the caller; -1 when it could not be started.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                          const std::string& outputFile) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for a started program's end, at most limit when one is given, and reads its output.
inline ProgramRun FinishProgram(pid_t pid, const std::string& outputFile,
                                std::chrono::seconds limit = std::chrono::seconds(0)) {
    ProgramRun run;
    int status = 0;
    if (pid > 0 && WaitWithin(pid, limit, status, run.killed) && WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    }
    run.output = testsupport::ReadFile(outputFile);
    return run;
}

// Runs program with args in folder (empty: here), its standard output and error going to
// outputFile, in the environment of the caller; waits for its end, at most limit when one is given.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& folder, const std::string& outputFile,
                             std::chrono::seconds limit = std::chrono::seconds(0)) {
    return FinishProgram(StartProgram(program, args, folder, outputFile), outputFile, limit);
}

// The variables a Qt program started by a test sees besides the test's own folders: no display,
// no session bus, no system bus, and Qt's runtime and cache folders inside the test's folder (not
// the user's, nor the /tmp folder Qt falls back to). The previous values come back afterwards.
class ProgramEnvironment {
public:
    explicit ProgramEnvironment(const testsupport::TestEnv& env) {
        // Qt refuses a runtime folder that others may enter.
        const std::string runtime = env.dir() / "xdg-run";
        ::mkdir(runtime.c_str(), 0700);
        Set("XDG_RUNTIME_DIR", runtime.c_str());
        Set("XDG_CACHE_HOME", (env.dir() / "xdg-cache").c_str());
        Set("QT_QPA_PLATFORM", "offscreen");
        Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/phoneupd-test-session-bus");
        Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/phoneupd-test-system-bus");
    }
    ~ProgramEnvironment() {
        for (const Saved& s : saved_) {
            if (s.had) ::setenv(s.name.c_str(), s.value.c_str(), 1);
            else ::unsetenv(s.name.c_str());
        }
    }
    ProgramEnvironment(const ProgramEnvironment&) = delete;
    ProgramEnvironment& operator=(const ProgramEnvironment&) = delete;

private:
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old ? old : ""});
        ::setenv(name, value, 1);
    }
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace demo_test
