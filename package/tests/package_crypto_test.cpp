// Primitives and the package's own rules around them, with the openssl command as the oracle.
#include "package_crypto.h"
#include "package_format.h"
#include "package_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>

#include <cstring>

using namespace pkgtest;

namespace {

// Bit-at-a-time CRC-30/CDMA over a 30-bit register, independent of the table-driven one.
uint32_t crc30Reference(const uint8_t* data, unsigned bits) {
    // The register starts as all ones and is complemented at the end, so zero bits give 0: the
    // complement of 0x3FFFFFFF within 30 bits.
    uint32_t reg = 0x3FFFFFFF;
    for (unsigned i = 0; i < bits; ++i) {
        // Bits are taken from the most significant end of each byte: bit 9 is data[1] shifted
        // right by 6. This order lets a count that is no multiple of 8 end inside a byte.
        const uint32_t bit = (data[i / 8] >> (7 - i % 8)) & 1u;
        const uint32_t top = (reg >> 29) & 1u;
        reg = (reg << 1) & 0x3FFFFFFF;
        // The polynomial is applied when the bit shifted out differs from the input bit, so no
        // zero bits need to be appended to the message.
        if (top ^ bit) reg ^= 0x2030B9C7;
    }
    return ~reg & 0x3FFFFFFF;
}

TEST(PackageCrc30, CheckValueAndPartialBytes) {
    EXPECT_EQ(UCE_CRC30("123456789", 72), 0x04C34ABFu);
    const Bytes data = RandomBytes(1200, 7);
    // The counts sit on and beside byte boundaries, so the leftover bits of a last partial byte
    // are exercised as well as whole bytes. The largest, 9376 bits, is 1172 bytes and stays inside
    // the 1200 generated.
    for (unsigned bits : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 100u, 1001u, 9376u})
        EXPECT_EQ(UCE_CRC30(data.data(), static_cast<uint16_t>(bits)), crc30Reference(data.data(), bits)) << bits;
}

struct PadCase {
    const char* what;
    size_t length;           // plaintext length (multiple of 16)
    std::vector<uint8_t> tail;  // last plaintext bytes
    bool ok;
    // Read only for accepted cases; the loop moves on before using it when the pad is refused.
    size_t removed;
};

