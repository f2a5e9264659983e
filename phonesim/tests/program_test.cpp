// The phonesim program: publishes its ports, serves them, and cleans up on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "host_port.h"
#include "testsupport/test_env.h"

namespace {

using namespace phonesim_test;

// The program run with a port folder and a dump folder of the test's own, plus extra options.
class Program {
public:
    // Forks the program with its standard output on a pipe and reads line by line until "ready"
    // turns up, so a test can use the ports as soon as this returns. When the program ends first,
    // fgets meets the end of the output and the loop stops; text() then holds what was printed,
    // without "ready".
    Program(const testsupport::TestEnv& env, std::vector<std::string> extra)
        : ports_(env.dir() / "progports"), dump_(env.dir() / "dump") {
        std::vector<std::string> args{PHONESIM_PROGRAM, "--port-dir", ports_, "--dump-dir", dump_};
        args.insert(args.end(), extra.begin(), extra.end());
        // out[0] is the read end, out[1] the write end. When the pipe fails, pid_ and out_ keep
        // their defaults and stop() returns -1.
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // The pointers lead into the strings of args, which live until execv replaces the
            // process. execv wants them writable and closed by a null pointer.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(PHONESIM_PROGRAM, argv.data());
            // Reached when execv fails. _exit skips the exit handlers and the buffered output the
            // child inherited from the test process; 127 then comes out of stop().
            _exit(127);
        }
        ::close(out[1]);
        // The parent has just closed its own write end. Were it still open, the reads below would
        // not see the end of the output when the program dies.
        out_ = fdopen(out[0], "r");
        char line[512];
        // A line over 511 characters arrives in pieces; the search runs over the joined text, so a
        // split "ready" is still found.
        while (pid_ > 0 && out_ && text_.find("ready") == std::string::npos && std::fgets(line, sizeof line, out_))
            text_ += line;
    }
    // Covers a test that leaves early through a failed ASSERT. After an explicit stop() it finds
    // pid_ at -1 and out_ null and does nothing.
    ~Program() { stop(); }
    // SIGTERM; the exit status (-1 when it did not start or did not exit normally).
    int stop() {
        int status = 0;
        pid_t waited = -1;
        if (pid_ > 0) {  // never kill(-1)
            // A program that has already ended stays waitable until waitpid, so the signal does it
            // no harm and its own exit status is still read. The refused options below count on
            // this.
            kill(pid_, SIGTERM);
            waited = waitpid(pid_, &status, 0);
        }
        // Once waited for, the number may belong to another process, so a second stop() must not
        // signal it.
        pid_ = -1;
        // Only now: the program still prints as it stops.
        if (out_) std::fclose(out_);
        out_ = nullptr;
        // A program killed by the signal instead of handling it has not exited normally and gives
        // -1, so a test that wants 0 tells the two apart.
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Holds the output up to the "ready" line; what is printed later is not collected.
    const std::string& text() const { return text_; }
    const std::string& ports() const { return ports_; }
    // The tests read it after stop(), when the program can no longer change it.
    std::string state() const { return testsupport::ReadFile(dump_ + "/state.txt"); }
    const std::string& dumpDir() const { return dump_; }

private:
    std::string ports_, dump_, text_;
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(PhonesimProgram, ServesUntilSigtermThenRemovesItsLinks) {
    // Declared before the program and so destroyed after it: the program has stopped by the time
    // env goes.
    testsupport::TestEnv env;
    Program program(env, {"--diag-com", "7"});
    const std::string& ports = program.ports();
    EXPECT_NE(program.text().find("diag COM7 " + ports + "/COM7"), std::string::npos) << program.text();
    // No --modem-com is given, so COM1 is the number the modem port gets by default.
    EXPECT_NE(program.text().find("modem COM1 "), std::string::npos) << program.text();

    {
        HostPort host(ports + "/COM7");
        ASSERT_TRUE(host.ok());
        auto frames = Exchange(host, {0x7B, 0x01});
        ASSERT_EQ(frames.size(), 1u);
    }
    EXPECT_EQ(program.stop(), 0);
    // symlink_status looks at the link itself. A plain exists() would follow it and also report
    // false for a link left behind whose target has gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ports + "/COM7")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ports + "/COM1")));
    std::string state = program.state();
    // The request 7B 01 sent above, as the dump logs it: port, mode, check result and bytes.
    EXPECT_NE(state.find("diag hdlc ok 7b01"), std::string::npos) << state;
    EXPECT_NE(state.find("diag.mode=diag\n"), std::string::npos) << state;
    EXPECT_NE(state.find("go_address=none\n"), std::string::npos) << state;
}

TEST(PhonesimProgram, StartsInDownloadModeWithTheBootLoaderAsked) {
    testsupport::TestEnv env;
    Program program(env, {"--diag-com", "9", "--diag-mode", "download", "--boot-version", "4", "--device-size", "2"});
    {
        HostPort host(program.ports() + "/COM9");
        ASSERT_TRUE(host.ok());
        // Go (05) comes last because it moves the port on to streaming mode. Its address has the
        // high byte first: 12 34 56 78 is go_address=0x12345678 in the dump.
        const Bytes requests[] = {{0x07}, {0x0F, 0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0xAA}, {0x05, 0x12, 0x34, 0x56, 0x78}};
        // In the first reply the second byte, 4, comes from --boot-version and the seventh, 2,
        // from --device-size.
        const Bytes replies[] = {{0x08, 4, 1, 0x04, 0x00, 0x20, 2, 0}, {0x02}, {0x02}};
        for (size_t i = 0; i < 3; ++i) {
            host.writeFrame(requests[i], true);
            auto frames = Deframe(host.readUntil(Frames(1), Millis(3000)));
            ASSERT_EQ(frames.size(), 1u) << i;
            EXPECT_EQ(frames[0].payload, replies[i]) << i;
        }
    }
    EXPECT_EQ(program.stop(), 0);
    std::string state = program.state();
    // The modem port stays in AT mode while the diag port goes from download to streaming.
    for (const char* line : {"diag.mode=streaming\n", "modem.mode=at\n", "go_address=0x12345678\n", "programmer_starts=1\n",
                             "ram_writes=1\n"})
        EXPECT_NE(state.find(line), std::string::npos) << line << state;
}

TEST(PhonesimProgram, ProgrammerWindowAndBlockSizeAndItsRecordInTheDump) {
    testsupport::TestEnv env;
    Program program(env, {"--diag-com", "11", "--diag-mode", "streaming", "--window", "4", "--block-size", "512",
                          "--link-rate", "1000000"});
    {
        HostPort host(program.ports() + "/COM11");
        ASSERT_TRUE(host.ok());
        Bytes hello(36, 0x03);
        hello[0] = 0x01;
        // The dump lines below follow from these: 17 01 gives security_mode=1, 19 00 the table
        // with override=0, 1B 05 48 opens image type 5 with a header, 07 writes three bytes at
        // offset 0 (size=3), and 15 closes it.
        const Bytes requests[] = {hello, {0x17, 0x01}, {0x19, 0x00, 0xAB}, {0x1B, 0x05, 0x48}, {0x07, 0, 0, 0, 0, 1, 2, 3}, {0x15}};
        for (const auto& request : requests) {
            host.writeFrame(request, true);
            auto frames = Deframe(host.readUntil(Frames(1), Millis(3000)));
            ASSERT_EQ(frames.size(), 1u);
            const Bytes& reply = frames[0].payload;
            // An answer's command is the request's plus one: 07 is answered by 08, 1B by 1C.
            EXPECT_EQ(reply[0], request[0] + 1);
            if (request[0] != 0x01) continue;
            ASSERT_GE(reply.size(), 47u);
            // The block size of 512 is 0x200, sent low byte first as 00 02 00 00.
            EXPECT_EQ(Bytes(reply.begin() + 35, reply.begin() + 39), (Bytes{0x00, 0x02, 0x00, 0x00}));
            // Byte 43 is the length of a part that varies, so the total is 47 + n and the tail is
            // compared from the end.
            const size_t n = reply[43];
            ASSERT_EQ(reply.size(), 47 + n);
            EXPECT_EQ(Bytes(reply.end() - 2, reply.end()), (Bytes{0x00, 0x04}));
        }
    }
    EXPECT_EQ(program.stop(), 0);
    std::string state = program.state();
    // Each request waits for its answer before the next goes out, so max_outstanding is 1 although
    // the window allows 4. No 0B was sent, hence no programmer reset.
    for (const char* line : {"programmer_hellos=1\n", "security_mode=1\n", "partition_table=1 override=0\n", "images=1\n",
                             "image0 type=5 header=1 size=3 status=0 whole=1 closed=1 "
                             "sha256=039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81\n",
                             "programmer_resets=0\n",
                             "max_outstanding=1\n", "window_overruns=0\n"})
        EXPECT_NE(state.find(line), std::string::npos) << line << state;
}

TEST(PhonesimProgram, NvFillLayoutAndAnswerLatency) {
    testsupport::TestEnv env;
    Program program(env, {"--no-modem", "--diag-com", "13", "--nv-fill", "40", "--answer-latency-ms", "30"});
    {
        HostPort host(program.ports() + "/COM13");
        ASSERT_TRUE(host.ok());
        // Plain answers: 26 id16 data[128] status16; element answers: 26 id16 index data[127] status16.
        struct Case {
            Bytes request;
            uint16_t status;
            int firstByte;  // the first data byte (-1: zeros)
        };
        // The fill covers the first four ids of each twenty, up to 40: 0 to 3, 20 to 23 and 40.
        // The first of each group is indexed with elements 0 to 2. The first data byte fits id
        // plus index: item 0, element 2 gives 2.
        const Case cases[] = {
            {{0x26, 0, 0}, 6, -1},         // id 0: indexed
            {{0x26, 0, 0, 2}, 0, 2},       // its element 2
            {{0x26, 0, 0, 3}, 5, -1},      // no element 3: the item ends
            {{0x26, 21, 0}, 0, 21},        // id 21: plain
            {{0x26, 4, 0}, 5, -1},         // id 4: never written
            {{0x26, 41, 0}, 5, -1},        // past the last id
            {{0x26, 40, 0, 0}, 0, 40},     // the last id is filled too
        };
        for (const auto& c : cases) {
            const auto start = std::chrono::steady_clock::now();
            auto frames = Exchange(host, c.request);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_EQ(frames.size(), 1u);
            const Bytes& reply = frames[0].payload;
            // Both layouts come to the same size: 3 + 128 + 2 for a plain answer, 4 + 127 + 2 for
            // an element.
            ASSERT_EQ(reply.size(), 133u);
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(c.request.size())), c.request);
            EXPECT_EQ(reply[131] | reply[132] << 8, c.status);
            // Data starts right after the echoed request, at 3 for a plain read and at 4 for an
            // element.
            EXPECT_EQ(reply[c.request.size()], c.firstByte < 0 ? 0 : c.firstByte);
            // Only a lower bound, so a slow machine cannot fail it.
            EXPECT_GE(took, std::chrono::milliseconds(30));
        }
    }
    EXPECT_EQ(program.stop(), 0);
    // One line per item and per element: three indexed items of three elements, six plain items.
    std::istringstream nv(testsupport::ReadFile(program.dumpDir() + "/nv.txt"));
    std::vector<std::string> heads;
    for (std::string line; std::getline(nv, line);) heads.push_back(line.substr(0, line.find(' ')));
    // An indexed item has a line of its own before its elements, and ids go up by number: 3 + 9 +
    // 6 = 18 lines.
    const std::vector<std::string> expected = {"0", "0[0]", "0[1]", "0[2]", "1", "2", "3", "20", "20[0]", "20[1]",
                                               "20[2]", "21", "22", "23", "40", "40[0]", "40[1]", "40[2]"};
    EXPECT_EQ(heads, expected);
}

