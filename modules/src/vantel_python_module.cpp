// The customisation module object: its start-up and close, the accessors its host reads, and the
// phone commands (connect, disconnect, restart).
#include "modules/vantel_python_module.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "nvtools/nv_item.h"
#include "platform/clock.h"
#include "platform/version_info.h"

namespace modules {

namespace {

using namespace std::chrono_literals;

// OnCmdRestartPhone waits this long before its first ping, then kRestartPollPause after each ping
// without an answer.
constexpr platform::Millis kRestartSettle = 15s;
constexpr platform::Millis kRestartPollPause = 2s;
// Extra wait after the first answer, before the caller may send its next request.
constexpr platform::Millis kRestartAnswerPause = 500ms;

// The plain ini of the latest conversion or upload, shared by the process as the module's
// ReadValueFromIniFile expects.
std::mutex g_plainIniMutex;
// Read and written only under g_plainIniMutex, through GetPlainIniPath and SetPlainIniPath. The
// getter returns a copy, so its text stays valid when another thread sets a new path.
std::string g_plainIniPath;

}  // namespace

// errorState_ gets the addresses of the current key and NV id, not their values. The commands
// therefore fill these fields before their first check can set an error.
CVantelPythonModule::CVantelPythonModule(std::string suffix) : CModulePython(kVantelModuleName, std::move(suffix)) {
    errorState_.SetContext(this, &currentKey_, &currentNvId_);
}

// The phone layer goes first: a library report arriving while it is torn down still finds the
// module's mutex and texts alive.
CVantelPythonModule::~CVantelPythonModule() { phoneLayer_.reset(); }

// Null when there is no current module or when it is of another class, so callers must test the
// result.
CVantelPythonModule* CVantelPythonModule::Active() { return dynamic_cast<CVantelPythonModule*>(Current()); }

// The text goes in as an argument of "%s", never as the format itself, so percent signs in script
// messages or paths are printed as they are.
void CVantelPythonModule::WriteModuleLog(unsigned level, const std::string& text, std::source_location where) {
    WriteLog(kModuleLog, SourceFileName(where.file_name()), static_cast<int>(where.line()), level, "%s", text.c_str());
}

bool CVantelPythonModule::OnInit() {
    if (!CModulePython::OnInit()) return false;
    WriteModuleLog(kLevelAlways, "CVantelPythonModule::OnInit()");
    return true;
}

// The phone layer exists only from here until OnClose. That is why the accessors and commands test
// phoneLayer_ before they use it.
bool CVantelPythonModule::OnStartupCompleted() {
    if (!CModulePython::OnStartupCompleted()) return false;
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnStartupCompleted()...");
    phoneLayer_ = std::make_unique<CVantelPhoneLayer>(*this);
    std::error_code ec;
    // With the error code argument a failure does not throw but gives an empty path. An empty
    // savedFolder_ then leaves the log folder alone and turns RestoreFolder into a no-op.
    savedFolder_ = std::filesystem::current_path(ec).string();
    // Scripts may change the current folder; the logs stay where they started.
    if (CLogger* logger = GetLogger(); logger != nullptr && !savedFolder_.empty()) {
        const std::string& folder = logger->GetFolder();
        // Only a relative folder is changed: with a start folder of "/work", "logs" becomes
        // "/work/logs", and "/var/logs" stays.
        if (folder.empty() || folder.front() != '/') logger->SetFolderAndTag(savedFolder_ + "/" + folder, logger->GetTag());
    }
    WriteModuleLog(kLevelAlways, kVantelModuleVersionText);
    return true;
}

// The phone layer goes before the host's callbacks are cleared, so a report during the disconnect
// can still reach the host. The base class closes last, after the phone callbacks are off the
// handle.
bool CVantelPythonModule::OnClose() {
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnClose()...");
    if (phoneLayer_) {
        phoneLayer_->Disconnect();
        phoneLayer_.reset();
    }
    SetCallbacks(nullptr, nullptr);
    return CModulePython::OnClose();
}

bool CVantelPythonModule::OnCmdRunScript(const std::string& script, const std::string& folders) {
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnCmdRunScript():...");
    return CModulePython::OnCmdRunScript(script, folders);
}

// --- Host accessors -------------------------------------------------------------------------------

void CVantelPythonModule::SetCallbacks(VantelProgressCallback progress, VantelMessageCallback message) {
    // One lock covers both pointers, and the report functions copy theirs under the same mutex, so
    // neither is read half set.
    std::lock_guard<std::mutex> lock(reportMutex_);
    progressCallback_ = progress;
    messageCallback_ = message;
}

// The value is cut to the total first: 12 of 10 is reported as 10 of 10. The host hears of it
// before the stored values change, so a getter called inside the callback still gives the previous
// progress.
void CVantelPythonModule::ReportProgress(int total, int current) {
    // Lines without a key count as done but not in the total: the bar never passes its end.
    current = std::min(current, total);
    // The pointer is copied under the lock and called after it is released. The mutex is not
    // recursive, so a callback that asks for the progress or the status text would otherwise block
    // for ever.
    VantelProgressCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        callback = progressCallback_;
    }
    if (callback != nullptr) callback(total, current);
    std::lock_guard<std::mutex> lock(reportMutex_);
    progressTotal_ = total;
    progressCurrent_ = current;
}

