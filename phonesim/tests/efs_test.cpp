// The EFS2 service of the simulated phone: files and folders over the diagnostic port, block
// accounting, the dump, and faults on demand.
#include <gtest/gtest.h>

#include <random>

#include "efs_client.h"
#include "phone_rig.h"

namespace {

using namespace phonesim_test;
using phonesim::EfsOp;

struct Fixture : PhoneRig {
    // No answer within the time-out gives an empty packet. GetU32 and GetI32 yield 0xDEADBEEF past
    // the end, so a missing answer shows up as a wrong value and not as a read out of bounds.
    Bytes ask(const Bytes& r) { return Ask(*host, r); }
};

// The length of 1025 is two full 512-byte chunks and one byte more, so the last write carries a
// single byte at offset 1024.
TEST(PhonesimEfs, WriteReadStatAndDumpAFile) {
    Fixture f;
    Bytes content(1025);
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto& b : content) b = static_cast<uint8_t>(rng());

    Bytes open = f.ask(EfsOpen("/nv/item_files/data.bin", 577, 438));
    ASSERT_EQ(open.size(), 12u);
    // An open answer holds the descriptor at offset 4 and the error number at 8; a refused open
    // has -1 as its descriptor.
    EXPECT_EQ(GetI32(open, 8), 2) << "parent folder missing";
    f.phone.efsMakeDir("/nv/item_files");
    // The leading slash is left out and another doubled on purpose: the content must still turn up
    // under the plain path checked below.
    open = f.ask(EfsOpen("nv//item_files/data.bin", 577, 438));
    ASSERT_EQ(GetI32(open, 8), 0);
    uint32_t fd = GetU32(open, 4);
    for (uint32_t at = 0; at < content.size(); at += 512) {
        size_t n = std::min<size_t>(512, content.size() - at);
        Bytes w = f.ask(EfsWrite(fd, at, content.data() + at, n));
        ASSERT_EQ(w.size(), 20u);
        // The write answer repeats the offset at 8, then gives the count stored at 12 and the
        // error number at 16.
        EXPECT_EQ(GetU32(w, 8), at);
        EXPECT_EQ(GetI32(w, 12), static_cast<int32_t>(n));
        EXPECT_EQ(GetI32(w, 16), 0);
    }
    EXPECT_EQ(f.ask(EfsClose(fd)), (Bytes{0x4B, 0x13, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.phone.efsFile("/nv/item_files/data.bin"), content);

    // Read back in 516-byte pieces until a short one: 516, 509.
    open = f.ask(EfsOpen("/nv/item_files/data.bin", 0, 292));
    fd = GetU32(open, 4);
    Bytes back;
    std::vector<int32_t> counts;
    for (uint32_t at = 0;;) {
        Bytes r = f.ask(EfsRead(fd, 516, at));
        ASSERT_GE(r.size(), 20u);
        int32_t n = GetI32(r, 12);
        counts.push_back(n);
        // This check also stops on an error: a count of -1 wraps the sum to 19, which cannot equal
        // a size of at least 20, so the copy from byte 20 on is not reached.
        ASSERT_EQ(r.size(), 20u + static_cast<size_t>(n));
        back.insert(back.end(), r.begin() + 20, r.end());
        at += static_cast<uint32_t>(n);
        if (n < 516) break;
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{516, 509}));
    EXPECT_EQ(back, content);
    f.ask(EfsClose(fd));

    Bytes st = f.ask(EfsPathOp(15, "/nv/item_files/data.bin"));
    ASSERT_EQ(st.size(), 32u);
    EXPECT_EQ(GetI32(st, 4), 0);
    // The permission bits are those given at creation: 438 is octal 0666.
    EXPECT_EQ(GetU32(st, 8), 0100666u);
    EXPECT_EQ(GetU32(st, 12), 1025u);

    std::string out = f.env.dir() / "efsdump";
    f.phone.dumpEfs(out);
    EXPECT_EQ(testsupport::ReadFile(out + "/nv/item_files/data.bin"), S(content));
}

TEST(PhonesimEfs, FolderOperationsAndErrorNumbers) {
    Fixture f;
    f.phone.efsPutFile("/a/file", B("x"));
    // '-' (0x2D) is below '/' (0x2F). Removing "/a" must succeed while "/a-x" still exists, so a
    // neighbour that merely shares the prefix must not count as content of the folder.
    f.phone.efsPutFile("/a-x", B("y"));  // sorts between "/a" and "/a/file"
    struct Case {
        Bytes request;
        int32_t errnum;  // at offset 4
    };
    // The rows run in order on one phone and build on each other: "/b" is made, then refused as a
    // duplicate, and "/a" can be removed after its file is gone. Moving a row changes the numbers
    // expected of later ones.
    const Case cases[] = {
        {EfsMkdir("/b"), 0},
        {EfsMkdir("/b"), 17},
        {EfsMkdir("/c/d"), 2},
        {EfsMkdir("/a/file/x"), 20},
        {EfsMkdir("/../etc"), 22},
        {EfsPathOp(10, "/a"), 39},
        {EfsPathOp(10, "/a/file"), 20},
        {EfsPathOp(8, "/a/missing"), 2},
        {EfsPathOp(8, "/a"), 21},
        {EfsPathOp(8, "/a/file"), 0},
        {EfsPathOp(10, "/a"), 0},
        {EfsPathOp(10, "/b"), 0},
        {EfsPathOp(8, "/a-x"), 0},
        {EfsPathOp(15, "/nothing"), 2},
        {EfsClose(99), 9},
    };
    for (const auto& c : cases) {
        Bytes a = f.ask(c.request);
        ASSERT_GE(a.size(), 8u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), Bytes(c.request.begin(), c.request.begin() + 4));
        // On a mismatch the request's bytes after its 4-byte head are printed, which shows the
        // path that failed.
        EXPECT_EQ(GetI32(a, 4), c.errnum) << S(Bytes(c.request.begin() + 4, c.request.end()));
    }
    // This holds if the refused requests left nothing behind, such as a "/c" made on the way to
    // "/c/d".
    EXPECT_TRUE(f.phone.efsTree().empty());
}

