#pragma once
// The pieces behind the version reader: a bounded byte source, the PE walk down to the version
// resource, and the walk through a VS_VERSIONINFO block. Internal to the platform library (and its
// tests and fuzz target).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::pe {

// Largest version resource we accept; real ones are a few KiB.
constexpr uint32_t kMaxVersionResource = 1u << 20;

// Random-access reads that either deliver every byte asked for or fail.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual bool Read(uint64_t offset, void* out, size_t length) const = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Read(uint64_t offset, void* out, size_t length) const override;

private:
    const uint8_t* data_;
    size_t size_;
};

// Reads with pread, so a file that shrinks while it is read gives a failed read, never a signal.
class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    bool Read(uint64_t offset, void* out, size_t length) const override;

private:
    int fd_;
};

enum class ResourceResult { Found, NotFound, Malformed };

// The first RT_VERSION resource (first name, first language) of a PE32 or PE32+ image.
ResourceResult FindVersionResource(const ByteSource& image, std::vector<uint8_t>& resource);

struct FixedFileInfo {
    uint32_t fileVersionMS = 0, fileVersionLS = 0, productVersionMS = 0, productVersionLS = 0;
};

// The VS_FIXEDFILEINFO of a VS_VERSION_INFO block; false when the root or its signature is wrong.
bool ReadFixedFileInfo(const std::vector<uint8_t>& block, FixedFileInfo& info);

// The text of "StringFileInfo" / table / key (each matched ignoring ASCII case), without its
// terminating NUL; false when a step is missing or the value is not text.
bool FindStringValue(const std::vector<uint8_t>& block, const std::u16string& table, const std::u16string& key,
                     std::u16string& value);

// Every table of the "StringFileInfo" with its entries, in block order (for dumps and checks).
struct StringTable {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> entries;
};
std::vector<StringTable> ListStringTables(const std::vector<uint8_t>& block);

}  // namespace platform::pe
