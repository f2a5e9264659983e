#pragma once
// The generated contents of the demo package: seeded bytes shaped like the real files (headers
// with sizes and load addresses, a partition table that lists the images, the version record
// inside the AMSS image).
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace demopkg {

// Bytes that follow from the seed and the stream alone: each file draws from a stream of its own,
// so a change in one file's size leaves the others as they were.
class SeededBytes {
public:
    SeededBytes(uint32_t seed, uint32_t stream);
    std::vector<uint8_t> Next(size_t count);
    uint32_t Below(uint32_t bound);  // 0 .. bound - 1

private:
    std::mt19937_64 engine_;
};

// The size of an image of base bytes at this scale: at least minimum, plus a seeded remainder of
// up to 1,023 bytes, so no image is a whole number of blocks.
size_t ScaledSize(size_t base, double scale, size_t minimum, SeededBytes& random);

// An image header: type, header version, load address, image size, code size and the
// signature and certificate places behind the code (ten little-endian words).
std::vector<uint8_t> ImageHeader(uint32_t imageType, uint32_t loadAddress, size_t imageSize);

struct PartitionEntry {
    std::string name;  // at most 15 characters
    size_t bytes;
};
// "PTBL", version, count, then per partition its name (16 bytes), first block, block count and
// attributes, in 128 KiB blocks from the start of the flash.
std::vector<uint8_t> PartitionTable(const std::vector<PartitionEntry>& partitions);

// Seeded bytes with record (and a zero byte behind it) placed between a quarter and a half of
// the image; marker occurs nowhere else.
std::vector<uint8_t> ImageWithRecord(size_t size, const std::string& record, const std::string& marker,
                                     SeededBytes& random);

// Where marker stands in bytes (every place).
std::vector<size_t> FindAll(const std::vector<uint8_t>& bytes, const std::string& marker);

}  // namespace demopkg
