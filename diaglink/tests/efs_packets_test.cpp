// Byte layouts of the phone file system requests and answers, without a port.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "efs2_packets.h"

namespace {

using namespace diaglink;
using Bytes = std::vector<uint8_t>;

// Copies the request out, because the tests build one request after another in the same buffer.
Bytes built(const CDiagPacketBuffer& b) { return Bytes(b.Request(), b.Request() + b.RequestLength()); }

// Paths travel with a terminating zero byte, which counts towards the request length.
Bytes withPath(Bytes head, const std::string& path) {
    head.insert(head.end(), path.begin(), path.end());
    head.push_back(0);
    return head;
}

TEST(Efs2Packets, RequestLayoutsAndAreaLimits) {
    CDiagPacketBuffer b;
    ASSERT_TRUE(efs2::BuildOpen(b, 577, 438, "/a"));
    // Words are little-endian: 577 is 0x0241, sent as 41 02, and 438 is 0x01B6, octal 0666.
    EXPECT_EQ(built(b), withPath({0x4B, 0x13, 0x02, 0x00, 0x41, 0x02, 0, 0, 0xB6, 0x01, 0, 0}, "/a"));
    ASSERT_TRUE(efs2::BuildClose(b, 7));
    EXPECT_EQ(built(b), (Bytes{0x4B, 0x13, 0x03, 0x00, 7, 0, 0, 0}));
    ASSERT_TRUE(efs2::BuildRead(b, 7, 516, 0x01020304));
    // The size comes before the offset: 516 is 0x0204, then 0x01020304 with its lowest byte first.
    EXPECT_EQ(built(b), (Bytes{0x4B, 0x13, 0x04, 0x00, 7, 0, 0, 0, 0x04, 0x02, 0, 0, 0x04, 0x03, 0x02, 0x01}));
    const uint8_t data[3] = {0xAA, 0x7E, 0x7D};
    ASSERT_TRUE(efs2::BuildWrite(b, 7, 512, data, 3));
    // 0x7E and 0x7D stay as they are at this level; the builder does no escaping.
    EXPECT_EQ(built(b), (Bytes{0x4B, 0x13, 0x05, 0x00, 7, 0, 0, 0, 0, 2, 0, 0, 0xAA, 0x7E, 0x7D}));
    ASSERT_TRUE(efs2::BuildMkdir(b, "/d"));
    // The mode of a mkdir takes two bytes, not four: 0x01FF is octal 0777. That makes the head 6
    // bytes long, the 6 in the limits below.
    EXPECT_EQ(built(b), withPath({0x4B, 0x13, 0x09, 0x00, 0xFF, 0x01}, "/d"));
    ASSERT_TRUE(efs2::BuildPathRequest(b, efs2::Command::Statfs, ""));
    // An empty path still sends its terminator, so the request has five bytes.
    EXPECT_EQ(built(b), (Bytes{0x4B, 0x13, 0x13, 0x00, 0x00}));

    // One byte more than the 512 a single write may carry.
    const std::vector<uint8_t> chunk(513, 1);
    EXPECT_FALSE(efs2::BuildWrite(b, 7, 0, chunk.data(), chunk.size()));

    // Requests built in 256-byte areas: the longest path that fits, and one byte more.
    const struct {
        const char* name;
        // The area less the head and the terminator: 243 for open, 249 for mkdir, 251 for statfs
        // and 4090 for unlink.
        size_t longest;  // path bytes that still fit
        bool (*build)(CDiagPacketBuffer&, const std::string&);
    } limits[] = {
        {"open", 256 - 12 - 1, [](CDiagPacketBuffer& x, const std::string& p) { return efs2::BuildOpen(x, 0, 292, p); }},
        {"mkdir", 256 - 6 - 1, [](CDiagPacketBuffer& x, const std::string& p) { return efs2::BuildMkdir(x, p); }},
        {"free-space statfs", 256 - 4 - 1,
         [](CDiagPacketBuffer& x, const std::string& p) {
             // The smaller area has to be passed explicitly; without the last argument the whole
             // buffer is available, as the unlink case shows.
             return efs2::BuildPathRequest(x, efs2::Command::Statfs, p, efs2::kFixedAreaSize);
         }},
        {"unlink (whole buffer)", 4095 - 4 - 1,
         [](CDiagPacketBuffer& x, const std::string& p) { return efs2::BuildPathRequest(x, efs2::Command::Unlink, p); }},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.name);
        EXPECT_TRUE(l.build(b, std::string(l.longest, 'p')));
        // Checking both sides of the limit catches a terminator that was left out of the sum.
        EXPECT_FALSE(l.build(b, std::string(l.longest + 1, 'p')));
    }
    // An embedded zero would name another file than the caller meant.
    EXPECT_FALSE(efs2::BuildPathRequest(b, efs2::Command::Unlink, std::string("/a\0b", 4)));
}

