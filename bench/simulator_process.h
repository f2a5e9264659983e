#pragma once
// The phonesim program as a child process in the benchmark's own port and runtime folders, so the
// benchmark process's CPU time is the host's alone; and that CPU time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/test_env.h"

extern char** environ;

namespace benchsim {

inline double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The phone's USB functions: the diagnostic port and, when modem is not 0, the modem port.
struct SimulatorPorts {
    int diag = 0;
    int modem = 0;
};

// What the phone tells about itself (empty: the program's default), as its options.
struct SimulatorIdentity {
    std::string imei;
    std::string modelString;
    std::string swRevision;
    std::string customisation;
    std::string battery;  // "STATUS,CHARGE"
};

inline std::vector<std::string> IdentityOptions(const SimulatorIdentity& identity) {
    std::vector<std::string> options;
    const std::pair<const char*, const std::string*> fields[] = {
        {"--imei", &identity.imei},
        {"--model-string", &identity.modelString},
        {"--sw-revision", &identity.swRevision},
        {"--customisation", &identity.customisation},
        {"--battery", &identity.battery}};
    for (const auto& [option, value] : fields) {
        if (value->empty()) continue;
        options.push_back(option);
        options.push_back(*value);
    }
    return options;
}

// Starts the program with the given options and waits until its ports are up.
class SimulatorProcess {
public:
    // The diagnostic port COM<com> alone.
    SimulatorProcess(const std::string& program, int com, std::vector<std::string> options)
        : SimulatorProcess(program, SimulatorPorts{com, 0}, std::move(options)) {}
    SimulatorProcess(const std::string& program, SimulatorPorts ports, std::vector<std::string> options) {
        std::vector<std::string> args = {program, "--diag-com", std::to_string(ports.diag)};
        if (ports.modem == 0) {
            args.push_back("--no-modem");
        } else {
            args.push_back("--modem-com");
            args.push_back(std::to_string(ports.modem));
        }
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its chatter would mix into the benchmark's table.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
        // The descriptor is written after the link, whole: the port can be opened once it is there.
        for (const int com : {ports.diag, ports.modem}) {
            if (com == 0) continue;
            const std::string descriptor = env_.portDir() + "/COM" + std::to_string(com) + ".desc";
            for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(descriptor); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SimulatorProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;
    bool running() const { return pid_ > 0; }
    // The folders and settings file the program and the benchmark share.
    const testsupport::TestEnv& env() const { return env_; }

private:
    testsupport::TestEnv env_;  // its own port and runtime folders, set before the spawn
    pid_t pid_ = -1;
};

}  // namespace benchsim