TEST(PhonesimEfs, StatfsReportsBlocksAndRefusesWritesBeyondThem) {
    Fixture f;
    f.phone.setEfsBlockSize(1024);
    f.phone.setEfsTotalBlocks(4);
    // 1500 bytes at 1024 a block round up to two blocks, which leaves two of the four free.
    f.phone.efsPutFile("/one", Bytes(1500, 1));  // two blocks
    Bytes s = f.ask(EfsPathOp(19, ""));
    ASSERT_EQ(s.size(), 48u);
    EXPECT_EQ(GetI32(s, 8), 0);
    EXPECT_EQ(GetU32(s, 20), 1024u);
    EXPECT_EQ(GetU32(s, 24), 4u);
    EXPECT_EQ(GetU32(s, 28), 2u);

    uint32_t fd = GetU32(f.ask(EfsOpen("/two", 577, 438)), 4);
    Bytes chunk(512, 2);
    // Four chunks of 512 are 2048 bytes and fill the two free blocks exactly, so even the single
    // byte written next needs a block that is not there.
    for (uint32_t at = 0; at < 2048; at += 512) EXPECT_EQ(GetI32(f.ask(EfsWrite(fd, at, chunk.data(), 512)), 12), 512);
    Bytes full = f.ask(EfsWrite(fd, 2048, chunk.data(), 1));
    EXPECT_EQ(GetI32(full, 12), -1);
    EXPECT_EQ(GetI32(full, 16), 28);

    f.phone.setEfsAvailableBlocks(1000);
    // 1000 is more than the total of four, so the answer must be the number set and not one worked
    // out from the files.
    EXPECT_EQ(GetU32(f.ask(EfsPathOp(19, "/")), 28), 1000u);
}

