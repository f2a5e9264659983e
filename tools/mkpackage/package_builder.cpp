/*
 * Assembles a firmware package in memory from a recipe and, for enciphered kinds, signs and
 * enciphers it with OpenSSL. BuildPackage drives the work: it fixes the part list, computes the
 * offset table, takes the header checksum, signs the result and enciphers it last. That order
 * matters, because each step covers bytes settled by the one before. Key text, fingerprint and
 * signature each load the PEM file afresh, so no key is kept between calls. Most failures come
 * back as nullopt with an optional error text, while the default cipher values throw.
 */
#include "package_builder.h"

#include "package_crypto.h"
#include "package_format.h"
#include "package_settings.h"
#include "platform/hex_text.h"
#include "platform/settings.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

#ifndef MKPACKAGE_DEMO_KEY
#define MKPACKAGE_DEMO_KEY ""
#endif

namespace mkpackage {

namespace {

// Lets the early returns below release the key without an explicit free.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey loadPrivateKey(const std::string& path, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (error) *error = "cannot open key file " + path;
        return nullptr;
    }
    // With neither callback nor passphrase given, OpenSSL asks on the terminal when the PEM is
    // encrypted.
    Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        if (error) *error = "no RSA private key in " + path;
        return nullptr;
    }
    return key;
}

// Returns the number as big-endian bytes without leading zeros, so an exponent of 65537 becomes 01
// 00 01. A failed lookup and a value of zero both give an empty result.
Bytes bnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    Bytes out;
    // OpenSSL allocates the BIGNUM because bn starts as null, so it has to be freed here.
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1 && bn) {
        out.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    return out;
}

std::string hexUpper(const Bytes& b) { return platform::BytesToHex(b.data(), b.size(), true); }

// Writes no terminator: the field must hold UCE_NAME_SIZE bytes and be zeroed beforehand. The
// strict size limit then leaves at least one zero after the text.
bool copyText(char* field, const std::string& text, const char* what, std::string* error) {
    if (text.size() >= UCE_NAME_SIZE) {
        if (error) *error = std::string(what) + " longer than 255 bytes: " + text.substr(0, 40) + "...";
        return false;
    }
    std::memcpy(field, text.data(), text.size());
    return true;
}

}  // namespace

std::string DemoKeyPath() { return MKPACKAGE_DEMO_KEY; }

namespace {
// The demo and test packages use the cipher values of the project's default settings file.
std::array<uint8_t, 16> defaultCipherValue(const char* key) {
    // The settings file is read again on each call, and a value that is absent or does not parse
    // ends in the exception, not in a zero key.
    std::array<uint8_t, 16> k{};
    const auto settings = platform::Settings::LoadFile(MKPACKAGE_DEFAULT_SETTINGS);
    if (!settings || !uce::ParseHex16(settings->Get("package", key), k.data()))
        throw std::runtime_error(std::string("no [package] ") + key + " in " + MKPACKAGE_DEFAULT_SETTINGS);
    return k;
}
}  // namespace

std::string DefaultSettingsPath() { return MKPACKAGE_DEFAULT_SETTINGS; }
std::array<uint8_t, 16> DefaultAesKey() { return defaultCipherValue("aes_key"); }
std::array<uint8_t, 16> DefaultAesIv() { return defaultCipherValue("aes_iv"); }

std::optional<std::string> KeyTextFromPem(const std::string& pemPath, std::string* error) {
    Pkey key = loadPrivateKey(pemPath, error);
    if (!key) return std::nullopt;
    Bytes e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    // An empty exponent still yields a digit pair, so the line reads p01=00.
    if (e.empty()) e.push_back(0);
    return "[12345678]\np00=" + hexUpper(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N)) + "\np01=" + hexUpper(e) + "\n";
}

std::optional<std::string> FingerprintFromPem(const std::string& pemPath, std::string* error) {
    Pkey key = loadPrivateKey(pemPath, error);
    if (!key) return std::nullopt;
    uce::PublicKey pk;
    pk.modulus = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
    pk.exponent = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
    // Modulus length in bytes, 256 for a 2048-bit key.
    pk.k = pk.modulus.size();
    return uce::KeyFingerprint(pk);
}

