#include "package_reader.h"

#include "package_format.h"
#include "package_settings.h"

#include <bit>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uce {

static_assert(std::endian::native == std::endian::little, "the package header is copied as little-endian bytes");

namespace {
// Offsets are 32-bit in the format; a larger file cannot be addressed by it.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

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

bool PackageReader::releaseView() {
    bool ok = true;
    if (view_ && viewMapped_ && munmap(const_cast<uint8_t*>(view_), viewLength_) != 0) {
        status_ = UCE_UnmapFailed;
        ok = false;
    }
    view_ = nullptr;
    viewLength_ = 0;
    viewMapped_ = false;
    if (fd_ >= 0 && ::close(fd_) != 0) {
        status_ = UCE_CloseHandleFailed;
        ok = false;
    }
    fd_ = -1;
    return ok;
}

void PackageReader::releaseAll() {
    releaseView();
    FreeIfSet(&plain_);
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

int PackageReader::Open(const char* path) {
    Reset();
    releaseAll();
    if (!path) return fail(UCE_CannotOpenFile);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(UCE_CannotOpenFile);
    fd_ = fd;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxFileSize)
        return fail(UCE_MappingFailed);
    const auto length = static_cast<uint64_t>(st.st_size);
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return fail(UCE_MapViewFailed);
    madvise(view, length, MADV_SEQUENTIAL);
    view_ = static_cast<const uint8_t*>(view);
    viewLength_ = length;
    viewMapped_ = true;
    packageName_ = baseName(path);
    return openView(view_, length);
}

int PackageReader::OpenMemory(const uint8_t* data, uint64_t length, const std::string& packageName) {
    Reset();
    releaseAll();
    if (!data || length == 0 || length > kMaxFileSize) return fail(UCE_MappingFailed);
    view_ = data;
    viewLength_ = length;
    viewMapped_ = false;
    packageName_ = packageName;
    return openView(data, length);
}

int PackageReader::openView(const uint8_t* view, uint64_t length) {
    valid_ = 0;
    const int64_t pos = FindMagicInMemory(view, length);
    if (pos >= 0 && IsEncipheredKind(kind_)) return openEnciphered(view, length, static_cast<uint64_t>(pos));
    return openPlain(view, length, pos < 0 ? length : static_cast<uint64_t>(pos));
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

int PackageReader::openPlain(const uint8_t* view, uint64_t length, uint64_t pos) {
    if (kind_ != 0 && length - pos >= UCE_HEADER_SIZE) {
        std::memcpy(&header_, view + pos, UCE_HEADER_SIZE);
        if (UCE_CRC30(&header_, UCE_CRC_BITS) != header_.checkValue) return fail(UCE_CrcMismatch);
        // The CRC covers only the first entries: everything else is checked against the file.
        if (header_.partCount == 0 || header_.partCount > UCE_MAX_PARTS || !headerTextsTerminated() ||
            !deliverablePartsInside(0, length))
            return fail(UCE_CrcMismatch);
        valid_ = 1;
    }
    dataBase_ = view;
    dataLength_ = length;
    return kind_;
}

int PackageReader::openEnciphered(const uint8_t* view, uint64_t length, uint64_t pos) {
    const uint64_t cipherLength = length - pos - kMagicSize;
    // Too short for the header, the signature and the cipher's tail: nothing to decipher.
    if (cipherLength < kHeaderRest + kSignatureSize + kCipherTail) return fail(UCE_DecryptionFailed);
    const PackageSecrets secrets = LoadPackageSecrets();
    if (!secrets.usable) {
        PrintLine(("\nThe package cannot be deciphered: the settings' " + secrets.problem + ".\n").c_str());
        return fail(UCE_DecryptionFailed);
    }
    size_t plainLength = 0;
    uint8_t digest[20];
    if (DecipherPackageData(view + pos + kMagicSize, cipherLength, secrets.key, secrets.iv, &plain_, &plainLength,
                            digest) != 0)
        return fail(UCE_DecryptionFailed);
    const uint64_t L = plainLength;
    std::memcpy(header_.magic, view + pos, kMagicSize);
    std::memcpy(reinterpret_cast<uint8_t*>(&header_) + kMagicSize, plain_.get(), kHeaderRest);
    if (UCE_CRC30(&header_, UCE_CRC_BITS) != header_.checkValue) return fail(UCE_CrcMismatch);
    valid_ = 1;
    // Only the deciphered copy is used from here on.
    releaseView();
    if (header_.partCount > UCE_MAX_PARTS || !headerTextsTerminated()) return fail(UCE_CrcMismatch);

    const uint8_t* plain = plain_.get();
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
        keyText = MakeKeyText(plain + keyOffset, keyLength);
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
    // Enciphered kinds answer false here (their view went at the open); callers take any
    // non-negative answer as success.
    const bool result = !plain_ && releaseView();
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
