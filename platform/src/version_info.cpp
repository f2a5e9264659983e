/*
 * Reads the version resource of a PE file, or makes an equal block for the running program from
 * the record stamped into it. GetVersionInfo is the main path: ReadVersionBlock fetches the raw
 * block, the numbers come from its fixed part, and QueryStringValue fetches each text. Because
 * StampedBlock goes through BuildVersionBlock, both sources are parsed by the same code. A filled
 * record is turned into text by Format and sent by Show to stdout, to a message sink shared by the
 * process, or to stderr.
 */
#include "platform/version_info.h"

#include "pe_resource.h"
#include "platform/file_io.h"
#include "platform/utf_text.h"

#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// A program that was not stamped has no version.
extern "C" __attribute__((weak)) const platform::ProgramVersionStamp* phoneupd_program_version_stamp() {
    // Being weak, this definition gives way at link time to one that the program supplies. Null
    // makes StampedBlock return an empty block.
    return nullptr;
}

namespace platform {

namespace {

// Guards messageSink. It is held just long enough to copy or replace the function, not while a
// sink runs.
std::mutex sinkMutex;
std::function<void(const std::string&)> messageSink;

// The twelve texts of a record in field order, each with the string-table key it holds.
constexpr std::pair<const char*, std::string CVFXVersionData::*> kTexts[] = {
    {"FileVersion", &CVFXVersionData::fileVersionText},
    {"ProductVersion", &CVFXVersionData::productVersionText},
    {"CompanyName", &CVFXVersionData::companyName},
    {"FileDescription", &CVFXVersionData::fileDescription},
    {"InternalName", &CVFXVersionData::internalName},
    {"LegalCopyright", &CVFXVersionData::legalCopyright},
    {"OriginalFilename", &CVFXVersionData::originalFilename},
    {"ProductName", &CVFXVersionData::productName},
    {"Comments", &CVFXVersionData::comments},
    {"LegalTrademarks", &CVFXVersionData::legalTrademarks},
    {"PrivateBuild", &CVFXVersionData::privateBuild},
    {"SpecialBuild", &CVFXVersionData::specialBuild},
};

// PE offsets are 32-bit, so no image worth reading is larger.
constexpr uint64_t kMaxImageSize = uint64_t{1} << 32;

bool IsRunningProgram(int fd) {
    // Device and inode together identify a file whatever path led to it, so a relative path or a
    // link to the program is recognised too.
    struct stat file {}, self {};
    return ::fstat(fd, &file) == 0 && ::stat("/proc/self/exe", &self) == 0 && file.st_dev == self.st_dev &&
           file.st_ino == self.st_ino;
}

// "a.b.c.d" of four version words.
std::string DottedVersion(const std::array<uint16_t, 4>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

std::vector<uint8_t> StampedBlock() {
    const ProgramVersionStamp* stamp = phoneupd_program_version_stamp();
    if (!stamp) return {};
    VersionBlockContent c;
    // Copies the stamp's whole version array, which must fit in the four words of fileVersion. The
    // same number then serves as product version.
    std::copy(std::begin(stamp->version), std::end(stamp->version), c.fileVersion.begin());
    c.productVersion = c.fileVersion;
    const std::string number = DottedVersion(c.fileVersion);
    // Null texts in the stamp become empty, since a std::string cannot be built from null.
    c.strings = {{"FileVersion", number},
                 {"ProductVersion", number},
                 {"ProductName", stamp->productName ? stamp->productName : ""},
                 {"FileDescription", stamp->fileDescription ? stamp->fileDescription : ""},
                 {"InternalName", stamp->internalName ? stamp->internalName : ""},
                 {"OriginalFilename", stamp->internalName ? stamp->internalName : ""}};
    return BuildVersionBlock(c);
}

// The version block of a PE file, or the stamped record when the path is the running program
// (an ELF file, which carries no resources). Empty when there is none.
std::vector<uint8_t> ReadVersionBlock(const std::string& path) {
    int fd = -1;
    uint64_t size = 0;
    if (OpenRegularFileForRead(path, kMaxImageSize, fd, size) != OpenReadResult::Ok) return {};
    UniqueFd closer(fd);
    if (IsRunningProgram(fd)) return StampedBlock();
    std::vector<uint8_t> block;
    // Whatever an unsuccessful search left in block is dropped, so callers can take an empty block
    // as the one sign of failure.
    if (pe::FindVersionResource(pe::FdSource(fd), block) != pe::ResourceResult::Found) block.clear();
    return block;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---- block builder ----

class BlockWriter {
public:
    // Starts a node (32-bit aligned) with its key and value; returns where it starts.
    size_t Begin(const std::u16string& key, uint16_t type, const std::vector<uint8_t>& value, uint16_t valueLength) {
        // The padding comes before start is taken, so it counts towards the parent's length and
        // not towards this node's or the finished sibling's.
        Pad();
        const size_t start = bytes_.size();
        Put16(0);  // the length, set by End
        Put16(valueLength);
        Put16(type);
        // The header takes 6 bytes, then come the key, its zero and padding up to the value. For
        // "Translation" that is 6 + 22 + 2 = 30, so two bytes of padding put the value at offset
        // 32 from the node's start.
        for (char16_t c : key) Put16(c);
        Put16(0);
        Pad();
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return start;
    }
    void End(size_t start) {
        // Takes in everything written since Begin, children included, so inner nodes must be ended
        // before outer ones.
        const size_t length = bytes_.size() - start;
        // The length field has 16 bits. One node that is too long makes Take return nothing,
        // rather than a block with a wrapped length in it.
        if (length > 0xFFFF) tooLong_ = true;
        // Low byte first: a length of 0x0124 is stored as 24 01.
        bytes_[start] = static_cast<uint8_t>(length);
        bytes_[start + 1] = static_cast<uint8_t>(length >> 8);
    }
    void Put16(uint32_t v) {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    // Moves the bytes out, so it is the last call on a writer, made once the root has been ended.
    std::vector<uint8_t> Take() { return tooLong_ ? std::vector<uint8_t>{} : std::move(bytes_); }

private:
    void Pad() {
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    std::vector<uint8_t> bytes_;
    bool tooLong_ = false;
};

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    // Written low byte first by shifting, so the result does not depend on the byte order of the
    // machine.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t High(const std::array<uint16_t, 4>& v) { return (uint32_t{v[0]} << 16) | v[1]; }
uint32_t Low(const std::array<uint16_t, 4>& v) { return (uint32_t{v[2]} << 16) | v[3]; }

std::string TableName(int languageId, int codePage) {
    char name[16];
    // Language 1033 and code page 1200 give "040904b0". The masks keep each part to four digits,
    // so the eight digits and the terminator fit in name.
    std::snprintf(name, sizeof name, "%04x%04x", static_cast<unsigned>(languageId) & 0xFFFFu,
                  static_cast<unsigned>(codePage) & 0xFFFFu);
    return name;
}

}  // namespace

std::vector<uint8_t> BuildVersionBlock(const VersionBlockContent& content) {
    std::vector<uint8_t> fixed;
    // Thirteen words make the 52 bytes of the fixed part, beginning with its signature. Their
    // order is set by the format, so a value can be changed here but not moved.
    for (uint32_t v : {0xFEEF04BDu, 0x00010000u, High(content.fileVersion), Low(content.fileVersion),
                       High(content.productVersion), Low(content.productVersion), 0x3Fu, 0u, 0u, 1u, 0u, 0u, 0u})
        Put32(fixed, v);
    BlockWriter w;
    // The value length counts bytes in a binary node (type 0), as here, but UTF-16 units in a text
    // node (type 1), as for the strings below.
    const size_t root = w.Begin(u"VS_VERSION_INFO", 0, fixed, static_cast<uint16_t>(fixed.size()));
    const size_t info = w.Begin(u"StringFileInfo", 1, {}, 0);
    const size_t table = w.Begin(Utf8ToUtf16(TableName(content.languageId, content.codePage)), 1, {}, 0);
    for (const auto& [key, value] : content.strings) {
        std::u16string text = Utf8ToUtf16(value);
        // The closing zero is part of the value and is counted in its length, so an empty text
        // still has one unit.
        text.push_back(0);
        std::vector<uint8_t> bytes;
        for (char16_t c : text) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        // Clamping does not let a damaged text through: more than 0xFFFF units take over 0x1FFFF
        // bytes, so End marks the block as too long.
        const uint16_t units = text.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(text.size());
        // A string node has no children, so it is ended as soon as it has begun.
        w.End(w.Begin(Utf8ToUtf16(key), 1, bytes, units));
    }
    // Nodes are ended from the inside out; the table and its parent close before "VarFileInfo"
    // begins, which makes that a sibling of "StringFileInfo".
    w.End(table);
    w.End(info);
    const size_t var = w.Begin(u"VarFileInfo", 1, {}, 0);
    std::vector<uint8_t> translation;
    // Language in the low half, code page in the high half: 1033 and 1200 give 0x04B00409, stored
    // as 09 04 B0 04.
    Put32(translation, content.languageId | (uint32_t{content.codePage} << 16));
    w.End(w.Begin(u"Translation", 0, translation, 4));
    w.End(var);
    w.End(root);
    return w.Take();
}

// ---- CVFXVersionData ----

CVFXVersionData::CVFXVersionData() { CVFXVersionData::Clear(); }

CVFXVersionData::~CVFXVersionData() = default;

void CVFXVersionData::Show(bool toConsole) const {
    const std::string text = Format();
    if (toConsole) {
        std::printf("%s", text.c_str());
        std::fflush(stdout);
        return;
    }
    // The sink is copied under the lock and called after it is released, so a sink may call
    // SetVersionMessageSink itself without a deadlock. One that is replaced at that moment may
    // still get this message.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        sink = messageSink;
    }
    if (sink) sink(text);
    else std::fprintf(stderr, "%s", text.c_str());
}

void CVFXVersionData::Clear() {
    fileName.clear();
    fileVersion = {};
    productVersion = {};
    // Clear, IsEmpty, Copy and GetVersionInfo reach the texts through kTexts alone, so a new text
    // field needs a row there. Format names its fields one by one and needs its own line.
    for (const auto& [key, text] : kTexts) (this->*text).clear();
}

// A single non-zero version word is enough to make the record count as filled, even with no file
// name or texts.
bool CVFXVersionData::IsEmpty() const {
    if (!fileName.empty()) return false;
    for (uint16_t w : fileVersion)
        if (w) return false;
    for (uint16_t w : productVersion)
        if (w) return false;
    for (const auto& [key, text] : kTexts)
        if (!(this->*text).empty()) return false;
    return true;
}

void CVFXVersionData::Copy(const CVFXVersionData& other) {
    if (this == &other) return;
    fileName = other.fileName;
    fileVersion = other.fileVersion;
    productVersion = other.productVersion;
    for (const auto& [key, text] : kTexts) this->*text = other.*text;
}

std::string CVFXVersionData::Format() const {
    if (IsEmpty()) return "No version information is available";
    // Built by joining, not printf, so a '%' in a file name or text stays as it is.
    return "VS_VERSION_INFO for " + fileName + ":\n\nFileVersion: " + fileVersionText +
           "\nProductVersion: " + productVersionText + "\nCompanyName: " + companyName +
           "\nFileDescription: " + fileDescription + "\nInternalName: " + internalName +
           "\nLegalCopyright: " + legalCopyright + "\nOriginalFileName: " + originalFilename +
           "\nProductName: " + productName + "\nComments " + comments + "\nLegalTradeMarks: " + legalTrademarks +
           "\nPrivateBuild: " + privateBuild + "\nSpecialBuild: " + specialBuild + "\n";
}

// Passing an empty function brings back output to stderr.
void SetVersionMessageSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    messageSink = std::move(sink);
}

// ---- CVFXVersionInfo ----

// Linux has no thread locale that selects resource languages: the language and code page only
// name the string table that is read.
CVFXVersionInfo::CVFXVersionInfo(int codePage, int languageId) : languageId_(languageId), codePage_(codePage) {}

CVFXVersionInfo::~CVFXVersionInfo() = default;

uint32_t CVFXVersionInfo::GetInfoSize(const std::string& path) const {
    // Reads the whole block just to measure it, so a GetInfo that follows reads the file again. 0
    // means that there is no version block.
    return static_cast<uint32_t>(ReadVersionBlock(path).size());
}

// False when the file has no block, and also when size is 0, as nothing is left after the cut.
bool CVFXVersionInfo::GetInfo(const std::string& path, uint32_t size, std::vector<uint8_t>& block) const {
    block = ReadVersionBlock(path);
    // As with a short buffer on Windows: only the first size bytes arrive.
    if (block.size() > size) block.resize(size);
    return !block.empty();
}

bool CVFXVersionInfo::QueryStringValue(const std::vector<uint8_t>& block, const std::string& key, std::string& value,
                                       std::size_t outputSize) const {
    value.clear();
    // outputSize includes room for a terminator, as with a C buffer: 256 lets through at most 255
    // units, and 0 leaves room for nothing. value is cleared first, so each failure leaves it
    // empty.
    if (outputSize == 0) return false;
    std::u16string text;
    // Asks for just the one table named by the constructor's language and code page.
    if (!pe::FindStringValue(block, Utf8ToUtf16(TableName(languageId_, codePage_)), Utf8ToUtf16(key), text))
        return false;
    // Counted in UTF-16 units, never parting a surrogate pair, so the text stays valid UTF-8.
    if (text.size() >= outputSize) text.resize(Utf16PrefixLength(text, outputSize - 1));
    value = Utf16ToUtf8(text);
    return true;
}

bool CVFXVersionInfo::GetVersionInfo(CVFXVersionData& record, const std::string& path) const {
    // Cleared before anything can fail, and filled only after the fixed part has been read, so a
    // false result leaves an empty record.
    record.Clear();
    std::string file = Trim(path);
    // A blank path means the running program, which ReadVersionBlock then answers from the stamp.
    if (file.empty() && !GetModulePath(file)) return false;
    // One read gives the whole block (a missing file gives none): asking for its size first would
    // open and walk the file twice.
    const std::vector<uint8_t> block = ReadVersionBlock(file);
    pe::FixedFileInfo fixed;
    // The fixed part is required. An empty block has none, so a missing file and a file without a
    // version resource both end here.
    if (!pe::ReadFixedFileInfo(block, fixed)) return false;

    record.fileName = file;
    // Each word is split into its high and low half, the cast dropping the upper bits: 0x00010002
    // gives 1 and 2.
    record.fileVersion = {static_cast<uint16_t>(fixed.fileVersionMS >> 16), static_cast<uint16_t>(fixed.fileVersionMS),
                          static_cast<uint16_t>(fixed.fileVersionLS >> 16), static_cast<uint16_t>(fixed.fileVersionLS)};
    record.productVersion = {
        static_cast<uint16_t>(fixed.productVersionMS >> 16), static_cast<uint16_t>(fixed.productVersionMS),
        static_cast<uint16_t>(fixed.productVersionLS >> 16), static_cast<uint16_t>(fixed.productVersionLS)};
    constexpr size_t kTextSize = 256;
    // The result is not checked, because a text that the block lacks just stays empty and does not
    // make the call fail.
    for (const auto& [key, text] : kTexts) QueryStringValue(block, key, record.*text, kTextSize);
    return true;
}

// ---- free functions ----

bool GetModulePath(std::string& path) {
    path.clear();
    char buffer[4096];
    // readlink writes no terminator, so the path is taken by its length n.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A result that fills the buffer may have been cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    path.assign(buffer, static_cast<size_t>(n));
    return true;
}

// The text comes from the product version words of the fixed part, so it does not depend on a
// string table for 1200 and 1033 being present. Empty when no version can be read; a blank path
// asks for the running program.
std::string GetFileVersionText(const std::string& path) {
    CVFXVersionData record;
    CVFXVersionInfo info(1200, 1033);
    return info.GetVersionInfo(record, path) ? DottedVersion(record.productVersion) : std::string();
}

}  // namespace platform
