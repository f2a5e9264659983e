#pragma once
// Builds firmware packages of every kind, for the tests and the demo (never part of a program).
#include "uce.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mkpackage {

using Bytes = std::vector<uint8_t>;

struct Part {
    std::string name;
    uint32_t type = 0;
    Bytes bytes;
};

struct Operation {
    uint32_t code = 0;
    std::string text;
};

struct PackageRecipe {
    int kind = 5;                     // 1 to 8; even kinds are enciphered and signed
    Bytes prefix;                     // bytes in front of the magic, such as a program
    std::vector<Part> parts;          // in table order; enciphered kinds get the key text appended
    std::vector<Operation> operations;
    std::string version;
    std::array<uint8_t, 16> aesKey{};  // enciphered kinds
    std::array<uint8_t, 16> aesIv{};
    std::string rsaKeyPem;             // private key that signs (enciphered kinds)
    std::optional<std::string> keyText;  // replaces the key text made from rsaKeyPem
    // Test hooks: change the header before its CRC is taken, spoil the CRC afterwards, or change
    // the deciphered stream after it was signed.
    std::function<void(UCE_PackageHeader&)> headerHook;
    bool spoilCrc = false;
    std::function<void(Bytes&)> streamHook;
};

// The package's file bytes, or nullopt with error set.
std::optional<Bytes> BuildPackage(const PackageRecipe& recipe, std::string* error);

// "[12345678]", p00 (modulus) and p01 (exponent) in upper-case hex, LF line ends.
std::optional<std::string> KeyTextFromPem(const std::string& pemPath, std::string* error);
// What the settings list under [package] trusted_key for this key.
std::optional<std::string> FingerprintFromPem(const std::string& pemPath, std::string* error);
// PKCS#1 v1.5 SHA-1 signature of data, right-aligned in 256 bytes.
std::optional<Bytes> SignSha1(const Bytes& data, size_t length, const std::string& pemPath, std::string* error);
// AES-128-CBC with standard padding (a whole block of 16s when already aligned).
Bytes Encipher(const Bytes& plain, const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv);

// The project's demo and test key pair (public; never for real packages).
std::string DemoKeyPath();
// The project's default settings file and its [package] cipher values (throws when absent).
std::string DefaultSettingsPath();
std::array<uint8_t, 16> DefaultAesKey();
std::array<uint8_t, 16> DefaultAesIv();

}  // namespace mkpackage
