// The steps that find the phone and its boot loader: diagnostic pings and the switch to download
// mode (mode 3, no leading flag), the boot loader's no-operation ping, its parameter check and
// the Go that starts the flash programmer (mode 1, ACK 0x02 or NAK 0x03).
#include <algorithm>
#include <cstring>

#include "klib.h"
#include "klib_state.h"
#include "step_support.h"

using namespace streamdl;

namespace {
constexpr uint8_t kDiagLoopback = 0x7B, kDiagVersion = 0x00, kDiagSwitch = 0x3A;
constexpr uint8_t kNop = 0x06, kParameterRequest = 0x07, kParameterReply = 0x08, kGo = 0x05, kAck = 0x02;
constexpr int kParameterTries = 3, kGoTries = 3;

int sendDiag(ResourceContext handle, uint8_t code) { return KLIB_SendCommand(handle, 1, &code, KLIB_MODE_DIAG, code); }

// Diagnostic steps fail with 0x30F whatever the exchange left.
int diagStep(ResourceContext handle, int step, int tries, int (*attempt)(ResourceContext)) {
    auto port = BeginStep(handle, step);
    if (!port) return 0;
    for (int i = 0; i < tries; ++i)
        if (attempt(handle)) return 1;
    FailWith(*port, step, KLIB_DIAG_NO_REPLY);
    return 0;
}

// The boot loader lets the programmer be uploaded when its protocol version is below 4 or its
// device size is 0.
bool parametersAllowUpload(uint8_t protocolVersion, uint8_t deviceSize) { return protocolVersion < 4 || deviceSize == 0; }
}  // namespace

extern "C" {

int KLIB_SendDiagPing(ResourceContext handle) {
    uint8_t loopback[1 + kHostTextLength];
    loopback[0] = kDiagLoopback;
    std::memcpy(loopback + 1, kHostText, kHostTextLength);
    KLIB_SendCommand(handle, sizeof loopback, loopback, KLIB_MODE_DIAG, kDiagLoopback);
    return sendDiag(handle, kDiagVersion);
}

int KLIB_SendDiagDownloadSwitch(ResourceContext handle) { return sendDiag(handle, kDiagSwitch); }

int KLIB_PingDiag(ResourceContext handle, int tries) {
    return diagStep(handle, KLIB_STEP_PING_DIAG, tries, KLIB_SendDiagPing);
}

int KLIB_SwitchDiagToDownload(ResourceContext handle, int tries) {
    return diagStep(handle, KLIB_STEP_SWITCH_TO_DOWNLOAD, tries, KLIB_SendDiagDownloadSwitch);
}

int KLIB_PingDownload(ResourceContext handle, int tries) {
    return RequestStep(handle, KLIB_STEP_PING_DOWNLOAD, tries, &kNop, 1, KLIB_MODE_DOWNLOAD, kAck, KLIB_DL_NO_REPLY);
}

int KLIB_RequestDownloadParameters(ResourceContext handle, uint8_t* out, uint16_t* outLength) {
    auto port = FindSlot(handle);
    if (!port) return 0;
    if (!SendWithTries(handle, kParameterTries, &kParameterRequest, 1, KLIB_MODE_DOWNLOAD, kParameterReply)) return 0;
    if (out == nullptr) return 1;
    if (outLength == nullptr) return 0;
    return port->Update([&](PortFields& f) {
        if (f.replyLength > *outLength) return 0;
        std::copy_n(f.reply.begin(), f.replyLength, out);
        *outLength = f.replyLength;
        return 1;
    });
}

int KLIB_CheckDownloadParameters(ResourceContext handle) {
    auto port = BeginStep(handle, KLIB_STEP_DOWNLOAD_PARAMETERS);
    if (!port) return 0;
    port->Update([](PortFields& f) { f.parameters.fill(0xFF); });
    // The parameter bytes are the reply's bytes 1 to 7; without a reply they keep 0xFF (unless a
    // late reply filled them), and 0xFF never passes.
    KLIB_RequestDownloadParameters(handle, nullptr, nullptr);
    const bool pass = port->Update([](PortFields& f) { return parametersAllowUpload(f.parameters[0], f.parameters[5]); });
    if (pass) return 1;
    FailWith(*port, KLIB_STEP_DOWNLOAD_PARAMETERS, KLIB_DL_PARAMETERS_REFUSED);
    return 0;
}

int KLIB_StartNandprog(ResourceContext handle, uint32_t address) {
    return KLIB_SendGo(handle, static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address & 0xFFFF));
}

int KLIB_SendGo(ResourceContext handle, uint16_t segment, uint16_t offset) {
    uint8_t go[5] = {kGo};
    PutBigEndian(go + 1, segment, 2);
    PutBigEndian(go + 3, offset, 2);
    return RequestStep(handle, KLIB_STEP_START_PROGRAMMER, kGoTries, go, sizeof go, KLIB_MODE_DOWNLOAD, kAck,
                       KLIB_DL_NO_REPLY);
}

}  // extern "C"
