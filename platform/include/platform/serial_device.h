#pragma once
// A serial line over termios: raw, 8 data bits by default, no flow control, reads that never block.
// Exclusive use is enforced with flock (which binds root and this process too) plus TIOCEXCL.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class Parity { None, Odd, Even };

struct LineSettings {
    uint32_t bitRate = 115200;
    int dataBits = 8;  // 5..8
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2
};

enum class PurgeQueue { Input, Output, Both };

// Woken: the wake-up descriptor given to the wait became readable first.
enum class WaitResult { Ready, Timeout, Vanished, Error, Woken };

// The termios speed constant of a bit rate; nullopt for rates the kernel has no constant for.
std::optional<unsigned> SpeedConstantFor(uint32_t bitRate);
std::optional<uint32_t> BitRateOfSpeed(unsigned speedConstant);

// Makes the open terminal fd a raw line with these settings (no flow control, reads that return at
// once); false when a setting is out of range or did not take. Needs no exclusive hold of the line.
bool ConfigureRawLine(int fd, const LineSettings& settings);

class SerialDevice {
public:
    enum class OpenResult { Ok, Missing, Busy, NotATerminal, Failed };

    SerialDevice() = default;
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens an existing device non-blocking, close-on-exec, and takes it exclusively.
    // On any failure nothing stays open; errnoOut (optional) receives the system error.
    OpenResult Open(const std::string& path, int* errnoOut = nullptr);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Raw mode with the given line settings, receiver on, modem lines ignored, no flow control,
    // VMIN = VTIME = 0. False when the device refuses the settings.
    bool Configure(const LineSettings& settings);
    // Changes only the bit rate. False for a rate without a speed constant or a refusal.
    bool SetBitRate(uint32_t bitRate);
    std::optional<uint32_t> GetBitRate() const;

    // Modem control lines; a device without them (a pseudo-terminal) is not an error.
    bool SetRts(bool on);
    bool SetDtr(bool on);

    bool Purge(PurgeQueue which);
    // Bytes waiting in the input or output queue; -1 when the query fails.
    long InputQueued() const;
    long OutputQueued() const;

    // Non-blocking transfers: >0 bytes moved, 0 when nothing could be moved now, -1 on failure.
    // A read that meets end-of-file, EIO or a hang-up marks the device vanished and returns -1.
    long Read(uint8_t* buffer, size_t size);
    long Write(const uint8_t* bytes, size_t size);

    WaitResult WaitReadable(int timeoutMs);
    WaitResult WaitWritable(int timeoutMs);
    // Also ends when wakeFd (an eventfd or pipe of the caller; -1 for none) turns readable, so a
    // reader can sleep on the line and still be stopped at once. wakeFd is not drained here.
    WaitResult WaitReadable(int timeoutMs, int wakeFd);

    bool Vanished() const { return vanished_.load(std::memory_order_relaxed); }

private:
    WaitResult waitFor(short events, int timeoutMs, int wakeFd = -1);
    void markVanished() { vanished_.store(true, std::memory_order_relaxed); }

    std::atomic<int> fd_{-1};  // read by the reader thread while the owner may close
    bool exclusiveSet_ = false;
    std::atomic<bool> vanished_{false};
};

}  // namespace platform
