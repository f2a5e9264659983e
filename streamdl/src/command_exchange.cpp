// KLIB_SendCommand: one request out through the link's asynchronous send, and a wait for the ACK
// or NAK event that the decoder of its answer raises.
#include "klib.h"
#include "klib_log.h"
#include "klib_state.h"
#include "platform/clock.h"

using namespace streamdl;

namespace {

// Class = mode; the code of the mode (download, streaming), or the code left as it is (diagnostic).
void setModeError(PortFields& f, uint8_t mode, uint16_t downloadCode, uint16_t streamingCode) {
    if (mode == KLIB_MODE_DOWNLOAD) f.errorCode = downloadCode;
    if (mode == KLIB_MODE_STREAMING) f.errorCode = streamingCode;
    f.errorClass = mode;
}

// Download-mode replies carry nothing that names their request, so a late answer to a request that
// timed out is awaited here and thrown away; the time-out stays the status.
void drainLateReply(CDownloadPort& port, platform::Millis grace) {
    if (grace.count() > 0) port.WaitForSignal(grace);
    port.Update([](PortFields& f) {
        f.ack = f.nak = false;
        f.SetStatus(KLIB_DL_NO_REPLY);
    });
}

}  // namespace

extern "C" int KLIB_SendCommand(ResourceContext handle, uint16_t length, const uint8_t* request, uint8_t mode,
                                uint8_t expectedReply) {
    auto port = FindSlot(handle);
    if (!port || mode < KLIB_MODE_DOWNLOAD || mode > KLIB_MODE_DIAG) return 0;
    LinkPeer& link = Link();
    link.SetServerMode(0);
    link.SetCallBacks(handle, asyncCallbackFunction);
    const KlibProfile profile = CurrentProfile();
    const bool logging = port->Update([&](PortFields& f) {
        f.mode = mode;
        return f.logging;
    });
    if (request == nullptr && length > 0) {
        port->Update([&](PortFields& f) { setModeError(f, mode, 16, 23); });
        return 0;
    }
    if (!link.FlushResponseQueue(handle)) {
        port->Update([&](PortFields& f) { setModeError(f, mode, 17, 24); });
        return 0;
    }
    if (logging) KlibLogWrite(true, LogFile::Tx, HexLine("Written frame: ", request, length, 128));
    port->Update([&](PortFields& f) {
        f.expectedReply = expectedReply;
        f.ack = f.nak = false;
    });
    const auto sendTimeout = static_cast<uint32_t>(profile.sendTimeout.count());
    if (!link.SendASync(handle, length, request, sendTimeout, mode != KLIB_MODE_DIAG ? 1 : 0))
        KlibLogWrite(logging, LogFile::Tx, "Send ASYNC returned ERROR:\n");
    // The phone answers the CEFS image open only after erasing; other requests with 9 as their
    // second byte wait as well.
    if (length >= 2 && request[1] == 9 && profile.openPause.count() > 0) platform::PauseFor(profile.openPause);

    switch (port->WaitForSignal(profile.replyWait)) {
    case Signal::Ack:
        KlibLogWrite(logging, LogFile::Tx, "Sync ACK signal received, we can go on:\n");
        return 1;
    case Signal::Nak:
        KlibLogWrite(logging, LogFile::Tx, "Sync NAK signal received, repeating needed:\n");
        return 0;
    case Signal::None: break;
    }
    KlibLogWrite(logging, LogFile::Tx, "No sync signal, timeout ERROR:\n");
    port->Update([&](PortFields& f) { setModeError(f, mode, 15, 22); });
    if (mode == KLIB_MODE_DOWNLOAD) drainLateReply(*port, profile.lateReplyGrace);
    return 0;
}
