// The switch of a modem port from AT commands to diagnostic mode.
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "prot_ahdlc.h"
#include "serial_port.h"
#include "viri_log.h"

namespace diaglink {
namespace {
constexpr uint8_t kSwitchCommand[] = {'A', 'T', '$', 'Q', 'C', 'D', 'M', 'G', '\r'};
}

void CProtAHDLC::sendSwitchCommand() {
    // Unframed whatever the mode: the port still speaks AT.
    port_->Send(kSwitchCommand, sizeof kSwitchCommand);
}

// Reads until a 'K' (the end of the phone's "OK") or until the reply time has passed.
bool CProtAHDLC::awaitSwitchReply() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSwitchReplyMs);
    uint8_t area[kSwitchReplyArea];
    size_t filled = 0;
    for (;;) {
        const size_t got = port_->Receive(area + filled, kSwitchReplyArea - filled);
        for (size_t i = filled; i < filled + got; ++i)
            if (area[i] == 'K') return true;
        filled += got;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || port_->Vanished()) return false;
        if (filled == kSwitchReplyArea) {
            // No room left for an answer: wait the reply time out without spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
            return false;
        }
        // A wait that fails at once (a port that never opened, or one that went away) ends the
        // attempt: going round again would only spin.
        const platform::WaitResult ready = port_->WaitReadable(static_cast<int>(left));
        if (ready != platform::WaitResult::Ready && ready != platform::WaitResult::Timeout) return false;
    }
}

bool CProtAHDLC::Data2DM(uint32_t rateMask) {
    CViriLog* const log = log_.load(std::memory_order_acquire);
    if (log) log->Log(LOG_FN_AHDLC, "CProtAHDLC::Data2DM(baudrate_mask=%d)", static_cast<int>(rateMask));
    if (!port_) return false;
    uint32_t remembered = 0;
    if (rawMode_ == 0) port_->GetBaudRate(&remembered);

    bool switched = false;
    const struct { uint32_t bit; uint32_t rate; } rates[] = {{kRate19200Bit, 19200}, {kRate115200Bit, 115200}};
    for (const auto& r : rates) {
        if (switched || !(rateMask & r.bit)) continue;
        port_->SetBaudRate(r.rate);
        port_->FlushPCBuffer();
        FlushPhoneBuffer();
        for (int attempt = 0; attempt < kSwitchTries && !switched; ++attempt) {
            sendSwitchCommand();  // a short write still gets its reply time, as any answer counts
            switched = awaitSwitchReply();
        }
    }

    if (rawMode_ == 0 && remembered != 0) port_->SetBaudRate(remembered);
    port_->FlushPCBuffer();
    FlushPhoneBuffer();
    port_->FlushPCBuffer();
    if (!switched) return false;
    platform::PauseFor(std::chrono::milliseconds(kSwitchSettleMs));
    return true;
}

}  // namespace diaglink