// Openssl encrypts a plaintext whose last bytes are chosen by hand, and the results of the
// padding-aware decryptor, the package-level one and the single-block primitive are compared with
// that plaintext.
TEST(PackageCipher, PaddingRuleAgainstOpensslEnc) {
    testsupport::TestEnv env;
    const auto key = mkpackage::DefaultAesKey();
    const auto iv = mkpackage::DefaultAesIv();
    const std::string keyHex = Hex(Bytes(key.begin(), key.end())), ivHex = Hex(Bytes(iv.begin(), iv.end()));
    // The last plaintext byte is the pad count. A count of 0 is accepted and removes nothing,
    // which ordinary PKCS#7 would refuse. In {5, 4, 5, 5, 5} the count is 5 but one of those five
    // bytes differs, and 17 is more than a block, so both are refused.
    const PadCase cases[] = {
        {"pad 0 removes nothing", 64, {0x00}, true, 0},
        {"pad 1", 64, {0x01}, true, 1},
        {"pad 5", 64, {5, 5, 5, 5, 5}, true, 5},
        {"whole block of 16", 48, std::vector<uint8_t>(16, 16), true, 16},
        {"pad 5 with a wrong byte", 64, {5, 4, 5, 5, 5}, false, 0},
        {"pad 17", 64, {17}, false, 0},
        {"single block", 16, {0x02, 0x02}, true, 2},
    };
    for (const auto& c : cases) {
        Bytes plain = RandomBytes(c.length, 11);
        // The tail overwrites the end of the random bytes, so the length stays a multiple of 16.
        std::memcpy(plain.data() + c.length - c.tail.size(), c.tail.data(), c.tail.size());
        WriteBytes(env.dir() / "p", plain);
        // With -nopad openssl adds no padding of its own. Without it the stream would grow by a
        // block and the decryptor would see openssl's pad instead of the tail under test.
        ASSERT_EQ(Shell("openssl enc -aes-128-cbc -nopad -K " + keyHex + " -iv " + ivHex + " -in " + env.dir() / "p" +
                      " -out " + env.dir() / "c"),
                  0);
        const Bytes cipher = ReadBytes(env.dir() / "c");
        ASSERT_EQ(cipher.size(), c.length) << c.what;
        size_t outLength = 0;
        const uce::PlainBuffer out = uce::AES_DecryptBuffer(key.data(), 16, iv.data(), cipher.data(), cipher.size(), &outLength);
        EXPECT_EQ(out != nullptr, c.ok) << c.what;
        // Refused pads stop here, so the package-level and single-block checks below run only for
        // streams whose pad was accepted.
        if (!out) continue;
        EXPECT_EQ(outLength, c.length - c.removed) << c.what;
        EXPECT_EQ(0, std::memcmp(out.get(), plain.data(), outLength)) << c.what;
        // The package's plain length is always 32 short of the stream, whatever the pad count.
        uce::PlainBuffer pkg;
        size_t plainLength = 0;
        // A stream of 64 bytes gives 32 plain bytes and one of 48 gives 16. The single block of 16
        // cannot give up 32, so it must be refused even though its pad is valid.
        if (c.length >= 32) {
            EXPECT_EQ(uce::DecipherPackageData(cipher.data(), cipher.size(), key.data(), iv.data(), &pkg, &plainLength), 0);
            EXPECT_EQ(plainLength, c.length - 32) << c.what;
        } else {
            EXPECT_EQ(uce::DecipherPackageData(cipher.data(), cipher.size(), key.data(), iv.data(), &pkg, &plainLength), -1);
        }
        // The single-block primitive agrees with openssl on the first block (ECB of block 0 xor IV).
        uce::AesKey dk;
        ASSERT_EQ(uce::AES_SetDecryptKey(key.data(), 128, &dk), 0);
        uint8_t block[16];
        ASSERT_EQ(uce::AES_DecryptBlock(cipher.data(), block, dk), 0);
        // In CBC the first plaintext block is the deciphered block xor the IV, so the IV has to be
        // applied by hand after the bare block primitive.
        for (int i = 0; i < 16; ++i) block[i] ^= iv[static_cast<size_t>(i)];
        EXPECT_EQ(0, std::memcmp(block, plain.data(), 16)) << c.what;
    }
    // Streams that are not whole blocks never decipher.
    const Bytes odd = RandomBytes(40, 3);
    // 40 bytes are two and a half blocks. An empty stream is a whole number of blocks but must be
    // refused too.
    size_t n = 0;
    EXPECT_EQ(uce::AES_DecryptBuffer(key.data(), 16, iv.data(), odd.data(), odd.size(), &n), nullptr);
    EXPECT_EQ(uce::AES_DecryptBuffer(key.data(), 16, iv.data(), odd.data(), 0, &n), nullptr);
    uce::AesKey bad;
    // AES has no 100-bit key, so the key setup itself has to report the error.
    EXPECT_EQ(uce::AES_SetDecryptKey(key.data(), 100, &bad), -1);
}

