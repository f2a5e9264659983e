/*
 * Deciphers package data with AES-CBC, hashes it with SHA-1 and checks the RSA signature against a
 * public key read from key text. The decipher functions share decryptCbc, which can hash the
 * signed range while it deciphers; that digest then goes to VerifyPackageDigest.
 * VerifyPackageSignature serves data that is already plain and hashes it first. Both lead through
 * RSA_VerifyWithKeyText, which parses the key and calls RSA_PublicVerify. Failures come back as
 * -1, false, null, 0 or empty text, depending on the function.
 */
#include "package_crypto.h"

#include "platform/hex_text.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace uce {

namespace {

// The constructor can leave ctx null, so users test it before the first call. The destructor
// covers each early return; BnCtx and Bn below follow the same pattern.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // frees and wipes the key schedule
};
struct BnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
    BIGNUM* bn = BN_new();
    ~Bn() { BN_free(bn); }
};

// Takes the key length in bytes. Any other length gives null, which decryptCbc turns into a
// failure.
const EVP_CIPHER* cbcFor(size_t keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

// RSA_PublicVerify compares these 15 bytes exactly, right in front of the 20 digest bytes, so no
// other encoding of the prefix is accepted.
constexpr uint8_t kSha1DigestInfo[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// A section line has eight characters between its brackets. Their content is not looked at.
bool isSectionLine(const std::string& line) { return line.size() == 10 && line.front() == '[' && line.back() == ']'; }

// Gives an empty vector when the bytes are all zero, so callers must expect a number without
// bytes.
std::vector<uint8_t> stripLeadingZeros(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] == 0) ++i;
    return std::vector<uint8_t>(p + i, p + n);
}

}  // namespace

// The deleter carries the size because free does not need it but the wipe does; it must equal the
// allocated length. OPENSSL_cleanse is used since a plain memset before free may be optimized
// away.
void WipingFree::operator()(uint8_t* p) const {
    if (!p) return;
    OPENSSL_cleanse(p, size);
    std::free(p);
}

AesKey::~AesKey() { OPENSSL_cleanse(bytes, sizeof bytes); }

// Stores the raw key and its direction; the key schedule is built at each use. Bad input is
// refused before out is touched.
static int setAesKey(const uint8_t* key, int bits, bool decrypt, AesKey* out) {
    if (!key || !out || (bits != 128 && bits != 192 && bits != 256)) return -1;
    std::memcpy(out->bytes, key, static_cast<size_t>(bits / 8));
    out->bits = bits;
    out->decrypt = decrypt;
    return 0;
}
int AES_SetEncryptKey(const uint8_t* key, int bits, AesKey* out) { return setAesKey(key, bits, false, out); }
int AES_SetDecryptKey(const uint8_t* key, int bits, AesKey* out) { return setAesKey(key, bits, true, out); }

int AES_DecryptBlock(const uint8_t in[16], uint8_t out[16], const AesKey& key) {
    // A key set through AES_SetEncryptKey is refused here, so the direction chosen at setup is
    // binding.
    if (!key.decrypt) return -1;
    const EVP_CIPHER* c = key.bits == 128 ? EVP_aes_128_ecb() : key.bits == 192 ? EVP_aes_192_ecb()
                        : key.bits == 256 ? EVP_aes_256_ecb() : nullptr;
    CipherCtx cx;
    int n = 0;
    // Padding must be off: with it on, OpenSSL holds back the last block until the final call, and
    // n would be 0 instead of 16.
    if (!c || !cx.ctx || EVP_DecryptInit_ex(cx.ctx, c, nullptr, key.bytes, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cx.ctx, 0) != 1 || EVP_DecryptUpdate(cx.ctx, out, &n, in, 16) != 1 || n != 16)
        return -1;
    return 0;
}

