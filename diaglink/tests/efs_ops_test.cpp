// The phone file system operations of a context against the simulated phone: chunking, retries,
// the mended failure cases, and byte-exact copies in both directions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "diag_link_fixture.h"
#include "efs2_packets.h"
#include "testsupport/stuck_fifo.h"

namespace {

using namespace linktest;
using diaglink::Diag_FTM;
using phonesim::EfsOp;
using phonesim::Port;

// One progress call, kept as owned copies because the callback receives its names as bare pointers
// that need not outlive the call.
struct Progress {
    std::string name1, name2;
    int operation;
    uint32_t done, total;
};

struct Recorder {
    std::vector<Progress> calls;
    // Runs inside the progress callback, in the middle of a transfer, so a test can cut a file or
    // silence the phone at a known byte count.
    std::function<void(const Progress&)> onCall;
};

// The user pointer must be the Recorder handed to SetEfsCallBacks. The entry is stored before the
// hook runs, and the hook gets a reference into the vector, so a hook must not clear or grow
// calls. A null name is stored as "<null>", since building a std::string from a null pointer is
// undefined.
unsigned char record(const char* n1, const char* n2, int op, int, uint32_t done, uint32_t total, void* user) {
    auto* r = static_cast<Recorder*>(user);
    r->calls.push_back({n1 ? n1 : "<null>", n2 ? n2 : "<null>", op, done, total});
    if (r->onCall) r->onCall(r->calls.back());
    return 1;
}

// The same length and seed give the same bytes on every run, because the output of mt19937 is
// fixed by the C++ standard. Different seeds give different contents, so two files that got mixed
// up would not compare equal.
Bytes pattern(size_t n, uint32_t seed = 7) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// Reads a little-endian word without a bounds check, so the caller needs at + 4 <= b.size(). The
// top byte is widened first: a uint8_t promotes to int, and a value of 0x80 or more shifted by 24
// would land in the sign bit.
uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The EFS requests the phone saw, in order: command code and, for reads and writes, offset and size.
struct Seen {
    // For commands other than read and write the two fields below stay 0, so an expected {3}
    // matches a close whatever descriptor it carried.
    uint16_t command;
    uint32_t offset = 0;
    size_t size = 0;
    bool operator==(const Seen&) const = default;
};

// Rebuilds the order of file system calls from the raw requests recorded on the Diag port. The
// tests compare this list as a whole, so an extra, missing or reordered request fails them.
std::vector<Seen> efsRequests(const phonesim::Phone& phone) {
    std::vector<Seen> out;
    for (const auto& r : phone.requests(Port::Diag)) {
        const Bytes& b = r.bytes;
        // Other traffic on the same port is dropped here, and the size check keeps the command
        // bytes at 2 and 3 in range.
        if (b.size() < 4 || b[0] != 0x4B || b[1] != 0x13) continue;
        const uint16_t cmd = static_cast<uint16_t>(b[2] | (b[3] << 8));
        // A write carries header (4), descriptor (4) and offset (4), then the data, so a request
        // of 524 bytes is a chunk of 512.
        if (cmd == 5) out.push_back({cmd, u32(b, 8), b.size() - 12});
        else if (cmd == 4) out.push_back({cmd, u32(b, 12), u32(b, 8)});
        else out.push_back({cmd});
    }
    return out;
}

size_t countOf(const std::vector<Seen>& seen, uint16_t command) {
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.command == command; }));
}

// Each rig sets the static time-out back to 2000, so a case that shortened it does not affect the
// next rig. A test that wants a shorter one must therefore set it after building the rig. The
// context keeps the address of progress as its user pointer.
struct EfsRig : Rig {
    Recorder progress;
    EfsRig() {
        Diag_FTM::SetEfsTimeOutMs(2000);
        ftm->SetEfsCallBacks(&progress, record, nullptr);
    }
    // Makes a source file in the test folder and returns its full path, ready to pass to a write.
    std::string local(const std::string& name, const Bytes& data) const {
        const std::string path = env.dir() / name;
        testsupport::WriteFile(path, std::string(data.begin(), data.end()));
        return path;
    }
    Bytes localBytes(const std::string& path) const {
        const std::string s = testsupport::ReadFile(path);
        return Bytes(s.begin(), s.end());
    }
};