// The options a whole-update demo starts the phone with, what the host then reads, and the dump.
TEST(PhonesimProgram, IdentityBatteryFilesAndResetsForAWholeUpdate) {
    testsupport::TestEnv env;
    const std::string local = env.dir() / "sms.ini";
    // The length is given because a bare literal would end at the zero: 6 + 7 characters, then 00
    // and FF. Those two show that the file is carried as bytes, not as text.
    const std::string smsFile("[sms]\nkeep=1\n\0\xff", 15);
    testsupport::WriteFile(local, smsFile);
    const std::string model = "O'zapft is!;x;SIM-2000;1.0.0.1;First;K1";
    Program program(env, {"--modem-com", "20", "--diag-com", "21", "--imei", "354678901234567", "--model-string", model,
                          "--sw-revision", "SIM.1.0", "--customisation", "CUST_1_2.7", "--battery", "1,10",
                          "--efs-file", "/err/sms/keep.ini=" + local, "--reset-down-ms", "50", "--reset-new-numbers",
                          "--mobile-model", "226", "--nv-write-fails", "20,1"});
    {
        HostPort modem(program.ports() + "/COM20");
        ASSERT_TRUE(modem.ok());
        // Eight bytes: the command, the carriage return and a trailing zero, which the modem has
        // to put up with.
        modem.write(std::string("AT+CBC\r\0", 8));
        EXPECT_EQ(modem.readText("OK\r\n", Millis(3000)), "+CBC: 1,10\r\n\r\nOK\r\n");
        modem.write(std::string("AT+CMEC=1\r\0", 11));
        EXPECT_EQ(modem.readText("OK\r\n", Millis(3000)), "\r\nOK\r\n");

        HostPort diag(program.ports() + "/COM21");
        ASSERT_TRUE(diag.ok());
        auto frames = Exchange(diag, {0x7C});
        ASSERT_EQ(frames.size(), 1u);
        // The texts start at offset 12, each closed by a zero; the count of 8 keeps the one after
        // the revision.
        EXPECT_EQ(S(frames[0].payload).substr(12), std::string("SIM.1.0\0", 8) + model + std::string(1, '\0'));
        EXPECT_EQ(Bytes(frames[0].payload.begin() + 8, frames[0].payload.begin() + 12), (Bytes{226, 0, 0, 0}));
        // Item 20's first write is refused, the next one taken.
        Bytes write(131, 0x20);
        // The temporary lives to the end of the full expression, so its iterator is still good
        // while copy_n runs.
        std::copy_n(Bytes{0x27, 20, 0}.begin(), 3, write.begin());
        for (const uint8_t status : {5, 0}) {  // not written, then taken
            frames = Exchange(diag, write);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload[131], status);
        }
        // Item 0x0226 is 550, the IMEI.
        frames = Exchange(diag, {0x26, 0x26, 0x02});
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].payload.size(), 133u);
        // The low half is the type A, the high half the first digit 3, as in the dump's
        // imei=A354678901234567.
        EXPECT_EQ(frames[0].payload[4], 0x3A);
        // A reset: the ports go and come back under other numbers.
        frames = Exchange(diag, {0x29, 2, 0});
        ASSERT_EQ(frames.size(), 1u);
        // Reading on lets the host notice the hang-up. The old handle stays hung up even though
        // the ports are back after 50 ms.
        diag.readFor(Millis(1500));
        EXPECT_TRUE(diag.hungUp());
    }
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(testsupport::ReadFile(program.dumpDir() + "/efs/err/sms/keep.ini"), smsFile);
    const std::string state = program.state();
    // The host took the keypad with AT+CMEC=1 above; keypad=phone shows that the reset gave it
    // back.
    for (const std::string& line : std::vector<std::string>{"modem.interface=0\n", "diag.interface=1\n", "imei=A354678901234567\n",
                                   "model_string=" + model + "\n", "sw_revision=SIM.1.0\n", "customisation=CUST_1_2.7\n",
                                   "battery=1,10\n", "keypad=phone\n", "resets=1\n"})
        EXPECT_NE(state.find(line), std::string::npos) << line << state;
    EXPECT_EQ(state.find("diag.com=21\n"), std::string::npos) << state;
}