// Resets only what the getters return; the host's callback is not called.
void CVantelPythonModule::ClearProgressValues() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    progressTotal_ = 0;
    progressCurrent_ = 0;
}

// Follows the same pattern as ReportProgress: copy the callback, call it unlocked, then store. The
// pointer given to the host comes from the caller's string and should be used only during the
// call.
void CVantelPythonModule::SetStatusText(const std::string& text) {
    VantelMessageCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        callback = messageCallback_;
    }
    if (callback != nullptr) callback(text.c_str());
    std::lock_guard<std::mutex> lock(reportMutex_);
    statusText_ = text;
}

// Returns a copy made under the lock, as another thread may replace the text at any time.
std::string CVantelPythonModule::GetStatusText() const {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return statusText_;
}

int CVantelPythonModule::GetProgressTotal() const {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return progressTotal_;
}

int CVantelPythonModule::GetProgressCurrent() const {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return progressCurrent_;
}

int CVantelPythonModule::GetPhoneState() const {
    return phoneLayer_ ? phoneLayer_->GetConnectionState() : kPhoneNotConnected;
}

void CVantelPythonModule::SetPhoneState(int state) {
    if (phoneLayer_) phoneLayer_->SetConnectionState(state);
}

// Only a missing layer or a negative state counts as unusable. Methods that test this first may
// use phoneLayer_ without a further null check.
bool CVantelPythonModule::PhoneUnusable() const { return !phoneLayer_ || phoneLayer_->GetConnectionState() < 0; }

// The free space in KiB. A result of 0 stands for a full file system as well as for no usable
// phone or a failed request.
int CVantelPythonModule::GetFreeEfsSpace() {
    EfsStatFsResult stat;
    if (PhoneUnusable() || !phoneLayer_->EfsStatFs("", stat) || stat.errorNo != 0) return 0;
    // Widened to 64 bits before the product, which can pass 32 bits. For example, 1000 free blocks
    // of 2048 bytes give 2048000 / 1024 = 2000 KiB.
    const std::uint64_t kib = std::uint64_t{stat.freeBlocks} * stat.blockSize / 1024;
    return static_cast<int>(std::min<std::uint64_t>(kib, std::numeric_limits<int>::max()));
}

std::string CVantelPythonModule::GetModuleVersion() const { return platform::GetFileVersionText(""); }

void CVantelPythonModule::LogLine(const std::string& text, std::source_location where) {
    WriteModuleLog(kLevelAlways, text, where);
}

void CVantelPythonModule::CmdMessage(const std::string& text) {
    WriteModuleLog(kLevelAlways, "VantelPythonModule: CmdMessage(): " + text);
}

