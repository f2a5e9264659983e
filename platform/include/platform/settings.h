#pragma once
// The settings file: INI text read with inih. The project's default file is read first; the
// user's file ($PHONEUPD_SETTINGS, else $XDG_CONFIG_HOME/phoneupd/settings.ini or ~/.config/...)
// is merged over it key by key, so a key the user leaves out keeps its default.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Settings {
public:
    // The user's file Load() would merge over the defaults, in lookup order; empty when none exists.
    static std::string ResolvePath();
    // The project's default file, compiled in; it may be absent in an installation.
    static std::string DefaultPath();
    // The defaults with the user's file merged over them; a file that is absent or cannot be read
    // adds nothing (error set when a file existed but could not be parsed).
    static Settings Load(std::string* error = nullptr);
    // Reads one file; nullopt with error filled when it is missing or malformed.
    static std::optional<Settings> LoadFile(const std::string& path, std::string* error = nullptr);
    static Settings FromText(const std::string& text, std::string* error = nullptr);

    bool Has(const std::string& section, const std::string& key) const;
    std::string Get(const std::string& section, const std::string& key, const std::string& fallback = {}) const;
    long long GetInt(const std::string& section, const std::string& key, long long fallback) const;
    // Every value of a section whose key starts with prefix, in file order (e.g. "trusted_key").
    std::vector<std::string> Values(const std::string& section, const std::string& prefix = {}) const;
    const std::string& Source() const { return source_; }

    void Set(const std::string& section, const std::string& key, const std::string& value);
    // Every key of over replaces all values of the same key here; other keys stay.
    void Merge(const Settings& over);

private:
    struct Entry { std::string section, key, value; };
    std::vector<Entry> entries_;
    std::string source_;
    friend int settingsHandler(void*, const char*, const char*, const char*);
};

}  // namespace platform
