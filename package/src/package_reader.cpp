#include "package_reader.h"

#include "package_format.h"
#include "package_settings.h"
#include "platform/file_io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uce {

static_assert(std::endian::native == std::endian::little, "the package header is copied as little-endian bytes");

namespace {
// Offsets are 32-bit in the format; a larger file cannot be addressed by it.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;
// The magic scan reads the file in windows of this size.
constexpr uint64_t kScanWindow = 4u << 20;

std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

PackageReader& PackageReader::Instance() {
    static PackageReader reader;
    return reader;
}

void PackageReader::report(int status, const char* name, const void* data, int size, int type, int partPercent,
                           int totalPercent) {
    if (callback_) callback_(status, name, data, size, type, partPercent, totalPercent);
}

void PackageReader::Reset() { std::memset(&header_, 0, sizeof header_); }

bool PackageReader::releaseFile() {
    const bool ok = fd_ < 0 || ::close(fd_) == 0;
    if (!ok) status_ = UCE_CloseHandleFailed;
    fd_ = -1;
    return ok;
}

void PackageReader::releaseAll() {
    releaseFile();
    image_.reset();
    deciphered_ = false;
    dataBase_ = nullptr;
    dataLength_ = 0;
}

int PackageReader::fail(int code) {
    // A failed open holds nothing and leaves no header behind to be read.
    releaseAll();
    Reset();
    valid_ = 0;
    status_ = code;
    return code;
}

bool PackageReader::readAt(uint64_t offset, void* out, uint64_t size) const {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 30));
        const ssize_t n = ::pread(fd_, p, chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A file cut short by someone else ends here with a status, never with a fault.
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

bool PackageReader::loadImage(uint64_t from, uint64_t length, bool secret) {
    // Private bytes: nobody can take them away under us, as they could a mapping of the file.
    const uint64_t size = length - from;
    auto* raw = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!raw) return false;
    image_ = PlainBuffer(raw, WipingFree{secret ? size : 0});
    return readAt(from, raw, size);
}

int PackageReader::Open(const char* path) {
    Reset();
    releaseAll();
    if (!path) return fail(UCE_CannotOpenFile);
    // Opened without blocking and accepted only as a regular file: a FIFO or a device never stalls
    // the open.
    int fd = -1;
    uint64_t length = 0;
    switch (platform::OpenRegularFileForRead(path, kMaxFileSize, fd, length)) {
        case platform::OpenReadResult::Ok: break;
        case platform::OpenReadResult::OpenFailed: return fail(UCE_CannotOpenFile);
        case platform::OpenReadResult::NotRegular:
        case platform::OpenReadResult::TooLarge: return fail(UCE_MappingFailed);
    }
    fd_ = fd;
    if (length == 0) return fail(UCE_MappingFailed);
    packageName_ = baseName(path);
    int64_t pos = -1;
    if (!scanFile(length, &pos)) return fail(UCE_CannotReadFile);
    if (pos >= 0 && (IsEncipheredKind(kind_) || IsInMemoryKind(kind_))) {
        // Enciphered kinds need the bytes from the magic on, in-memory kinds hand out pointers into
        // the whole file: both are read once into private memory, and the file is let go.
        const uint64_t from = IsEncipheredKind(kind_) ? static_cast<uint64_t>(pos) : 0;
        uint8_t magic[kMagicSize];
        MagicBytes(kind_, magic);
        if (!loadImage(from, length, IsEncipheredKind(kind_)) ||
            std::memcmp(image_.get() + (static_cast<uint64_t>(pos) - from), magic, kMagicSize) != 0)
            return fail(UCE_CannotReadFile);
        releaseFile();
        if (IsEncipheredKind(kind_)) return openEnciphered(image_.get(), length - from, static_cast<uint64_t>(pos));
    }
    return openPlain(length, pos < 0 ? length : static_cast<uint64_t>(pos));
}

bool PackageReader::scanFile(uint64_t length, int64_t* pos) {
    kind_ = 0;
    *pos = -1;
    if (length < kMagicSize) return true;
    status_ = UCE_SearchingForHeader;
    std::function<void(int)> progress;
    if (callback_)
        progress = [this](int percent) { report(UCE_SearchingForHeader, "", nullptr, 0, 0, percent, 0); };
    MagicScan scan(length, progress);
    std::vector<uint8_t> window(static_cast<size_t>(std::min(length, kScanWindow)));
    for (uint64_t start = 0;;) {
        const uint64_t n = std::min<uint64_t>(window.size(), length - start);
        if (!readAt(start, window.data(), n)) return false;
        int kind = 0;
        const int64_t at = scan.Feed(window.data(), start, n, &kind);
        if (at >= 0) {
            kind_ = kind;
            *pos = at;
            return true;
        }
        if (start + n >= length) return true;
        start = scan.Next();
    }
}