TEST(PackageCipher, Sha1AgainstKnownAnswerAndOpenssl) {
    testsupport::TestEnv env;
    uint8_t d[20];
    uce::SHA1_Digest("abc", 3, d);
    EXPECT_EQ(Hex(Bytes(d, d + 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const Bytes data = RandomBytes(100000, 5);
    WriteBytes(env.dir() / "d", data);
    std::string out;
    ASSERT_EQ(Shell("openssl dgst -sha1 -r " + env.dir() / "d", &out), 0);
    uce::Sha1Context ctx;
    ASSERT_EQ(uce::SHA1_Init(&ctx), 0);
    // The split is deliberately uneven: 777 bytes are 12 blocks of 64 and 9 bytes more, so the
    // second update has to continue a partly filled block.
    ASSERT_EQ(uce::SHA1_Update(&ctx, data.data(), 777), 0);
    ASSERT_EQ(uce::SHA1_Update(&ctx, data.data() + 777, data.size() - 777), 0);
    ASSERT_EQ(uce::SHA1_Final(&ctx, d), 0);
    // With -r openssl prints the digest first and the file name after it, so only the first 40
    // characters are compared.
    EXPECT_EQ(Hex(Bytes(d, d + 20)), out.substr(0, 40));
}

// Holds a key as the hex text a package carries, beside the path of the PEM file openssl signs
// with. k is the modulus length in bytes, half its digit count.
struct KeyFixture {
    std::string pem;
    std::string exponentHex;
    std::string modulusHex;  // upper case, from openssl
    size_t k;
    // The line ending is a parameter so that the same key can be laid out with LF or with CR LF.
    std::string keyText(const char* nl = "\n") const {
        return std::string("[12345678]") + nl + "p00=" + modulusHex + nl + "p01=" + exponentHex + nl;
    }
};

// Only the modulus is read from the key file. The exponent is whatever the caller passes, so it
// must match the PEM or the signatures made with that key will not verify.
KeyFixture loadKey(const std::string& pem, const std::string& exponentHex) {
    std::string out;
    EXPECT_EQ(Shell("openssl rsa -in " + pem + " -noout -modulus 2>/dev/null", &out), 0);
    // Openssl prints the modulus after an equals sign and ends the line; the line end must go
    // before k is computed from the digit count.
    KeyFixture k{pem, exponentHex, out.substr(out.find('=') + 1), 0};
    while (!k.modulusHex.empty() && (k.modulusHex.back() == '\n' || k.modulusHex.back() == '\r')) k.modulusHex.pop_back();
    k.k = k.modulusHex.size() / 2;
    return k;
}

uce::KeyText kt(const std::string& s) { return uce::MakeKeyText(s.data(), s.size()); }

// Runs the same checks with a 2048-bit key and a 1024-bit one, so both a signature that fills the
// 256-byte field and one that needs leading zeros are covered.
TEST(PackageSignature, OpensslSignaturesAndFailingEncodedMessages) {
    testsupport::TestEnv env;
    const KeyFixture keys[] = {loadKey(DemoKey(), "03"), loadKey(FixtureKey("test_1024_e65537.pem"), "010001")};
    const Bytes data = RandomBytes(5000, 9);
    WriteBytes(env.dir() / "data", data);
    uint8_t digest[20];
    uce::SHA1_Digest(data.data(), data.size(), digest);
    for (const auto& key : keys) {
        SCOPED_TRACE(key.pem);
        const std::string text = key.keyText();
        ASSERT_LE(text.size(), uce::kKeyTextWindow);
        ASSERT_EQ(Shell("openssl dgst -sha1 -sign " + key.pem + " -out " + env.dir() / "sig " + env.dir() / "data"), 0);
        Bytes sig = ReadBytes(env.dir() / "sig");
        ASSERT_EQ(sig.size(), key.k);
        // The value is right-aligned: the 1024-bit key gives 128 bytes, which get 128 zeros in
        // front, while the 2048-bit key gets none.
        sig.insert(sig.begin(), 256 - sig.size(), 0);  // the package's signature field is 256 bytes
        EXPECT_EQ(uce::RSA_VerifyWithKeyText(uce::kKeyId, digest, sig.data(), kt(text)), 0);
        Bytes flipped = sig;
        // Byte 200 lies inside the signature value for both keys, since the shorter one occupies
        // bytes 128 to 255; a low index would hit only the zero fill.
        flipped[200] ^= 0x01;
        EXPECT_EQ(uce::RSA_VerifyWithKeyText(uce::kKeyId, digest, flipped.data(), kt(text)), -1);
        // s must be below n: the modulus itself as the signature.
        Bytes modulus = FromHex(key.modulusHex);
        modulus.insert(modulus.begin(), 256 - modulus.size(), 0);
        EXPECT_EQ(uce::RSA_VerifyWithKeyText(uce::kKeyId, digest, modulus.data(), kt(text)), -1);

        // Raw encoded messages: 00 01 PS 00 T, each broken in one way, raised to the private
        // exponent without padding (a raw private-key operation is what signing does).
        const Bytes sha1Info = FromHex("3021300906052b0e03021a05000414");
        const Bytes sha256Info = FromHex("3031300d060960864801650304020105000420");
        // Builds an encoded message of exactly k bytes by letting the FF run take up the slack:
        // with k = 128 and the 35 bytes of SHA-1 info and digest, 90 FF bytes. A digestLength of
        // 32 takes the 20 real bytes and fills the other 12 with 0x5A. Trailing bytes shorten the
        // FF run, so the total length stays the same.
        const auto em = [&](uint8_t type, const Bytes& info, size_t digestLength, size_t trailing) {
            Bytes t = info;
            t.insert(t.end(), digest, digest + std::min<size_t>(digestLength, 20));
            t.resize(info.size() + digestLength, 0x5A);
            t.insert(t.end(), trailing, 0x00);
            Bytes e = {0x00, type};
            e.insert(e.end(), key.k - 3 - t.size(), 0xFF);
            e.push_back(0x00);
            e.insert(e.end(), t.begin(), t.end());
            return e;
        };
        struct Raw { const char* what; Bytes em; int expect; };
        // Only the last digest byte is altered. Padding and DigestInfo stay valid, so nothing but
        // the digest comparison can reject this message.
        Bytes wrongDigest = em(0x01, sha1Info, 20, 0);
        wrongDigest.back() ^= 0x80;
        // The well-formed row is the control: it shows that the raw route yields an acceptable
        // signature, so a refusal of the others comes from the part that was broken.
        const Raw raws[] = {
            {"well formed", em(0x01, sha1Info, 20, 0), 0},
            {"block type 2", em(0x02, sha1Info, 20, 0), -1},
            {"SHA-256 DigestInfo", em(0x01, sha256Info, 32, 0), -1},
            {"trailing garbage", em(0x01, sha1Info, 20, 1), -1},
            {"other digest", wrongDigest, -1},
        };
        for (const auto& r : raws) {
            WriteBytes(env.dir() / "em", r.em);
            // With padding mode none, -decrypt is the bare private-key operation. Openssl then
            // neither adds nor checks padding, which lets malformed messages through to be signed.
            ASSERT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + key.pem + " -pkeyopt rsa_padding_mode:none -in " +
                          env.dir() / "em -out " + env.dir() / "rawsig"),
                      0)
                << r.what;
            Bytes rs = ReadBytes(env.dir() / "rawsig");
            rs.insert(rs.begin(), 256 - rs.size(), 0);
            EXPECT_EQ(uce::RSA_VerifyWithKeyText(uce::kKeyId, digest, rs.data(), kt(text)), r.expect) << r.what;
        }
    }
}

// An RSA key whose modulus is exactly k bytes long, with e = 65537, and its private exponent: small
// enough that an encoded message of exactly 7 padding bytes fills it.
struct SmallKey {
    // The public half, in the form RSA_PublicVerify takes; n and d serve the signing side.
    uce::PublicKey pub;
    BIGNUM* n = BN_new();
    BIGNUM* d = BN_new();
    // The struct owns both numbers through raw pointers, so a copy would free them twice; smallKey
    // therefore hands it out in a unique_ptr. The private exponent is wiped as it is freed.
    ~SmallKey() {
        BN_free(n);
        BN_clear_free(d);
    }
    // s = em^d mod n, right-aligned in the 256-byte signature field.
    Bytes sign(const Bytes& em) const {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* m = BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr);
        BN_mod_exp(m, m, d, n, ctx);
        Bytes sig(256);
        // The padded conversion writes exactly 256 bytes with zeros in front, where BN_bn2bin
        // would write only the significant bytes at the start of the buffer.
        BN_bn2binpad(m, sig.data(), 256);
        BN_free(m);
        BN_CTX_free(ctx);
        return sig;
    }
};

