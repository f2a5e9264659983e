/*
 * Makes the raw parts of the demo package: filler bytes, image headers, a partition table and
 * images with a text record inside. The filler comes from a seeded generator that the callers pass
 * along, so the same seed, stream and order of calls give the same bytes again. An added, removed
 * or reordered draw changes what follows it. Integers in the headers and the table are written low
 * byte first, whatever the machine.
 */
#include "demo_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace demopkg {
namespace {

// Written into both the image headers and the partition table, so a change here alters both
// formats.
constexpr uint32_t kHeaderVersion = 3;
constexpr uint32_t kFlashBlock = 128 * 1024;

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

SeededBytes::SeededBytes(uint32_t seed, uint32_t stream) {
    std::seed_seq sequence{seed, stream};
    engine_.seed(sequence);
}

// Draws one 64-bit word for each eight bytes begun and drops what is left of the last: ten bytes
// take two words and lose six bytes. Two calls for four bytes therefore differ from one call for
// eight.
std::vector<uint8_t> SeededBytes::Next(size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i += 8) {
        const uint64_t word = engine_();
        std::memcpy(out.data() + i, &word, std::min<size_t>(8, count - i));
    }
    return out;
}

// A bound of 0 gives 0 without a draw, so the generator does not advance.
uint32_t SeededBytes::Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(engine_() % bound); }

// The result is above the minimum by 1 to 1023 bytes or more: base 1000, scale 0.01 and minimum 64
// give 65 to 1087.
size_t ScaledSize(size_t base, double scale, size_t minimum, SeededBytes& random) {
    const double scaled = std::floor(static_cast<double>(base) * scale);
    return std::max(minimum, static_cast<size_t>(scaled)) + 1 + random.Below(1023);
}

std::vector<uint8_t> ImageHeader(uint32_t imageType, uint32_t loadAddress, size_t imageSize) {
    const auto size = static_cast<uint32_t>(imageSize);
    const uint32_t signatureSize = 256, certificateSize = 0;
    // The last 256 bytes count as the signature: size 1000 gives 744 of code and the signature at
    // loadAddress + 744. An image of 256 bytes or less is all code, which keeps the subtraction
    // from wrapping.
    const uint32_t codeSize = size > signatureSize ? size - signatureSize : size;
    std::vector<uint8_t> out;
    out.reserve(40);
    for (uint32_t word : {imageType, kHeaderVersion, 0u, loadAddress, size, codeSize, loadAddress + codeSize,
                          size - codeSize, loadAddress + size, certificateSize})
        PutU32(out, word);
    return out;
}

std::vector<uint8_t> PartitionTable(const std::vector<PartitionEntry>& partitions) {
    std::vector<uint8_t> out = {'P', 'T', 'B', 'L'};
    PutU32(out, kHeaderVersion);
    PutU32(out, static_cast<uint32_t>(partitions.size()));
    uint32_t block = 2;  // the first two blocks hold the table and the boot loader's own data
    for (const PartitionEntry& p : partitions) {
        // Names fill 16 bytes, cut to 15 so that a zero always ends them; with the three words
        // each entry takes 28 bytes.
        char name[16] = {};
        std::memcpy(name, p.name.data(), std::min<size_t>(p.name.size(), sizeof name - 1));
        out.insert(out.end(), name, name + sizeof name);
        // A partition has room to grow: twice its image, in whole blocks.
        const auto blocks = static_cast<uint32_t>((2 * p.bytes + kFlashBlock - 1) / kFlashBlock);
        PutU32(out, block);
        PutU32(out, blocks);
        PutU32(out, p.name.rfind("EFS", 0) == 0 ? 0x01u : 0x00u);  // the file system is writable
        // Partitions follow one another without gaps: an image of 100000 bytes takes 2 blocks, so
        // the first starts at block 2 and the next at 4.
        block += blocks;
    }
    return out;
}

std::vector<size_t> FindAll(const std::vector<uint8_t>& bytes, const std::string& marker) {
    std::vector<size_t> at;
    if (marker.empty()) return at;
    const auto searcher = std::boyer_moore_horspool_searcher(marker.begin(), marker.end());
    for (auto it = bytes.begin();;) {
        it = std::search(it, bytes.end(), searcher);
        if (it == bytes.end()) break;
        at.push_back(static_cast<size_t>(it - bytes.begin()));
        // Moves on by one byte, not by the marker's length, so overlapping matches are found: "aa"
        // in "aaa" gives 0 and 1.
        ++it;
    }
    return at;
}

std::vector<uint8_t> ImageWithRecord(size_t size, const std::string& record, const std::string& marker,
                                     SeededBytes& random) {
    // Makes a quarter of the image longer than the record, so the range for the random offset
    // below stays at least 1.
    size = std::max(size, 4 * (record.size() + 1));
    std::vector<uint8_t> image = random.Next(size);
    // Seeded bytes hold the marker once in some 2^88 tries; were it there, one byte less does it.
    for (size_t at : FindAll(image, marker)) image[at] = static_cast<uint8_t>(~marker[0]);
    // Keeps the record and its closing zero within the second quarter. With a 30-byte record and
    // 124 bytes, the offset is 31 and the zero lands at 61.
    const size_t at = size / 4 + random.Below(static_cast<uint32_t>(size / 4 - record.size()));
    std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    image[at + record.size()] = 0;
    // The record's edges may have made a marker with the seeded bytes beside it.
    for (size_t other : FindAll(image, marker))
        if (other != at) image[other < at ? other : other + marker.size() - 1] ^= 0x01;
    return image;
}

}  // namespace demopkg