TEST(PhonesimProgram, RefusedIdentityAndFileOptionsEndItBeforeAnyPort) {
    // Among the values out of range, 101 is over a full battery's 100 percent, 70000 does not fit
    // a 16-bit item id, and "20,0" asks for no failure at all. /dev/zero has no end to read to.
    const std::vector<std::vector<std::string>> cases = {
        {"--imei", "12345"}, {"--customisation", std::string(128, 'c')}, {"--battery", "1"}, {"--battery", "0,101"},
        {"--efs-file", "/x.txt=/no/such/file"}, {"--efs-file", "noequals"},
        {"--efs-file", "/zeros=/dev/zero"}, {"--reset-imei", "1234"},
        // Regular, of size 0, yet it reads on past that or fails to read at all.
        {"--efs-file", "/map=/proc/self/pagemap"},
        {"--reset-mode", "sideways"},
        {"--mobile-model", "x"}, {"--nv-write-fails", "70000"}, {"--nv-write-fails", "20,0"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1].substr(0, 20));
        testsupport::TestEnv env;
        Program program(env, args);
        EXPECT_EQ(program.text().find("ready"), std::string::npos);
        // 2 is the program's own refusal, distinct from 127 (not executed) and -1 (not started, or
        // killed).
        EXPECT_EQ(program.stop(), 2);
        // The folder may be missing or empty. The first test guards is_empty, which throws on a
        // missing path.
        EXPECT_FALSE(std::filesystem::exists(program.ports()) && !std::filesystem::is_empty(program.ports()));
    }
}

}  // namespace
