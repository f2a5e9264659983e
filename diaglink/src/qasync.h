#pragma once
// The phone's COM port as the link needs it: exclusive, 8N1, raw, reads that return at once with
// whatever is queued, writes cut into pieces the driver's 4096-byte queue always takes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/serial_device.h"

namespace diaglink {

// Status word of the last open.
enum QAsyncStatus : int {
    kQAsyncOk = 0,
    kQAsyncOpenFailed = -194,       // missing, not a terminal, or in use by another holder
    kQAsyncQueueSizeRefused = -193,
    kQAsyncNoIntervalTimeouts = -192,
    kQAsyncSettingsRefused = -191,
};

const char* QAsyncStatusText(int status);

class QAsync {
public:
    static constexpr size_t kQueueSize = 4096;
    static constexpr size_t kWritePiece = 2000;
    static constexpr size_t kStaleDiscard = 1000;
    static constexpr std::chrono::milliseconds kDefaultWriteTimeout{20000};

    QAsync() = default;
    ~QAsync() { Close(); }
    QAsync(const QAsync&) = delete;
    QAsync& operator=(const QAsync&) = delete;

    bool Open(uint16_t port, uint32_t bitRate, platform::Parity parity, int dataBits, int stopBits);
    bool OpenDefault(uint16_t port, uint32_t bitRate) { return Open(port, bitRate, platform::Parity::None, 8, 1); }
    void Close();
    bool IsOpen() const { return open_; }
    int Status() const { return status_; }
    uint16_t PortNumber() const { return port_; }

    // Reads the line's state, changes the rate only and applies it.
    bool SetBaudRate(uint32_t bitRate);
    // The rate of the state last read or applied.
    uint32_t BaudRate() const { return bitRate_; }
    bool Purge(platform::PurgeQueue which) { return device_.Purge(which); }

    // One non-blocking transfer each; a failure counts as 0 bytes.
    size_t Read(uint8_t* buffer, size_t size);
    size_t Write(const uint8_t* bytes, size_t size);
    // Everything queued, up to size bytes. Ends at once when the port vanished.
    size_t ReadAvailable(uint8_t* buffer, size_t size);
    // All bytes in pieces of at most 2000, waiting for room until the write deadline; 0 when the
    // deadline passes (even if some bytes went out), a short count when the port fails.
    size_t WriteAll(const uint8_t* bytes, size_t size);

    // Waits up to timeoutMs for bytes to read (for a reader that would rather sleep than poll).
    platform::WaitResult WaitReadable(int timeoutMs) { return device_.WaitReadable(timeoutMs); }
    // The same, ended early (Woken) when wakeFd turns readable.
    platform::WaitResult WaitReadable(int timeoutMs, int wakeFd) { return device_.WaitReadable(timeoutMs, wakeFd); }
    bool Vanished() const { return device_.Vanished(); }

    void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
    std::chrono::milliseconds WriteTimeout() const { return writeTimeout_; }

private:
    platform::SerialDevice device_;
    std::atomic<bool> open_{false};
    uint16_t port_ = 0;
    int status_ = kQAsyncOk;
    std::atomic<uint32_t> bitRate_{0};
    std::chrono::milliseconds writeTimeout_ = kDefaultWriteTimeout;
};

}  // namespace diaglink