TEST(PhonesimEfs, FaultsOnDemand) {
    Fixture f;
    f.phone.efsMakeDir("/d");
    // A refused open, once, for one path only.
    f.phone.setEfsError(EfsOp::Open, "/d/f", 13, 1);
    Bytes open = f.ask(EfsOpen("/d/f", 577, 438));
    EXPECT_EQ(GetI32(open, 4), -1);
    EXPECT_EQ(GetI32(open, 8), 13);
    EXPECT_EQ(GetI32(f.ask(EfsOpen("/d/g", 577, 438)), 8), 0);
    // The fault was set for one use and is spent, so the same path now opens.
    open = f.ask(EfsOpen("/d/f", 577, 438));
    ASSERT_EQ(GetI32(open, 8), 0);
    uint32_t fd = GetU32(open, 4);

    Bytes chunk(512, 0x5A);
    // -1 twice on the chunk at 512, then a short count of 100.
    f.phone.setEfsWriteAnswer(512, -1, 2);
    // The fault is tied to offset 512, so this write at 0 goes through and does not use up one of
    // its two turns.
    EXPECT_EQ(GetI32(f.ask(EfsWrite(fd, 0, chunk.data(), 512)), 12), 512);
    EXPECT_EQ(GetI32(f.ask(EfsWrite(fd, 512, chunk.data(), 512)), 12), -1);
    EXPECT_EQ(GetI32(f.ask(EfsWrite(fd, 512, chunk.data(), 512)), 12), -1);
    f.phone.setEfsWriteAnswer(512, 100, 1);
    EXPECT_EQ(GetI32(f.ask(EfsWrite(fd, 512, chunk.data(), 512)), 12), 100);
    // 512 bytes plus the 100 accepted make 612. Had a refused write stored its chunk, the file
    // would be 1024 bytes long.
    EXPECT_EQ(f.phone.efsFile("/d/f")->size(), 612u);

    // Two silent tries, then answers again.
    f.phone.setEfsSilent(EfsOp::Write, 2);
    // Ask is called directly for its short time-out; f.ask would wait three seconds for each
    // silent try.
    EXPECT_TRUE(Ask(*f.host, EfsWrite(fd, 612, chunk.data(), 1), Millis(100)).empty());
    EXPECT_TRUE(Ask(*f.host, EfsWrite(fd, 612, chunk.data(), 1), Millis(100)).empty());
    EXPECT_EQ(GetI32(f.ask(EfsWrite(fd, 612, chunk.data(), 1)), 12), 1);

    // An error on every close of this file until cleared; the fd-based match uses the open path.
    f.phone.setEfsError(EfsOp::Close, "/d/f", 5);
    // A refused close leaves the descriptor open, which is why the same one can be closed again
    // below.
    EXPECT_EQ(GetI32(f.ask(EfsClose(fd)), 4), 5);
    EXPECT_EQ(GetI32(f.ask(EfsClose(fd)), 4), 5);
    // Error number 0 removes the fault.
    f.phone.setEfsError(EfsOp::Close, "/d/f", 0);
    EXPECT_EQ(GetI32(f.ask(EfsClose(fd)), 4), 0);

    // A read error, any path.
    fd = GetU32(f.ask(EfsOpen("/d/f", 0, 292)), 4);
    f.phone.setEfsError(EfsOp::Read, "", 5, 1);
    Bytes r = f.ask(EfsRead(fd, 516, 0));
    EXPECT_EQ(GetI32(r, 12), -1);
    EXPECT_EQ(GetI32(r, 16), 5);
    EXPECT_EQ(GetI32(f.ask(EfsRead(fd, 516, 0)), 12), 516);

    // Endless reads: full chunks of filler far past the end of the 613-byte file.
    f.phone.setEfsEndlessReads(true);
    r = f.ask(EfsRead(fd, 516, 1u << 20));
    EXPECT_EQ(GetI32(r, 12), 516);
    EXPECT_EQ(r.size(), 20u + 516u);
    f.phone.setEfsEndlessReads(false);
    // With filler off, a read past the end succeeds with a count of 0.
    EXPECT_EQ(GetI32(f.ask(EfsRead(fd, 516, 1u << 20)), 12), 0);
}

}  // namespace
