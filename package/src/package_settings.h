#pragma once
// The package cipher's key and IV and the trusted package keys, from the settings file
// (section [package]). Neither the key nor the IV is ever printed or logged.
#include <cstdint>
#include <string>
#include <vector>

namespace platform { class Settings; }

namespace uce {

struct PackageSecrets {
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
    bool usable = false;  // false when the key or IV is missing or not 32 hex digits
    std::string problem;  // when not usable: which value is missing or malformed (never the value)
    std::vector<std::string> trustedKeys;  // lower-case hex SHA-256 fingerprints
    ~PackageSecrets();
    bool Trusts(const std::string& fingerprint) const;
};

// aes_key and aes_iv (32 hex digits each; absent or malformed: not usable) and every
// trusted_key* entry (64 hex digits).
PackageSecrets LoadPackageSecrets(const platform::Settings& settings);
PackageSecrets LoadPackageSecrets();  // from the settings file in effect

bool ParseHex16(const std::string& text, uint8_t out[16]);

}  // namespace uce