// Builds an answer as the phone lays it out: the two fixed bytes, the command, then little-endian
// words and any data.
Bytes answer(uint16_t command, std::vector<uint32_t> words, Bytes tail = {}) {
    Bytes out{0x4B, 0x13, static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8)};
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(Efs2Packets, AnswerDecoding) {
    const Bytes open = answer(2, {5, 0});
    ASSERT_TRUE(efs2::OpenAnswer::Decode(open.data(), open.size()));
    EXPECT_EQ(efs2::OpenAnswer::Decode(open.data(), open.size())->fd, 5);
    EXPECT_FALSE(efs2::OpenAnswer::Decode(open.data(), open.size() - 1));  // too short
    const Bytes closeAsOpen = answer(3, {5, 0});
    EXPECT_FALSE(efs2::OpenAnswer::Decode(closeAsOpen.data(), closeAsOpen.size()));  // another command's answer

    const Bytes stat = answer(15, {0, 0100644, 1025, 1, 11, 12, 13});
    const auto s = efs2::StatAnswer::Decode(stat.data(), stat.size());
    ASSERT_TRUE(s);
    // Every word in its place, in the order the callers receive them.
    EXPECT_EQ((std::vector<uint32_t>{s->error, s->mode, s->size, s->nlink, s->atime, s->mtime, s->ctime}),
              (std::vector<uint32_t>{0, 0100644, 1025, 1, 11, 12, 13}));
    // Four bytes of head and seven words make 32, so 31 cuts into the last word.
    EXPECT_FALSE(efs2::StatAnswer::Decode(stat.data(), 31));

    // The word at 4 is not used; the ten values start at 8.
    const Bytes statfs = answer(19, {0xDEAD, 7, 1, 2, 512, 100, 40, 60, 9999, 3, 4096});
    const auto f = efs2::StatfsAnswer::Decode(statfs.data(), statfs.size());
    ASSERT_TRUE(f);
    // The values all differ, so two swapped fields cannot pass unnoticed.
    EXPECT_EQ((std::vector<uint32_t>{f->error, f->fsId, f->fsType, f->blockSize, f->totalBlocks, f->availBlocks,
                                     f->freeBlocks, f->maxFileSize, f->nfiles, f->maxNfiles}),
              (std::vector<uint32_t>{7, 1, 2, 512, 100, 40, 60, 9999, 3, 4096}));
    // Counts the 40 available blocks, not the 60 free ones: 20480 bytes.
    EXPECT_EQ(f->FreeBytes(), 40 * 512);
    // Eleven words after the head make 48 bytes, so 47 is one too few.
    EXPECT_FALSE(efs2::StatfsAnswer::Decode(statfs.data(), 47));

    // Free bytes are computed in 64 bits and clamped, never wrapped to a small or negative count.
    const struct {
        uint32_t avail, block;
        // 0x3FFFFF * 512 is 0x7FFFFE00, the last block multiple that fits in an int32_t. One block
        // more gives 0x80000000 and is clamped, and 0x10000 * 0x10000 would be 0 in 32 bits.
        int32_t expected;
    } frees[] = {
        {0, 512, 0},
        {0x3FFFFF, 512, 0x7FFFFE00},
        {0x400000, 512, std::numeric_limits<int32_t>::max()},
        {0x10000, 0x10000, std::numeric_limits<int32_t>::max()},
        {0xFFFFFFFF, 0xFFFFFFFF, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : frees) {
        efs2::StatfsAnswer a;
        a.availBlocks = c.avail;
        a.blockSize = c.block;
        EXPECT_EQ(a.FreeBytes(), c.expected) << c.avail << " x " << c.block;
    }

    // Read counts: 0..516 and never beyond the data that came.
    const struct {
        int32_t count;
        size_t dataBytes;
        // Data beyond the count is allowed, as in 3 of 10; a count beyond the data is not.
        bool valid;
    } reads[] = {{0, 0, true}, {516, 516, true}, {517, 600, false}, {100, 50, false}, {-1, 0, false}, {3, 10, true}};
    for (const auto& c : reads) {
        const Bytes r = answer(4, {1, 0, static_cast<uint32_t>(c.count), 0}, Bytes(c.dataBytes, 0x5A));
        const auto a = efs2::ReadAnswer::Decode(r.data(), r.size());
        // Decoding succeeds even when the count is impossible, so a caller must ask CountValid
        // before using the data.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->CountValid(), c.valid) << c.count << " of " << c.dataBytes;
    }
}

}  // namespace
