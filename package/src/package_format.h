#pragma once
// Byte layout of a package: the magics of the eight kinds, the header CRC-30 and the magic scan.
#include "uce.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace uce {

static_assert(sizeof(UCE_PartEntry) == 268);
static_assert(sizeof(UCE_OperationEntry) == 260);
static_assert(sizeof(UCE_PackageHeader) == UCE_HEADER_SIZE);
static_assert(offsetof(UCE_PackageHeader, operations) == 17172);
static_assert(offsetof(UCE_PackageHeader, version) == 25492);
static_assert(offsetof(UCE_PackageHeader, checkValue) == 25748);

constexpr size_t kMagicSize = 8;
constexpr size_t kHeaderRest = UCE_HEADER_SIZE - kMagicSize;  // 25,744 bytes behind the magic
constexpr size_t kSignatureSize = 256;
constexpr size_t kCipherTail = 32;  // enciphered length minus this is the plain length

// The 8 magic bytes of a kind (1 to 8). The magics are assembled at run time from halves kept
// apart, so no program of ours ever carries a whole magic in its own file by accident.
void MagicBytes(int kind, uint8_t out[kMagicSize]);
inline bool IsEncipheredKind(int kind) { return kind >= 1 && kind <= 8 && kind % 2 == 0; }
inline bool IsInMemoryKind(int kind) { return kind == 3 || kind == 4 || kind == 7 || kind == 8; }

// The magic scan over a whole of length bytes that arrives window by window (a file read in
// pieces). progress (may be empty) gets 0 at the start and every rise of the whole percentage
// offset * 100 / length, each before the offset that reaches it is looked at.
class MagicScan {
public:
    MagicScan(uint64_t length, std::function<void(int)> progress);
    // window holds the bytes [start, start + size) of the whole, start no later than Next().
    // Looks at every offset not looked at yet whose 8 bytes lie in the window: the lowest offset
    // of a magic (kind set to 1..8), or -1 when there is none so far.
    int64_t Feed(const uint8_t* window, uint64_t start, uint64_t size, int* kind);
    // The first offset not looked at yet: where the next window must start at the latest.
    uint64_t Next() const { return next_; }

private:
    uint64_t length_;
    std::function<void(int)> progress_;
    uint64_t next_ = 0;
    int nextPercent_ = 1;
    bool started_ = false;
};

// Lowest offset of any of the eight magics, or -1; kind is set to 1..8 or 0. Progress as above.
int64_t FindMagic(const uint8_t* data, uint64_t length, int* kind, const std::function<void(int)>& progress);

uint32_t Crc30(const uint8_t* data, uint16_t bitCount);

}  // namespace uce
