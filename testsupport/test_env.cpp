/*
 * TestEnv makes its folders inside a TempDir, points three environment variables there and puts
 * the old values back on destruction. The folder goes last, because members are destroyed after
 * the destructor's body.
 */
#include "testsupport/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/phoneupd-test.XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place, so base now names the real folder.
    path_ = base;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestEnv::TestEnv() {
    const char* names[3] = {"PHONE_PORT_DIR", "PHONE_RUNTIME_DIR", "PHONEUPD_SETTINGS"};
    const std::string values[3] = {portDir(), runtimeDir(), settingsPath()};
    std::filesystem::create_directories(portDir());
    std::filesystem::create_directories(runtimeDir());
    for (int i = 0; i < 3; ++i) {
        const char* old = std::getenv(names[i]);
        // The old value is copied before setenv can invalidate the pointer; had tells unset from
        // set but empty.
        saved_[i] = {names[i], old != nullptr, old ? old : ""};
        setenv(names[i], values[i].c_str(), 1);
    }
}

TestEnv::~TestEnv() {
    for (const auto& s : saved_) {
        if (s.had)
            setenv(s.name.c_str(), s.value.c_str(), 1);
        else
            unsetenv(s.name.c_str());
    }
}

void TestEnv::writeSettings(const std::string& text) const { WriteFile(settingsPath(), text); }

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
