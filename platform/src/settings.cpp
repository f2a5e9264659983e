/*
 * Keeps ini settings as one flat list of section, key and value entries, searched without regard
 * to letter case. The ini library splits the text and hands each pair to settingsHandler, which
 * appends it through Set, so the list keeps file order and lookups depend on that order. Load is
 * the usual way in: it reads the default file, then lays the user's file over it with Merge.
 */
#include "platform/settings.h"

#include "platform/file_io.h"

#include <ini.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <vector>

#ifndef PHONEUPD_DEFAULT_SETTINGS
#define PHONEUPD_DEFAULT_SETTINGS ""
#endif

namespace platform {

// Returning 1 tells the parser to go on; 0 would count as an error on that line. Null pointers
// become empty text, since a std::string cannot be built from null.
int settingsHandler(void* user, const char* section, const char* name, const char* value) {
    auto* self = static_cast<Settings*>(user);
    self->Set(section ? section : "", name ? name : "", value ? value : "");
    return 1;
}

namespace {
bool exists(const std::string& p) {
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined counts as absent.
    return !p.empty() && std::filesystem::is_regular_file(p, ec);
}
bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// No settings file comes near this; a larger one is refused unread.
constexpr uint64_t kMaxSettingsFileSize = 1u << 20;

struct TextStream {
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
};

// fgets over bytes already read: up to and including the next line feed, at most num - 1 bytes.
char* nextLine(char* out, int num, void* stream) {
    auto& s = *static_cast<TextStream*>(stream);
    // Below 2 there is no room for a byte and the terminator. Null at the end of the bytes is how
    // the parser learns that the text is over.
    if (num < 2 || s.pos >= s.bytes.size()) return nullptr;
    size_t n = 0;
    // A longer line comes in pieces: with num = 5, "abcdefg\n" gives "abcd" and then "efg\n".
    while (n + 1 < static_cast<size_t>(num) && s.pos < s.bytes.size()) {
        const char c = static_cast<char>(s.bytes[s.pos++]);
        out[n++] = c;
        if (c == '\n') break;
    }
    out[n] = '\0';
    return out;
}
}  // namespace

std::string Settings::ResolvePath() {
    // When set, this variable decides alone: a path that is no regular file gives an empty result
    // and the places below are not tried.
    if (const char* e = std::getenv("PHONEUPD_SETTINGS"); e && *e) return exists(e) ? e : std::string{};
    std::string config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        config = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        config = std::string(h) + "/.config";
    if (!config.empty() && exists(config + "/phoneupd/settings.ini")) return config + "/phoneupd/settings.ini";
    return {};
}

std::string Settings::DefaultPath() { return PHONEUPD_DEFAULT_SETTINGS; }

// Missing files are skipped in silence. A file that fails to load leaves its message in error
// while the other one still counts, so a filled error does not mean that the result is empty.
Settings Settings::Load(std::string* error) {
    Settings merged;
    for (const std::string& path : {DefaultPath(), ResolvePath()}) {
        if (!exists(path)) continue;
        if (auto s = LoadFile(path, error)) {
            merged.Merge(*s);
            // Merge leaves source_ alone, so the last file that loaded is named here.
            merged.source_ = path;
        }
    }
    return merged;
}

std::optional<Settings> Settings::LoadFile(const std::string& path, std::string* error) {
    Settings s;
    s.source_ = path;
    // Read whole through the non-blocking reader: a FIFO or a device at the path is refused
    // instead of blocking or being read without end.
    std::vector<uint8_t> bytes;
    // Stays negative when the read fails, which tells that case from a syntax error, where rc is
    // the number of the line.
    int rc = -1;
    if (ReadRegularFile(path, kMaxSettingsFileSize, bytes) == OpenReadResult::Ok) {
        // The stream only refers to bytes, so the wipe below has to wait until parsing is done.
        TextStream stream{bytes};
        rc = ini_parse_stream(&nextLine, &stream, &settingsHandler, &s);
    }
    // The file may hold the package cipher's key.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
    if (rc != 0) {
        if (error) *error = rc < 0 ? "cannot read settings file " + path
                                   : "settings file " + path + ": syntax error on line " + std::to_string(rc);
        return std::nullopt;
    }
    return s;
}

// Unlike LoadFile, this keeps the entries that were read when a line is bad; error is then the
// only sign of it.
Settings Settings::FromText(const std::string& text, std::string* error) {
    Settings s;
    const int rc = ini_parse_string(text.c_str(), &settingsHandler, &s);
    if (rc != 0 && error) *error = "settings text: syntax error on line " + std::to_string(rc);
    return s;
}

bool Settings::Has(const std::string& section, const std::string& key) const {
    for (const auto& e : entries_)
        if (sameName(e.section, section) && sameName(e.key, key)) return true;
    return false;
}

std::string Settings::Get(const std::string& section, const std::string& key, const std::string& fallback) const {
    // A key given twice keeps its last value, as a later line overrides an earlier one.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (sameName(it->section, section) && sameName(it->key, key)) return it->value;
    return fallback;
}

long long Settings::GetInt(const std::string& section, const std::string& key, long long fallback) const {
    const std::string v = Get(section, key);
    char* end = nullptr;
    // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8 and "10" is 10.
    const long long n = std::strtoll(v.c_str(), &end, 0);
    // The whole text must be a number, so "12ms" gives the fallback. Empty text also leaves end on
    // a terminator and needs its own test.
    return (end && *end == '\0' && !v.empty()) ? n : fallback;
}

// Gives matches in list order, repeats included: the prefix "device" takes in device, device1 and
// Device2. An empty prefix matches the whole section.
std::vector<std::string> Settings::Values(const std::string& section, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : entries_)
        if (sameName(e.section, section) && strncasecmp(e.key.c_str(), prefix.c_str(), prefix.size()) == 0)
            out.push_back(e.value);
    return out;
}

void Settings::Set(const std::string& section, const std::string& key, const std::string& value) {
    entries_.push_back({section, key, value});
}

void Settings::Merge(const Settings& over) {
    // Old entries go before the new ones are appended; otherwise Values would return both. Keys
    // that over lacks stay, ahead of the added ones.
    std::erase_if(entries_, [&](const Entry& e) { return over.Has(e.section, e.key); });
    entries_.insert(entries_.end(), over.entries_.begin(), over.entries_.end());
}

}  // namespace platform
