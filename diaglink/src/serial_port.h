#pragma once
// The port object the framing layer and the communication manager talk to. It owns one QAsync and
// writes its calls and results into the context's text log (port categories).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qasync.h"

namespace diaglink {

class CViriLog;

class CSerialPort {
public:
    static constexpr int kMinPort = 1;
    static constexpr int kMaxPort = 100;
    static constexpr uint32_t kOpenRate = 115200;

    CSerialPort() = default;
    virtual ~CSerialPort() = default;
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Refuses numbers outside 1..100 without touching the system; opens at 115200 8N1.
    virtual bool Open(int port);
    virtual bool IsOpen();
    virtual bool Close();
    virtual bool SetBaudRate(uint32_t bitRate);
    virtual bool GetBaudRate(uint32_t* bitRate);
    // Discards what the PC has received; the transmit side is left alone.
    virtual bool FlushPCBuffer();
    virtual void SetLog(CViriLog* log);
    virtual size_t Send(const uint8_t* bytes, size_t count);
    // Whatever is queued, up to count bytes; 0 when nothing is, at once.
    virtual size_t Receive(uint8_t* buffer, size_t count);

    // Waits up to timeoutMs for bytes to arrive, so readers need not poll.
    platform::WaitResult WaitReadable(int timeoutMs) { return async_.WaitReadable(timeoutMs); }
    // The same, ended early (Woken) when wakeFd turns readable: the read thread's stop and
    // suspend requests reach it at once.
    platform::WaitResult WaitReadable(int timeoutMs, int wakeFd) { return async_.WaitReadable(timeoutMs, wakeFd); }
    // True once a read or write met a port that went away (cable pulled, phone reset).
    bool Vanished() const { return async_.Vanished(); }
    int Status() const { return async_.Status(); }
    QAsync& Async() { return async_; }

private:
    QAsync async_;
    // Read by the read thread on every receive while the caller may attach the log again.
    std::atomic<CViriLog*> log_{nullptr};
};

}  // namespace diaglink
