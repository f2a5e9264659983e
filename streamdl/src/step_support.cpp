/*
 * Wraps requests in the port's bookkeeping. BeginStep clears the old error, SendWithTries repeats
 * the command, and ReportFailure passes on the status the attempts left behind; RequestStep chains
 * these for a step of one request. Port fields are touched inside Update, while callbacks and log
 * writes happen after it has returned.
 */
#include "step_support.h"

#include "klib_log.h"
#include "klib_state.h"

namespace streamdl {

std::shared_ptr<CDownloadPort> BeginStep(ResourceContext handle, int step) {
    auto port = FindSlot(handle);
    if (!port) return nullptr;
    port->Update([](PortFields& f) { f.ClearError(); });
    if (step != 0) Notify(*port, step, 0, 0);
    return port;
}

void Notify(CDownloadPort& port, int step, KLIB_Status status, uint32_t itemBytes) {
    KLIB_Callback callback = nullptr;
    uint32_t total = 0;
    // Callback and total are copied in one Update, so the call below uses a pair that belongs
    // together.
    port.Update([&](PortFields& f) {
        callback = f.callback;
        total = f.totalBytes;
    });
    if (callback != nullptr) callback(step, status, static_cast<int>(itemBytes), static_cast<int>(total));
}

void ReportFailure(CDownloadPort& port, int step, KLIB_Status fallback, uint32_t itemBytes) {
    const KLIB_Status status = port.Update([&](PortFields& f) {
        // A status recorded during the attempts says more than the fallback, which only replaces
        // 0.
        if (f.Status() == 0) f.SetStatus(fallback);
        return f.Status();
    });
    Notify(port, step, status, itemBytes);
}

void FailWith(CDownloadPort& port, int step, KLIB_Status status) {
    SetPortStatus(port, status);
    Notify(port, step, status, 0);
}

void SetPortStatus(CDownloadPort& port, KLIB_Status status) {
    port.Update([&](PortFields& f) { f.SetStatus(status); });
}

int SendWithTries(ResourceContext handle, int tries, const uint8_t* request, uint16_t length, uint8_t mode,
                  uint8_t expectedReply) {
    // With tries at 0 or below nothing is sent and the result is failure.
    for (int i = 0; i < tries; ++i)
        if (KLIB_SendCommand(handle, length, request, mode, expectedReply)) return 1;
    return 0;
}

int RequestStep(ResourceContext handle, int step, int tries, const uint8_t* request, uint16_t length, uint8_t mode,
                uint8_t expectedReply, KLIB_Status fallback) {
    auto port = BeginStep(handle, step);
    if (!port) return 0;
    if (SendWithTries(handle, tries, request, length, mode, expectedReply)) return 1;
    if (step != 0) ReportFailure(*port, step, fallback);
    return 0;
}

void Warn(CDownloadPort& port, const std::string& line) {
    EmitWarning(line);
    const bool logging = port.Update([](PortFields& f) { return f.logging; });
    if (logging) KlibLogWrite(true, LogFile::Tx, line + "\n");
}

void PutBigEndian(uint8_t* at, uint32_t value, int bytes) {
    // Filled from the last byte backwards: 0x1234 in 2 bytes puts 0x34 at at[1], then 0x12 at
    // at[0].
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

}  // namespace streamdl
