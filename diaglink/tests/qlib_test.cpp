// The C interface: every function refuses a NULL or stale handle, and a whole session runs through
// it against the simulated phone, from C++ and from a program written in C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "diag_link_fixture.h"
#include "hdlc_codec.h"
#include "pty_pair.h"
#include "qlib.h"
#include "resource_manager.h"
#include "testsupport/holding_child.h"

extern char** environ;

namespace {

using namespace linktest;
using phonesim::Port;

// Callbacks handed over with a bad handle: they must never be called.
std::atomic<int> gStrayCalls{0};
int strayAsync(uint32_t, const uint8_t*, ResourceContext) { return ++gStrayCalls, 0; }
unsigned char strayProgress(const char*, const char*, int, int, uint32_t, uint32_t, ResourceContext) {
    return ++gStrayCalls, 1;
}
std::atomic<int> gLiveAsync{0}, gLiveProgress{0};
int liveAsync(uint32_t, const uint8_t*, ResourceContext) { return ++gLiveAsync, 0; }
unsigned char liveProgress(const char*, const char*, int, int, uint32_t, uint32_t, ResourceContext) {
    return ++gLiveProgress, 1;
}

TEST(Qlib, NullAndStaleHandlesFailEverywhere) {
    testsupport::TestEnv env;
    diaglink::Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    // A context on a port with no device, released again: its handle is stale from then on.
    ResourceContext stale = QLIB_ConnectServer(42);
    ASSERT_NE(stale, nullptr);
    QLIB_DisconnectServer(stale);

    uint8_t buf[600] = {};
    uint16_t size = sizeof buf, word = 0;
    uint32_t v[10] = {};
    char text1[QLIB_BUILD_ID_TEXT_SIZE], text2[QLIB_BUILD_ID_TEXT_SIZE];
    const std::string local = env.dir() / "local.bin";
    testsupport::WriteFile(local, "abc");
    const std::vector<std::pair<const char*, std::function<unsigned char(ResourceContext)>>> calls = {
        {"GetPortNumber", [&](ResourceContext h) { return QLIB_GetPortNumber(h, &word); }},
        {"IsPortOpen", [&](ResourceContext h) { return QLIB_IsPortOpen(h); }},
        {"PingPhone", [&](ResourceContext h) { return QLIB_PingPhone(h); }},
        {"SendSync", [&](ResourceContext h) { return QLIB_SendSync(h, 1, buf, &size, buf, 50); }},
        {"SendASync", [&](ResourceContext h) { return QLIB_SendASync(h, 1, buf, 50, 0); }},
        {"SendRAW", [&](ResourceContext h) { return QLIB_SendRAW(h, 1, buf, &size, buf, 50); }},
        {"SetPacketMode", [&](ResourceContext h) { return QLIB_SetPacketMode(h, 2); }},
        {"FlushResponseQueue", [&](ResourceContext h) { return QLIB_FlushResponseQueue(h); }},
        {"StartLogging", [&](ResourceContext h) { return QLIB_StartLogging(h, (env.dir() / "log.txt").c_str()); }},
        {"SetLogFlags", [&](ResourceContext h) { return QLIB_SetLogFlags(h, 0xFFFF); }},
        {"DIAG_CONTROL_F", [&](ResourceContext h) { return QLIB_DIAG_CONTROL_F(h, 1); }},
        {"DIAG_NV_READ_F", [&](ResourceContext h) { return QLIB_DIAG_NV_READ_F(h, 1, buf, 128, &word); }},
        {"DIAG_NV_READ_ARRAY_F", [&](ResourceContext h) { return QLIB_DIAG_NV_READ_ARRAY_F(h, 1, 0, buf, 127, &word); }},
        {"DIAG_NV_WRITE_F", [&](ResourceContext h) { return QLIB_DIAG_NV_WRITE_F(h, 1, buf, 128, &word); }},
        {"DIAG_NV_WRITE_ARRAY_F", [&](ResourceContext h) { return QLIB_DIAG_NV_WRITE_ARRAY_F(h, 1, 0, buf, 127, &word); }},
        {"SPC", [&](ResourceContext h) { return QLIB_SPC(h, "000000", buf); }},
        {"DIAG_EXT_BUILD_ID_F", [&](ResourceContext h) { return QLIB_DIAG_EXT_BUILD_ID_F(h, &v[0], &v[1], text1, text2); }},
        {"DIAG_NV_CNV_DIAG_BACKUP_F", [&](ResourceContext h) { return QLIB_DIAG_NV_CNV_DIAG_BACKUP_F(h); }},
        {"EfsWrite", [&](ResourceContext h) { return QLIB_EfsWrite(h, local.c_str(), "/x"); }},
        {"EfsWriteMem", [&](ResourceContext h) { return QLIB_EfsWriteMem(h, buf, 10, "/x"); }},
        {"EfsRead", [&](ResourceContext h) { return QLIB_EfsRead(h, "/x", (env.dir() / "out").c_str()); }},
        {"EFS2_DIAG_UNLINK", [&](ResourceContext h) { return QLIB_EFS2_DIAG_UNLINK(h, "/x"); }},
        {"EFS2_DIAG_MKDIR", [&](ResourceContext h) { return QLIB_EFS2_DIAG_MKDIR(h, "/d"); }},
        {"EFS2_DIAG_RMDIR", [&](ResourceContext h) { return QLIB_EFS2_DIAG_RMDIR(h, "/d"); }},
        {"EFS2_DIAG_STAT",
         [&](ResourceContext h) { return QLIB_EFS2_DIAG_STAT(h, "/x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]); }},
        {"EFS2_DIAG_STATFS",
         [&](ResourceContext h) {
             return QLIB_EFS2_DIAG_STATFS(h, "", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
         }},
    };
    // NULL, a released handle, and a value that was never a handle.
    int bogus = 0;
    for (ResourceContext h : std::vector<ResourceContext>{nullptr, stale, &bogus}) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_EQ(call(h), 0);
        }
    }
    EXPECT_EQ(diaglink::QLib_ResourceManager::ContextCount(), 0);  // nothing was created on the way
    EXPECT_FALSE(std::filesystem::exists(env.dir() / "log.txt"));

    // Functions without a result: with a bad handle they leave a live context as it was.
    phonesim::Phone phone(optionsIn(env));
    phone.start();
    ResourceContext live = QLIB_ConnectServer(static_cast<uint16_t>(phone.comNumber(Port::Diag)));
    ASSERT_NE(live, nullptr);
    QLIB_SetCallBacks(live, nullptr, nullptr, liveAsync);
    QLIB_SetEfsCallBacks(live, liveProgress, nullptr);
    for (ResourceContext h : std::vector<ResourceContext>{nullptr, stale, &bogus}) {
        QLIB_SetCallBacks(h, nullptr, nullptr, strayAsync);
        QLIB_SetEfsCallBacks(h, strayProgress, nullptr);
        QLIB_DisconnectServer(h);
    }
    EXPECT_EQ(diaglink::QLib_ResourceManager::ContextCount(), 1);
    EXPECT_TRUE(diaglink::QLib_ResourceManager::GetPhone(live)->IsPortOpen());
    EXPECT_TRUE(QLIB_PingPhone(live));
    EXPECT_TRUE(QLIB_EfsWriteMem(live, buf, 10, "/x"));
    // The callback runs on the notification thread, which may still be behind the answer.
    EXPECT_TRUE(waitUntil([] { return gLiveAsync.load() > 0; }, 5s));
    EXPECT_EQ(gLiveProgress.load(), 1);
    EXPECT_EQ(gStrayCalls.load(), 0);
    QLIB_DisconnectServer(live);

    // The process-wide library mode: 0 is the only mode used.
    EXPECT_EQ(QLIB_SetServerMode(0), 0);
    unsigned char f[4] = {9, 9, 9, 9};
    QLIB_GetModeFlags(&f[0], &f[1], &f[2], &f[3]);
    EXPECT_EQ((std::array<int, 4>{f[0], f[1], f[2], f[3]}), (std::array<int, 4>{1, 1, 0, 0}));
}

struct Seen {
    ResourceContext handle = nullptr;
    int calls = 0;
};
Seen gProgress;
unsigned char countProgress(const char*, const char*, int, int, uint32_t, uint32_t, ResourceContext h) {
    gProgress.handle = h;
    ++gProgress.calls;
    return 1;
}

TEST(Qlib, FileSessionThroughTheCInterface) {
    PhoneRig rig;
    const uint16_t com = static_cast<uint16_t>(rig.diagCom());
    ResourceContext h = QLIB_ConnectServer(com);
    ASSERT_NE(h, nullptr);
    uint16_t port = 0;
    ASSERT_TRUE(QLIB_GetPortNumber(h, &port));
    EXPECT_EQ(port, com);
    QLIB_SetEfsCallBacks(h, countProgress, nullptr);

    Bytes data(1300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(QLIB_EFS2_DIAG_MKDIR(h, "/q"));
    ASSERT_TRUE(QLIB_EfsWriteMem(h, data.data(), static_cast<uint32_t>(data.size()), "/q/mem.bin"));
    EXPECT_EQ(gProgress.calls, 3);
    EXPECT_EQ(gProgress.handle, h);  // the handle is the callback's user value
    const std::string back = rig.env.dir() / "back.bin";
    ASSERT_TRUE(QLIB_EfsRead(h, "/q/mem.bin", back.c_str()));
    const std::string got = testsupport::ReadFile(back);
    EXPECT_EQ(Bytes(got.begin(), got.end()), data);

    uint32_t st[7] = {};
    ASSERT_TRUE(QLIB_EFS2_DIAG_STAT(h, "/q/mem.bin", &st[0], &st[1], &st[2], &st[3], &st[4], &st[5], &st[6]));
    EXPECT_EQ(st[0], 0u);
    EXPECT_EQ(st[2], 1300u);
    EXPECT_EQ(st[1] & 0x8100u, 0x8100u);  // a readable regular file
    uint32_t fs[10] = {};
    ASSERT_TRUE(QLIB_EFS2_DIAG_STATFS(h, "", &fs[0], &fs[1], &fs[2], &fs[3], &fs[4], &fs[5], &fs[6], &fs[7], &fs[8], &fs[9]));
    EXPECT_EQ(fs[3], 512u);
    EXPECT_TRUE(QLIB_EFS2_DIAG_UNLINK(h, "/q/mem.bin"));
    EXPECT_TRUE(QLIB_EFS2_DIAG_RMDIR(h, "/q"));
    EXPECT_FALSE(rig.phone.efsExists("/q"));
    // A missing out-parameter is refused rather than written through.
    EXPECT_FALSE(QLIB_EFS2_DIAG_STAT(h, "/", &st[0], nullptr, &st[2], &st[3], &st[4], &st[5], &st[6]));
    QLIB_DisconnectServer(h);
    EXPECT_FALSE(QLIB_PingPhone(h));
}

std::atomic<int> gAsyncCalls{0};
std::atomic<ResourceContext> gAsyncHandle{nullptr};
int countAsync(uint32_t size, const uint8_t*, ResourceContext h) {
    if (size >= 2) gAsyncHandle = h;
    ++gAsyncCalls;
    return 0;
}

// A busy machine may miss one short ping time-out; the behaviour under test is not the time-out.
bool pingSoon(ResourceContext h) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (QLIB_PingPhone(h)) return true;
    return false;
}

TEST(Qlib, SharedContextCallbacksAndVersionLine) {
    PhoneRig rig;
    const uint16_t com = static_cast<uint16_t>(rig.diagCom());
    ResourceContext a = QLIB_ConnectServer(com);
    ResourceContext b = QLIB_ConnectServer(com);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);  // one port, one shared context
    auto isOpen = [&] { return diaglink::QLib_ResourceManager::GetPhone(b)->IsPortOpen(); };
    EXPECT_TRUE(isOpen());

    const std::string log = rig.env.dir() / "qlib.log";
    ASSERT_TRUE(QLIB_StartLogging(a, log.c_str()));
    EXPECT_NE(testsupport::ReadFile(log).find("VIRI DLL Version: QLIB V04.24,VOVUZEVO"), std::string::npos);

    // Every received packet reaches the async callback, with the handle as its user value (on
    // the notification thread, which may still be behind the answer); a null callback switches it off.
    QLIB_SetCallBacks(a, nullptr, nullptr, countAsync);
    ASSERT_TRUE(pingSoon(a));
    EXPECT_TRUE(waitUntil([] { return gAsyncCalls.load() > 0; }, 5s));
    EXPECT_EQ(gAsyncHandle.load(), a);
    QLIB_SetCallBacks(a, nullptr, nullptr, nullptr);
    const int before = gAsyncCalls.load();
    ASSERT_TRUE(pingSoon(a));
    EXPECT_EQ(gAsyncCalls.load(), before);

    // One of two users leaves: the port closes, the context stays, the next request reopens it.
    QLIB_DisconnectServer(a);
    uint16_t port = 0;
    ASSERT_TRUE(QLIB_GetPortNumber(b, &port));
    EXPECT_EQ(port, com);
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(pingSoon(b));
    EXPECT_TRUE(isOpen());
    QLIB_DisconnectServer(b);
    EXPECT_FALSE(QLIB_GetPortNumber(b, &port));
    EXPECT_EQ(diaglink::QLib_ResourceManager::ContextCount(), 0);

    // A port without a device still gives a handle; its requests fail.
    ResourceContext none = QLIB_ConnectServer(static_cast<uint16_t>(com + 40));
    ASSERT_NE(none, nullptr);
    diaglink::QLib_ResourceManager::GetPhone(none)->ConfigureTimeOut(diaglink::kTimeOutPing, 80);
    EXPECT_FALSE(QLIB_PingPhone(none));
    QLIB_DisconnectServer(none);
}

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Every phone search meets ports where nothing opens: the ping there must wait, never spin.
TEST(Qlib, PingOnAPortThatNeverOpenedBurnsNoProcessor) {
    testsupport::TestEnv env;
    diaglink::Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    ResourceContext h = QLIB_ConnectServer(42);  // no device behind it
    ASSERT_NE(h, nullptr);
    diaglink::QLib_ResourceManager::GetPhone(h)->ConfigureTimeOut(diaglink::kTimeOutPing, 80);
    const double cpu = threadCpuMs();
    EXPECT_FALSE(QLIB_PingPhone(h));
    // The answer waits take no processor time; a spinning AT switch burns its whole 400 ms.
    EXPECT_LT(threadCpuMs() - cpu, 100.0);
    QLIB_DisconnectServer(h);
}

// A handle stands even for a port that did not open; the query tells such a handle from a live one.
TEST(Qlib, IsPortOpenTellsAnOpenPortFromAHandleAlone) {
    PhoneRig rig;
    const int modemCom = rig.phone.comNumber(Port::Modem);
    ResourceContext live = QLIB_ConnectServer(static_cast<uint16_t>(rig.diagCom()));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(QLIB_IsPortOpen(live), 1);

    ResourceContext nothing = QLIB_ConnectServer(97);  // no device behind the number
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(QLIB_IsPortOpen(nothing), 0);
    QLIB_DisconnectServer(nothing);

    // Another process holds the modem port: a handle all the same, with no port behind it.
    const std::string modemPath = rig.phone.linkPath(Port::Modem);
    testsupport::HoldingChild holder([&modemPath] {
        const int fd = ::open(modemPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.holding());
    ResourceContext held = QLIB_ConnectServer(static_cast<uint16_t>(modemCom));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(QLIB_IsPortOpen(held), 0);
    QLIB_DisconnectServer(held);
    holder.End();
    ResourceContext freed = QLIB_ConnectServer(static_cast<uint16_t>(modemCom));
    EXPECT_EQ(QLIB_IsPortOpen(freed), 1);
    QLIB_DisconnectServer(freed);

    // A closed context's handle is stale: no port.
    QLIB_DisconnectServer(live);
    EXPECT_EQ(QLIB_IsPortOpen(live), 0);
}

TEST(Qlib, AnyPhonePortWithoutAnAnsweringPhoneGivesNull) {
    testsupport::TestEnv env;
    diaglink::Diag_FTM::SetDefaultTimeOutTable({2000, 100, 200, 1000, 6000, 2000, 10000});
    // A port with something silent behind it, and nothing else.
    phonesim::PhoneOptions options = optionsIn(env);
    options.withModemPort = false;
    options.persona = phonesim::Persona::Silent;
    phonesim::Phone silent(options);
    silent.start();
    EXPECT_EQ(QLIB_ConnectServer(0xFFFF), nullptr);
    EXPECT_FALSE(silent.requests().empty());  // it was asked
    EXPECT_EQ(diaglink::QLib_ResourceManager::ContextCount(), 0);
}

// Whatever the master end of the pty receives, until count bytes came or the time is up.
Bytes readWire(const testpty::PtyPair& pty, size_t count) {
    Bytes out;
    waitUntil([&] {
        const Bytes more = pty.ReadNow();
        out.insert(out.end(), more.begin(), more.end());
        return out.size() >= count;
    }, 10s);
    return out;
}

// The streaming library's only way to send: one frame out, nothing awaited, no queue touched.
TEST(Qlib, SendASyncWritesOneFrameAndFlushEmptiesTheQueue) {
    testsupport::TestEnv env;
    diaglink::Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    testpty::PtyPair pty(env.portDir() + "/COM7");
    ResourceContext h = QLIB_ConnectServer(7);
    ASSERT_NE(h, nullptr);
    const auto phone = diaglink::QLib_ResourceManager::GetPhone(h);
    const std::string log = env.dir() / "async.log";
    ASSERT_TRUE(QLIB_StartLogging(h, log.c_str()));
    // An answer nobody asked for waits in the synchronous queue.
    pty.Write(hdlc::EncodeFrame({0x7B, 0x01}));
    ASSERT_TRUE(waitUntil([&] { return phone->SyncQueue().GetCount() == 1; }, 10s));

    const Bytes payload = {0x4B, 0x7E, 0x7D, 0x01};
    for (const unsigned char leadingFlag : {0, 1}) {
        SCOPED_TRACE(leadingFlag);
        ASSERT_TRUE(QLIB_SendASync(h, static_cast<uint16_t>(payload.size()), payload.data(), 100, leadingFlag));
        const Bytes expected = hdlc::EncodeFrame(payload, leadingFlag != 0);
        EXPECT_EQ(expected.front() == 0x7E, leadingFlag != 0);
        EXPECT_EQ(readWire(pty, expected.size()), expected);
    }
    EXPECT_EQ(phone->SyncQueue().GetCount(), 1u);

    EXPECT_TRUE(QLIB_FlushResponseQueue(h));
    EXPECT_EQ(phone->SyncQueue().GetCount(), 0u);
    QLIB_DisconnectServer(h);
    const std::string text = testsupport::ReadFile(log);
    EXPECT_NE(text.find(",QLIB_SendASync(iRequestSize=4 )\n"), std::string::npos);
    EXPECT_NE(text.find(",SEND_ASYNC (4 bytes):4B 7E 7D 01 \n"), std::string::npos);
}

// The trigger file in the current folder starts a log for every context.
TEST(Qlib, AutomaticLogOfAContext) {
    testsupport::TestEnv env;
    diaglink::Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    phonesim::Phone phone(optionsIn(env));
    phone.start();
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(env.dir().path());
    testsupport::WriteFile("VIRI_auto_start_log.txt", "");
    const uint16_t com = static_cast<uint16_t>(phone.comNumber(Port::Diag));
    ResourceContext h = QLIB_ConnectServer(com);
    ResourceContext second = QLIB_ConnectServer(com);
    const bool pinged = pingSoon(h);
    QLIB_DisconnectServer(second);  // the port closes, so does the log
    const std::string closed = testsupport::ReadFile("VIRI_Log.txt");
    const bool pingedAgain = pingSoon(h);  // the port opens again, the log does not
    const std::string reopened = testsupport::ReadFile("VIRI_Log.txt");
    const bool refused = !QLIB_StartLogging(h, std::string(201, 'n').c_str());
    QLIB_DisconnectServer(h);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(pinged);
    EXPECT_TRUE(pingedAgain);
    EXPECT_TRUE(refused);  // a name over 200 bytes

    std::vector<std::string> lines;
    std::istringstream in(closed);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(',') + 1));
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "LOG_FN,Start Log");
    EXPECT_EQ(lines[2], "LOG_FN,Enabled Log Flag Mask: 16927 (0x421F)");
    for (int id = 0; id < 7; ++id)
        EXPECT_EQ(lines[3 + id], "LOG_FN,QLIB_ConfigureTimeOut( eTimeOutId = " + std::to_string(id) +
                                     ", iNewValue_ms = " + std::to_string(kTestTimeOuts[id]) + ")");
    EXPECT_EQ(lines[lines.size() - 2], "LOG_FN,QLIB_StopLogging()");
    EXPECT_EQ(lines.back(), "LOG_IO,Stop Log");
    EXPECT_EQ(reopened, closed);
    EXPECT_FALSE(std::filesystem::exists(env.dir() / std::string(200, 'n')));
}

TEST(Qlib, PlainCProgramRunsASession) {
    testsupport::TestEnv env;
    phonesim::Phone phone(optionsIn(env));
    phone.start();
    const std::string com = std::to_string(phone.comNumber(Port::Diag));
    const std::string program = QLIB_C_CLIENT;
    const std::string scratch = env.dir().path();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(com.c_str()),
                    const_cast<char*>(scratch.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The phone holds what the program wrote.
    const auto item = phone.nvItem(4242);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data.size(), 128u);
    EXPECT_EQ(item->data[1], 4);
    const auto file = phone.efsFile("/c/file.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 1500u);
}

}  // namespace