// Two primes of k * 4 bits each make a modulus of k * 8 bits. For k = 46 that is two 184-bit
// primes and a 368-bit modulus. Returns null if no attempt gives a usable key, so callers must
// test the pointer.
std::unique_ptr<SmallKey> smallKey(size_t k) {
    auto key = std::make_unique<SmallKey>();
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *phi = BN_new(), *e = BN_new(), *p1 = BN_new(), *q1 = BN_new();
    BN_set_word(e, 65537);
    bool ok = false;
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
        BN_generate_prime_ex(p, static_cast<int>(k * 4), 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q, static_cast<int>(k * 4), 0, nullptr, nullptr, nullptr);
        BN_mul(key->n, p, q, ctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        // The length is checked first, and the inverse exists only if e shares no factor with phi.
        // When either fails, the loop draws new primes.
        ok = static_cast<size_t>(BN_num_bytes(key->n)) == k && BN_mod_inverse(key->d, e, phi, ctx) != nullptr;
    }
    key->pub.modulus.resize(k);
    BN_bn2bin(key->n, key->pub.modulus.data());
    key->pub.exponent = {0x01, 0x00, 0x01};
    key->pub.k = k;
    for (BIGNUM* b : {p, q, phi, e, p1, q1}) BN_clear_free(b);
    BN_CTX_free(ctx);
    // The other numbers are freed before this point on both outcomes; n and d go with the key
    // object.
    return ok ? std::move(key) : nullptr;
}

