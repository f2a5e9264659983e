// The C interface: each function forwards to the process's reader and lets nothing escape.
#include "package_format.h"
#include "package_reader.h"
#include "uce.h"

#include <algorithm>
#include <cstring>

using uce::PackageReader;

namespace {

// Exceptions must not cross into C callers, so any throw becomes onError. R is deduced from
// onError alone and the result of f is converted to it, which is why the callers cast their status
// constants to int.
template <typename F, typename R>
R guarded(F&& f, R onError) noexcept {
    try {
        return f();
    } catch (...) {
        return onError;
    }
}

// Returns string literals, so the pointer stays valid for good. Codes without a case, such as -14
// to -20, get the default text.
const char* statusText(int code) {
    switch (code) {
        case 0: return "Begin of extracting";
        case 1: return "Extracting in progress";
        case 2: return "End of extracting";
        case 3: return "Startup status";
        case 4: return "Searching for header";
        case 5: return "Operation list read correctly";
        case 6: return "Version string read correctly";
        case 7: return "Extraxting to memory";
        case -1: return "CRC does not match";
        case -2: return "The name of package is the same as a part of it. Name of a part is changed.";
        case -3: return "Can not find header";
        case -4: return "Can not read a header from file";
        case -5: return "Can not read current position of file pointer";
        case -6: return "Can not open and create a new file";
        case -7: return "Can not read from file";
        case -8: return "Can not write to file";
        case -9: return "Specified path could not be found. Chdir error";
        case -10: return "Can not create directory. Can not find a path";
        case -11: return "Can not open a file";
        case -12: return "Can not read current directory";
        case -13: return "Error while creating directory";
        case -21: return "CreateFileMapping failed";
        case -22: return "CreateFileMapping failed, objet already exists";
        case -23: return "Could not map view of file";
        case -24: return "Could not read or find header from maped file";
        case -25: return "UnmapViewOfFile failed";
        case -26: return "CloseHandle failed";
        case -27: return "Verification failed";
        case -28: return "Decryption failed";
        case -29: return "There are some not crypted files before header, package is not correctly created";
        default: return "Unrecognized status";
    }
}

}  // namespace

extern "C" {

void UCE_SetCallback(UCE_ProgressCallback callback) { PackageReader::Instance().SetCallback(callback); }

int UCE_OpenPackage(const char* path) {
    return guarded([&] { return PackageReader::Instance().Open(path); }, static_cast<int>(UCE_CannotOpenFile));
}

int UCE_GetVersionString(char* out) {
    return guarded([&] { return PackageReader::Instance().GetVersionString(out); }, static_cast<int>(UCE_NoHeaderInMapping));
}

int UCE_GetOperationList(UCE_OperationEntry* out) {
    return guarded([&] { return PackageReader::Instance().GetOperationList(out); }, static_cast<int>(UCE_NoHeaderInMapping));
}

int UCE_Extract(const char* folder) {
    // The folder matters only for the kinds written as files (1, 2, 5, 6). Kinds 3, 4, 7 and 8
    // hand out pointers through the callback and ignore it, and another kind returns 0.
    return guarded([&] { return PackageReader::Instance().Extract(folder); }, static_cast<int>(UCE_CannotWriteFile));
}

int UCE_ExtractToFiles(const char* folder) {
    return guarded([&] { return PackageReader::Instance().ExtractToFiles(folder); }, static_cast<int>(UCE_CannotWriteFile));
}

int UCE_DeliverToMemory(void) {
    // The fallback argument is evaluated before the delivery starts, so a throw returns the status
    // held beforehand, not one set on the way.
    return guarded([&] { return PackageReader::Instance().DeliverToMemory(); }, PackageReader::Instance().status());
}

int UCE_GetStatusText(int code, char* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    const char* text = statusText(code);
    // One byte is kept for the terminator and longer text is cut: with outSize 10, "Begin of
    // extracting" becomes its first 9 characters and a NUL.
    const size_t n = std::min(std::strlen(text), outSize - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return 0;
}

bool UCE_ClosePackage(void) {
    return guarded([&] { return PackageReader::Instance().Close(); }, false);
}

void UCE_Reset(void) { PackageReader::Instance().Reset(); }

int64_t UCE_FindMagicInMemory(const void* data, uint64_t length) {
    return guarded([&] { return PackageReader::Instance().FindMagicInMemory(data, length); }, static_cast<int64_t>(-1));
}

uint32_t UCE_CRC30(const void* data, uint16_t bitCount) {
    // The length counts bits, not bytes, and its 16-bit type limits one call to 65535 bits. Null
    // data is taken as zero bits, so the pointer is not read.
    return uce::Crc30(static_cast<const uint8_t*>(data), data ? bitCount : 0);
}

int UCE_MakePath(const char* path) {
    // The fallback equals MakePath's own failure value. Only a failure MakePath detects itself
    // also sets the status, so after a throw the status may be an older one.
    return guarded([&] { return PackageReader::Instance().MakePath(path); }, -1);
}

// Depends on the number alone and needs no open package. Both ends of the range count: 31 and 36
// are skipped types, 30 and 37 are not.
bool UCE_IsSkippedPartType(uint32_t type) { return type == 18 || type == 19 || (type >= 31 && type <= 36); }

int UCE_GetKind(void) { return PackageReader::Instance().kind(); }
int UCE_GetStatus(void) { return PackageReader::Instance().status(); }

}  // extern "C"
