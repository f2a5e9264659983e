#pragma once
// The one package reader of the process: the state behind the UCE_ functions.
#include "package_crypto.h"
#include "uce.h"

#include <cstdint>
#include <string>
#include <vector>

namespace uce {

class PackageReader {
public:
    static PackageReader& Instance();

    void SetCallback(UCE_ProgressCallback callback) { callback_ = callback; }
    int Open(const char* path);
    // The same checks over bytes already in memory (copied); packageName stands for the file's
    // own name.
    int OpenMemory(const uint8_t* data, uint64_t length, const std::string& packageName);
    bool Close();
    void Reset();

    int GetVersionString(char* out);
    int GetOperationList(UCE_OperationEntry* out);
    int Extract(const char* folder);
    int ExtractToFiles(const char* folder);
    int DeliverToMemory();
    int64_t FindMagicInMemory(const void* data, uint64_t length);
    int MakePath(const char* path);

    int kind() const { return kind_; }
    int status() const { return status_; }
    const UCE_PackageHeader& header() const { return header_; }

private:
    PackageReader() = default;
    bool scanFile(uint64_t length, int64_t* pos);
    bool readAt(uint64_t offset, void* out, uint64_t size) const;
    bool loadImage(uint64_t from, uint64_t length, bool secret);
    int openEnciphered(uint8_t* at, uint64_t available, uint64_t pos);
    int openPlain(uint64_t length, uint64_t pos);
    int fail(int code);
    bool releaseFile();
    void releaseAll();
    int writePart(int out, uint64_t offset, uint64_t size, std::vector<uint8_t>& bounce);
    bool headerLoaded() const { return header_.checkValue != 0; }
    bool headerTextsTerminated() const;
    bool deliverable(uint32_t index) const;
    bool deliverablePartsInside(uint64_t base, uint64_t end) const;
    void report(int status, const char* name, const void* data, int size, int type, int partPercent, int totalPercent);

    UCE_PackageHeader header_{};
    int kind_ = 0;
    int valid_ = 0;
    int status_ = UCE_StartupStatus;
    int fd_ = -1;  // plain file kinds: the package file, read piece by piece while parts are written
    // Private bytes of the package: the whole file for in-memory kinds, the bytes from the magic on
    // (deciphered in place) for enciphered kinds; none for plain file kinds.
    PlainBuffer image_;
    bool deciphered_ = false;
    const uint8_t* dataBase_ = nullptr;  // null: parts are read from fd_
    uint64_t dataLength_ = 0;
    std::string packageName_;
    UCE_ProgressCallback callback_ = nullptr;
};

// Part names become file names: only plain names inside the folder.
bool IsSafePartName(const char* name);

}  // namespace uce
