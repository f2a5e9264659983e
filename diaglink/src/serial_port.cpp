/*
 * Forwards each port operation to the one QAsync member and traces flushes, sends and receives in
 * the attached log. A traced method loads the log pointer once into a local, so the call and
 * result lines of one Send or Receive go to the same log even if SetLog swaps it in between. The
 * log is not owned here and must outlive any call that has loaded it.
 */
#include "serial_port.h"

#include "viri_log.h"

namespace diaglink {

bool CSerialPort::Open(int port) {
    // The range check also keeps the cast below from wrapping: 65537 would otherwise turn into
    // port 1.
    if (port < kMinPort || port > kMaxPort) return false;
    return async_.OpenDefault(static_cast<uint16_t>(port), kOpenRate);
}

bool CSerialPort::IsOpen() { return async_.IsOpen(); }

bool CSerialPort::Close() {
    async_.Close();
    return true;
}

bool CSerialPort::SetBaudRate(uint32_t bitRate) { return async_.SetBaudRate(bitRate); }

bool CSerialPort::GetBaudRate(uint32_t* bitRate) {
    if (bitRate) *bitRate = async_.BaudRate();
    return true;
}

bool CSerialPort::FlushPCBuffer() {
    CViriLog* const log = log_.load(std::memory_order_acquire);
    if (log) log->Log(LOG_FN_DEV, "CSerialPort::FlushPCBuffer()");
    return async_.Purge(platform::PurgeQueue::Input);
}

void CSerialPort::SetLog(CViriLog* log) { log_.store(log, std::memory_order_release); }

size_t CSerialPort::Send(const uint8_t* bytes, size_t count) {
    CViriLog* const log = log_.load(std::memory_order_acquire);
    if (log) log->Log(LOG_FN_DEV, "CSerialPort::Send(nbyte=%d)", static_cast<int>(count));
    const size_t sent = async_.WriteAll(bytes, count);
    if (log) log->Log(LOG_RET_DEV, "CSerialPort::Send(bytes_sent=%d) ... OK", static_cast<int>(sent));
    return sent;
}

size_t CSerialPort::Receive(uint8_t* buffer, size_t count) {
    CViriLog* const log = log_.load(std::memory_order_acquire);
    if (log) log->Log(LOG_FN_DEV, "CSerialPort::Receive(nbyte=%d)", static_cast<int>(count));
    const size_t got = async_.ReadAvailable(buffer, count);
    if (log) log->Log(LOG_RET_DEV, "CSerialPort::Receive(wRec=%d) ... OK", static_cast<int>(got));
    return got;
}

}  // namespace diaglink