// Deciphers in pieces so each piece can be hashed while it is still in the cache. out may be in
// itself (deciphering in place) or a buffer of its own.
static bool decryptCbc(const uint8_t* key, size_t keyLength, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                       size_t length, size_t* outLength, size_t hashLength, uint8_t* digest) {
    const EVP_CIPHER* cipher = cbcFor(keyLength);
    if (!cipher || !in || !out || length == 0 || length % kAesBlock != 0 || hashLength > length) return false;
    CipherCtx cx;
    Sha1Context sha;
    // With OpenSSL's padding off, each update returns as many bytes as it was given, which the got
    // check below relies on, and no final call is needed. The package's own padding is checked by
    // hand after the loop.
    if (!cx.ctx || EVP_DecryptInit_ex(cx.ctx, cipher, nullptr, key, iv) != 1 || EVP_CIPHER_CTX_set_padding(cx.ctx, 0) != 1)
        return false;
    if (digest && SHA1_Init(&sha) != 0) return false;
    // A multiple of the 16-byte block, so each piece holds whole blocks, and small enough for the
    // int length OpenSSL takes.
    constexpr size_t kPiece = 256 * 1024;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(kPiece, length - done);
        int got = 0;
        if (EVP_DecryptUpdate(cx.ctx, out + done, &got, in + done, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(got) != n)
            return false;
        // Hashes just the part of the piece inside hashLength. For 600,000 bytes with 599,712 to
        // hash, the pieces are 262,144, 262,144 and 75,712 bytes, and the last adds 75,424 to the
        // hash. The range refers to plain bytes, so this must follow the decipher step.
        if (digest && done < hashLength && SHA1_Update(&sha, out + done, std::min(n, hashLength - done)) != 0)
            return false;
        done += n;
    }
    // The package's own padding rule: n <= 16, the n - 1 bytes before the last equal n, n = 0 passes.
    const uint8_t pad = out[length - 1];
    // With a last byte of 5, the four bytes before it must be 5 too, and a 48-byte input reports
    // 43 plain bytes. A last byte of 0 skips the loop and reports the full 48.
    if (pad > kAesBlock) return false;
    for (size_t i = 1; i < pad; ++i)
        if (out[length - 1 - i] != pad) return false;
    if (digest && SHA1_Final(&sha, digest) != 0) return false;
    *outLength = length - pad;
    return true;
}

PlainBuffer AES_DecryptBuffer(const uint8_t* key, size_t keyLength, const uint8_t iv[16], const uint8_t* data,
                              size_t length, size_t* outLength) {
    if (!data || length == 0) return nullptr;
    auto* raw = static_cast<uint8_t*>(std::malloc(length));
    if (!raw) return nullptr;
    // Ownership passes to the buffer before deciphering, so a failure half way wipes and frees
    // what was already deciphered. On success the allocation still spans length bytes, though
    // outLength may be smaller.
    PlainBuffer out(raw, WipingFree{length});
    if (!decryptCbc(key, keyLength, iv, data, raw, length, outLength, 0, nullptr)) return nullptr;
    return out;
}

// Below 32 bytes the plain length (length - 32) has no value; with a digest the signed range
// (plain length - 256) must exist too.
static bool packageStreamLength(size_t length, const uint8_t* signedDigest) {
    return length >= kAesBlock * 2 && (!signedDigest || length >= 32 + 256);
}

int DecipherPackageData(const uint8_t* data, size_t length, const uint8_t key[16], const uint8_t iv[16],
                        PlainBuffer* out, size_t* plainLength, uint8_t* signedDigest) {
    // Covers the subtractions below, which would wrap for shorter input. With a digest the least
    // length is 288: 256 plain bytes and an empty hashed range.
    if (!packageStreamLength(length, signedDigest)) return -1;
    auto* raw = static_cast<uint8_t*>(std::malloc(length));
    if (!raw) return -1;
    PlainBuffer b(raw, WipingFree{length});
    size_t unpadded = 0;
    // The hashed range leaves out the last 32 bytes of the stream and the 256 before them. For 320
    // bytes the plain length is 288 and the first 32 are hashed. The padding must pass, but the
    // length it yields is not used: plainLength is length - 32 whatever the pad value.
    if (!decryptCbc(key, 16, iv, data, raw, length, &unpadded, signedDigest ? length - 32 - 256 : 0, signedDigest))
        return -1;
    *out = std::move(b);
    *plainLength = length - 32;
    return 0;
}

