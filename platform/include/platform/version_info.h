#pragma once
// Version resources: the fixed version numbers and the string table of a Windows executable or
// driver file (PE32 and PE32+), read by our own bounds-checked reader. Our own programs are ELF files
// without resources; each carries a version record stamped at build time, read for an empty path.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class CVFXVersionData {
public:
    CVFXVersionData();
    virtual ~CVFXVersionData();
    // The Format text on standard output, or (toConsole false) through the version message sink.
    virtual void Show(bool toConsole) const;
    virtual void Clear();
    virtual bool IsEmpty() const;
    virtual void Copy(const CVFXVersionData& other);
    virtual std::string Format() const;

    std::string fileName;
    std::array<uint16_t, 4> fileVersion{};     // major, minor, build, revision
    std::array<uint16_t, 4> productVersion{};
    std::string fileVersionText, productVersionText, companyName, fileDescription, internalName,
        legalCopyright, originalFilename, productName, comments, legalTrademarks, privateBuild,
        specialBuild;
};

class CVFXVersionInfo {
public:
    CVFXVersionInfo(int codePage, int languageId);
    ~CVFXVersionInfo();
    uint32_t GetInfoSize(const std::string& path) const;
    bool GetInfo(const std::string& path, uint32_t size, std::vector<uint8_t>& block) const;
    // "\StringFileInfo\<language><code page>\<key>"; the value cut to outputSize - 1 characters.
    bool QueryStringValue(const std::vector<uint8_t>& block, const std::string& key, std::string& value,
                          std::size_t outputSize) const;
    // False (and the record cleared) when the file has no readable version; an empty path (after
    // trimming blanks) is the running program.
    bool GetVersionInfo(CVFXVersionData& record, const std::string& path) const;

private:
    int languageId_;
    int codePage_;
};

// A held heap block, freed when the holder goes or takes another one, if the holder owns it.
template <typename T>
class CVFXPointer {
public:
    explicit CVFXPointer(T* pointer = nullptr, bool owns = true) : held_(pointer), owns_(owns) {}
    ~CVFXPointer() { release(); }
    CVFXPointer(const CVFXPointer&) = delete;
    CVFXPointer& operator=(const CVFXPointer&) = delete;
    void Reset(T* pointer) {
        if (pointer == held_) return;  // never free the block that is about to be held again
        release();
        held_ = pointer;
    }
    T* Get() const { return held_; }
    bool IsNull() const { return held_ == nullptr; }

private:
    void release() {
        if (owns_) delete held_;
        held_ = nullptr;
    }
    T* held_;
    bool owns_;
};

// Where Show(false) sends the report; standard error until set. An empty function restores that.
void SetVersionMessageSink(std::function<void(const std::string&)> sink);

// What a VS_VERSION_INFO block holds: the two fixed versions and one string table.
struct VersionBlockContent {
    std::array<uint16_t, 4> fileVersion{};
    std::array<uint16_t, 4> productVersion{};
    uint16_t languageId = 1033;
    uint16_t codePage = 1200;
    std::vector<std::pair<std::string, std::string>> strings;  // key, value (UTF-8)
};
// A VS_VERSION_INFO block as a Windows resource compiler lays it out (with the VarFileInfo
// translation of the table), readable by CVFXVersionInfo.
std::vector<uint8_t> BuildVersionBlock(const VersionBlockContent& content);

// The version record a program carries, written at build time by phoneupd_version_stamp() in
// cmake/phoneupd.cmake. A program without one has no version.
struct ProgramVersionStamp {
    uint16_t version[4];
    const char* productName;
    const char* fileDescription;
    const char* internalName;
};

// The running program's executable (/proc/self/exe); false when it cannot be read.
bool GetModulePath(std::string& path);
// "%d.%d.%d.%d" of the product version, or empty when the file has no readable version.
std::string GetFileVersionText(const std::string& path);

}  // namespace platform

// The stamped record of the running program, or null. The platform library holds a weak default
// (null); a program stamped with phoneupd_version_stamp() defines its own.
extern "C" const platform::ProgramVersionStamp* phoneupd_program_version_stamp();