TEST(EfsWrite, ChunksOffsetsAndProgress) {
    const struct {
        size_t size;
        // Write requests expected for the size: 1025 is 512 + 512 + 1. An empty file gives no
        // write and no progress call, but is still opened and closed, so it exists on the phone.
        std::vector<Seen> writes;
    } cases[] = {
        {0, {}},
        {1025, {{5, 0, 512}, {5, 512, 512}, {5, 1024, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EfsRig rig;
        const Bytes data = pattern(c.size);
        const std::string src = rig.local("src.bin", data);
        rig.phone.efsMakeDir("/data");
        ASSERT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE(src.c_str(), "/data/out.bin"));
        EXPECT_EQ(rig.phone.efsFile("/data/out.bin"), data);
        // The fixed frame around the chunks: free space is asked first (19), then open (2), the
        // writes, and close (3).
        std::vector<Seen> expected{{19}, {2}};
        expected.insert(expected.end(), c.writes.begin(), c.writes.end());
        expected.push_back({3});
        EXPECT_EQ(efsRequests(rig.phone), expected);
        ASSERT_EQ(rig.progress.calls.size(), c.writes.size());
        uint32_t done = 0;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            // The reported count is the running total after the chunk, so 1025 bytes give 512,
            // 1024 and 1025.
            done += static_cast<uint32_t>(c.writes[i].size);
            const auto& p = rig.progress.calls[i];
            EXPECT_EQ(p.name1, src);
            EXPECT_EQ(p.name2, "/data/out.bin");
            EXPECT_EQ(p.operation, 5);
            EXPECT_EQ(p.done, done);
            EXPECT_EQ(p.total, c.size);
        }
    }
}

TEST(EfsWrite, MemoryWriteGivesTheSameFileAsFileWrite) {
    EfsRig rig;
    const std::string log = rig.env.dir() / "link.log";
    // Logging starts before the first transfer because the checks at the end look for lines from
    // all three calls below.
    rig.ftm->StartLogging(log);
    const Bytes data = pattern(3000, 11);
    const std::string src = rig.local("src.bin", data);
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE(src.c_str(), "/from_file"));
    // Forgets the calls of the file write, so that the count below covers the memory write alone:
    // 3000 is 5 * 512 + 440, six chunks.
    rig.progress.calls.clear();
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(data.data(), static_cast<uint32_t>(data.size()), "/from_mem"));
    EXPECT_EQ(rig.phone.efsFile("/from_file"), data);
    EXPECT_EQ(rig.phone.efsFile("/from_mem"), data);
    ASSERT_EQ(rig.progress.calls.size(), 6u);
    EXPECT_EQ(rig.progress.calls[0].name1, "<null>");  // no local file behind a memory write
    EXPECT_EQ(rig.progress.calls.back().done, 3000u);
    // The missing source must fail without creating the phone's file. It is also what puts the
    // FAIL line into the log.
    EXPECT_FALSE(rig.ftm->EFS2_DIAG_WRITE_FILE((rig.env.dir() / "missing").c_str(), "/x"));
    EXPECT_FALSE(rig.phone.efsExists("/x"));
    const std::string text = testsupport::ReadFile(log);
    EXPECT_NE(text.find("QLIB_EfsWrite() - PASS"), std::string::npos);
    EXPECT_NE(text.find("QLIB_EfsWriteMem() - PASS"), std::string::npos);
    EXPECT_NE(text.find("QLIB_EfsWrite() - FAIL"), std::string::npos);
    EXPECT_NE(text.find(" EFS Write Transferred 3000 / 3000 bytes"), std::string::npos);
}

