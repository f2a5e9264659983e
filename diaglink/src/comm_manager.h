#pragma once
// One phone context's link: owns the port and the framing object, runs the read thread that turns
// received bytes into packets for the dispatcher, and offers the synchronous, asynchronous and raw
// ways of talking to the phone.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "answer_echo.h"
#include "listener_dispatcher.h"
#include "packet_router.h"
#include "prot_ahdlc.h"
#include "read_assembler.h"
#include "serial_port.h"

namespace diaglink {

class CViriLog;

class CCommManager {
public:
    static constexpr size_t kReadSize = 40960;
    static constexpr int kReceiveTimeoutMs = 20000;
    static constexpr int kCloseWaitMs = 1000;
    // The read thread sleeps in poll() on the port and a wake-up eventfd (stop and suspend write
    // it), so an idle link costs nothing; the limit only bounds a wait should a wake-up be lost.
    static constexpr int kReadWaitMs = 1000;
    // Without a wake-up descriptor (eventfd refused) the thread falls back to short waits.
    static constexpr int kFallbackSliceMs = 5;

    CCommManager() = default;
    ~CCommManager();
    CCommManager(const CCommManager&) = delete;
    CCommManager& operator=(const CCommManager&) = delete;

    // Always true; a port that did not open shows only as unanswered requests.
    bool Open(int comPort);
    // Stops and joins the read thread, then closes the port. False when the thread took longer
    // than 1000 ms to end (it is joined all the same, so nothing it uses goes away under it).
    bool Close();
    void SetLog(CViriLog* log);
    void SetListener(CListenerDispatcher* dispatcher, CPacketRouter* router);
    void SetPacketMode(int mode);
    int GetPacketMode() const { return packetMode_.load(); }
    // The AT switch to diagnostic mode, with the read thread held so the phone's "OK" reaches the
    // switch; the frame assembly starts afresh afterwards.
    bool Data2DM(uint32_t rateMask);

    // The answer is the first packet with the request's first byte that also repeats what echo asks.
    bool SendSync(uint16_t size, const uint8_t* request, uint16_t* responseSize, uint8_t* response, int timeoutMs,
                  const EchoRule& echo = {});
    bool SendASync(uint16_t size, const uint8_t* bytes, int timeoutMs, bool leadingFlag);
    bool SendRAW(uint16_t size, const uint8_t* bytes, uint16_t* responseSize, uint8_t* response, int timeoutMs);

    bool IsPortOpen() const { return portOpen_; }
    int ComPort() const { return comPort_; }
    CSerialPort& Port() { return port_; }

private:
    void readLoop();
    void handleRead(const uint8_t* bytes, size_t length);
    void onPacket(ReadAssembler::Kind kind, const uint8_t* bytes, size_t length);
    void suspendReader();
    void resumeReader();
    // Waits on the state condition (stop or suspend requests end it early); never spins.
    // A negative ms waits until one of them comes.
    void idleFor(int ms);
    // Tells a read thread asleep in poll() to look at the state again.
    void wakeReader();
    void drainWake();
    CResponseQueue* syncQueue() const { return router_ != nullptr ? router_->SyncQueue() : nullptr; }
    // The queue a request-and-answer exchange waits on; nullptr for arguments that make no exchange.
    CResponseQueue* exchangeQueue(uint16_t size, const uint8_t* request, const uint16_t* responseSize,
                                  const uint8_t* response) const;
    CViriLog* log() const { return log_.load(std::memory_order_acquire); }

    CSerialPort port_;
    CProtAHDLC hdlc_;
    CListenerDispatcher* dispatcher_ = nullptr;
    CPacketRouter* router_ = nullptr;
    std::atomic<CViriLog*> log_{nullptr};

    bool prepared_ = false;
    bool portOpen_ = false;
    int comPort_ = 0;
    std::atomic<int> packetMode_{0};
    std::atomic<bool> rawReply_{false};

    std::thread reader_;
    int wakeFd_ = -1;  // eventfd, made with the first open, closed by the destructor
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool stop_ = false;
    bool suspendRequested_ = false;
    bool readerParked_ = false;
    bool readerRunning_ = false;  // from Open until the read thread has left its loop

    std::mutex assemblerMutex_;
    ReadAssembler assembler_;
    uint64_t listenerDropsSeen_ = 0;  // read thread only
    std::vector<uint8_t> readBuffer_;
};

}  // namespace diaglink
