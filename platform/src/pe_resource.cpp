/*
 * Finds the version resource of a Windows PE image and reads numbers and text out of it.
 * FindVersionResource runs the first half: Image loads the headers and section table from a
 * ByteSource, then maps resource addresses to file offsets while the directory levels are walked
 * down to the data. The block it copies out feeds the second half, where ParseNode decodes one
 * node and ForEachChild steps through siblings. ReadFixedFileInfo, ListStringTables and
 * FindStringValue each parse that block from its root and share no state.
 */
#include "pe_resource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace platform::pe {

bool MemorySource::Read(uint64_t offset, void* out, size_t length) const {
    // Comparing with size_ - offset avoids a sum that could wrap. With size 12 and offset 10, a
    // length of 5 fails because only 2 bytes remain.
    if (offset > size_ || length > size_ - offset) return false;
    // An empty read may come with a null pointer, which memcpy must not get even for zero bytes.
    if (length > 0) std::memcpy(out, data_ + offset, length);
    return true;
}

bool FdSource::Read(uint64_t offset, void* out, size_t length) const {
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        // off_t is signed, so a larger offset would turn negative in the cast below.
        if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
        // pread leaves the descriptor's own position alone. It may deliver fewer bytes than asked,
        // hence the loop.
        const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or the file ends early (it may have shrunk)
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Built byte by byte, so neither alignment nor the host's byte order matters: 0x0b 0x01 gives
// 0x10b.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; as an int, a top byte of 0x80 or more would not fit after
// moving up 24 bits.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint16_t kPe32PlusMagic = 0x20b;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kRtVersion = 16;
// The Windows loader refuses images with more sections than this.
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kHighBit = 0x80000000u;

struct Section {
    uint32_t virtualAddress, rawSize, rawPointer;
};

// Open must return Found before ReadRva is of use, since it fills sections_. The source is held by
// reference and has to outlive the Image.
class Image {
public:
    explicit Image(const ByteSource& source) : source_(source) {}

    // Separates broken headers (Malformed) from a well-formed image that has no resources
    // (NotFound).
    ResourceResult Open(uint32_t& resourceRva) {
        uint8_t dos[0x40];
        if (!source_.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return ResourceResult::Malformed;
        const uint64_t peOffset = Le32(dos + 0x3c);
        // A 4-byte signature and the 20-byte file header; the optional header follows at peOffset
        // + 24.
        uint8_t pe[24];
        if (!source_.Read(peOffset, pe, sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0)
            return ResourceResult::Malformed;
        const uint16_t sectionCount = Le16(pe + 6);
        const uint16_t optionalSize = Le16(pe + 20);
        if (sectionCount > kMaxSections) return ResourceResult::Malformed;

        std::vector<uint8_t> optional(optionalSize);
        if (optionalSize < 2 || !source_.Read(peOffset + 24, optional.data(), optional.size()))
            return ResourceResult::Malformed;
        size_t countAt = 0;
        const uint16_t magic = Le16(optional.data());
        // The directory count lies 16 bytes further on in PE32+, because some of its address
        // fields are 8 bytes wide instead of 4.
        if (magic == kPe32Magic) countAt = 92;
        else if (magic == kPe32PlusMagic) countAt = 108;
        else return ResourceResult::Malformed;
        if (optional.size() < countAt + 4) return ResourceResult::Malformed;
        const uint32_t directoryCount = Le32(optional.data() + countAt);
        // Directory entries are 8 bytes each, an RVA and a size. The resource entry is thus at 92
        // + 4 + 16 = 112 in PE32 and at 128 in PE32+.
        const size_t entryAt = countAt + 4 + kResourceDirectoryIndex * 8;
        if (directoryCount <= kResourceDirectoryIndex || optional.size() < entryAt + 8) return ResourceResult::NotFound;
        resourceRva = Le32(optional.data() + entryAt);
        if (resourceRva == 0 || Le32(optional.data() + entryAt + 4) == 0) return ResourceResult::NotFound;

        // The section table follows the optional header, with 40 bytes per section.
        std::vector<uint8_t> table(size_t{sectionCount} * 40);
        if (!source_.Read(peOffset + 24 + optionalSize, table.data(), table.size())) return ResourceResult::Malformed;
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const uint8_t* s = table.data() + size_t{i} * 40;
            sections_.push_back({Le32(s + 12), Le32(s + 16), Le32(s + 20)});
        }
        return ResourceResult::Found;
    }

    // Reads length bytes at an RVA; the whole range must lie in one section's file data.
    bool ReadRva(uint64_t rva, void* out, size_t length) const {
        // With a section at RVA 0x3000, raw size 0x200 and raw pointer 0x1000, RVA 0x3010 is read
        // from file offset 0x1010. The raw size sets the end because bytes past it are not in the
        // file. Sums are 64 bits wide, so 32-bit fields cannot wrap them. If sections overlap, the
        // first that fits is used.
        for (const Section& s : sections_) {
            const uint64_t begin = s.virtualAddress;
            const uint64_t end = begin + s.rawSize;
            if (rva >= begin && rva < end && length <= end - rva)
                return source_.Read(uint64_t{s.rawPointer} + (rva - begin), out, length);
        }
        return false;
    }

private:
    const ByteSource& source_;
    std::vector<Section> sections_;
};

// The high bit is a flag in both fields: in name it marks a string name instead of a number, in
// target a subdirectory instead of a data entry.
struct DirectoryEntry {
    uint32_t name, target;
};

// The entries of the resource directory at offset (from the start of the resources).
bool ReadDirectory(const Image& image, uint32_t resourceRva, uint32_t offset, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    uint8_t head[16];
    const uint64_t at = uint64_t{resourceRva} + offset;
    if (!image.ReadRva(at, head, sizeof head)) return false;
    // Named entries come first, then numbered ones, and both have the same 8-byte form. Two 16-bit
    // counts limit the table to 131070 entries, just under 1 MiB.
    const size_t count = size_t{Le16(head + 12)} + Le16(head + 14);
    std::vector<uint8_t> raw(count * 8);
    if (!image.ReadRva(at + 16, raw.data(), raw.size())) return false;
    for (size_t i = 0; i < count; ++i) entries.push_back({Le32(raw.data() + i * 8), Le32(raw.data() + i * 8 + 4)});
    return true;
}

}  // namespace

ResourceResult FindVersionResource(const ByteSource& source, std::vector<uint8_t>& resource) {
    // Stays empty unless the result is Found.
    resource.clear();
    Image image(source);
    uint32_t rsrc = 0;
    const ResourceResult opened = image.Open(rsrc);
    if (opened != ResourceResult::Found) return opened;

    // Exactly three levels (type, name, language), so a directory that points back at itself
    // ends the walk instead of looping.
    std::vector<DirectoryEntry> entries;
    if (!ReadDirectory(image, rsrc, 0, entries)) return ResourceResult::Malformed;
    const DirectoryEntry* type = nullptr;
    for (const DirectoryEntry& e : entries)
        if (!(e.name & kHighBit) && e.name == kRtVersion) {
            type = &e;
            break;
        }
    if (!type) return ResourceResult::NotFound;
    // Copied out now: type points into entries, which the next ReadDirectory clears.
    uint32_t next = type->target;
    // The first round reads the name level and the second the language level, each taking its
    // first entry.
    for (int level = 0; level < 2; ++level) {
        if (!(next & kHighBit)) return ResourceResult::Malformed;
        if (!ReadDirectory(image, rsrc, next & ~kHighBit, entries)) return ResourceResult::Malformed;
        if (entries.empty()) return ResourceResult::NotFound;
        next = entries.front().target;
    }
    // Below the language level there must be a data entry, not a further directory.
    if (next & kHighBit) return ResourceResult::Malformed;

    uint8_t data[16];
    if (!image.ReadRva(uint64_t{rsrc} + next, data, sizeof data)) return ResourceResult::Malformed;
    // The data entry itself was found by its offset from the start of the resources, but the
    // address it holds is an RVA of the image, so rsrc is not added.
    const uint32_t dataRva = Le32(data);
    const uint32_t size = Le32(data + 4);
    if (size == 0) return ResourceResult::NotFound;
    // Checked before the resize, so a wrong size field cannot ask for gigabytes.
    if (size > kMaxVersionResource) return ResourceResult::Malformed;
    resource.resize(size);
    if (!image.ReadRva(dataRva, resource.data(), size)) {
        resource.clear();
        return ResourceResult::Malformed;
    }
    return ResourceResult::Found;
}

// ---- VS_VERSIONINFO blocks ----

namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kFixedInfoSize = 52;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Align4(size_t v) { return (v + 3) & ~size_t{3}; }

struct Node {
    size_t end = 0;          // one past the node's last byte
    uint16_t valueLength = 0;
    uint16_t type = 0;
    std::u16string key;
    size_t value = 0;        // offset of the value
    size_t children = 0;     // offset of the first child
};

// Node offsets are relative to the block, whose start is 32-bit aligned.
bool ParseNode(const std::vector<uint8_t>& b, size_t at, size_t limit, Node& n) {
    // With at known to be no larger than limit, limit - at cannot wrap. The 6 bytes are the three
    // 16-bit header fields.
    if (limit > b.size() || at > limit || limit - at < 6) return false;
    const uint16_t length = Le16(&b[at]);
    if (length < 6 || length > limit - at) return false;
    n.end = at + length;
    n.valueLength = Le16(&b[at + 2]);
    n.type = Le16(&b[at + 4]);
    n.key.clear();
    size_t p = at + 6;
    for (;;) {
        // p moves only when two bytes are left, so it never passes n.end and this subtraction
        // cannot wrap.
        if (n.end - p < 2) return false;  // no terminating NUL inside the node
        const char16_t unit = Le16(&b[p]);
        p += 2;
        if (unit == 0) break;
        n.key.push_back(unit);
    }
    // The padding after the key may be absent when the node ends there, so the aligned offset is
    // held to the end.
    n.value = std::min(Align4(p), n.end);
    // Type 1 is text, whose length counts 16-bit units; other types count bytes. A valueLength of
    // 5 is 10 bytes of text.
    const size_t valueBytes = n.type == 1 ? size_t{n.valueLength} * 2 : n.valueLength;
    // A value at 40 with 10 bytes ends at 50, so children start at 52. A length that runs past the
    // node is cut to its end, which leaves no children rather than failing the parse.
    n.children = std::min(Align4(n.value + std::min(valueBytes, n.end - n.value)), n.end);
    return true;
}

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameKey(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// Calls visit(child) for each well-formed child of parent, in order, until it returns false.
template <typename Visit>
void ForEachChild(const std::vector<uint8_t>& b, const Node& parent, Visit visit) {
    // A child that does not parse ends the walk without a signal, so the visitor has seen only
    // those before it.
    size_t at = parent.children;
    Node child;
    // Each child is at least 6 bytes long, so the walk always moves on.
    while (at < parent.end && ParseNode(b, at, parent.end, child)) {
        if (!visit(child)) return;
        // Padding between siblings is not part of a child's length, so the next start is aligned
        // here.
        at = Align4(child.end);
    }
}

// The root key must match exactly, case included, unlike the keys compared with SameKey.
bool ParseRoot(const std::vector<uint8_t>& b, Node& root) {
    return ParseNode(b, 0, b.size(), root) && root.key == u"VS_VERSION_INFO";
}

// The node's text value, cut at its first NUL and at the node's end.
std::u16string TextValue(const std::vector<uint8_t>& b, const Node& n) {
    std::u16string text;
    // The declared length may exceed the node, so only whole units that lie inside it are read.
    const size_t units = std::min<size_t>(n.valueLength, (n.end - n.value) / 2);
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = Le16(&b[n.value + i * 2]);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

}  // namespace

bool ReadFixedFileInfo(const std::vector<uint8_t>& block, FixedFileInfo& info) {
    info = {};
    Node root;
    if (!ParseRoot(block, root)) return false;
    // Both the declared length and the bytes really present must cover the structure, as ParseNode
    // does not reject a value that is too long.
    if (root.valueLength < kFixedInfoSize || root.end - root.value < kFixedInfoSize) return false;
    const uint8_t* f = &block[root.value];
    if (Le32(f) != kFixedSignature) return false;
    // Each 32-bit half packs two 16-bit parts: MS 0x00010002 with LS 0x00030004 means 1.2.3.4.
    info.fileVersionMS = Le32(f + 8);
    info.fileVersionLS = Le32(f + 12);
    info.productVersionMS = Le32(f + 16);
    info.productVersionLS = Le32(f + 20);
    return true;
}

// The visitors return true throughout, so repeated tables and keys are all kept. A block with a
// wrong root gives an empty list.
std::vector<StringTable> ListStringTables(const std::vector<uint8_t>& block) {
    std::vector<StringTable> tables;
    Node root;
    if (!ParseRoot(block, root)) return tables;
    ForEachChild(block, root, [&](const Node& info) {
        if (!SameKey(info.key, u"StringFileInfo")) return true;
        ForEachChild(block, info, [&](const Node& table) {
            StringTable t{table.key, {}};
            ForEachChild(block, table, [&](const Node& entry) {
                t.entries.emplace_back(entry.key, TextValue(block, entry));
                return true;
            });
            tables.push_back(std::move(t));
            return true;
        });
        return true;
    });
    return tables;
}

bool FindStringValue(const std::vector<uint8_t>& block, const std::u16string& table, const std::u16string& key,
                     std::u16string& value) {
    value.clear();
    bool found = false;
    Node root;
    if (!ParseRoot(block, root)) return false;
    // Returning !found from each visitor stops all three nested walks at the first match. A
    // matching table without the key does not stop them, so a later table of the same name is
    // still searched.
    ForEachChild(block, root, [&](const Node& info) {
        if (SameKey(info.key, u"StringFileInfo"))
            ForEachChild(block, info, [&](const Node& t) {
                if (SameKey(t.key, table))
                    ForEachChild(block, t, [&](const Node& entry) {
                        if (SameKey(entry.key, key)) {
                            value = TextValue(block, entry);
                            found = true;
                        }
                        return !found;
                    });
                return !found;
            });
        return !found;
    });
    // The first match counts even if its text is empty, and an empty text is reported as false.
    return found && !value.empty();
}

}  // namespace platform::pe