TEST(EfsWrite, RefusedBeforeTheOpen) {
    // The open request is built in a 256-byte area: 12 bytes of head and 1 terminator leave 243
    // for the path, and this one has 244.
    const std::string tooLong = "/" + std::string(243, 'n');  // one byte more than the open request holds
    const struct {
        const char* name;
        std::optional<uint32_t> availBlocks;
        std::string path;
        // Only the free-space query may go out. An open would already create the file on the
        // phone, which the empty tree below rules out.
        std::vector<Seen> requests;
    } cases[] = {
        {"over the free space", 2, "/big", {{19}}},
        {"path longer than the open request", std::nullopt, tooLong, {{19}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfsRig rig;
        rig.phone.setEfsAvailableBlocks(c.availBlocks);
        // One byte more than the 2 * 512 = 1024 bytes free in the first case.
        const Bytes data = pattern(1025);
        EXPECT_FALSE(rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(data.data(), 1025, c.path.c_str()));
        EXPECT_EQ(efsRequests(rig.phone), c.requests);
        EXPECT_TRUE(rig.phone.efsTree().empty());
    }
    // Exactly the free space still goes.
    EfsRig rig;
    // 3 blocks of 512 are 1536 bytes, so the comparison with the free space must accept equality.
    rig.phone.setEfsAvailableBlocks(3);
    const Bytes data = pattern(1536);
    EXPECT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(data.data(), 1536, "/fits"));
}

TEST(EfsWrite, LocalSourcesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    EfsRig rig;
    testsupport::StuckFifo fifo(rig.env.dir() / "fifo");
    // Opening a fifo for reading normally blocks until a writer comes, /dev/zero never reaches an
    // end, and a folder has no bytes to send.
    for (const std::string& local : {fifo.path(), std::string("/dev/zero"), rig.env.dir().path()}) {
        EXPECT_FALSE(rig.ftm->EFS2_DIAG_WRITE_FILE(local.c_str(), "/x")) << local;
        EXPECT_FALSE(rig.phone.efsExists("/x")) << local;
    }
    // A plain blocking open of the fifo would have hung the write; this checks that no reader got
    // stuck there.
    EXPECT_FALSE(fifo.ReaderBlocked());
}

// A local file cut short while it is being sent: the phone's copy would be short, so the write
// fails, and the phone's file is closed all the same.
TEST(EfsWrite, LocalFileTruncatedWhileSendingFails) {
    EfsRig rig;
    // 12288 bytes are several blocks of 4096, so a reader that buffers one block still has to go
    // back to the file after it was cut.
    const Bytes data = pattern(3 * 4096, 5);
    const std::string src = rig.local("src.bin", data);
    rig.progress.onCall = [&src](const Progress& p) {
        // Cuts the source right after the first chunk was reported. The size taken at the start is
        // then 12288, while only 1000 bytes remain.
        if (p.done == 512) std::filesystem::resize_file(src, 1000);
    };
    EXPECT_FALSE(rig.ftm->EFS2_DIAG_WRITE_FILE(src.c_str(), "/f"));
    const auto seen = efsRequests(rig.phone);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().command, 3);
    // A file that is absent on the phone counts as empty here, which is also shorter than the
    // source.
    EXPECT_LT(rig.phone.efsFile("/f").value_or(Bytes{}).size(), data.size());
}

