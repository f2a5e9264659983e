/*
 * Keeps one process-wide set of three descriptors, which Open replaces as a whole and Write
 * appends to under the same mutex. KlibLogWrite is the gate in front of it, passing text on only
 * when the caller's logging flag is set.
 */
#include "klib_log.h"

#include <cstdio>
#include <unistd.h>

#include "hex_dump.h"
#include "klib_state.h"
#include "platform/file_io.h"
#include "platform/private_file.h"

namespace streamdl {

namespace {
// Indexed by LogFile's values, so the order here must match that enum.
constexpr const char* kNames[3] = {"KLIB_Log_COM_TX_%d.txt", "KLIB_Log_COM_RX_%d.txt", "KLIB_Log_COM_CB_%d.txt"};
}

KlibLog::~KlibLog() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

bool KlibLog::Open(uint8_t comPort) {
    // Collected aside first: if the third file fails, the two new ones are closed and the open set
    // is untouched.
    std::array<int, 3> fresh{-1, -1, -1};
    for (size_t i = 0; i < fresh.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, kNames[i], static_cast<int>(comPort));
        fresh[i] = platform::OpenPrivateFileForWrite(name, true, true);
        if (fresh[i] < 0) {
            for (int fd : fresh)
                if (fd >= 0) ::close(fd);
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = fresh[i];
    }
    return true;
}

void KlibLog::Write(LogFile file, std::string_view text) {
    std::lock_guard lock(mutex_);
    const int fd = fds_[static_cast<size_t>(file)];
    if (fd >= 0) platform::WriteAllFd(fd, text.data(), text.size());
}

std::string HexLine(std::string_view prefix, const uint8_t* bytes, size_t count, size_t maxBytes) {
    std::string line(prefix);
    line += diaglink::HexDump(bytes, count < maxBytes ? count : maxBytes);
    line.push_back('\n');
    return line;
}

void KlibLogWrite(bool logging, LogFile file, std::string_view text) {
    if (logging) State().log.Write(file, text);
}

}  // namespace streamdl
