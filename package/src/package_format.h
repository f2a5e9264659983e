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

// Lowest offset of any of the eight magics, or -1; kind is set to 1..8 or 0. progress (may be
// empty) gets 0 at the start and every rise of the whole percentage offset * 100 / length.
int64_t FindMagic(const uint8_t* data, uint64_t length, int* kind, const std::function<void(int)>& progress);

uint32_t Crc30(const uint8_t* data, uint16_t bitCount);

}  // namespace uce
