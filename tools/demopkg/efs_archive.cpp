#include "efs_archive.h"

#include <zip.h>

#include <memory>

namespace demopkg {
namespace {

// 2008-06-01 12:00:00 as the archive stores it (MS-DOS date and time). Set as such, not as a
// time_t, which libzip turns into local time: the bytes would follow the machine's time zone.
constexpr zip_uint16_t kEntryDate = (2008 - 1980) << 9 | 6 << 5 | 1;
constexpr zip_uint16_t kEntryTime = 12 << 11;

struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

std::optional<std::vector<uint8_t>> Failed(std::string* error, const std::string& what, zip_error_t* why) {
    if (error) *error = what + ": " + (why ? zip_error_strerror(why) : "libzip failed");
    return std::nullopt;
}

// What a closed archive wrote into its buffer source.
std::optional<std::vector<uint8_t>> ReadBack(zip_source_t* source, std::string* error) {
    if (zip_source_open(source) < 0) return Failed(error, "reading the archive back", zip_source_error(source));
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    zip_int64_t n = 0;
    while ((n = zip_source_read(source, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
    const bool ok = n == 0;
    zip_source_close(source);
    if (!ok) return Failed(error, "reading the archive back", zip_source_error(source));
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> ZipArchiveBytes(const std::vector<ArchiveEntry>& entries, std::string* error) {
    struct Error {
        zip_error_t e;
        Error() { zip_error_init(&e); }
        ~Error() { zip_error_fini(&e); }
    } error_;
    zip_error_t& why = error_.e;
    Source buffer(zip_source_buffer_create(nullptr, 0, 0, &why));
    if (!buffer) return Failed(error, "making the archive buffer", &why);
    zip_source_keep(buffer.get());  // the archive's close would free it; its bytes are read after
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &why);
    if (!archive) {
        zip_source_free(buffer.get());  // the reference the open did not take
        return Failed(error, "opening the archive", &why);
    }
    for (const ArchiveEntry& entry : entries) {
        const bool folder = !entry.name.empty() && entry.name.back() == '/';
        zip_int64_t index = -1;
        if (folder) {
            index = zip_dir_add(archive, entry.name.substr(0, entry.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
        } else if (zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0)) {
            index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(data);
        }
        if (index < 0 || zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kEntryTime, kEntryDate, 0) < 0) {
            auto failed = Failed(error, "adding " + entry.name, zip_get_error(archive));
            zip_discard(archive);
            return failed;
        }
    }
    if (zip_close(archive) < 0) {
        auto failed = Failed(error, "writing the archive", zip_get_error(archive));
        zip_discard(archive);
        return failed;
    }
    return ReadBack(buffer.get(), error);
}

}  // namespace demopkg
