#pragma once
// .brt backup files: little-endian u32 count, then count records of u32 id, u32 size and size
// data bytes. No header, no names, no checksum; the same layout serves files and memory images.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nvtools/nv_item.h"

namespace nvtools {

inline constexpr const char* kBrtCreateError = "Output file creation error";
inline constexpr const char* kBrtOpenError = "NV file open error";
inline constexpr const char* kBrtWriteError = "Output file write error";
inline constexpr const char* kBrtFormatError = "NV file format error";

// No real backup comes near this size (4,001 items of a few elements each); a larger file, or
// anything that is not a regular file, is refused as unopenable before it is read.
inline constexpr uint64_t kMaxBrtFileSize = 64u << 20;

// More records than NV ids exist (16-bit ids) is no backup: such an image is refused before
// anything is built, so a small file of empty records cannot become millions of items.
inline constexpr uint32_t kMaxBrtRecords = 65536;

// The image of a list; an item without data is stored with size 0.
std::vector<uint8_t> EncodeBrt(const CNVItemList& items);

// Reads an image into items (emptied first). Every count and size is checked against the bytes
// present: a bad image gives false and an empty list. Bytes after the last record are ignored.
bool ReadBrtBuffer(const uint8_t* data, size_t size, CNVItemList& items);

// Reads a file the same way; it is opened without blocking and must be a regular file of at most
// kMaxBrtFileSize bytes. On failure items is empty and error (when given) holds kBrtOpenError or
// kBrtFormatError.
bool ReadBrtFile(const std::string& path, CNVItemList& items, std::string* error = nullptr);

// Writes the list to a temporary file beside path (mode 0600), syncs it and renames it over path
// only when every byte is on disk; a failure leaves any earlier file untouched and no temporary behind.
// error (when given) gets kBrtCreateError or kBrtWriteError.
bool WriteBrtFile(const CNVItemList& items, const std::string& path, std::string* error = nullptr);

}  // namespace nvtools
