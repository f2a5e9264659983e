// Fuzzes the package open (magic scan, header, offsets, decipher, key text) and the hand-over
// that follows it. The first byte picks how the input is used:
//   0: the bytes as a whole package file;
//   1: kind, header length (2 bytes), header bytes and body, made into a package of that kind
//      with a matching CRC (and enciphered for even kinds), so the checks behind the CRC are reached;
//   2: a key text and a signature for the key-text parser and the RSA check.
#include "package_builder.h"
#include "package_crypto.h"
#include "package_format.h"
#include "package_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

volatile unsigned sink;

int touch(int, const char* name, const void* data, int size, int, int, int) {
    // Reading the first and last byte of every handed-over part lets the sanitizer see any part
    // that points outside the package.
    if (name) sink = sink + static_cast<unsigned>(std::strlen(name));
    if (data && size > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        sink = sink + p[0] + p[size - 1];
    }
    return 0;
}

void useOpenPackage() {
    char version[256];
    UCE_OperationEntry ops[32];
    UCE_GetVersionString(version);
    UCE_GetOperationList(ops);
    UCE_DeliverToMemory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // The verifier's lines on standard output would drown the fuzzer's own.
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    if (size < 1) return 0;
    auto& reader = uce::PackageReader::Instance();
    reader.SetCallback(&touch);
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        if (reader.OpenMemory(data, size, "fuzz.ucc") >= 0) useOpenPackage();
        reader.Close();
    } else if (mode == 1) {
        if (size < 3) return 0;
        const int kind = 1 + data[0] % 8;
        size_t given = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (uce::kHeaderRest + 1);
        data += 3;
        size -= 3;
        if (given > size) given = size;
        mkpackage::Bytes stream(data, data + given);
        stream.resize(uce::kHeaderRest, 0);
        const mkpackage::Bytes body(data + given, data + size);
        stream.insert(stream.end(), body.begin(), body.end());
        UCE_PackageHeader h{};
        uce::MagicBytes(kind, reinterpret_cast<uint8_t*>(h.magic));
        std::memcpy(reinterpret_cast<uint8_t*>(&h) + uce::kMagicSize, stream.data(), uce::kHeaderRest);
        h.checkValue = uce::Crc30(reinterpret_cast<const uint8_t*>(&h), UCE_CRC_BITS);
        std::memcpy(stream.data() + uce::kHeaderRest - 4, &h.checkValue, 4);
        mkpackage::Bytes file(h.magic, h.magic + uce::kMagicSize);
        if (uce::IsEncipheredKind(kind)) {
            // Read from the settings file once, not at every input.
            static const auto key = mkpackage::DefaultAesKey();
            static const auto iv = mkpackage::DefaultAesIv();
            const auto cipher = mkpackage::Encipher(stream, key, iv);
            file.insert(file.end(), cipher.begin(), cipher.end());
        } else {
            file.insert(file.end(), stream.begin(), stream.end());
        }
        if (reader.OpenMemory(file.data(), file.size(), "fuzz.ucc") >= 0) useOpenPackage();
        reader.Close();
    } else {
        const size_t split = size > 256 ? size - 256 : size;
        const uce::KeyText kt = uce::MakeKeyText(data, split);
        uce::PublicKey key;
        if (uce::RSA_ReadPublicKey(uce::kKeyId, &key, kt) == 0 && size - split == 256) {
            uint8_t digest[20] = {};
            uce::RSA_PublicVerify(digest, 20, data + split, 256, key, uce::kHashSha1);
            uce::KeyFingerprint(key);
        }
    }
    return 0;
}