int PackageReader::OpenMemory(const uint8_t* data, uint64_t length, const std::string& packageName) {
    Reset();
    releaseAll();
    if (!data || length == 0 || length > kMaxFileSize) return fail(UCE_MappingFailed);
    auto* raw = static_cast<uint8_t*>(std::malloc(length));
    if (!raw) return fail(UCE_MappingFailed);
    image_ = PlainBuffer(raw, WipingFree{length});
    std::memcpy(raw, data, length);
    packageName_ = packageName;
    const int64_t pos = FindMagicInMemory(raw, length);
    if (pos >= 0 && IsEncipheredKind(kind_))
        return openEnciphered(raw + pos, length - static_cast<uint64_t>(pos), static_cast<uint64_t>(pos));
    return openPlain(length, pos < 0 ? length : static_cast<uint64_t>(pos));
}

bool PackageReader::headerTextsTerminated() const {
    const auto terminated = [](const char* field) { return std::memchr(field, 0, UCE_NAME_SIZE) != nullptr; };
    for (uint32_t i = 0; i < header_.partCount; ++i)
        if (!terminated(header_.parts[i].name)) return false;
    for (const auto& op : header_.operations)
        if (!terminated(op.text)) return false;
    return terminated(header_.version);
}

bool PackageReader::deliverable(uint32_t i) const {
    if (i >= header_.partCount) return false;
    const uint32_t t = header_.parts[i].type;
    return !UCE_IsSkippedPartType(t) && t != UCE_PART_KEY_TEXT && t != UCE_PART_NEVER_DELIVERED;
}

// Every part that is ever handed over lies in [0, end) once base is taken off its offset, and
// fits the callback's int size when it is handed over in memory.
bool PackageReader::deliverablePartsInside(uint64_t base, uint64_t end) const {
    for (uint32_t i = 0; i < header_.partCount; ++i) {
        if (!deliverable(i)) continue;
        const auto& p = header_.parts[i];
        const int64_t off = static_cast<int64_t>(p.offset) - static_cast<int64_t>(base);
        if (off < 0 || static_cast<uint64_t>(off) + p.size > end) return false;
        if (IsInMemoryKind(kind_) && p.size > INT32_MAX) return false;
    }
    return true;
}

int PackageReader::openPlain(uint64_t length, uint64_t pos) {
    valid_ = 0;
    if (kind_ != 0 && length - pos >= UCE_HEADER_SIZE) {
        if (image_)
            std::memcpy(&header_, image_.get() + pos, UCE_HEADER_SIZE);
        else if (!readAt(pos, &header_, UCE_HEADER_SIZE))
            return fail(UCE_CannotReadFile);
        if (UCE_CRC30(&header_, UCE_CRC_BITS) != header_.checkValue) return fail(UCE_CrcMismatch);
        // The CRC covers only the first entries: everything else is checked against the file.
        if (header_.partCount > UCE_MAX_PARTS || !headerTextsTerminated() ||
            !deliverablePartsInside(0, length))
            return fail(UCE_CrcMismatch);
        valid_ = 1;
    }
    // File kinds read their parts from the file when they are written out (dataBase_ stays null).
    dataBase_ = image_.get();
    dataLength_ = length;
    return kind_;
}

