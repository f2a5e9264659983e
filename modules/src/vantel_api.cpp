// The customisation module's C interface: one process-wide registry and module, created and
// closed here, and one C function per command or chain of commands.
#include "modules/vantel_api.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "modules/module_base.h"
#include "modules/vantel_python_module.h"
#include "platform/clock.h"
#include "platform/version_info.h"

namespace {

using modules::CVantelPythonModule;
using namespace std::chrono_literals;

// The module's start-up settles before it first talks to the phone.
constexpr platform::Millis kStartupPause = 100ms;
// The longest COM text taken: COM numbers are 16 bits.
constexpr std::size_t kMaxComTextLength = 5;

// The interface's application object: the registry and the module, both null while closed. The
// module pointer is atomic so a stop request from another thread finds it whole.
struct VantelApp {
    // AddModule gives the registry a raw pointer, but the module is deleted by CloseModule, which
    // lets it go first, while its registry still exists.
    std::unique_ptr<modules::CModuleRegistry> registry;
    std::atomic<CVantelPythonModule*> module{nullptr};
    // The copy of the status text the caller reads, so no library thread changes it under them.
    std::string statusText;
};

// Built on the first call and shared by the whole process, which is why the C functions take no
// module argument.
VantelApp& App() {
    static VantelApp app;
    return app;
}

// Callers load the pointer once into a local, so the null test and the call see the same module.
// The load does not keep that module alive: Vantel_Close and both Init calls can delete it, so
// they must not overlap a call that is still using it.
CVantelPythonModule* Module() { return App().module.load(); }

// Building a std::string from a null pointer is undefined, so null becomes empty text and the
// commands see no difference between the two.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

void CloseModule() {
    VantelApp& app = App();
    // The pointer is taken out before OnClose runs, so calls that load it from here on find null.
    // A second close finds null as well and skips the deletion.
    CVantelPythonModule* module = app.module.exchange(nullptr);
    if (module != nullptr) {
        module->OnClose();
        delete module;
    }
    app.registry.reset();
    // Pointers handed out earlier by Vantel_GetStatusText must not be read after this.
    app.statusText.clear();
}

// Creates, registers and starts the module; null (and nothing left) when it does not start.
// Whatever module there was is closed first: two modules would mean two interpreter owners.
CVantelPythonModule* CreateModule(const std::string& suffix) {
    CloseModule();
    VantelApp& app = App();
    app.registry = modules::CModuleRegistry::Create(".\\", ".\\");
    auto* module = new CVantelPythonModule(suffix);
    // Stored before registration and start, so that CloseModule can find and free the module when
    // either step fails. It also lets Vantel_RequestStop reach a module that is still starting.
    app.module.store(module);
    // The registry ignores a failed completion; without its phone layer the module is not started.
    if (!app.registry->AddModule(module) || !app.registry->StartupAllModules() || module->GetPhoneLayer() == nullptr) {
        CloseModule();
        return nullptr;
    }
    platform::PauseFor(kStartupPause);
    return module;
}

// The COM text names the module's log files: only a decimal number may.
bool IsComText(const std::string& text) {
    // Empty text needs its own test, because find_first_not_of returns npos for it just as it does
    // for pure digits. "12" passes; "COM12", "-1" and "123456" do not.
    return !text.empty() && text.size() <= kMaxComTextLength && text.find_first_not_of("0123456789") == std::string::npos;
}

// A command's true becomes 0, the C sign of success. Vantel_Disconnect and
// Vantel_ReadPhoneSWVersion bypass this and return 1 for true.
int Result(bool ok) { return ok ? 0 : 1; }

void CopyText(const std::string& text, char* buffer, size_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return;
    // One byte is kept for the terminator: "abcdef" in a buffer of 4 becomes "abc". The caller is
    // not told that text was cut.
    const size_t n = text.size() < bufferSize ? text.size() : bufferSize - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

extern "C" {

// The COM text is checked before CreateModule, so refused text leaves an already open module as it
// was. When only the connection fails, 1 is returned but the new module stays open: its last
// message can be read and Vantel_Connect can try again.
int Vantel_InitByPort(const char* comNumberText, int downloadMode) {
    const std::string com = Text(comNumberText);
    if (!IsComText(com)) return 1;
    CVantelPythonModule* module = CreateModule(com);
    return Result(module != nullptr && module->OnCmdConnect(com, downloadMode != 0));
}

// There is no COM number here, so the module gets the fixed suffix "0".
int Vantel_InitWithHandle(ResourceContext handle, int downloadMode) {
    CVantelPythonModule* module = CreateModule("0");
    return Result(module != nullptr && module->OnCmdConnect(handle, downloadMode != 0));
}

void Vantel_Close(void) { CloseModule(); }

// The callbacks go to the module open at this moment. Before an Init the call does nothing, and a
// later Init replaces the module that received them.
void Vantel_SetCallbacks(VantelProgressFn progress, VantelMessageFn message) {
    if (CVantelPythonModule* m = Module()) m->SetCallbacks(progress, message);
}

int Vantel_ConvertPlainIni(const char* plainIni, const char* nvArchive, const char* tempFolder) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertNVZip(Text(plainIni), Text(nvArchive), Text(tempFolder)));
}

int Vantel_ConvertPlainIniScript(const char* plainIni, const char* script) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertPlainIni(Text(plainIni), Text(script)));
}