TEST(EfsWrite, RetriesShortCountsAndFailures) {
    const Bytes data = pattern(1025, 3);
    const struct {
        const char* name;
        // Sets up the phone before the write starts. setEfsWriteAnswer takes the offset of the
        // request, the count to answer and how many times to do so: (512, -1, 5) spoils five tries
        // of the second chunk, which is as many as a chunk gets.
        std::function<void(phonesim::Phone&)> fault;
        bool ok;
        std::vector<Seen> writes;  // every write request, in order
        // A refused open is tried five times like a chunk; in the other cases the first open
        // succeeds and is not repeated by later retries.
        size_t opens;
        // False only for the refused open: without a descriptor there is nothing to close.
        bool closeSent;
    } cases[] = {
        {"a chunk answered -1, then accepted", [](auto& p) { p.setEfsWriteAnswer(512, -1, 1); }, true,
         {{5, 0, 512}, {5, 512, 512}, {5, 512, 512}, {5, 1024, 1}}, 1, true},
        {"two unanswered tries, then accepted",
         [](auto& p) {
             // Two unanswered tries then cost about one second instead of four.
             Diag_FTM::SetEfsTimeOutMs(500);
             p.setEfsSilent(EfsOp::Write, 2);
         },
         true, {{5, 0, 512}, {5, 0, 512}, {5, 0, 512}, {5, 512, 512}, {5, 1024, 1}}, 1, true},
        {"five failures of one chunk", [](auto& p) { p.setEfsWriteAnswer(512, -1, 5); }, false,
         {{5, 0, 512}, {5, 512, 512}, {5, 512, 512}, {5, 512, 512}, {5, 512, 512}, {5, 512, 512}}, 1, true},
        {"short count: the rest is resent", [](auto& p) { p.setEfsWriteAnswer(0, 100, 1); }, true,
         {{5, 0, 512}, {5, 100, 412}, {5, 512, 512}, {5, 1024, 1}}, 1, true},
        {"two short counts within the tries", [](auto& p) {
             // The second chunk covers 512 to 1024. 12 bytes taken leave 500 at offset 524, and
             // 100 more leave 400 at 624, which still ends at 1024, so the next chunk keeps its
             // usual offset.
             p.setEfsWriteAnswer(512, 12, 1);
             p.setEfsWriteAnswer(524, 100, 1);
         }, true, {{5, 0, 512}, {5, 512, 512}, {5, 524, 500}, {5, 624, 400}, {5, 1024, 1}}, 1, true},
        {"a count of 0 is no progress", [](auto& p) { p.setEfsWriteAnswer(0, 0, 5); }, false,
         {{5, 0, 512}, {5, 0, 512}, {5, 0, 512}, {5, 0, 512}, {5, 0, 512}}, 1, true},
        {"write error number", [](auto& p) { p.setEfsError(EfsOp::Write, "/f", 28); }, false,
         {{5, 0, 512}, {5, 0, 512}, {5, 0, 512}, {5, 0, 512}, {5, 0, 512}}, 1, true},
        {"refused open", [](auto& p) { p.setEfsError(EfsOp::Open, "/f", 13); }, false, {}, 5, false},
        {"failed close", [](auto& p) { p.setEfsError(EfsOp::Close, "/f", 9, 5); }, false,
         {{5, 0, 512}, {5, 512, 512}, {5, 1024, 1}}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfsRig rig;
        // Must come after the rig is built, whose constructor would undo a shortened time-out, and
        // before the write it is meant to disturb.
        c.fault(rig.phone);
        EXPECT_EQ(rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(data.data(), 1025, "/f"), c.ok);
        const auto seen = efsRequests(rig.phone);
        std::vector<Seen> writes;
        for (const auto& s : seen)
            if (s.command == 5) writes.push_back(s);
        // The full list is compared, so it pins the offset and remaining size of each retry as
        // well as their number.
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(countOf(seen, 2), c.opens);
        // The phone's file is closed after a failed write as after a good one.
        EXPECT_EQ(!seen.empty() && seen.back().command == 3, c.closeSent);
        if (c.ok) {
            // Resent and split chunks must join without a gap or a doubled byte.
            EXPECT_EQ(rig.phone.efsFile("/f"), data);
        }
    }
}

TEST(EfsRead, ChunksProgressAndDefaultLocalName) {
    EfsRig rig;
    // Exactly two chunks of 516. The second one comes back full, so it does not show the end of
    // the file, and a third read at 1032 follows.
    const Bytes data = pattern(1032, 5);
    rig.phone.efsPutFile("/logs/trace.bin", data);
    const std::string dst = rig.env.dir() / "copy.bin";
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_READ_FILE("/logs/trace.bin", dst.c_str()));
    EXPECT_EQ(rig.localBytes(dst), data);
    // Open, stat for the total size, the reads, then close.
    EXPECT_EQ(efsRequests(rig.phone), (std::vector<Seen>{{2}, {15}, {4, 0, 516}, {4, 516, 516}, {4, 1032, 516}, {3}}));
    ASSERT_EQ(rig.progress.calls.size(), 3u);
    EXPECT_EQ(rig.progress.calls[0].done, 516u);
    // The last read brought no bytes, yet it is reported, with the count still at 1032.
    EXPECT_EQ(rig.progress.calls[2].done, 1032u);
    EXPECT_EQ(rig.progress.calls[2].total, 1032u);
    EXPECT_EQ(rig.progress.calls[0].operation, 4);
    // The local path is the first name here as in a write, whichever way the bytes go.
    EXPECT_EQ(rig.progress.calls[0].name1, dst);

    // No local name: the last path component, in the current folder.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directory(rig.env.dir() / "cwd");
    std::filesystem::current_path(rig.env.dir() / "cwd");
    const bool ok = rig.ftm->EFS2_DIAG_READ_FILE("/logs/trace.bin", nullptr);
    // The current folder belongs to the whole process, so it is restored before the assertion,
    // which could otherwise leave the test early and put later tests in the wrong folder.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(ok);
    EXPECT_EQ(rig.localBytes(rig.env.dir() / "cwd/trace.bin"), data);

    // A local file that cannot be made: the phone's file is closed again.
    rig.phone.clearRequests();
    EXPECT_FALSE(rig.ftm->EFS2_DIAG_READ_FILE("/logs/trace.bin", (rig.env.dir() / "no/such/dir/x").c_str()));
    // The phone's file is opened and measured before the local one is made, so the failure comes
    // with a descriptor open and no read sent.
    EXPECT_EQ(efsRequests(rig.phone), (std::vector<Seen>{{2}, {15}, {3}}));
}

