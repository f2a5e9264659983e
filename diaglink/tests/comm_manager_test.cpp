// The link over the simulated phone: synchronous, raw and asynchronous exchanges, callbacks,
// bursts, a vanishing phone and the AT switch.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "diag_link_fixture.h"
#include "hdlc_codec.h"
#include "resource_manager.h"

namespace {

using namespace linktest;
using diaglink::Diag_FTM;
using phonesim::Port;

bool exchange(Diag_FTM& ftm, const Bytes& request, Bytes& answer, int timeoutMs, uint16_t capacity = 4096) {
    answer.assign(capacity, 0xEE);
    uint16_t size = capacity;
    const bool ok = ftm.SendSync(static_cast<uint16_t>(request.size()), request.data(), &size, answer.data(), timeoutMs);
    answer.resize(ok ? size : 0);
    return ok;
}

TEST(SendSync, MatchesFirstByteCopiesCheckBytesAndTimesOut) {
    Rig rig;
    Bytes answer;
    // A packet with another first byte before the answer is skipped.
    rig.phone.injectBeforeNextReply(Port::Diag, {0x13, 0x7B, 0x01});
    ASSERT_TRUE(exchange(*rig.ftm, {0x7B, 0, 1, 2, 3, 4, 5, 6, 7}, answer, 2000));
    EXPECT_EQ(answer, (Bytes{0x7B, 0, 1, 2, 3, 4, 5, 6, 7}));

    // Size reported without the check bytes; the check bytes are copied when they fit.
    std::vector<uint8_t> raw(4096, 0xEE);
    uint16_t size = 4096;
    const Bytes loop = {0x7B, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(rig.ftm->SendSync(8, loop.data(), &size, raw.data(), 2000));
    EXPECT_EQ(size, 8);
    const uint16_t fcs = hdlc::Crc16(loop.data(), loop.size());
    EXPECT_EQ(raw[8], fcs & 0xFF);
    EXPECT_EQ(raw[9], fcs >> 8);
    EXPECT_EQ(raw[10], 0xEE);
    // A small response buffer is never overrun.
    size = 4;
    raw.assign(8, 0xEE);
    ASSERT_TRUE(rig.ftm->SendSync(8, loop.data(), &size, raw.data(), 2000));
    EXPECT_EQ(size, 4);
    EXPECT_EQ(raw[4], 0xEE);
    // A caller that wants only to know whether an answer came passes no buffer at all.
    size = 0;
    ASSERT_TRUE(rig.ftm->SendSync(8, loop.data(), &size, nullptr, 2000));
    EXPECT_EQ(size, 0);

    // No answer: false after the time-out, not long after it.
    rig.phone.setSilent(Port::Diag, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(exchange(*rig.ftm, {0x7B, 9}, answer, 100));
    EXPECT_GE(elapsedMs(start), 95);
    EXPECT_LT(elapsedMs(start), 1500);
    rig.phone.setSilent(Port::Diag, false);

    // A late answer is cleared by the next request, which gets its own.
    rig.phone.delayReplies(Port::Diag, 150ms);
    EXPECT_FALSE(exchange(*rig.ftm, {0x7B, 0xAA}, answer, 20));
    std::this_thread::sleep_for(300ms);
    rig.phone.delayReplies(Port::Diag, 0ms);
    ASSERT_TRUE(exchange(*rig.ftm, {0x7B, 0xBB}, answer, 2000));
    EXPECT_EQ(answer, (Bytes{0x7B, 0xBB}));
}

TEST(SendSync, RequestsThatCannotBeFramedAreRefusedUnsent) {
    Rig rig;
    Bytes answer;
    EXPECT_FALSE(exchange(*rig.ftm, Bytes(4094, 0x7B), answer, 100));
    EXPECT_FALSE(exchange(*rig.ftm, Bytes(4000, 0x7E), answer, 100));
    ASSERT_TRUE(exchange(*rig.ftm, {0x7B, 1}, answer, 2000));
    for (const auto& r : rig.phone.requests(Port::Diag)) EXPECT_LT(r.bytes.size(), 4000u);
}

TEST(SendRaw, AtTextOnTheModemPortAndNothingStaleAfterATimeOut) {
    testsupport::TestEnv env;
    Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    phonesim::Phone phone(optionsIn(env));
    phone.start();
    phone.setAtAnswer("AT+CBC", "\r\n+CBC: 0,80\r\n\r\nOK\r\n");
    phone.setAtAnswer("AT+BAD", "\r\nERROR\r\n");
    Diag_FTM ftm(phone.comNumber(Port::Modem));
    ASSERT_TRUE(ftm.SetPacketMode(2));
    const struct { std::string line; std::string expected; } cases[] = {
        {"AT+CBC\r", "\r\n+CBC: 0,80\r\n\r\nOK"},
        {"AT+BAD\r", "\r\nERROR"},
    };
    for (const auto& c : cases) {
        char reply[256] = {};
        uint16_t size = sizeof reply;
        ASSERT_TRUE(ftm.SendRAW(static_cast<uint16_t>(c.line.size()), reinterpret_cast<const uint8_t*>(c.line.data()),
                                &size, reinterpret_cast<uint8_t*>(reply), 2000)) << c.line;
        EXPECT_EQ(std::string(reply, size), c.expected);
    }
    // The phone's reply is cut off: the request times out, and its partial text never prefixes
    // the next reply.
    phone.setAtAnswer("AT+HALF", "\r\n+HALF: 1\r\n");
    const std::string half = "AT+HALF\r";
    char reply[256] = {};
    uint16_t size = sizeof reply;
    EXPECT_FALSE(ftm.SendRAW(static_cast<uint16_t>(half.size()), reinterpret_cast<const uint8_t*>(half.data()), &size,
                             reinterpret_cast<uint8_t*>(reply), 100));
    size = sizeof reply;
    ASSERT_TRUE(ftm.SendRAW(7, reinterpret_cast<const uint8_t*>("AT+CBC\r"), &size, reinterpret_cast<uint8_t*>(reply), 2000));
    EXPECT_EQ(std::string(reply, size), "\r\n+CBC: 0,80\r\n\r\nOK");
}

struct Collected {
    std::mutex m;
    std::vector<Bytes> packets;
    size_t count() {
        std::lock_guard lock(m);
        return packets.size();
    }
};
int collect(uint32_t size, const uint8_t* bytes, diaglink::ResourceContext user) {
    auto* c = static_cast<Collected*>(user);
    std::lock_guard lock(c->m);
    c->packets.emplace_back(bytes, bytes + size);
    return 0;
}

TEST(Router, CallbackSeesEverythingQueueGetsOnlyAnswers) {
    Rig rig;
    Collected seen;
    rig.ftm->SetAsyncMessageCallBack(&seen, collect);
    rig.ftm->OpenPort();
    // Unsolicited kinds stop at the callback; a zero-length event and an answer reach the queue.
    const Bytes debugMsg = {0x79, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0x05, 0, 0, 0, 0, 0, 'h', 'i', 0, 'f', 0};
    const struct { Bytes packet; bool queued; } cases[] = {
        {{0x10, 0x00, 0x12, 0x00, 0x12, 0x00, 0x34, 0x12, 0, 0}, false},  // log packet
        {{0x1F, 0x01, 0x02}, false},                                      // extended message
        {{0x60, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04}, false},              // event report
        {debugMsg, false},                                                // debug message
        {{0x60, 0x00, 0x00}, true},                                       // event report, zero length
    };
    size_t expectedQueued = 0;
    for (const auto& c : cases) {
        rig.phone.sendFrame(Port::Diag, c.packet);
        expectedQueued += c.queued;
    }
    // A debug message with a bad check sequence still reaches the callback; a bad answer does not.
    rig.phone.sendFrame(Port::Diag, debugMsg, {false, true});
    rig.phone.sendFrame(Port::Diag, {0x26, 0x01, 0x00}, {false, true});
    rig.phone.sendFrame(Port::Diag, {0x7B, 0x42}, {true, false});
    ++expectedQueued;
    waitUntil([&] { return seen.count() >= 7; }, 10s);
    {
        std::lock_guard lock(seen.m);
        ASSERT_EQ(seen.packets.size(), 7u);
        EXPECT_EQ(seen.packets.back().size(), 4u);  // 7B 42 and its check bytes
    }
    EXPECT_EQ(rig.ftm->SyncQueue().GetCount(), expectedQueued);
    // Switched off: no further calls.
    rig.ftm->SetAsyncMessageCallBack(nullptr, nullptr);
    rig.phone.sendFrame(Port::Diag, {0x7B, 0x43});
    waitUntil([&] { return rig.ftm->SyncQueue().GetCount() >= expectedQueued + 1; }, 10s);
    std::lock_guard lock(seen.m);
    EXPECT_EQ(seen.packets.size(), 7u);
}

TEST(Router, BurstOfTenThousandFramesKeepsOrderAndTheNewestInTheQueue) {
    Rig rig;
    Collected seen;
    rig.ftm->SetAsyncMessageCallBack(&seen, collect);
    rig.ftm->OpenPort();
    constexpr uint32_t kCount = 10000;
    Bytes wire;
    for (uint32_t i = 0; i < kCount; ++i) {
        const Bytes frame = hdlc::EncodeFrame({0x7B, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        wire.insert(wire.end(), frame.begin(), frame.end());
    }
    rig.phone.sendRaw(Port::Diag, wire);
    waitUntil([&] { return seen.count() >= kCount; }, 60s, 2ms);
    {
        std::lock_guard lock(seen.m);
        ASSERT_EQ(seen.packets.size(), kCount);
        for (uint32_t i = 0; i < kCount; ++i)
            ASSERT_EQ(seen.packets[i][1] | (seen.packets[i][2] << 8), static_cast<int>(i)) << i;
    }
    auto& queue = rig.ftm->SyncQueue();
    ASSERT_EQ(queue.GetCount(), 4096u);
    diaglink::DiagPacketRecord record;
    for (uint32_t i = kCount - 4096; i < kCount; ++i) {
        ASSERT_TRUE(queue.Pop(record));
        ASSERT_EQ(record.bytes[1] | (record.bytes[2] << 8), static_cast<int>(i));
    }
}

double processCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Descriptors of this process open on the device (the phone side of a vanished port is closed, so
// whatever is left is ours). A pty whose far end went away shows as "<path> (deleted)".
int descriptorsOn(const std::string& device) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target == device || target == device + " (deleted)") ++count;
    }
    return count;
}

// The read thread notices the hang-up on its own and marks the port.
bool waitVanished(Diag_FTM& ftm) {
    return waitUntil([&] { return ftm.Comm().Port().Vanished(); }, 10s);
}

// A dead port must leave the read thread asleep: a spinning one would burn most of the window.
void expectNoSpinFor(std::chrono::milliseconds window) {
    const double cpu0 = processCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    EXPECT_LT(processCpuMs() - cpu0, 0.1 * static_cast<double>(elapsedMs(t0)));
}

TEST(Link, PhoneVanishingBeforeOrDuringARequestFailsInTimeAndCloses) {
    for (const bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "vanishes while the request waits" : "vanishes before the request");
        Rig rig;
        Bytes answer;
        ASSERT_TRUE(exchange(*rig.ftm, {0x7B, 1}, answer, 2000));
        const std::string tty = rig.phone.ttyPath(Port::Diag);
        std::thread vanisher;
        if (inFlight) {
            // The answer is held back long enough for the phone to go away with the request.
            rig.phone.clearRequests();
            rig.phone.delayReplies(Port::Diag, 5000ms);
            vanisher = std::thread([&] {
                if (rig.phone.waitForRequests(Port::Diag, 1, 10s)) rig.phone.vanish(phonesim::kForever);
            });
        } else {
            rig.phone.vanish(phonesim::kForever);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(exchange(*rig.ftm, {0x7B, 2}, answer, 300));
        EXPECT_LT(elapsedMs(start), 2000);
        if (vanisher.joinable()) vanisher.join();
        EXPECT_FALSE(rig.phone.present());
        EXPECT_TRUE(waitVanished(*rig.ftm));
        expectNoSpinFor(300ms);
        EXPECT_EQ(descriptorsOn(tty), 1);
        const auto closeStart = std::chrono::steady_clock::now();
        EXPECT_TRUE(rig.ftm->ClosePort());
        EXPECT_LT(elapsedMs(closeStart), 1000);
        EXPECT_EQ(descriptorsOn(tty), 0);
    }
}

TEST(Link, ResetThroughModeControlDropsThePortUntilItComesBack) {
    const struct {
        const char* name;
        phonesim::Millis downFor;
        bool newNumbers;
    } cases[] = {
        {"back on request under new numbers", phonesim::kForever, true},
        {"back by itself under the same numbers", 100ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const int oldCom = rig.diagCom();
        const std::string tty = rig.phone.ttyPath(Port::Diag);
        rig.phone.setResetBehaviour(c.downFor, c.newNumbers);
        ASSERT_TRUE(rig.ftm->DIAG_CONTROL_F(2));  // answered before the phone goes away
        EXPECT_EQ(rig.phone.resetCount(), 1);
        EXPECT_EQ(rig.phone.controlMode(), 2);
        ASSERT_TRUE(waitVanished(*rig.ftm));

        // The context still holds the dead port: requests fail within their time-out and the read
        // thread sleeps, whether or not the phone is back yet.
        Bytes answer;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(exchange(*rig.ftm, {0x7B, 1}, answer, 300));
        EXPECT_LT(elapsedMs(start), 2000);
        expectNoSpinFor(300ms);

        if (c.downFor == phonesim::kForever) {
            EXPECT_FALSE(rig.phone.present());
            rig.phone.reappear(c.newNumbers);
        }
        ASSERT_TRUE(rig.phone.waitPresent(10s));
        const int newCom = rig.diagCom();
        if (c.newNumbers) EXPECT_NE(newCom, oldCom);
        else EXPECT_EQ(newCom, oldCom);
        EXPECT_FALSE(exchange(*rig.ftm, {0x7B, 2}, answer, 300));  // the old port stays dead

        const auto closeStart = std::chrono::steady_clock::now();
        EXPECT_TRUE(rig.ftm->ClosePort());
        EXPECT_LT(elapsedMs(closeStart), 1000);
        EXPECT_EQ(descriptorsOn(tty), 0);

        // A context on the number the phone has now reaches it.
        diaglink::Diag_FTM fresh(newCom);
        ASSERT_TRUE(fresh.OpenPort());
        EXPECT_TRUE(exchange(fresh, {0x7B, 3}, answer, 2000));
        EXPECT_EQ(answer, (Bytes{0x7B, 3}));
    }
}

// The C callback sees only its context's handle, so its record lives here.
std::atomic<int> gReleasingCalls{0};
std::atomic<bool> gReleaseInside{false};
int releaseOnFirstCall(uint32_t, const uint8_t*, diaglink::ResourceContext user) {
    if (gReleasingCalls.fetch_add(1) == 0 && gReleaseInside.load()) diaglink::QLib_ResourceManager::ReleaseContext(user);
    return 0;
}

TEST(Teardown, NoCallbackAfterTheContextIsReleased) {
    using diaglink::QLib_ResourceManager;
    for (const bool fromCallback : {true, false}) {
        SCOPED_TRACE(fromCallback ? "released by its own callback" : "released while a caller still holds it");
        testsupport::TestEnv env;
        Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
        phonesim::Phone phone(optionsIn(env));
        phone.start();
        gReleasingCalls = 0;
        gReleaseInside = fromCallback;
        const auto handle = QLib_ResourceManager::CreateContext(static_cast<uint16_t>(phone.comNumber(Port::Diag)));
        ASSERT_NE(handle, nullptr);
        std::shared_ptr<Diag_FTM> ftm = QLib_ResourceManager::GetPhone(handle);
        ASSERT_NE(ftm, nullptr);
        ftm->SetAsyncMessageCallBack(handle, releaseOnFirstCall);
        ASSERT_TRUE(ftm->OpenPort());
        const std::weak_ptr<Diag_FTM> watch = ftm;
        if (fromCallback) {
            // The table alone owns the context, so the release inside the callback ends it: its
            // threads must be joined from elsewhere, after the callback has returned.
            ftm.reset();
            phone.sendFrame(Port::Diag, {0x79, 0x01, 0x02});
            phone.sendFrame(Port::Diag, {0x79, 0x03, 0x04});
            EXPECT_TRUE(waitUntil([&] { return watch.expired(); }, 10s));
            QLib_ResourceManager::ReleaseAllContexts();  // returns once the teardown has ended
            EXPECT_EQ(gReleasingCalls.load(), 1);
        } else {
            QLib_ResourceManager::ReleaseContext(handle);
            EXPECT_FALSE(QLib_ResourceManager::FindSlot(handle));
            // The answer still reaches the queue; the released callback is never called for it.
            phone.sendFrame(Port::Diag, {0x7B, 0x01});
            waitUntil([&] { return ftm->SyncQueue().GetCount() != 0; }, 10s);
            EXPECT_EQ(ftm->SyncQueue().GetCount(), 1u);
            EXPECT_EQ(gReleasingCalls.load(), 0);
            ftm.reset();
        }
        EXPECT_FALSE(QLib_ResourceManager::FindSlot(handle));
    }
}

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};
int holdAtGate(uint32_t, const uint8_t*, diaglink::ResourceContext user) {
    auto* g = static_cast<Gate*>(user);
    ++g->calls;
    std::unique_lock lock(g->m);
    g->cv.wait(lock, [&] { return g->open; });
    return 0;
}

// A phone floods log packets while the callback is stuck: what waits for the callback stays
// within its bound (the oldest dropped, the drop in the log), and an answer does not wait behind it.
TEST(Link, LogFloodBehindAStuckCallbackIsBoundedAndAnswersStillArrive) {
    testsupport::TestEnv env;
    phonesim::Phone phone(optionsIn(env));
    phone.start();
    diaglink::CResponseQueue sync, async;
    diaglink::CPacketRouter router(&async, &sync);
    constexpr size_t kBound = 64 * 1024;
    diaglink::CListenerDispatcher dispatcher(kBound);
    dispatcher.AddListener(&router);
    const std::string logPath = env.dir() / "flood.log";
    diaglink::CViriLog log;
    log.SetMask(diaglink::kDefaultLogMask);
    log.SetFileName(logPath);
    log.StartLog();
    Gate gate;
    router.SetAsyncMessageCallBack(&gate, holdAtGate);
    diaglink::CCommManager comm;
    comm.SetListener(&dispatcher, &router);
    comm.SetLog(&log);
    router.SetLog(&log);
    comm.Open(phone.comNumber(Port::Diag));

    constexpr int kFlood = 5000;
    phone.sendBurst(Port::Diag, phonesim::Phone::AsyncPacket(phonesim::AsyncKind::Log), kFlood);
    EXPECT_TRUE(waitUntil([&] { return dispatcher.Dropped() > 0; }, 10s));
    // Under load the notification thread may only now take its first packet.
    EXPECT_TRUE(waitUntil([&] { return gate.calls.load() > 0; }, 10s));
    const Bytes loop = {0x7B, 0x11, 0x22};
    uint8_t answer[64];
    uint16_t size = sizeof answer;
    const bool answered = comm.SendSync(3, loop.data(), &size, answer, 2000);
    EXPECT_EQ(gate.calls.load(), 1);  // the callback is still stuck in its first packet
    gate.release();
    EXPECT_TRUE(answered);
    EXPECT_EQ(size, 3);
    EXPECT_LE(dispatcher.PeakQueuedBytes(), kBound);
    // Every packet that was not dropped still reaches the callback, the answer too.
    const auto expectedCalls = static_cast<int>(kFlood + 1 - dispatcher.Dropped());
    EXPECT_TRUE(waitUntil([&] { return gate.calls.load() == expectedCalls; }, 10s));
    comm.Close();
    dispatcher.Stop();
    log.StopLog();
    EXPECT_NE(testsupport::ReadFile(logPath).find("Error. Listener queue full: oldest packets dropped ("), std::string::npos);
}

TEST(Link, ClosingAnUnopenedManagerDoesNothing) {
    diaglink::CCommManager manager;
    EXPECT_TRUE(manager.Close());
    EXPECT_FALSE(manager.IsPortOpen());
}

}  // namespace
