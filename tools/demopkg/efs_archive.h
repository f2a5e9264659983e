#pragma once
// The EFS archive of a package: a ZIP file of phone folders and files, made the same way every
// time for the same entries (fixed time stamps), so a seeded package is the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace demopkg {

struct ArchiveEntry {
    std::string name;            // relative, "/"-separated; a folder ends in "/"
    std::vector<uint8_t> bytes;  // files only
};

// The archive's bytes, entries in the order given; nullopt with error set when libzip fails.
std::optional<std::vector<uint8_t>> ZipArchiveBytes(const std::vector<ArchiveEntry>& entries, std::string* error);

}  // namespace demopkg
