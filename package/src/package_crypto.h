#pragma once
// Deciphering and signature checking of enciphered packages. libcrypto supplies the primitives
// (AES, SHA-1, big-number power); the package's own rules (its padding check, the plain length,
// the key-text window, s < n and the whole encoded-message comparison) are kept here.
// Everything lives in a namespace: libcrypto itself exports SHA1_Init and friends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace uce {

constexpr size_t kAesBlock = 16;
constexpr size_t kKeyTextWindow = 535;     // bytes of key text the parser ever looks at
constexpr size_t kKeyValueMaxBytes = 256;  // p00 / p01 decoded
constexpr size_t kKeyValueLimit = 513;     // a raw value must be shorter than this
constexpr char kKeyId[] = "12345678";
constexpr int kHashSha1 = 1;

// Deciphered buffers are wiped before they are freed.
struct WipingFree {
    size_t size = 0;
    void operator()(uint8_t* p) const;
};
using PlainBuffer = std::unique_ptr<uint8_t[], WipingFree>;

// --- AES ---
struct AesKey {
    uint8_t bytes[32] = {};
    int bits = 0;         // 128, 192 or 256; 0 when unset
    bool decrypt = false;
    ~AesKey();
};
int AES_SetEncryptKey(const uint8_t* key, int bits, AesKey* out);
int AES_SetDecryptKey(const uint8_t* key, int bits, AesKey* out);
// One 16-byte block; -1 without a decryption key.
int AES_DecryptBlock(const uint8_t in[16], uint8_t out[16], const AesKey& key);
// Whole buffer in CBC mode with the package's padding rule (last byte n <= 16, the n - 1 bytes
// before it equal to n, n = 0 removes nothing). Null on failure; *outLength = length - n.
PlainBuffer AES_DecryptBuffer(const uint8_t* key, size_t keyLength, const uint8_t iv[16], const uint8_t* data,
                              size_t length, size_t* outLength);

// --- The package's decipher step ---
// 0 with out and *plainLength = length - 32 (the package's own rule, whatever the pad count), or -1.
// With signedDigest, also the SHA-1 of the signed range (the first plainLength - 256 bytes),
// taken while each piece is still in the cache.
int DecipherPackageData(const uint8_t* data, size_t length, const uint8_t key[16], const uint8_t iv[16],
                        PlainBuffer* out, size_t* plainLength, uint8_t* signedDigest = nullptr);
// The same with the plain bytes written over the enciphered ones, so a package needs no second
// copy of itself in memory. On failure the bytes are partly deciphered: the caller wipes them.
int DecipherPackageDataInPlace(uint8_t* data, size_t length, const uint8_t key[16], const uint8_t iv[16],
                               size_t* plainLength, uint8_t* signedDigest = nullptr);
int FreeIfSet(PlainBuffer* buffer);

// --- SHA-1 ---
struct Sha1Context {
    void* md = nullptr;  // EVP_MD_CTX
    ~Sha1Context();
};
int SHA1_Init(Sha1Context* ctx);
int SHA1_Update(Sha1Context* ctx, const void* data, size_t length);
int SHA1_Final(Sha1Context* ctx, uint8_t digest[20]);
void SHA1_Digest(const void* data, size_t length, uint8_t digest[20]);

// --- Key text ---
// The key text as the parser sees it: at most 535 bytes from its first byte.
struct KeyText {
    const char* text = nullptr;
    size_t length = 0;
};
KeyText MakeKeyText(const void* data, size_t available);
// Next non-empty line from *pos (advanced); its length, 0 at the end of the text.
size_t KeyText_ReadLine(const KeyText& keyText, size_t* pos, std::string* line);
// The raw value of name in the key section (empty when missing or not shorter than limit).
size_t KeyText_ReadValue(const char* keyId, const char* name, std::string* out, size_t limit, const KeyText& keyText);
// The value hex-decoded; byte count, or 0 when missing, odd, not hex or longer than byteLimit.
size_t KeyText_ReadHexValue(const char* keyId, const char* name, uint8_t* out, size_t byteLimit,
                            const KeyText& keyText);

// --- RSA ---
struct PublicKey {
    std::vector<uint8_t> modulus;   // big-endian, no leading zero bytes
    std::vector<uint8_t> exponent;  // big-endian, no leading zero bytes
    size_t k = 0;                   // the modulus's byte length
};
int RSA_ReadPublicKey(const char* keyId, PublicKey* key, const KeyText& keyText);
int RSA_PublicVerify(const uint8_t* digest, size_t digestLength, const uint8_t* signature, size_t signatureLength,
                     const PublicKey& key, int hashAlgorithm);
int RSA_VerifyWithKeyText(const char* keyId, const uint8_t digest[20], const uint8_t* signature,
                          const KeyText& keyText);
// 0 when the signature over the first length - 256 bytes of data verifies with the key text.
int VerifyPackageSignature(const uint8_t* data, size_t length, const uint8_t* signature, const KeyText& keyText);
// The same with the digest already taken (the open hashes while it deciphers).
int VerifyPackageDigest(const uint8_t digest[20], const uint8_t* signature, const KeyText& keyText);

// Lower-case hex SHA-256 of the key's DER SubjectPublicKeyInfo (what
// "openssl pkey -pubin -outform DER | sha256sum" gives): how the settings name a trusted package
// key. Empty when the numbers make no key.
std::string KeyFingerprint(const PublicKey& key);

// Lines on standard output, for the person who runs the program.
void PrintLine(const char* text);

}  // namespace uce
