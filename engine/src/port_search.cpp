// The phones' ports: enumeration, the modem port beside a diagnostic port, and finding a phone
// again after a reset renumbered its ports.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "modem_port.h"
#include "platform/clock.h"
#include "platform/com_port.h"
#include "platform/settings.h"
#include "platform/usb_ports.h"

namespace engine {

namespace {

using std::chrono::milliseconds;

constexpr int kEntryBytes = 3;
constexpr int kModemAttempts = 10;
// ChangePortAfterEnumeration's fixed pauses.
constexpr milliseconds kReopenPause{100};
constexpr milliseconds kPingPause{20};
constexpr milliseconds kClosePause{200};
constexpr milliseconds kModemBusyPause{2000};

// A pause of 0 is none: a port reopened at once asks the sleeper for nothing.
void PauseUnlessNone(milliseconds pause) {
    if (pause > milliseconds::zero()) platform::PauseFor(pause);
}

}  // namespace

bool CUpdateEngine::EnumCOM_USBPorts(char* out, int* count, int* size) {
    WriteLog("Function: EnumCOM_USBPorts() ...");
    if (count == nullptr || size == nullptr) return false;
    const auto functions = platform::ListUsbFunctions();
    if (!functions) {
        WriteLog("Function: EnumCOM_USBPorts(): ERROR 5");
        return false;
    }
    std::vector<platform::UsbId> table = platform::PhoneUsbIds(platform::Settings::Load());
    if (table.size() > profile_.usbDeviceRows) table.resize(profile_.usbDeviceRows);
    const int capacity = out != nullptr ? std::max(*size, 0) : 0;
    int written = 0;
    int listed = 0;
    for (const platform::PhonePorts& phone : platform::GroupPhonePorts(*functions, table)) {
        if (written + kEntryBytes > capacity) break;
        // COM numbers are 1..99: each fits its byte.
        for (int com : phone.port) out[written++] = static_cast<char>(com);
        ++listed;
    }
    *count = listed;
    *size = written;
    WriteLog("Function: EnumCOM_USBPorts(): DONE");
    return true;
}

bool CUpdateEngine::ListPhones(std::vector<PhonePortEntry>& out) {
    std::array<char, kMaxListedPhones * kEntryBytes> bytes{};
    int count = 0;
    int size = static_cast<int>(bytes.size());
    out.clear();
    if (!EnumCOM_USBPorts(bytes.data(), &count, &size)) return false;
    const auto port = [&bytes](int at) { return static_cast<int>(static_cast<unsigned char>(bytes[static_cast<size_t>(at)])); };
    for (int i = 0; i < count && (i + 1) * kEntryBytes <= size; ++i)
        out.push_back({port(i * kEntryBytes), port(i * kEntryBytes + 1), port(i * kEntryBytes + 2)});
    return true;
}

int CUpdateEngine::FindModemForDiag(int diagPort, int* other) {
    WriteLog("Function: FindModemForDiag() ...");
    if (other != nullptr) *other = 0;
    int modem = 0;
    std::vector<PhonePortEntry> phones;
    if (diagPort > 0 && ListPhones(phones)) {
        const auto it = std::find_if(phones.begin(), phones.end(), [diagPort](const PhonePortEntry& e) { return e.diag == diagPort; });
        if (it != phones.end()) {
            modem = it->modem;
            if (other != nullptr) *other = it->other;
        }
    }
    WriteLog("Function: FindModemForDiag(): DONE");
    return modem;
}

int CUpdateEngine::_GetAvailablePorts(char* ports, int* count) {
    WriteLog("Function: _GetAvailablePorts() ...");
    const int capacity = ports != nullptr && count != nullptr
                             ? std::clamp(*count, 0, static_cast<int>(platform::kMaxPhoneGroups))
                             : 0;
    std::vector<char> bytes(static_cast<size_t>(capacity * kEntryBytes));
    int found = 0;
    int size = static_cast<int>(bytes.size());
    if (!EnumCOM_USBPorts(bytes.data(), &found, &size)) {
        WriteLog("Function: _GetAvailablePorts(): DONE, no ports");
        if (count != nullptr) *count = 0;
        return 0;
    }
    for (int i = 0; i < found; ++i) ports[i] = bytes[static_cast<size_t>(i * kEntryBytes + 1)];
    if (count != nullptr) *count = found;
    WriteLog("Function: _GetAvailablePorts(): DONE");
    return found;
}

// After a reset: the phone's ports opened afresh, on their old numbers or, when the ports were
// renumbered, on the first listed phone's (which must carry the same IMEI).
int CUpdateEngine::ChangePortAfterEnumeration() {
    WriteLog("Function: ChangePortAfterEnumeration() ...");
    std::vector<PhonePortEntry> phones;
    if (!ListPhones(phones)) {
        WriteLog("Function: ChangePortAfterEnumeration(): ERROR, EnumCom error");
        return -1;
    }
    if (phones.empty()) return -1;
    const auto same = std::find_if(phones.begin(), phones.end(), [this](const PhonePortEntry& e) { return e.diag == comPort; });
    const bool unchanged = same != phones.end();
    const PhonePortEntry entry = unchanged ? *same : phones.front();
    // Both ports from before the reset are stale, and a number may now be another port's: the link
    // shares one context per number, so the modem port goes before anything is opened. A
    // diagnostic port on another number stays held until the phone there proves to be this one.
    QLIB_DisconnectServer(modemHandle);
    modemHandle = nullptr;
    ResourceContext handle =
        unchanged ? ReopenDiagPort(entry.diag, kClosePause, kReopenPause) : OpenDiagPort(entry.diag, kReopenPause);
    if (handle == nullptr) {
        WriteLog("Function: ChangePortAfterEnumeration(): ERROR, null resource context");
        return -1;
    }
    platform::PauseFor(kPingPause);
    WriteLog("Function: ChangePortAfterEnumeration(): ping in DIAG ...");
    if (!PingDiagMode(handle)) {
        WriteLog("Function: ChangePortAfterEnumeration(): ERROR, not phone connected");
        KLIB_ClosePort(handle);
        platform::PauseFor(kClosePause);
        return -1;
    }
    if (!unchanged) {
        const std::string id = ReadIMEI(handle);
        const bool unread = id == kImeiNotFound;
        if (unread || (!imei.empty() && imei != id)) {
            KLIB_ClosePort(handle);
            platform::PauseFor(kClosePause);
            ReportMessage(unread ? msg::kNoImei : msg::kNotSamePhone);
            return -1;
        }
        DropDiagPort(kClosePause);
        comPort = entry.diag;
        AnnouncePort(msg::kReconnectedOnPort, comPort);
    }
    diagHandle = handle;
    if (ConnectModemPort(entry.modem, "Function: ChangePortAfterEnumeration(): Modem connected on port: %d")) {
        WriteLog(unchanged ? "Function: ChangePortAfterEnumeration(): DONE, port was not changed"
                           : "Function: ChangePortAfterEnumeration(): DONE");
        return 0;
    }
    WriteLog("Function: ChangePortAfterEnumeration(): ERROR, modem port is used by another application");
    ReportMessage(msg::kModemPortBusy);
    DropDiagPort(kModemBusyPause);
    phoneConnected = false;
    return -1;
}

ResourceContext CUpdateEngine::OpenDiagPort(int com, milliseconds pause) {
    ResourceContext handle = com >= platform::kMinComNumber && com <= platform::kMaxComNumber
                                 ? KLIB_OpenPort(static_cast<uint16_t>(com))
                                 : nullptr;
    PauseUnlessNone(pause);
    if (handle != nullptr) {
        KLIB_SetCallback(handle, &KLIBMessageCallback);
        QLIB_SetEfsCallBacks(handle, &EFSProgressCallback, nullptr);
    }
    return handle;
}

ResourceContext CUpdateEngine::ReopenDiagPort(int com, milliseconds closePause, milliseconds openPause) {
    DropDiagPort(closePause);
    return OpenDiagPort(com, openPause);
}

bool CUpdateEngine::ConnectModemPort(int com, const char* logFormat) {
    // A phone that lists no modem port (one in download mode may not) has none to hold.
    if (com <= 0) return true;
    for (int attempt = 0; attempt < kModemAttempts; ++attempt) {
        WriteLog(WithNumber(logFormat, com));
        ResourceContext handle = ConnectModemServer(com);
        platform::PauseFor(profile_.search.modemAttempt);
        if (handle != nullptr) {
            modemHandle = handle;
            return true;
        }
    }
    return false;
}

void CUpdateEngine::DropModemPort(milliseconds pause) {
    if (modemHandle == nullptr) return;
    QLIB_DisconnectServer(modemHandle);
    platform::PauseFor(pause);
    modemHandle = nullptr;
}

void CUpdateEngine::DropDiagPort(milliseconds pause) {
    if (diagHandle == nullptr) return;
    DiagHandleClosing();
    KLIB_ClosePort(diagHandle);
    PauseUnlessNone(pause);
    diagHandle = nullptr;
}

void CUpdateEngine::ReleasePorts(milliseconds modemPause, milliseconds diagPause) {
    CloseExtensions();
    DropModemPort(modemPause);
    DropDiagPort(diagPause);
    phoneConnected = false;
}

void CUpdateEngine::AnnouncePort(const char* format, int com) {
    const std::string text = WithNumber(format, com);
    WriteLog(text);
    ReportMessage(com, text);
}

std::string CUpdateEngine::WithNumber(const char* format, int number) {
    char text[160];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

}  // namespace engine