int DecipherPackageDataInPlace(uint8_t* data, size_t length, const uint8_t key[16], const uint8_t iv[16],
                               size_t* plainLength, uint8_t* signedDigest) {
    // Same rules as DecipherPackageData, but the input is overwritten as it goes. The padding is
    // checked last, so after a failure data may no longer hold the enciphered bytes and a retry
    // needs a fresh copy.
    size_t unpadded = 0;
    if (!packageStreamLength(length, signedDigest) ||
        !decryptCbc(key, 16, iv, data, data, length, &unpadded, signedDigest ? length - 32 - 256 : 0, signedDigest))
        return -1;
    *plainLength = length - 32;
    return 0;
}

int FreeIfSet(PlainBuffer* buffer) {
    if (buffer) buffer->reset();
    return 0;
}

Sha1Context::~Sha1Context() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md)); }

// Must run before SHA1_Update and SHA1_Final, which return -1 without a context. Calling it again
// starts a new hash in the same context, so nothing leaks.
int SHA1_Init(Sha1Context* c) {
    if (!c) return -1;
    if (!c->md) c->md = EVP_MD_CTX_new();
    return c->md && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(c->md), EVP_sha1(), nullptr) == 1 ? 0 : -1;
}
int SHA1_Update(Sha1Context* c, const void* data, size_t length) {
    if (!c || !c->md) return -1;
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->md), data, length) == 1 ? 0 : -1;
}
int SHA1_Final(Sha1Context* c, uint8_t digest[20]) {
    if (!c || !c->md) return -1;
    unsigned n = 0;
    return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c->md), digest, &n) == 1 && n == 20 ? 0 : -1;
}
// There is no return value, so a failed hash shows up as 20 zero bytes rather than leftover
// memory.
void SHA1_Digest(const void* data, size_t length, uint8_t digest[20]) {
    Sha1Context c;
    if (SHA1_Init(&c) != 0 || SHA1_Update(&c, data, length) != 0 || SHA1_Final(&c, digest) != 0)
        std::memset(digest, 0, 20);
}

KeyText MakeKeyText(const void* data, size_t available) {
    // Null data gets length 0, so the line reader stops at once without touching the pointer.
    return KeyText{static_cast<const char*>(data), data ? std::min(available, kKeyTextWindow) : 0};
}

// Returns the next line that isn't empty, without its line ending, and moves pos past it. Since
// blank lines are skipped, 0 means the end of the text, and callers may use line.front() freely.
// For "a", CR LF, CR LF, "b", two calls give a and b.
size_t KeyText_ReadLine(const KeyText& kt, size_t* pos, std::string* line) {
    constexpr size_t kLongestLine = 16384;
    line->clear();
    while (*pos < kt.length) {
        size_t i = *pos;
        bool ended = false;  // the text ends with this line
        std::string cur;
        for (;;) {
            if (i >= kt.length) { ended = true; break; }
            const char c = kt.text[i];
            if (c == '\n') { ++i; break; }
            if (c == '\r') {
                if (i + 1 < kt.length && kt.text[i + 1] == '\n') { i += 2; break; }
                ended = true;  // a lone carriage return ends the text
                break;
            }
            // A line may hold 16,384 characters; one more drops the line and ends the text, which
            // bounds the memory that odd input can take.
            if (cur.size() >= kLongestLine) { ended = true; cur.clear(); break; }
            cur.push_back(c);
            ++i;
        }
        *pos = ended ? kt.length : i;
        if (!cur.empty()) {
            *line = std::move(cur);
            return line->size();
        }
    }
    return 0;
}

size_t KeyText_ReadValue(const char* /*keyId: sections are not told apart*/, const char* name, std::string* out,
                         size_t limit, const KeyText& kt) {
    out->clear();
    if (!name || !*name) return 0;
    // The equals sign is part of the prefix, so asking for p0 does not match a line that starts
    // with p00=.
    const std::string prefix = std::string(name) + "=";
    size_t pos = 0;
    std::string line;
    bool inSection = false;
    while (KeyText_ReadLine(kt, &pos, &line)) {
        if (!inSection) {
            inSection = isSectionLine(line);
            continue;
        }
        // Reaching the next bracketed line ends the search, so just the first section is read.
        if (line.front() == '[') break;
        if (line.compare(0, prefix.size(), prefix) == 0) {
            // The first match settles the result. A value of limit characters or more is left out,
            // so the caller gets 0, the same as for a missing name.
            if (line.size() - prefix.size() < limit) *out = line.substr(prefix.size());
            break;
        }
    }
    return out->size();
}