// A read answer is matched by the descriptor and offset it echoes; one for another chunk or
// another file is skipped, never written into the copy.
TEST(EfsRead, AnswersForAnotherOffsetOrDescriptorAreSkipped) {
    // Appends a word in little-endian order, as the requests and answers carry it.
    auto word = [](Bytes& b, uint32_t w) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    const struct {
        const char* name;
        // The genuine first answer has descriptor 3 and offset 0. Each case changes just one of
        // the two, so both have to be checked for the test to pass.
        uint32_t fd, offset;
    } cases[] = {
        {"another offset", 3, 516},
        {"another descriptor", 99, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfsRig rig;
        const Bytes data = pattern(1032, 21);
        rig.phone.efsPutFile("/f", data);
        // A well-formed answer in all other respects: descriptor, offset, count 516, error 0 and
        // 516 bytes of data. The 0xEE filler would show up in the copy if it were taken.
        Bytes stray = {0x4B, 0x13, 0x04, 0x00};
        word(stray, c.fd);
        word(stray, c.offset);
        word(stray, 516);
        word(stray, 0);
        stray.resize(stray.size() + 516, 0xEE);
        Bytes firstRead = {0x4B, 0x13, 0x04, 0x00};  // fd 3 (the first open), 516 bytes at offset 0
        word(firstRead, 3);
        word(firstRead, 516);
        word(firstRead, 0);
        // The stray goes out ahead of the reply to this exact request, so the reader meets it
        // while waiting for its first chunk.
        rig.phone.injectBeforeNextReply(Port::Diag, stray, {}, firstRead);
        const std::string dst = rig.env.dir() / "copy.bin";
        ASSERT_TRUE(rig.ftm->EFS2_DIAG_READ_FILE("/f", dst.c_str()));
        EXPECT_EQ(rig.localBytes(dst), data);
    }
}

TEST(EfsRead, FailuresKeepTheEarlierCopyAndCloseBothFiles) {
    const Bytes data = pattern(1032, 9);
    const struct {
        const char* name;
        // Takes the whole rig, not just the phone, because some faults are triggered from the
        // progress callback.
        std::function<void(EfsRig&)> fault;
        size_t reads;  // read requests sent
    } cases[] = {
        {"the phone stops answering mid-read",
         [](EfsRig& r) {
             Diag_FTM::SetEfsTimeOutMs(400);
             r.progress.onCall = [&r](const Progress& p) {
                 // Armed after the first chunk, so the second read is the one left unanswered. Two
                 // requests are expected in all: unlike a write, a read that gets no answer is not
                 // sent again.
                 if (p.done == 516) r.phone.setEfsSilent(EfsOp::Read, 1);
             };
         },
         2},
        {"read error number", [](EfsRig& r) { r.phone.setEfsError(EfsOp::Read, "/f", 5, 1); }, 1},
        // Full chunks past the end, for ever: the copy stops at the size the phone gives. (Should
        // it run on, the filler ends after 64 KiB, so the check fails rather than hangs.)
        {"reads that never end",
         [](EfsRig& r) {
             // The file has 1032 bytes, which two chunks of 516 cover. The third read, at 1032,
             // brings data beyond that size and ends the copy as a failure, hence three reads.
             r.phone.setEfsEndlessReads(true);
             r.progress.onCall = [&r](const Progress& p) {
                 if (p.done > 64 * 1024) r.phone.setEfsEndlessReads(false);
             };
         },
         3},
        {"no size for the file", [](EfsRig& r) { r.phone.setEfsError(EfsOp::Stat, "/f", 5, 1); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfsRig rig;
        rig.phone.efsPutFile("/f", data);
        c.fault(rig);
        // A folder of its own that holds nothing but the destination, so the entry count below
        // also reveals a partial or temporary file left behind.
        const std::string folder = rig.env.dir() / "copies";
        std::filesystem::create_directory(folder);
        const std::string dst = folder + "/copy.bin";
        testsupport::WriteFile(dst, "earlier copy");
        EXPECT_FALSE(rig.ftm->EFS2_DIAG_READ_FILE("/f", dst.c_str()));
        // A failed copy must not have truncated or replaced what stood there before.
        EXPECT_EQ(testsupport::ReadFile(dst), "earlier copy");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
        const auto seen = efsRequests(rig.phone);
        EXPECT_EQ(countOf(seen, 4), c.reads);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().command, 3);  // the phone's file is closed too
    }
}

// Answers made by hand, for counts the simulated file system never sends: a write answered with
// more bytes than were sent says nothing about what was stored, so the chunk goes again.
TEST(EfsWrite, CountBeyondTheChunkIsResent) {
    // The handler below answers command 0x4B in place of the simulated file system, so it has to
    // serve each request that a write makes.
    EfsRig rig;
    std::vector<Seen> writes;
    bool overstated = false;
    rig.phone.setHandler(0x4B, [&](const Bytes& r) -> std::optional<Bytes> {
        // An answer starts with the same four bytes as its request, which is how it is recognised
        // as belonging to that command.
        Bytes out(r.begin(), r.begin() + 4);
        auto put = [&out](uint32_t w) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        };
        switch (r[2]) {
            case 19:                                  // statfs: 1000 free blocks of 512 bytes
                // Eleven words: one unused, the error number, two identifiers, the block size,
                // then total, available and free blocks and three limits. 512000 bytes free let
                // the 700 through.
                for (uint32_t w : {0u, 0u, 0u, 0u, 512u, 1000u, 1000u, 1000u, 0u, 0u, 0u}) put(w);
                break;
            case 2: put(3); put(0); break;            // open: fd 3
            case 3: put(0); break;                    // close
            case 5: {                                 // write: the first answer claims 600 bytes
                const uint32_t sent = static_cast<uint32_t>(r.size() - 12);
                writes.push_back({5, u32(r, 8), sent});
                // Descriptor, offset, count, error number. Apart from the count the first answer
                // is correct, so only the claim of 600 for 512 bytes sent can cause the resend.
                put(3); put(u32(r, 8)); put(overstated ? sent : 600); put(0);
                overstated = true;
                break;
            }
            default: return std::nullopt;
        }
        return out;
    });
    const Bytes data = pattern(700);
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(data.data(), 700, "/f"));
    // The first chunk goes twice from offset 0. The offset does not jump to 600, and the last
    // chunk is 700 - 512 = 188.
    EXPECT_EQ(writes, (std::vector<Seen>{{5, 0, 512}, {5, 0, 512}, {5, 512, 188}}));
    // The answer that was not accepted produced no progress call.
    ASSERT_EQ(rig.progress.calls.size(), 2u);
    EXPECT_EQ(rig.progress.calls.back().done, 700u);
}

