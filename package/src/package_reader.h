#pragma once
// The one package reader of the process: the state behind the UCE_ functions.
#include "package_crypto.h"
#include "uce.h"

#include <cstdint>
#include <string>

namespace uce {

class PackageReader {
public:
    static PackageReader& Instance();

    void SetCallback(UCE_ProgressCallback callback) { callback_ = callback; }
    int Open(const char* path);
    // The same checks over bytes already in memory (borrowed until Close or the next open);
    // packageName stands for the file's own name.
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
    int openView(const uint8_t* view, uint64_t length);
    int openEnciphered(const uint8_t* view, uint64_t length, uint64_t pos);
    int openPlain(const uint8_t* view, uint64_t length, uint64_t pos);
    int fail(int code);
    bool releaseView();
    void releaseAll();
    bool headerLoaded() const { return header_.checkValue != 0; }
    bool headerTextsTerminated() const;
    bool deliverable(uint32_t index) const;
    bool deliverablePartsInside(uint64_t base, uint64_t end) const;
    void report(int status, const char* name, const void* data, int size, int type, int partPercent, int totalPercent);

    UCE_PackageHeader header_{};
    int kind_ = 0;
    int valid_ = 0;
    int status_ = UCE_StartupStatus;
    int fd_ = -1;
    const uint8_t* view_ = nullptr;
    uint64_t viewLength_ = 0;
    bool viewMapped_ = false;  // false: borrowed memory
    PlainBuffer plain_;
    const uint8_t* dataBase_ = nullptr;
    uint64_t dataLength_ = 0;
    std::string packageName_;
    UCE_ProgressCallback callback_ = nullptr;
};

// Part names become file names: only plain names inside the folder.
bool IsSafePartName(const char* name);

}  // namespace uce