size_t KeyText_ReadHexValue(const char* keyId, const char* name, uint8_t* out, size_t byteLimit, const KeyText& kt) {
    std::string value;
    // The limit is exclusive, so 2 * byteLimit + 1 admits exactly byteLimit bytes: for 256 bytes
    // it is 513, and 512 digits pass.
    if (!KeyText_ReadValue(keyId, name, &value, 2 * byteLimit + 1, kt)) return 0;
    if (value.size() % 2 != 0 || !platform::IsHexText(value)) return 0;
    return platform::HexToBytes(value, out, byteLimit);
}

// Fills key from p00, the modulus, and p01, the exponent. If p01 fails, the modulus is already
// stored, so key may be used after a 0 result alone.
int RSA_ReadPublicKey(const char* keyId, PublicKey* key, const KeyText& kt) {
    uint8_t buf[kKeyValueMaxBytes];
    const size_t nm = KeyText_ReadHexValue(keyId, "p00", buf, sizeof buf, kt);
    if (!nm) return -1;
    key->modulus = stripLeadingZeros(buf, nm);
    const size_t ne = KeyText_ReadHexValue(keyId, "p01", buf, sizeof buf, kt);
    if (!ne) return -1;
    key->exponent = stripLeadingZeros(buf, ne);
    // k is the modulus length in bytes without leading zeros, so a 257-byte value starting with
    // one 00 gives 256. RSA_PublicVerify sizes the encoded message from it and refuses a key where
    // the two differ.
    key->k = key->modulus.size();
    return 0;
}

int RSA_PublicVerify(const uint8_t* digest, size_t digestLength, const uint8_t* signature, size_t signatureLength,
                     const PublicKey& key, int hashAlgorithm) {
    constexpr size_t kMaxNumberBytes = 512;  // 4,096-bit numbers at most
    if (hashAlgorithm != kHashSha1 || digestLength != 20 || !digest || !signature) return -1;
    if (key.modulus.empty() || key.k != key.modulus.size() || key.modulus.size() > kMaxNumberBytes ||
        key.exponent.size() > kMaxNumberBytes)
        return -1;
    const std::vector<uint8_t> sig = stripLeadingZeros(signature, signatureLength);
    if (sig.size() > kMaxNumberBytes) return -1;
    BnCtx bctx;
    Bn n, e, s, m;
    if (!bctx.ctx || !n.bn || !e.bn || !s.bn || !m.bn) return -1;
    BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), n.bn);
    BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), e.bn);
    BN_bin2bn(sig.data(), static_cast<int>(sig.size()), s.bn);
    // The signature must be a number below the modulus; otherwise several values would stand for
    // the same signature.
    if (BN_is_zero(n.bn) || BN_cmp(s.bn, n.bn) >= 0) return -1;
    if (BN_mod_exp(m.bn, s.bn, e.bn, n.bn, bctx.ctx) != 1) return -1;
    // The encoded message without its leading zero byte: 01 FF{8,} 00 DigestInfo digest.
    constexpr size_t kTail = sizeof kSha1DigestInfo + 20;
    const size_t emLength = key.k - 1;
    // At least 45 bytes are needed: the 01, eight FF, the 00 and the 35-byte tail.
    if (emLength < 1 + 8 + 1 + kTail) return -1;
    std::vector<uint8_t> em(emLength);
    // BN_bn2binpad fails when the number needs more than k - 1 bytes, which enforces the leading
    // zero byte of the full k-byte message.
    if (BN_bn2binpad(m.bn, em.data(), static_cast<int>(emLength)) != static_cast<int>(emLength)) return -1;
    if (em[0] != 0x01) return -1;
    size_t i = 1;
    while (i < emLength && em[i] == 0xFF) ++i;
    // The run starts at index 1, so i of 9 or more means at least eight FF bytes. For a 256-byte
    // key em has 255 bytes: FF fills 1 to 218, the 00 stands at 219, and the tail starts at 220.
    if (i < 9 || i >= emLength || em[i] != 0x00) return -1;
    ++i;
    // The tail must reach exactly to the end, so no extra bytes can follow the digest or hide
    // behind a shorter FF run.
    if (emLength - i != kTail) return -1;
    if (std::memcmp(em.data() + i, kSha1DigestInfo, sizeof kSha1DigestInfo) != 0) return -1;
    return CRYPTO_memcmp(em.data() + i + sizeof kSha1DigestInfo, digest, 20) == 0 ? 0 : -1;
}