// Answers made by hand, for counts the simulated file system never sends.
TEST(EfsRead, ImplausibleCountsAndBadDefaultNamesFail) {
    const struct {
        const char* name;
        const char* efsPath;
        int32_t count;
        // Bytes that really follow the answer's words, kept apart from the count so the two can
        // disagree.
        size_t dataBytes;
        bool ok;
    } cases[] = {
        {"count beyond 516", "/f", 600, 600, false},
        {"count beyond the answer", "/f", 100, 50, false},
        {"count -1 without error number", "/f", -1, 0, false},
        {"plausible short count", "/f", 10, 10, true},
        {"path ends in a slash", "/dir/", 0, 0, false},
        {"path ends in ..", "/dir/..", 0, 0, false},
        {"path is .", ".", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfsRig rig;
        rig.phone.setHandler(0x4B, [&c](const Bytes& r) -> std::optional<Bytes> {
            Bytes out(r.begin(), r.begin() + 4);
            auto put = [&out](uint32_t w) {
                for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
            };
            switch (r[2]) {
                case 2: put(3); put(0); break;            // open: fd 3
                case 3: put(0); break;                    // close
                case 15:                                  // stat: a regular file of 4000 bytes
                    // Error 0, mode, size, link count and three times. The good case succeeds with
                    // 10 bytes although 4000 are announced here, since a count below 516 ends the
                    // copy.
                    put(0); put(0100644); put(4000); put(1); put(0); put(0); put(0);
                    break;
                case 4:                                   // read
                    // The echoed offset is fixed at 0, so this answer fits only the first read.
                    // The cast sends -1 as 0xFFFFFFFF.
                    put(3); put(0); put(static_cast<uint32_t>(c.count)); put(0);
                    out.resize(out.size() + c.dataBytes, 0x42);
                    break;
                default: return std::nullopt;
            }
            return out;
        });
        const auto cwd = std::filesystem::current_path();
        // Without a local name the copy lands in the current folder, so the test moves into its
        // own one for the call and back before any check.
        std::filesystem::current_path(rig.env.dir().path());
        const bool ok = rig.ftm->EFS2_DIAG_READ_FILE(c.efsPath, nullptr);
        std::filesystem::current_path(cwd);
        EXPECT_EQ(ok, c.ok);
        const auto seen = efsRequests(rig.phone);
        ASSERT_FALSE(seen.empty());
        // The default name is judged after the open, so even a refused name must lead to a close.
        EXPECT_EQ(seen.back().command, 3);
        // Selects the three cases with an unusable last path component; the others read "/f". A
        // path ending in a slash must not fall back to the component before it.
        if (std::string(c.efsPath).back() != 'f') {
            EXPECT_EQ(countOf(seen, 4), 0u);  // no local file was made, nothing read
            EXPECT_FALSE(std::filesystem::exists(rig.env.dir() / "dir"));
        }
    }
}

TEST(EfsFolders, UnlinkAndRmdirNeedOnlyAnAnswerMkdirNeedsSuccess) {
    EfsRig rig;
    rig.phone.efsMakeDir("/keep");
    rig.phone.efsPutFile("/keep/file", {1, 2, 3});
    // The cases share one phone and run in order: the second mkdir needs the folder made by the
    // first, and "/keep" must still hold its file when rmdir is tried.
    const struct {
        const char* name;
        std::function<bool(Diag_FTM&)> op;
        bool expected;
    } cases[] = {
        {"mkdir new", [](Diag_FTM& f) { return f.EFS2_DIAG_MKDIR("/new"); }, true},
        {"mkdir existing", [](Diag_FTM& f) { return f.EFS2_DIAG_MKDIR("/new"); }, false},
        {"mkdir without parent", [](Diag_FTM& f) { return f.EFS2_DIAG_MKDIR("/no/such"); }, false},
        {"mkdir over the 256-byte area", [](Diag_FTM& f) { return f.EFS2_DIAG_MKDIR(("/" + std::string(249, 'm')).c_str()); }, false},
        {"unlink missing file", [](Diag_FTM& f) { return f.EFS2_DIAG_UNLINK("/nothing"); }, true},
        {"rmdir of a full folder", [](Diag_FTM& f) { return f.EFS2_DIAG_RMDIR("/keep"); }, true},
        {"unlink a file", [](Diag_FTM& f) { return f.EFS2_DIAG_UNLINK("/keep/file"); }, true},
        {"rmdir missing", [](Diag_FTM& f) { return f.EFS2_DIAG_RMDIR("/nothing"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(*rig.ftm), c.expected);
    }
    EXPECT_TRUE(rig.phone.efsExists("/new"));
    // The rmdir returned true although the folder was full and stayed. The result says that the
    // phone answered, not that the folder is gone.
    EXPECT_TRUE(rig.phone.efsExists("/keep"));
    EXPECT_FALSE(rig.phone.efsExists("/keep/file"));
    // The over-long mkdir never went out.
    for (const auto& r : rig.phone.requests(Port::Diag)) EXPECT_LT(r.bytes.size(), 256u);

    // Without an answer, unlink and rmdir fail too.
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDefault, 150);
    rig.phone.setEfsSilent(EfsOp::Unlink, 1);
    rig.phone.setEfsSilent(EfsOp::Rmdir, 1);
    EXPECT_FALSE(rig.ftm->EFS2_DIAG_UNLINK("/nothing"));
    EXPECT_FALSE(rig.ftm->EFS2_DIAG_RMDIR("/nothing"));
}

TEST(EfsStatus, StatStatfsAndFreeBytes) {
    EfsRig rig;
    // In octal, 0100000 marks a regular file and 0600 is its permissions; stat must return both
    // parts together.
    rig.phone.efsPutFile("/cfg/a.txt", pattern(1500), 0100600);
    std::array<uint32_t, 7> st{};
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_STAT("/cfg/a.txt", st));
    EXPECT_EQ(st[0], 0u);
    EXPECT_EQ(st[1], 0100600u);
    EXPECT_EQ(st[2], 1500u);
    EXPECT_EQ(st[3], 1u);
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_STAT("/cfg", st));
    // The mask keeps the type bits and drops the permissions; 0040000 is a folder.
    EXPECT_EQ(st[1] & 0xF000u, 0040000u);
    // A caller has to look at st[0] as well as the result to know whether the path exists.
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_STAT("/missing", st));  // answered: true, with the error number
    EXPECT_EQ(st[0], 2u);

    rig.phone.setEfsBlockSize(1024);
    rig.phone.setEfsTotalBlocks(1000);
    rig.phone.setEfsAvailableBlocks(300);
    std::array<uint32_t, 10> fs{};
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_STATFS("", fs));
    EXPECT_EQ(fs[0], 0u);      // error number
    EXPECT_EQ(fs[3], 1024u);   // block size
    EXPECT_EQ(fs[4], 1000u);   // total blocks
    EXPECT_EQ(fs[5], 300u);    // available blocks
    EXPECT_EQ(fs[9], 4096u);   // most files
    EXPECT_EQ(rig.ftm->EFS2_GetFreeBytes(""), 300 * 1024);

    // 4 GiB free: clamped, and a write still goes through.
    rig.phone.setEfsBlockSize(65536);
    rig.phone.setEfsTotalBlocks(0x10000);
    // 65536 * 65536 is 2^32, which is 0 in 32 bits. A wrapped product would report no space and
    // refuse the 10-byte write below.
    rig.phone.setEfsAvailableBlocks(0x10000);
    EXPECT_EQ(rig.ftm->EFS2_GetFreeBytes(""), std::numeric_limits<int32_t>::max());
    const Bytes small = pattern(10);
    EXPECT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE_MEM(small.data(), 10, "/small"));

    // The two failures differ: a path too long for the 256-byte area gives -1, while a query left
    // unanswered gives 0.
    EXPECT_EQ(rig.ftm->EFS2_GetFreeBytes(("/" + std::string(300, 'x')).c_str()), -1);
    rig.phone.setEfsSilent(EfsOp::Statfs, 1);
    Diag_FTM::SetEfsTimeOutMs(150);
    EXPECT_EQ(rig.ftm->EFS2_GetFreeBytes(""), 0);
}