TEST(PackageSignature, PaddingNeedsEightFFBytesAndTheZeroSeparator) {
    uint8_t digest[20];
    uce::SHA1_Digest("signed bytes", 12, digest);
    // The DigestInfo prefix of 15 bytes and the 20-byte digest make 35 bytes, so an encoded
    // message here is 38 bytes plus the number of FF bytes.
    Bytes t = FromHex("3021300906052b0e03021a05000414");
    t.insert(t.end(), digest, digest + 20);
    const auto em = [&](size_t ffCount, bool separator) {
        Bytes e = {0x00, 0x01};
        e.insert(e.end(), ffCount, 0xFF);
        e.push_back(separator ? 0x00 : 0x5A);  // a byte in the separator's place
        e.insert(e.end(), t.begin(), t.end());
        return e;
    };
    // Each key is exactly as long as its encoded message, so only the padding itself is at fault.
    struct Case { const char* what; size_t ffCount; bool separator; int expect; };
    // The messages are 46, 45 and 47 bytes long. The first row is the control at the minimum FF
    // count. The third has more FF bytes than needed, so the missing separator is the only reason
    // left to refuse it.
    const Case cases[] = {
        {"eight FF bytes", 8, true, 0},
        {"only seven FF bytes", 7, true, -1},
        {"another byte where the 00 separator belongs", 9, false, -1},
    };
    for (const auto& c : cases) {
        const Bytes message = em(c.ffCount, c.separator);
        const auto key = smallKey(message.size());
        // Key generation can fail, and the key is dereferenced right after.
        ASSERT_TRUE(key) << c.what;
        EXPECT_EQ(uce::RSA_PublicVerify(digest, 20, key->sign(message).data(), 256, key->pub, uce::kHashSha1), c.expect)
            << c.what;
    }
}