// Maps the three phases onto one bar: phase 1 fills 0 to 5, phase 2 fills 5 to 15 and phase 3
// fills 15 to 100. Reports outside a running EFS job are dropped, and the phase check keeps the
// table index in range.
void CVantelPythonModule::ReportEfsProgress(int phase, std::uint64_t total, std::uint64_t done) {
    if (!efsBusy_.load() || phase < 1 || phase > 3) return;
    static constexpr std::uint64_t kBase[] = {0, 0, 5, 15};
    static constexpr std::uint64_t kSpan[] = {0, 5, 10, 85};
    // A phase with nothing to count (only empty files, no folders) is complete. In whole numbers,
    // so a share is cut, never rounded up; the archive's size limit keeps the product in 64 bits.
    const std::uint64_t share = total == 0 ? kSpan[phase] : kSpan[phase] * std::min(done, total) / total;
    ReportProgress(100, static_cast<int>(kBase[phase] + share));
}

std::string CVantelPythonModule::GetPlainIniPath() {
    std::lock_guard<std::mutex> lock(g_plainIniMutex);
    return g_plainIniPath;
}

void CVantelPythonModule::SetPlainIniPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_plainIniMutex);
    g_plainIniPath = path;
}

void CVantelPythonModule::RestoreFolder() const {
    if (!savedFolder_.empty() && ::chdir(savedFolder_.c_str()) != 0) {
        // The work folder is gone; our paths are absolute, so only the scripts notice.
    }
}

// --- Phone commands -------------------------------------------------------------------------------

bool CVantelPythonModule::OnCmdConnect(const std::string& comNumberText, bool downloadMode) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdConnect()...");
    // A command's status is 0 while it runs, 1 when it is done and -1 when it failed.
    SetStatus(VantelCommand::Connect, 0);
    // The parsed number is passed on unchecked, because ConnectByPort refuses one outside 1 to
    // 65535 with -500. A missing phone layer gives the same code.
    const int result = phoneLayer_ ? phoneLayer_->ConnectByPort(nvtools::ParseDecimal(comNumberText), downloadMode) : -500;
    if (result < 0) {
        SetError(result);
        SetStatus(VantelCommand::Connect, -1);
        return false;
    }
    SetStatus(VantelCommand::Connect, 1);
    return true;
}

bool CVantelPythonModule::OnCmdConnect(ResourceContext handle, bool downloadMode) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdConnect()...");
    SetStatus(VantelCommand::Connect, 0);
    if (!phoneLayer_ || phoneLayer_->ConnectWithHandle(handle, downloadMode) != 0) return false;
    SetStatus(VantelCommand::Connect, 1);
    return true;
}

// Succeeds also when there is no layer or no open port, as there is then nothing to release.
bool CVantelPythonModule::OnCmdDisconnect() {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdDisconnect()...");
    SetStatus(VantelCommand::Disconnect, 0);
    if (phoneLayer_) phoneLayer_->Disconnect();
    SetStatus(VantelCommand::Disconnect, 1);
    return true;
}

// Sends two control requests in this order, the second only after the first was accepted. Without
// wait, true means just that both were accepted; the phone may still be restarting.
bool CVantelPythonModule::OnCmdRestartPhone(bool wait) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: Restart phone()...");
    if (PhoneUnusable() || IsAbortSet() || !phoneLayer_->DiagControl(1)) return false;
    if (!phoneLayer_->DiagControl(2)) return false;
    if (wait) {
        WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: Restart phone(): Trying to communicate ...");
        SetStatusText("Trying to communicate ...");
        platform::PauseFor(kRestartSettle);
        // A phone that never comes back must not hold the caller for ever.
        bool answered = false;
        // The loop ends at the first answer or after restartPingLimit_ tries. With a limit of 3 a
        // silent phone costs 15 s and then 3 * 2 s, 21 s in all, plus the time of the pings.
        // PingAfterRestart also reopens a port of our own here.
        for (int i = 0; i < restartPingLimit_ && !answered; ++i) {
            answered = phoneLayer_->PingAfterRestart();
            if (!answered) platform::PauseFor(kRestartPollPause);
        }
        if (!answered) {
            WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: Restart phone(): ERROR, the phone does not answer");
            return false;
        }
        platform::PauseFor(kRestartAnswerPause);
    }
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: Restart phone(): DONE");
    return true;
}

}  // namespace modules