int PackageReader::openEnciphered(uint8_t* at, uint64_t available, uint64_t pos) {
    valid_ = 0;
    const uint64_t cipherLength = available - kMagicSize;
    // Too short for the header, the signature and the cipher's tail: nothing to decipher.
    if (cipherLength < kHeaderRest + kSignatureSize + kCipherTail) return fail(UCE_DecryptionFailed);
    const PackageSecrets secrets = LoadPackageSecrets();
    if (!secrets.usable) {
        PrintLine(("\nThe package cannot be deciphered: the settings' " + secrets.problem + ".\n").c_str());
        return fail(UCE_DecryptionFailed);
    }
    size_t plainLength = 0;
    uint8_t digest[20];
    uint8_t* const plain = at + kMagicSize;
    // Deciphered where it lies: the package is held in memory once, not twice.
    deciphered_ = true;
    if (DecipherPackageDataInPlace(plain, cipherLength, secrets.key, secrets.iv, &plainLength, digest) != 0)
        return fail(UCE_DecryptionFailed);
    const uint64_t L = plainLength;
    std::memcpy(header_.magic, at, kMagicSize);
    std::memcpy(reinterpret_cast<uint8_t*>(&header_) + kMagicSize, plain, kHeaderRest);
    if (UCE_CRC30(&header_, UCE_CRC_BITS) != header_.checkValue) return fail(UCE_CrcMismatch);
    valid_ = 1;
    if (header_.partCount > UCE_MAX_PARTS || !headerTextsTerminated()) return fail(UCE_CrcMismatch);

    const uint64_t base = pos + kMagicSize;  // stored offsets count from the start of the file
    const uint64_t signedEnd = L - kSignatureSize;
    const auto rebased = [&](uint32_t i) { return static_cast<int64_t>(header_.parts[i].offset) - static_cast<int64_t>(base); };

    int keyIndex = -1;
    for (uint32_t i = 0; i < header_.partCount; ++i)
        if (header_.parts[i].type == UCE_PART_KEY_TEXT) keyIndex = static_cast<int>(i);
    KeyText keyText;
    uint64_t keyLength = 0;
    if (keyIndex >= 0) {
        const int64_t keyOffset = rebased(static_cast<uint32_t>(keyIndex));
        keyLength = header_.parts[keyIndex].size;
        // The key text must lie inside the signed bytes.
        if (keyOffset < 0 || static_cast<uint64_t>(keyOffset) + keyLength > signedEnd) return fail(UCE_CrcMismatch);
        // The parser looks at its 535-byte window whatever the part's size: only the end of the
        // deciphered bytes bounds it.
        keyText = MakeKeyText(plain + keyOffset, L - static_cast<uint64_t>(keyOffset));
    }
    if (!deliverablePartsInside(base, signedEnd)) return fail(UCE_CrcMismatch);
    // Without entries there is neither a key nor a signature position.
    int64_t signatureAt = -1;
    if (header_.partCount > 0) {
        const uint32_t last = header_.partCount - 1;
        signatureAt = rebased(last) + static_cast<int64_t>(header_.parts[last].size);
        if (signatureAt < 0 || static_cast<uint64_t>(signatureAt) + kSignatureSize > L) signatureAt = -1;
    }
    // Every entry is rebased, the first included, so that a deliverable first entry is read
    // where its bytes are; entries that are never read may wrap and are never used.
    for (uint32_t i = 0; i < header_.partCount; ++i)
        header_.parts[i].offset = static_cast<uint32_t>(header_.parts[i].offset - base);
    dataBase_ = plain;
    dataLength_ = L - keyLength - kSignatureSize;

    // The key travels inside the package, so it proves nothing unless we already trust it.
    PublicKey key;
    const bool keyRead = keyIndex >= 0 && RSA_ReadPublicKey(kKeyId, &key, keyText) == 0;
    if (secrets.trustedKeys.empty()) {
        PrintLine("\nNo trusted package key is configured (settings [package] trusted_key).\n");
        PrintLine("\nRSA verification failed.\n");
        return fail(UCE_VerificationFailed);
    }
    if (keyRead && signatureAt >= 0) {
        const std::string fingerprint = KeyFingerprint(key);
        if (!secrets.Trusts(fingerprint)) {
            PrintLine(("\nThe package's public key is not a trusted package key (key digest " + fingerprint + ").\n").c_str());
            PrintLine("\nRSA verification failed.\n");
            return fail(UCE_VerificationFailed);
        }
    }
    if (signatureAt < 0) {
        if (keyIndex < 0) PrintLine("\ncould not get public key\n");
        PrintLine("\nRSA verification failed.\n");
        return fail(UCE_VerificationFailed);
    }
    if (VerifyPackageDigest(digest, plain + signatureAt, keyText) != 0) return fail(UCE_VerificationFailed);
    return kind_;
}

bool PackageReader::Close() {
    // Enciphered kinds answer false here (their file went at the open); callers take any
    // non-negative answer as success.
    const bool result = !deciphered_ && releaseFile();
    // Forget the header too, so no part pointer or offset outlives the bytes it pointed at.
    releaseAll();
    Reset();
    return result;
}

int64_t PackageReader::FindMagicInMemory(const void* data, uint64_t length) {
    kind_ = 0;
    if (!data || length < kMagicSize) return -1;
    status_ = UCE_SearchingForHeader;
    std::function<void(int)> progress;
    if (callback_)
        progress = [this](int percent) { report(UCE_SearchingForHeader, "", nullptr, 0, 0, percent, 0); };
    int kind = 0;
    const int64_t at = FindMagic(static_cast<const uint8_t*>(data), length, &kind, progress);
    kind_ = kind;
    return at;
}

int PackageReader::GetVersionString(char* out) {
    if (!headerLoaded() || !out) return status_ = UCE_NoHeaderInMapping;
    const size_t n = strnlen(header_.version, UCE_NAME_SIZE - 1);
    std::memcpy(out, header_.version, n);
    out[n] = '\0';
    return status_ = UCE_VersionStringRead;
}

int PackageReader::GetOperationList(UCE_OperationEntry* out) {
    if (!headerLoaded() || !out) return status_ = UCE_NoHeaderInMapping;
    std::memcpy(out, header_.operations, sizeof header_.operations);
    return status_ = UCE_OperationListRead;
}

}  // namespace uce
