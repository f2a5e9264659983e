#pragma once
// Version resources: the fixed version numbers and the string table of a Windows executable or
// driver file (PE32 and PE32+), read by our own bounds-checked reader. Our own programs are ELF files
// without resources; each carries a version record stamped at build time, read for an empty path.
#include <array>
#include <cstdint>
#include <string>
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
    bool GetVersionInfo(CVFXVersionData& record, const std::string& path) const;

private:
    int languageId_;
    int codePage_;
};

// The running program's executable (/proc/self/exe); false when it cannot be read.
bool GetModulePath(std::string& path);
// "%d.%d.%d.%d" of the product version, or empty when the file has no readable version.
std::string GetFileVersionText(const std::string& path);

}  // namespace platform