// signature must point to 256 readable bytes. Smaller keys can still match, as leading zeros are
// stripped before the comparison with the modulus.
int RSA_VerifyWithKeyText(const char* keyId, const uint8_t digest[20], const uint8_t* signature, const KeyText& kt) {
    PublicKey key;
    if (RSA_ReadPublicKey(keyId, &key, kt) != 0) {
        PrintLine("\ncould not get public key\n");
        return -1;
    }
    if (RSA_PublicVerify(digest, 20, signature, 256, key, kHashSha1) != 0) {
        PrintLine("\ncould not verify signature using public key\n");
        return -1;
    }
    return 0;
}

int VerifyPackageDigest(const uint8_t digest[20], const uint8_t* signature, const KeyText& kt) {
    if (RSA_VerifyWithKeyText(kKeyId, digest, signature, kt) != 0) {
        PrintLine("\nRSA verification failed.\n");
        return -1;
    }
    PrintLine("\nRSA signature verified by the usage of public key.");
    PrintLine("\nAuthentication of the binary file successfull.\n\n");
    return 0;
}

int VerifyPackageSignature(const uint8_t* data, size_t length, const uint8_t* signature, const KeyText& kt) {
    if (!data || length < 256) {
        PrintLine("\nRSA verification failed.\n");
        return -1;
    }
    uint8_t digest[20];
    // The last 256 bytes of data stay out of the hash, matching the range DecipherPackageData
    // hashes: for 1,000 plain bytes, the first 744.
    SHA1_Digest(data, length - 256, digest);
    return VerifyPackageDigest(digest, signature, kt);
}

std::string KeyFingerprint(const PublicKey& key) {
    // The DER SubjectPublicKeyInfo carries each number with its own length, so no other split of
    // the same bytes can give the same digest.
    if (key.modulus.empty() || key.exponent.empty()) return {};
    Bn n, e;
    // An empty number was refused above, and a failed conversion ends here, before anything that
    // needs manual freeing exists. n and e must live until OSSL_PARAM_BLD_to_param has run,
    // because the builder refers to them until then.
    if (!n.bn || !e.bn || !BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), n.bn) ||
        !BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), e.bn))
        return {};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    std::vector<uint8_t> der;
    if (build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.bn) == 1 && (params = OSSL_PARAM_BLD_to_param(build)) &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        // The first call gives the length alone. The second writes and advances the pointer it
        // gets, so it works on the copy in out.
        const int length = i2d_PUBKEY(pkey, nullptr);
        if (length > 0) {
            der.resize(static_cast<size_t>(length));
            unsigned char* out = der.data();
            if (i2d_PUBKEY(pkey, &out) != length) der.clear();
        }
    }
    // Reached on success and failure alike. The pointers start as null, which these functions
    // accept, so a chain that stopped early needs no separate cleanup.
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    uint8_t md[32];
    unsigned mdLength = 0;
    if (der.empty() || EVP_Digest(der.data(), der.size(), md, &mdLength, EVP_sha256(), nullptr) != 1 || mdLength != 32)
        return {};
    return platform::BytesToHex(md, sizeof md);
}

void PrintLine(const char* text) {
    // Adds no newline, since the callers place their own. The flush gets the text out even if the
    // process ends abruptly afterwards.
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace uce