// The command takes no arguments, so what it works on must already be in the module.
// Vantel_ScriptToMobile, for one, runs a conversion right before it.
int Vantel_NVArray2Mobile(void) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdNV_Array2Mobile());
}

int Vantel_NVArray2File(const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdNV_Array2VantelFile(Text(vantelFile)));
}

int Vantel_File2NVArray(const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdVantelFile2NV_Array(Text(vantelFile)));
}

// The && chain stops at the first step that fails, so no file step runs after a failed conversion.
// The result is 1 whichever step it was.
int Vantel_ScriptToFile(const char* plainIni, const char* script, const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertPlainIni(Text(plainIni), Text(script)) &&
                  m->OnCmdNV_Array2VantelFile(Text(vantelFile)));
}

int Vantel_ScriptToMobile(const char* plainIni, const char* script) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertPlainIni(Text(plainIni), Text(script)) && m->OnCmdNV_Array2Mobile());
}

// The file step comes before the phone step, so its failure keeps the phone step from starting.
// Nothing here undoes the file step if the phone step then fails.
int Vantel_ScriptToFileAndMobile(const char* plainIni, const char* script, const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertPlainIni(Text(plainIni), Text(script)) &&
                  m->OnCmdNV_Array2VantelFile(Text(vantelFile)) && m->OnCmdNV_Array2Mobile());
}

int Vantel_NVZipToFile(const char* plainIni, const char* nvArchive, const char* tempFolder, const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertNVZip(Text(plainIni), Text(nvArchive), Text(tempFolder)) &&
                  m->OnCmdNV_Array2VantelFile(Text(vantelFile)));
}

int Vantel_NVZipToMobile(const char* plainIni, const char* nvArchive, const char* tempFolder) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertNVZip(Text(plainIni), Text(nvArchive), Text(tempFolder)) &&
                  m->OnCmdNV_Array2Mobile());
}

// Same order as Vantel_ScriptToFileAndMobile, with the archive conversion as the source.
int Vantel_NVZipToFileAndMobile(const char* plainIni, const char* nvArchive, const char* tempFolder,
                                const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertNVZip(Text(plainIni), Text(nvArchive), Text(tempFolder)) &&
                  m->OnCmdNV_Array2VantelFile(Text(vantelFile)) && m->OnCmdNV_Array2Mobile());
}

int Vantel_FileToMobile(const char* vantelFile) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdVantelFile2NV_Array(Text(vantelFile)) && m->OnCmdNV_Array2Mobile());
}

int Vantel_EFSDownload(const char* efsArchive, const char* tempFolder) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdEFSDownload2Mobile(Text(efsArchive), Text(tempFolder)));
}

// The EFS step runs last, and only after the array step for the phone has succeeded.
int Vantel_ScriptAndEFSToMobile(const char* plainIni, const char* script, const char* efsArchive,
                                const char* tempFolder) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdConvertPlainIni(Text(plainIni), Text(script)) && m->OnCmdNV_Array2Mobile() &&
                  m->OnCmdEFSDownload2Mobile(Text(efsArchive), Text(tempFolder)));
}

int Vantel_FileAndEFSToMobile(const char* vantelFile, const char* efsArchive, const char* tempFolder) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdVantelFile2NV_Array(Text(vantelFile)) && m->OnCmdNV_Array2Mobile() &&
                  m->OnCmdEFSDownload2Mobile(Text(efsArchive), Text(tempFolder)));
}

int Vantel_UploadContentIni(const char* plainIni, const char* script, const char* contentIni) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdUploadContentIni(Text(plainIni), Text(script), Text(contentIni)));
}

int Vantel_UploadNVZip(const char* plainIni, const char* nvArchive, const char* tempFolder, const char* contentIni) {
    CVantelPythonModule* m = Module();
    if (m == nullptr) return 1;
    // Drops a stop left over from earlier, so only a request made after this line counts. The
    // chained commands above do not touch the flag here; Vantel_ClearStop does it for them.
    m->SetAbort(false);
    return Result(m->OnCmdUploadingNVZip(Text(plainIni), Text(nvArchive), Text(tempFolder), Text(contentIni)));
}

