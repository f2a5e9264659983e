#pragma once
// The library's three text logs of one COM port ("KLIB_Log_COM_TX/RX/CB_<n>.txt" in the current
// folder), shared by every port of the process. They hold phone data, so they are private files,
// and every line goes out in one write.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace streamdl {

enum class LogFile { Tx = 0, Rx = 1, Cb = 2 };

class KlibLog {
public:
    KlibLog() = default;
    ~KlibLog();
    KlibLog(const KlibLog&) = delete;
    KlibLog& operator=(const KlibLog&) = delete;

    // Creates the three files of comPort empty and keeps them open for appending, in place of the
    // set open so far. False (the old set stays) when any of them cannot be created.
    bool Open(uint8_t comPort);
    // Writes text as it is (no formatting) to one file, when that file is open.
    void Write(LogFile file, std::string_view text);

private:
    std::mutex mutex_;
    std::array<int, 3> fds_{-1, -1, -1};
};

// prefix, then "%2.2X " for each of the first maxBytes bytes at most, then a line feed.
std::string HexLine(std::string_view prefix, const uint8_t* bytes, size_t count, size_t maxBytes);

// Writes to the process's log when the port's logging is on.
void KlibLogWrite(bool logging, LogFile file, std::string_view text);

}  // namespace streamdl
