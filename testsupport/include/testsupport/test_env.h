#pragma once
// Every test gets its own temporary folder, port folder, runtime folder and settings file, so
// tests run in parallel without meeting each other.
#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets PHONE_PORT_DIR, PHONE_RUNTIME_DIR and PHONEUPD_SETTINGS to fresh folders/files inside a
// TempDir for its lifetime, and restores the previous values afterwards.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    const TempDir& dir() const { return dir_; }
    std::string portDir() const { return dir_ / "ports"; }
    std::string runtimeDir() const { return dir_ / "run"; }
    std::string settingsPath() const { return dir_ / "settings.ini"; }
    // Writes the settings file that PHONEUPD_SETTINGS points at.
    void writeSettings(const std::string& text) const;

private:
    TempDir dir_;
    struct Saved { std::string name; bool had; std::string value; };
    Saved saved_[3];
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace testsupport