int Vantel_CEFSDownload(const char* cefsImage, const char* partitionTable, int listBackup, const char* spc) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr &&
                  m->OnCmdVantelCEFSDownload(Text(cefsImage), Text(partitionTable), listBackup != 0, Text(spc)));
}

int Vantel_CEFSEmergency(const char* cefsImage, const char* partitionTable) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdVantelCEFSEmerg(Text(cefsImage), Text(partitionTable), ""));
}

int Vantel_RestoreQCN(int first, int flag, int second) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->_RestoreQCN(first, flag != 0, second));
}

int Vantel_RestoreBRT(const char* backupFile, const char* spc) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->_RestoreBRT(Text(backupFile), Text(spc)));
}

int Vantel_RestartPhone(int wait) {
    CVantelPythonModule* m = Module();
    return Result(m != nullptr && m->OnCmdRestartPhone(wait != 0));
}

// Reuses the open module instead of creating one, so it returns 1 until an Init has made a module.
// Any earlier stop request is cleared first.
int Vantel_Connect(const char* comNumberText, int downloadMode) {
    CVantelPythonModule* m = Module();
    if (m == nullptr) return 1;
    m->SetAbort(false);
    return Result(m->OnCmdConnect(Text(comNumberText), downloadMode != 0));
}

// Here 1 means the command returned true and 0 that it returned false or that no module is open,
// the reverse of the commands that use Result.
int Vantel_Disconnect(void) {
    CVantelPythonModule* m = Module();
    if (m == nullptr) return 0;
    m->SetAbort(false);
    return m->OnCmdDisconnect() ? 1 : 0;
}

// Meant to be called from another thread while a command runs. Nothing here waits for that command
// to end, so its own return must be awaited before closing.
void Vantel_RequestStop(void) {
    if (CVantelPythonModule* m = Module()) m->SetAbort(true);
}

void Vantel_ClearStop(void) {
    if (CVantelPythonModule* m = Module()) m->SetAbort(false);
}

// With no module open, the code is 0 and the buffer gets empty text. That is also the outcome
// after an Init whose module did not start, since that module is already deleted. A null buffer is
// allowed when only the code is wanted.
int Vantel_GetLastMessage(char* buffer, size_t bufferSize) {
    CVantelPythonModule* m = Module();
    std::string text;
    const int code = m != nullptr ? m->GetLastError(text) : 0;
    CopyText(text, buffer, bufferSize);
    return code;
}

void Vantel_ClearLastMessage(void) {
    if (CVantelPythonModule* m = Module()) m->SetError(0);
}

const char* Vantel_GetStatusText(void) {
    CVantelPythonModule* m = Module();
    if (m == nullptr) return "";
    // Overwrites the text behind the pointer returned last time, so a caller must copy what it
    // wants to keep, and two threads must not call this at once.
    App().statusText = m->GetStatusText();
    return App().statusText.c_str();
}

// Can be 0, as it is with no module open, so test it before dividing. Total and current come from
// separate calls and may belong to different moments.
int Vantel_GetProgressTotal(void) {
    CVantelPythonModule* m = Module();
    return m != nullptr ? m->GetProgressTotal() : 0;
}

int Vantel_GetProgressCurrent(void) {
    CVantelPythonModule* m = Module();
    return m != nullptr ? m->GetProgressCurrent() : 0;
}

int Vantel_GetConnectionState(void) {
    CVantelPythonModule* m = Module();
    return m != nullptr ? m->GetPhoneState() : 0;
}

// Only sets the state; it does not run OnCmdDisconnect.
void Vantel_ResetConnectionState(void) {
    if (CVantelPythonModule* m = Module()) m->SetPhoneState(modules::kPhoneNotConnected);
}

// 0 can mean that no module is open as well as that the module reported 0.
int Vantel_GetFreeSpace(void) {
    CVantelPythonModule* m = Module();
    return m != nullptr ? m->GetFreeEfsSpace() : 0;
}

int Vantel_ReadPhoneSWVersion(char* buffer, size_t bufferSize) {
    CVantelPythonModule* m = Module();
    const std::optional<std::string> version = m != nullptr ? m->GetPhoneSWVersion() : std::nullopt;
    // The buffer is left untouched on this path, so it may be read only after a return of 1.
    if (!version) return 0;
    CopyText(*version, buffer, bufferSize);
    return 1;
}

char* Vantel_GetVersion(void) {
    // The program's own version: it needs no module.
    const std::string version = platform::GetFileVersionText("");
    // The caller owns the block and releases it with free, hence malloc rather than new. The extra
    // byte holds the terminator, which the copy takes from c_str. Null is returned when the
    // allocation fails.
    char* text = static_cast<char*>(std::malloc(version.size() + 1));
    if (text != nullptr) std::memcpy(text, version.c_str(), version.size() + 1);
    return text;
}

}  // extern "C"
