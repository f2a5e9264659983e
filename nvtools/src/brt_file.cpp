#include "nvtools/brt_file.h"

#include "platform/file_io.h"
#include "platform/private_file.h"

#include <string>

namespace nvtools {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void setError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

}  // namespace

std::vector<uint8_t> EncodeBrt(const CNVItemList& items) {
    size_t total = 4;
    for (int i = 0; i < items.GetCount(); ++i) {
        const CNVItem* item = items.GetAtPtr(i);
        total += 8 + (item->GetData() != nullptr ? static_cast<size_t>(item->GetSize()) : 0);
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    putU32(out, static_cast<uint32_t>(items.GetCount()));
    for (int i = 0; i < items.GetCount(); ++i) {
        const CNVItem* item = items.GetAtPtr(i);
        // An item without data would otherwise carry size -1 and make the file unreadable.
        const uint8_t* data = item->GetData();
        const uint32_t size = data != nullptr ? static_cast<uint32_t>(item->GetSize()) : 0;
        putU32(out, static_cast<uint32_t>(item->GetId()));
        putU32(out, size);
        out.insert(out.end(), data, data + size);
    }
    return out;
}

bool ReadBrtBuffer(const uint8_t* data, size_t size, CNVItemList& items) {
    items.RemoveAll();
    if (data == nullptr || size < 4) return false;
    const uint32_t count = getU32(data);
    size_t pos = 4;
    // Every record needs at least its 8-byte head, so a count the bytes cannot hold is refused
    // before anything is built.
    if (count > (size - pos) / 8 || count > kMaxBrtRecords) return false;
    CNVItemList parsed;
    for (uint32_t r = 0; r < count; ++r) {
        if (size - pos < 8) return false;
        const uint32_t id = getU32(data + pos);
        const uint32_t length = getU32(data + pos + 4);
        pos += 8;
        if (length > size - pos || length > static_cast<uint32_t>(INT32_MAX)) return false;
        parsed.Add(CNVItem(data + pos, static_cast<int32_t>(length), static_cast<int32_t>(id)));
        pos += length;
    }
    // Bytes after the last record are not part of the list: count records are read, the rest is ignored.
    items = std::move(parsed);
    return true;
}

bool ReadBrtFile(const std::string& path, CNVItemList& items, std::string* error) {
    items.RemoveAll();
    std::vector<uint8_t> bytes;
    if (platform::ReadRegularFile(path, kMaxBrtFileSize, bytes) != platform::OpenReadResult::Ok) {
        setError(error, kBrtOpenError);
        return false;
    }
    if (!ReadBrtBuffer(bytes.data(), bytes.size(), items)) {
        setError(error, kBrtFormatError);
        return false;
    }
    return true;
}

bool WriteBrtFile(const CNVItemList& items, const std::string& path, std::string* error) {
    const std::vector<uint8_t> image = EncodeBrt(items);
    // The backup holds the phone's IMEI: a private file, put in place only when whole, never
    // written through a link at its name.
    platform::ReplacingFile file;
    if (!file.Open(path)) {
        setError(error, kBrtCreateError);
        return false;
    }
    if (!platform::WriteAllFd(file.fd(), image.data(), image.size()) || !file.Commit()) {
        setError(error, kBrtWriteError);
        return false;
    }
    return true;
}

}  // namespace nvtools