TEST(EfsRoundTrip, ByteExactAgainstThePhonesDump) {
    EfsRig rig;
    // The sizes sit on and beside the 512-byte chunk, and 70000 takes 137 writes. 0x7E and 0x7D
    // are the flag and escape bytes of HDLC-style framing, so two files consist of nothing else.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"/a/one", pattern(1, 1)},        {"/a/b/block", pattern(512, 2)},  {"/a/b/more", pattern(513, 3)},
        {"/flags", Bytes(700, 0x7E)},     {"/escapes", Bytes(700, 0x7D)},   {"/big", pattern(70000, 4)},
        {"/empty", {}},
    };
    // Parents first, since mkdir fails when the folder above is missing.
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_MKDIR("/a"));
    ASSERT_TRUE(rig.ftm->EFS2_DIAG_MKDIR("/a/b"));
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        const std::string src = rig.local("src" + std::to_string(i), files[i].second);
        ASSERT_TRUE(rig.ftm->EFS2_DIAG_WRITE_FILE(src.c_str(), files[i].first.c_str()));
    }
    const std::string dump = rig.env.dir() / "dump";
    // Compares what the phone itself holds, so an error in writing cannot be hidden by a matching
    // error in reading.
    rig.phone.dumpEfs(dump);
    for (const auto& [path, data] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(rig.localBytes(dump + path), data);
        // One local name serves all files, so each read must replace the previous copy completely;
        // the empty file comes right after the one of 70000 bytes.
        const std::string back = rig.env.dir() / "back";
        ASSERT_TRUE(rig.ftm->EFS2_DIAG_READ_FILE(path.c_str(), back.c_str()));
        EXPECT_EQ(rig.localBytes(back), data);
    }
}

}  // namespace
