// Initialisation: the held phone checked again, or the phones searched for on their USB ports and
// the first one that answers identified (battery, IMEI, build id, versions, customisation).
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "engine_text.h"
#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "platform/clock.h"
#include "platform/hex_text.h"
#include "version_record.h"

namespace engine {

namespace {

// Both codes differ from 0 and -1, the results that end _Initialization, so a caller can tell
// "carry on" from a final answer.
constexpr int kSearchOn = 1;  // CheckHeldPhone: the phone was given up, search again
constexpr int kNothingThere = 1;  // SearchEntry: no phone on that port, try the next
constexpr uint16_t kImeiItem = 550;
constexpr uint16_t kCustomisationItem = 3497;
constexpr size_t kNvItemBytes = 128;
constexpr size_t kTextBuffer = QLIB_BUILD_ID_TEXT_SIZE;
// Has to fit a uint16_t, because CheckBattery passes the buffer's size in one.
constexpr size_t kAtAnswerBytes = 4096;

// The step weights once a held phone was lost and the search runs again, by step code.
constexpr std::array<std::pair<unsigned, int>, kWeightedPhases.size()> kSearchAgainWeights{
    {{2, 30}, {6, 30}, {3, 15}, {11, 20}, {7, 5}, {8, 5}, {13, 5}, {9, 5}, {10, 5}, {14, 5}}};

void ReportProgress(unsigned percent) { ReportStatus(kFreeWindow, percent); }

int FailInitialisation() {
    ReportProgress(0);
    return -1;
}

// A text field of fixed size: up to its first zero byte.
std::string FieldText(const void* field, size_t size) {
    const char* text = static_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

// The leading number of a text as atoi reads it (white space, a sign, digits); a number too large
// for an int stops at the int's bound.
int LeadingNumber(const std::string& text) {
    // Text without digits gives 0, so a missing revision field counts as revision 0 in
    // CheckCustomisation.
    return static_cast<int>(std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 10), INT_MIN, INT_MAX));
}

// A customisation name's first three "_"-separated fields after its first "_" (the maker's prefix).
std::array<std::string, 3> CustomisationFields(const std::string& name) {
    // "AB_X_Y_12" gives "X", "Y" and "12". Fields that are missing stay empty, and a name without
    // "_" leaves all three empty.
    std::array<std::string, 3> fields;
    const size_t first = name.find('_');
    if (first == std::string::npos) return fields;
    size_t at = first + 1;
    for (std::string& field : fields) {
        const size_t next = name.find('_', at);
        field = name.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return fields;
}

}  // namespace

// A phone still held is checked first, and 0 or -1 from CheckHeldPhone ends the call; only
// kSearchOn, or no held phone at all, leads on towards SearchPhones. The result is 0 with a phone
// taken and -1 on failure.
int CUpdateEngine::_Initialization(int port) {
    WriteLog("Function: _Initialization() ...");
    // Stays set until the function returns by any path. Meanwhile KLIBMessageCallback sends no
    // error messages and no percentages and leaves streaming errors out of the log, since pings in
    // a mode the phone is not in are expected to fail.
    ActiveFlag initialising(&EngineState::initialising);
    if (!firstInitDone) {
        chipHwVersion = 0;
        mobileModel = 0;
        ForgetPhoneState();
        FirstInitialisation();
    }
    if (diagHandle != nullptr) {
        const int held = CheckHeldPhone(port);
        if (held != kSearchOn) return held;
    }
    ReportMessage(msg::kInitialising);
    QLIB_SetServerMode(0);
    ReportProgress(0);
    if (Files() != 0 || CheckSWVersion(iUCC_exist, fileRecords[kAmssImage].path.c_str()) < 0) {
        ReportMessage(msg::kInitError);
        return FailInitialisation();
    }
    return SearchPhones(port);
}

// The phone held from an earlier call: still there on the same port with the same IMEI, or in
// download mode (0); refused (-1); or given up so that the search runs (kSearchOn).
int CUpdateEngine::CheckHeldPhone(int port) {
    // The three modes are tried in turn: DIAG, download, streaming download. A phone answering in
    // DIAG is kept only with the same IMEI and the same port; one in a download mode is kept
    // without either comparison, provided DownloadModeCheck passes.
    const auto& pauses = profile_.search;
    WriteLog("Function: _Initialization(): ping in DIAG 1 ...");
    if (PingDiagMode(diagHandle)) {
        // Cleared so that a phone with another IMEI or port falls past the test of emergencyDl
        // below and is given up.
        emergencyDl = 0;
        const std::string id = ReadIMEI(nullptr);
        if (id == kImeiNotFound) {
            ReportMessage(msg::kNoImei);
            WriteLog("Function: _Initialization(): ERROR, can not read IMEI");
            return RefusePhone();
        }
        if (id == imei) {
            if (port == comPort) {
                WriteLog("Function: _Initialization(): DONE, IMEI equal");
                ReportProgress(100);
                return 0;
            }
            WriteLog("Function: _Initialization(): port was changed");
        }
    } else {
        platform::PauseFor(pauses.betweenPings);
        WriteLog("Function: _Initialization(): ping in DL 1 ...");
        const bool download = KLIB_PingDownload(diagHandle, 1) != 0;
        bool streaming = false;
        if (!download) {
            platform::PauseFor(pauses.betweenPings);
            WriteLog("Function: _Initialization(): ping in STR DL 1 ...");
            streaming = KLIB_PingStreaming(diagHandle, 0, 1) != 0;
        }
        if (download || streaming) {
            emergencyDl = 1;
            if (!StateFlag(&EngineStateFields::inUpdate)) ReportMessage(msg::kDownloadMode);
            phoneConnected = true;
            if (KeepHeldDownloadModePhone(streaming) < 0) return RefusePhone();
        } else {
            emergencyDl = 0;
            phoneConnected = false;
        }
    }
    // Non-zero here means the download branch above kept the phone, since the other branches set
    // it to 0.
    if (emergencyDl != 0) {
        ReportProgress(100);
        return 0;
    }
    GiveUpPhone();
    return kSearchOn;
}

// Closes the ports and forgets the phone before SearchPhones opens ports anew; which port is
// dropped first, and the pause for each, come from the profile.
void CUpdateEngine::GiveUpPhone() {
    const auto& pauses = profile_.search;
    WriteLog("Function: _Initialization(): disconnect 1 ...");
    CloseExtensions();
    if (profile_.giveUpDiagFirst) {
        DropDiagPort(pauses.giveUpDiag);
        DropModemPort(pauses.giveUpModem);
    } else {
        DropModemPort(pauses.giveUpModem);
        DropDiagPort(pauses.giveUpDiag);
    }
    phoneConnected = false;
    ForgetPhoneState();
    {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        // Cleared first, so a step code missing from the table keeps no window from the earlier
        // run.
        s.windows = {};
        for (const auto& [code, range] : kSearchAgainWeights) s.windows[code] = {0, range};
        s.freeWindow = {0, 100};
    }
    swdlCheckResult = -1;
}

// The held phone's versions and download settings back to those of no phone.
void CUpdateEngine::ForgetPhoneState() {
    // imei and comPort are left as they are: IdentifyPhone sets both again, TakeDownloadModePhone
    // sets comPort alone.
    phoneSwRevision.clear();
    phoneModelString.clear();
    emergencyDl = 0;
    swdlMask = 0;
    multiBoot = 1;
    overridePartitionTable = 0;
}

// With port 0 every listed phone is a candidate, in list order. The first one that answers decides
// the result, even when it is refused: if the second of three answers with a low battery, -1 is
// returned and the third is not tried.
int CUpdateEngine::SearchPhones(int port) {
    const auto& pauses = profile_.search;
    std::vector<PhonePortEntry> phones;
    if (!ListPhones(phones)) {
        WriteLog("Function: _Initialization(): ERROR, cant get port list");
        DropModemPort(pauses.noListModem);
        phoneConnected = false;
        ReportMessage(msg::kNoPhone);
        return FailInitialisation();
    }
    if (port != 0) {
        // A given port is searched once, and only as a listed phone's diagnostic port: a number
        // that is no phone's is never opened.
        std::erase_if(phones, [port](const PhonePortEntry& e) { return e.diag != port; });
        // Should two entries share the port, the first is kept. If none matches, the list is
        // empty, the loop is skipped and the call ends with kNoPhone.
        if (phones.size() > 1) phones.erase(phones.begin() + 1, phones.end());
    }
    for (const PhonePortEntry& entry : phones) {
        const int result = SearchEntry(entry);
        if (result != kNothingThere) return result;
    }
    DropModemPort(pauses.noPhoneModem);
    phoneConnected = false;
    ReportMessage(msg::kNoPhone);
    WriteLog("Function: _Initialization(): ERROR, no phone connected");
    return FailInitialisation();
}

// One listed phone: its diagnostic port opened and pinged in each mode. kNothingThere when it does
// not answer (the port is closed again); else the result of taking the phone.
int CUpdateEngine::SearchEntry(const PhonePortEntry& entry) {
    // The pings go from DIAG to download to streaming download with a pause between them, and the
    // first answer picks how the phone is taken.
    const auto& pauses = profile_.search;
    diagHandle = OpenDiagPort(entry.diag, pauses.afterOpen);
    if (diagHandle == nullptr) {
        WriteLog("Function: _Initialization(): ERROR, cant find phone");
        DropModemPort(pauses.openFailedModem);
        phoneConnected = false;
        ReportProgress(0);
        return kNothingThere;
    }
    platform::PauseFor(pauses.betweenPings);
    WriteLog("Function: _Initialization(): ping in DIAG 2 ...");
    if (PingDiagMode(diagHandle)) return IdentifyPhone(entry);
    platform::PauseFor(pauses.betweenPings);
    WriteLog("Function: _Initialization(): ping in DL 2 ...");
    if (KLIB_PingDownload(diagHandle, 1)) return TakeDownloadModePhone(entry, false);
    platform::PauseFor(pauses.betweenPings);
    WriteLog("Function: _Initialization(): ping in STR DL 2 ...");
    if (KLIB_PingStreaming(diagHandle, 0, 1)) return TakeDownloadModePhone(entry, true);
    WriteLog(WithNumber("Function: _Initialization(): No phone on port: %d", entry.diag));
    // diagHandle is reused for the next entry, so the silent port has to be dropped before the
    // loop goes on.
    DropDiagPort(pauses.noAnswerDiag);
    return kNothingThere;
}

// The order matters: the modem port is opened before CheckBattery sends its AT command through it,
// and the IMEI, build id and customisation are then read over diagHandle. Later steps use what
// earlier ones stored.
int CUpdateEngine::IdentifyPhone(const PhonePortEntry& entry) {
    comPort = entry.diag;
    AnnouncePort(msg::kConnectedOnPort, comPort);
    // OpenModemPort drops the diagnostic port itself when it fails, and CheckBattery releases both
    // ports, so these two failures skip RefusePhone and just reset the bar.
    if (OpenModemPort(entry.modem, ModemPath::Identification) < 0) return FailInitialisation();
    if (CheckBattery() < 0) return FailInitialisation();
    phoneConnected = true;
    emergencyDl = 0;
    imei = ReadIMEI(nullptr);
    if (imei == kImeiNotFound) {
        ReportMessage(msg::kNoImei);
        return RefusePhone();
    }
    uint32_t chip = 0;
    uint32_t model = 0;
    char revision[kTextBuffer] = {};
    char modelText[kTextBuffer] = {};
    if (!QLIB_DIAG_EXT_BUILD_ID_F(diagHandle, &chip, &model, revision, modelText)) {
        WriteLog("Function: _Initialization(): ERROR, cant get mobile version");
        ReportMessage(msg::kInitError);
        return RefusePhone();
    }
    chipHwVersion = chip;
    mobileModel = model;
    BuildIdRead();
    phoneSwRevision = FieldText(revision, sizeof revision);
    phoneModelString = FieldText(modelText, sizeof modelText);
    // Needs both strings stored first: it splits phoneModelString and may replace phoneSwRevision
    // with the number found there.
    TakeModelString();
    if (profile_.customisationChecks && efsNeededKB > 0 &&
        FreeMobileSpaceCondition(static_cast<unsigned>(efsNeededKB)) != 0) {
        ReportMessage(msg::kNoSpaceForCustomisation);
        return RefusePhone();
    }
    if (ReadPhoneCustomisation() < 0) return RefusePhone();
    // Drops the type character. ReadIMEI returned 16 characters here, because kImeiNotFound was
    // refused above.
    if (!StateFlag(&EngineStateFields::swDownloadActive)) ReportMessage(msg::kPhoneImei, imei.substr(1));
    if (CheckPreconditions() < 0) return RefusePhone();
    ProgressSettings(iUCC_exist);
    if (profile_.customisationChecks && CheckCustomisation() < 0) return RefusePhone();
    WriteLog("Function: _Initialization(): DONE, 1, normal");
    ReportProgress(100);
    return 0;
}

// A phone in a download mode is taken without a battery test and without reading an IMEI or
// versions, so imei is not set here. DownloadModeCheck comes before the modem port is opened.
int CUpdateEngine::TakeDownloadModePhone(const PhonePortEntry& entry, bool streaming) {
    emergencyDl = 1;
    comPort = entry.diag;
    AnnouncePort(msg::kConnectedOnPort, comPort);
    ReportMessage(msg::kDownloadMode);
    // RefusePhone is needed here because the diagnostic port is open; a failed OpenModemPort below
    // has already dropped it.
    if (DownloadModeCheck(2, streaming) < 0) return RefusePhone();
    if (OpenModemPort(entry.modem, streaming ? ModemPath::StreamingDownload : ModemPath::Download) < 0)
        return FailInitialisation();
    phoneConnected = true;
    if (CheckPreconditions() < 0) return RefusePhone();
    ProgressSettings(iUCC_exist);
    WriteLog(streaming ? "Function: _Initialization(): DONE, 1, STR DL mode" : "Function: _Initialization(): DONE, 1, DL mode");
    ReportProgress(100);
    return 0;
}

int CUpdateEngine::KeepHeldDownloadModePhone(bool streaming) {
    WriteLog(streaming ? "Function: _Initialization(): DONE, 1, STR DL mode" : "Function: _Initialization(): DONE, 1, DL mode");
    return DownloadModeCheck(1, streaming);
}

// pass and streaming change the log line only. The verdict depends on iUCC_exist, which must be 1,
// and on steps, where no entry before the end mark 0 may be kCefsStep.
int CUpdateEngine::DownloadModeCheck(int pass, bool streaming) {
    if (iUCC_exist != 1) {
        ReportMessage(msg::kCriticalError);
        WriteLog("Function: _Initialization(): KZR: iUCC_exist != 1");
        return -1;
    }
    for (const UCE_OperationEntry& step : steps) {
        if (step.code == 0) break;
        if (step.code != kCefsStep) continue;
        ReportMessage(msg::kNoPhone);
        std::string line = "Function: _Initialization(): DONE, ";
        line += pass == 1 ? "1, " : "2, ";
        line += streaming ? "STR DL mode, IU_ERROR" : "DL mode, IU_ERROR";
        WriteLog(line);
        return -1;
    }
    return 0;
}

bool CUpdateEngine::PingDiagMode(ResourceContext handle) { return QLIB_PingPhone(handle) != 0; }

// The modem port of the phone being taken; on failure the diagnostic port is given up too.
int CUpdateEngine::OpenModemPort(int com, ModemPath path) {
    // A modem port that is already open is kept, and com is not looked at then.
    if (modemHandle != nullptr || ConnectModemPort(com, "Function: _Initialization(): Modem connected on port: %d"))
        return 0;
    WriteLog(path == ModemPath::StreamingDownload
                 ? "Function: _Initialization(): ERROR, LQT working"
                 : "Function: _Initialization(): ERROR, modem port is used by another application");
    ReportMessage(msg::kModemPortBusy);
    DropDiagPort(path == ModemPath::Identification ? profile_.search.modemBusyDiag : profile_.search.modemBusyDlDiag);
    phoneConnected = false;
    return -1;
}

// The battery as the modem reports it: a phone running on a low battery is refused (-1).
int CUpdateEngine::CheckBattery() {
    // AT+CBC asks for the battery status and charge; the answer is "+CBC: status,charge", where
    // status 0 means running on the battery. sizeof counts the closing zero byte, so all eight
    // bytes are sent.
    static constexpr uint8_t kRequest[8] = {'A', 'T', '+', 'C', 'B', 'C', '\r', 0};
    std::array<uint8_t, kAtAnswerBytes> answer{};
    uint16_t answerSize = static_cast<uint16_t>(answer.size());
    // A modem that does not answer is no reason for refusal: 0 lets the identification go on
    // without a battery reading.
    if (!QLIB_SetPacketMode(modemHandle, 2) ||
        !QLIB_SendRAW(modemHandle, sizeof kRequest, kRequest, &answerSize, answer.data(),
                      static_cast<uint32_t>(profile_.atAnswerTimeout.count())))
        return 0;
    std::string text = FieldText(answer.data(), std::min<size_t>(answerSize, answer.size()));
    const size_t tag = text.find("+CBC:");
    if (tag != std::string::npos) text.erase(0, tag);
    // Fewer than two numbers: taken as on the charger.
    int status = 1;
    int charge = 0;
    if (text.compare(0, 5, "+CBC:") == 0) {
        const char* cursor = text.c_str() + 5;
        int readStatus = 0;
        // With "+CBC: 0,45" status becomes 0 and charge 45, which is refused below; "+CBC: 1,45"
        // passes because status is not 0. If the second number is missing, status stays 1 and the
        // phone passes.
        if (ReadDecimal(cursor, readStatus) && *cursor++ == ',' && ReadDecimal(cursor, charge)) status = readStatus;
    }
    WriteLog(text);
    if (charge >= 50 || status != 0) return 0;
    WriteLog("Function: _Initialization(): ERROR, to low battery");
    ReportMessage(msg::kLowBattery);
    ReleasePorts(profile_.search.refusedModem, profile_.search.refusedDiag);
    return -1;
}

// The phone's model string "tag!x;model;number;text;key": model name, version and key.
void CUpdateEngine::TakeModelString() {
    // swDownloadActive silences the version message only; the model is still reported. A missing
    // token ends the work early, and the fields read so far are kept.
    const bool quiet = StateFlag(&EngineStateFields::swDownloadActive);
    phoneSwVersion.clear();
    phoneSwKey.clear();
    if (phoneModelString.empty()) {
        phoneHasModelString = false;
        WriteLog(phoneSwRevision);
        if (!quiet) ReportMessage(msg::kPhoneVersion, phoneSwRevision);
        return;
    }
    phoneHasModelString = true;
    WriteLog(phoneModelString);
    const std::vector<std::string> tokens = SplitVersionRecord(phoneModelString);
    const std::string* model = VersionToken(tokens, 3);
    if (model == nullptr) return;
    phoneModelString = model->substr(0, kTextBuffer);
    ReportMessage(msg::kPhoneModel, phoneModelString);
    const std::string* number = VersionToken(tokens, 4);
    if (number == nullptr) return;
    phoneSwVersion = *number;
    // The revision from the build id is replaced: number "12" gives "SVN.12", while phoneSwVersion
    // keeps the bare "12".
    phoneSwRevision = "SVN.";
    phoneSwRevision += *number;
    if (!quiet) ReportMessage(msg::kPhoneVersion, phoneSwRevision);
    if (VersionToken(tokens, 5) == nullptr) return;
    const std::string* key = VersionToken(tokens, 6);
    if (key != nullptr) phoneSwKey = *key;
}

// The phone's customisation version from its NV item, without its last "." part.
int CUpdateEngine::ReadPhoneCustomisation() {
    std::array<uint8_t, kNvItemBytes> item{};
    uint16_t status = 0;
    // Cleared before the read, so a failed read cannot leave the value of an earlier phone;
    // CheckCustomisation lets an empty one pass.
    phoneCustomization.clear();
    if (!QLIB_DIAG_NV_READ_F(diagHandle, kCustomisationItem, item.data(), static_cast<int>(item.size()), &status) ||
        status != 0) {
        WriteLog("Function: _Initialization(): ERROR, cant read customization");
        ReportMessage(msg::kNoCustomisationVersion);
        if (profile_.customisationVersionRequired) return -1;
    } else {
        phoneCustomization = FieldText(item.data(), item.size());
        // Only the last part goes: "AB_X_Y_12.3" becomes "AB_X_Y_12".
        const size_t dot = phoneCustomization.rfind('.');
        if (dot != std::string::npos) phoneCustomization.erase(dot);
    }
    WriteLog("Function: _Initialization(): Phone customization: " + phoneCustomization);
    if (!StateFlag(&EngineStateFields::swDownloadActive) && !phoneCustomization.empty())
        ReportMessage(msg::kPhoneCustomisation, phoneCustomization);
    return 0;
}

// The package's customisation must be the phone's, at the same or a later revision.
int CUpdateEngine::CheckCustomisation() {
    WriteLog("Function: _Initialization(): Customization checking ...");
    if (newCustomization.empty()) {
        WriteLog("Function: _Initialization(): Customization checking: do not fint new cust version");
        return 0;
    }
    if (phoneCustomization.empty()) {
        WriteLog("Function: _Initialization(): Customization checking: new cust exist, do not fint phone cust version");
        return 0;
    }
    const auto fresh = CustomisationFields(newCustomization);
    const auto phone = CustomisationFields(phoneCustomization);
    // Just the first field has to be equal; the prefix and the second field are not compared.
    if (fresh[0] != phone[0]) {
        ReportMessage(msg::kCustomisationMismatch);
        WriteLog("Function: _Initialization(): Your new software customization does not match to your phone");
        return -1;
    }
    // Compared as numbers, so 10 counts as later than 9. With 12 on the phone, a package at 11 is
    // refused and one at 12 or 13 passes.
    if (LeadingNumber(fresh[2]) < LeadingNumber(phone[2])) {
        ReportMessage(msg::kCustomisationDowngrade);
        WriteLog("Function: _Initialization(): Your try to downgrade customization");
        return -1;
    }
    WriteLog("Function: _Initialization(): customization match");
    return 0;
}

// A phone refused once its ports were open: both are closed, so no port stays locked.
int CUpdateEngine::RefusePhone() {
    ReleasePorts(profile_.search.refusedModem, profile_.search.refusedDiag);
    return FailInitialisation();
}

std::string CUpdateEngine::ReadIMEI(ResourceContext handle) {
    WriteLog("Function: ReadIMEI() ...");
    if (handle == nullptr) handle = diagHandle;
    std::array<uint8_t, kNvItemBytes> item{};
    uint16_t status = 0;
    if (!QLIB_DIAG_NV_READ_F(handle, kImeiItem, item.data(), static_cast<int>(item.size()), &status)) {
        WriteLog("Function: _Initialization(): ERROR, cant read IMEI 1");
        return kImeiNotFound;
    }
    // The link worked but the phone answered with an error status; both failures give
    // kImeiNotFound, which callers test for before using the text.
    if (status != 0) {
        WriteLog("Function: _Initialization(): ERROR, cant read IMEI 2");
        return kImeiNotFound;
    }
    // Bytes 1 to 8, each low nibble first: the type nibble, then the 15 digits.
    const std::string text = platform::BytesToSwappedHex(item.data() + 1, 8);
    // Eight bytes give 16 characters; a byte 0x3A comes out as "A3".
    WriteLog("Function: ReadIMEI(): DONE " + text);
    return text;
}

}  // namespace engine