// Hashes the first length bytes of data, so length must not exceed data.size().
std::optional<Bytes> SignSha1(const Bytes& data, size_t length, const std::string& pemPath, std::string* error) {
    Pkey key = loadPrivateKey(pemPath, error);
    if (!key) return std::nullopt;
    uint8_t digest[20];
    uce::SHA1_Digest(data.data(), length, digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    size_t n = 0;
    Bytes sig;
    // The chain stops at the first failure. Naming SHA-1 makes the padding wrap the digest with
    // its algorithm identifier, and the last call, with a null buffer, only asks for the signature
    // size.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_sign(ctx, nullptr, &n, digest, 20) == 1;
    // The limit also keeps the subtraction from 256 below from wrapping around.
    if (ok && n <= 256) {
        sig.resize(n);
        ok = EVP_PKEY_sign(ctx, sig.data(), &n, digest, 20) == 1;
        sig.resize(n);
    } else {
        ok = false;
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        if (error) *error = "cannot sign with " + pemPath + " (keys of more than 2048 bits do not fit)";
        return std::nullopt;
    }
    // A 1024-bit key gives 128 signature bytes, which end up behind 128 zeros; a 2048-bit key
    // needs none.
    Bytes out(256 - sig.size(), 0);
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

Bytes Encipher(const Bytes& plain, const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv) {
    // Padding adds 1 to 16 bytes. For 20 bytes of input the buffer is 36, update and final write
    // 16 each, and the result is cut to 32.
    Bytes out(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &a, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(a + b));
    return out;
}

std::optional<Bytes> BuildPackage(const PackageRecipe& recipe, std::string* error) {
    if (recipe.kind < 1 || recipe.kind > 8) {
        if (error) *error = "kind must be 1 to 8";
        return std::nullopt;
    }
    const bool enciphered = uce::IsEncipheredKind(recipe.kind);
    // A copy, since the key text is appended and padded while the recipe stays untouched.
    std::vector<Part> parts = recipe.parts;
    if (enciphered) {
        std::string keyText;
        // A supplied text goes in as it is, but rsaKeyPem still signs, so the two need not belong
        // together.
        if (recipe.keyText) {
            keyText = *recipe.keyText;
        } else {
            auto t = KeyTextFromPem(recipe.rsaKeyPem, error);
            if (!t) return std::nullopt;
            keyText = *t;
        }
        // Has to stay the last part, because the padding below extends parts.back().
        parts.push_back({"public.key", UCE_PART_KEY_TEXT, Bytes(keyText.begin(), keyText.end())});
    }
    // Checked after the key text is added, so enciphered recipes have one slot fewer for their own
    // parts. It also bounds the writes into the header's arrays.
    if (parts.size() > UCE_MAX_PARTS || recipe.operations.size() > UCE_MAX_OPERATIONS) {
        if (error) *error = "at most 64 parts (the key text included) and 32 operations";
        return std::nullopt;
    }

    // Zeroing gives copyText its terminators and leaves unused table entries empty.
    UCE_PackageHeader header{};
    uce::MagicBytes(recipe.kind, reinterpret_cast<uint8_t*>(header.magic));
    header.partCount = static_cast<uint32_t>(parts.size());
    for (size_t i = 0; i < recipe.operations.size(); ++i) {
        header.operations[i].code = recipe.operations[i].code;
        if (!copyText(header.operations[i].text, recipe.operations[i].text, "operation text", error)) return std::nullopt;
    }
    if (!copyText(header.version, recipe.version, "version", error)) return std::nullopt;

    // Offsets count from the start of the file. Enciphered: the stream behind the magic holds the
    // header's rest, the parts, the key text (padded with line feeds so the signature starts on a
    // 16-byte boundary), the signature and 16 bytes of filler.
    const uint64_t base = recipe.prefix.size() + (enciphered ? uce::kMagicSize : UCE_HEADER_SIZE);
    // When enciphered, base ends after the magic, so the count starts past the rest of the header;
    // otherwise base already includes the whole header.
    uint64_t at = enciphered ? uce::kHeaderRest : 0;
    if (enciphered) {
        uint64_t partsEnd = at;
        for (const auto& p : parts) partsEnd += p.bytes.size();
        auto& keyBytes = parts.back().bytes;
        // Alignment counts from the start of the stream, so the prefix length plays no part. A
        // remainder of 10 adds six line feeds. This must precede the table loop, which records the
        // padded size.
        while ((partsEnd % 16) != 0) {
            keyBytes.push_back('\n');
            ++partsEnd;
        }
    }
    // Parts lie back to back: after a first part of 100 bytes, the second one's offset is 100
    // higher.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!copyText(header.parts[i].name, parts[i].name, "part name", error)) return std::nullopt;
        header.parts[i].offset = static_cast<uint32_t>(base + at);
        header.parts[i].size = static_cast<uint32_t>(parts[i].bytes.size());
        header.parts[i].type = parts[i].type;
        at += parts[i].bytes.size();
    }
    // The sum is 64-bit, so values cut to 32 bits in the loop above are caught here and the header
    // is dropped. The 512 leaves room for signature, filler and cipher padding.
    if (base + at + 512 > 0xFFFFFFFFull) {
        if (error) *error = "package larger than 4 GiB";
        return std::nullopt;
    }
    // Runs once the table is filled, so it can override offsets and sizes; the part bytes are
    // still laid out from parts.
    if (recipe.headerHook) recipe.headerHook(header);
    header.checkValue = uce::Crc30(reinterpret_cast<const uint8_t*>(&header), UCE_CRC_BITS);
    // Flipping one bit guarantees a value different from the computed one.
    if (recipe.spoilCrc) header.checkValue ^= 1;

    Bytes body;
    body.reserve(at + 16 + 256 + 16);
    const auto* hb = reinterpret_cast<const uint8_t*>(&header);
    // Enciphered kinds leave the magic out of the body, so it is neither signed nor enciphered and
    // is written in front of the cipher text later.
    body.insert(body.end(), hb + (enciphered ? uce::kMagicSize : 0), hb + UCE_HEADER_SIZE);
    for (const auto& p : parts) body.insert(body.end(), p.bytes.begin(), p.bytes.end());

    Bytes file = recipe.prefix;
    if (enciphered) {
        const size_t signedLength = body.size();
        auto sig = SignSha1(body, signedLength, recipe.rsaKeyPem, error);
        if (!sig) return std::nullopt;
        body.insert(body.end(), sig->begin(), sig->end());
        body.insert(body.end(), 16, 0);
        // The signature is already in place, so changes made here are enciphered but not signed
        // again.
        if (recipe.streamHook) recipe.streamHook(body);
        const Bytes cipher = Encipher(body, recipe.aesKey, recipe.aesIv);
        file.insert(file.end(), hb, hb + uce::kMagicSize);
        file.insert(file.end(), cipher.begin(), cipher.end());
    } else {
        // Here the stream begins with the magic, unlike the one an enciphered kind hands to the
        // hook.
        if (recipe.streamHook) recipe.streamHook(body);
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

}  // namespace mkpackage