// Compares the whole captured standard output, so blank lines and spelling are part of what is
// fixed here: a change to the printed text breaks this test even if the verdict stays right.
TEST(PackageSignature, VerifyPrintsItsLines) {
    testsupport::TestEnv env;
    const KeyFixture key = loadKey(FixtureKey("test_1024_e65537.pem"), "010001");
    Bytes data = RandomBytes(3000, 4);
    WriteBytes(env.dir() / "data", data);
    ASSERT_EQ(Shell("openssl dgst -sha1 -sign " + key.pem + " -out " + env.dir() / "sig " + env.dir() / "data"), 0);
    Bytes sig = ReadBytes(env.dir() / "sig");
    sig.insert(sig.begin(), 256 - sig.size(), 0);
    data.insert(data.end(), sig.begin(), sig.end());  // signed bytes, then the signature
    const std::string text = key.keyText();
    testing::internal::CaptureStdout();
    // The length passed is that of the whole buffer, 3256 bytes, and the signature pointer marks
    // where the 3000 signed bytes end.
    EXPECT_EQ(uce::VerifyPackageSignature(data.data(), data.size(), data.data() + 3000, kt(text)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nRSA signature verified by the usage of public key.\nAuthentication of the binary file successfull.\n\n");
    // Changes one bit of the signed bytes after signing and leaves the signature alone, so the key
    // is still read but the digest no longer matches.
    data[10] ^= 0x04;
    testing::internal::CaptureStdout();
    EXPECT_EQ(uce::VerifyPackageSignature(data.data(), data.size(), data.data() + 3000, kt(text)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\ncould not verify signature using public key\n\nRSA verification failed.\n");
    testing::internal::CaptureStdout();
    // Without a p00 line the key cannot be read at all, which prints a different first line from a
    // signature that does not match.
    EXPECT_EQ(uce::VerifyPackageSignature(data.data(), data.size(), data.data() + 3000, kt("[12345678]\np01=03\n")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\ncould not get public key\n\nRSA verification failed.\n");
}

// Each row gives a key text and how many of its bytes are available. Rows that parse must all
// yield the same key, however the text was laid out.
TEST(PackageKeyText, Table) {
    const KeyFixture key = loadKey(FixtureKey("test_1024_e65537.pem"), "010001");
    const std::string m = key.modulusHex, e = key.exponentHex;
    std::string lower = m;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case { const char* what; std::string text; size_t available; bool ok; };
    const std::string lf = key.keyText();
    // Lengths of 1000 are cut to the text size below. The beyond-535 row puts p01 at offset 573:
    // 11 bytes of section line, 261 of p00 and 301 of filler. The last row stops at 200, inside
    // the p00 value, which runs to offset 271. The leading-zero row has 500 digits, under the
    // value limit, and must still give the short modulus.
    const Case cases[] = {
        {"LF", lf, lf.size(), true},
        {"CR LF", key.keyText("\r\n"), 1000, true},
        {"lone CR ends the text", "[12345678]\np00=" + m + "\rp01=" + e + "\n", 1000, false},
        {"any 8 characters in the brackets", "[abcdefgh]\np00=" + m + "\np01=" + e + "\n", 1000, true},
        {"9-character section line", "[1234567]\np00=" + m + "\np01=" + e + "\n", 1000, false},
        {"11-character section line", "[123456789]\np00=" + m + "\np01=" + e + "\n", 1000, false},
        {"lines before the section and empty lines", "junk\n\n[12345678]\n\n\np00=" + m + "\n\np01=" + e + "\n", 1000, true},
        {"p00 missing", "[12345678]\np02=" + m + "\np01=" + e + "\n", 1000, false},
        {"p01 missing", "[12345678]\np00=" + m + "\n", 1000, false},
        {"odd digit count", "[12345678]\np00=" + m.substr(1) + "\np01=" + e + "\n", 1000, false},
        {"not a hex digit", "[12345678]\np00=" + m.substr(0, 10) + "G" + m.substr(11) + "\np01=" + e + "\n", 1000, false},
        {"lower case", "[12345678]\np00=" + lower + "\np01=" + e + "\n", 1000, true},
        {"leading zero bytes", "[12345678]\np01=" + e + "\np00=" + std::string(244, '0') + m + "\n", 1000, true},
        {"p000= is another name", "[12345678]\np000=00\np00=" + m + "\np01=" + e + "\n", 1000, true},
        {"a new section ends the search", "[12345678]\np00=" + m + "\n[other]\np01=" + e + "\n", 1000, false},
        {"p01 beyond byte 535", "[12345678]\np00=" + m + "\n" + std::string(300, 'x') + "\np01=" + e + "\n", 1000, false},
        {"key part shorter than its lines", lf, 200, false},
    };
    for (const auto& c : cases) {
        uce::PublicKey pk;
        const int rc = uce::RSA_ReadPublicKey(uce::kKeyId, &pk, uce::MakeKeyText(c.text.data(), std::min(c.available, c.text.size())));
        EXPECT_EQ(rc == 0, c.ok) << c.what;
        // The contents are compared only for an expected success; a wrong verdict has already been
        // reported above.
        if (rc == 0 && c.ok) {
            // Both sides go through Hex, so the comparison does not depend on the digit case of
            // the key text.
            EXPECT_EQ(Hex(pk.modulus), Hex(FromHex(lower))) << c.what;
            EXPECT_EQ(Hex(pk.exponent), "010001") << c.what;
            EXPECT_EQ(pk.k, key.k) << c.what;
        }
    }
    // Values of 513 characters or more count as missing.
    std::string value;
    uint8_t bytes[300];
    // 512 digits are exactly 256 bytes. 513 is over the limit but also odd, so 514 shows that
    // length alone causes the refusal. The longest text is 530 bytes, so the 535-byte window plays
    // no part.
    for (size_t digits : {512u, 513u, 514u}) {
        const std::string t = "[12345678]\np00=" + std::string(digits, '0') + "\n";
        EXPECT_EQ(uce::KeyText_ReadValue(uce::kKeyId, "p00", &value, uce::kKeyValueLimit, kt(t)), digits < 513 ? digits : 0u);
        // Leading zeros count here: 512 zero digits give all 256 bytes, unlike the modulus read
        // above, which loses its leading zeros.
        EXPECT_EQ(uce::KeyText_ReadHexValue(uce::kKeyId, "p00", bytes, 256, kt(t)), digits < 513 ? 256u : 0u);
    }
    // A 2048-bit modulus with exponent 3 fills the 535 bytes exactly.
    const KeyFixture big = loadKey(DemoKey(), "03");
    // The sum is 11 bytes for the section line, 517 for p00 (4 + 512 + 1) and 7 for p01.
    ASSERT_EQ(big.keyText().size(), 535u);
    uce::PublicKey pk;
    // The extra text starts right after byte 535 and must not disturb the p01 line that ends
    // there.
    EXPECT_EQ(uce::RSA_ReadPublicKey(uce::kKeyId, &pk, kt(big.keyText() + "trailing bytes past the window")), 0);
    EXPECT_EQ(pk.k, 256u);
}

}  // namespace
