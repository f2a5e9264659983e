#pragma once
// The service program's update dialog without its widgets: the poll and update workers, the timer's
// decisions, the engine callback's table, the two switches and the clean-up after an unattended
// update. The widgets only draw what the controller tells its view and forward input to it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quiltor/instance_slots.h"

namespace quiltor {

// The engine's callback type: overall percentage, message code, message text.
using EngineCallbackFn = int64_t (*)(int progress, int code, const char* text);

// The engine's C functions as the dialog calls them; tests script an engine through it.
class ServiceEngineApi {
public:
    virtual ~ServiceEngineApi() = default;
    virtual void SetCallBack(EngineCallbackFn fn) = 0;
    virtual int Initialization(int port) = 0;
    virtual int Update() = 0;
    virtual void BeforeExit() = 0;
};

// Timer 1 of the dialog, periodic as a window timer is: Set (re)arms it to tick every ms, Kill
// stops it. Called from any thread; ticks arrive on the view's thread as OnTimer.
class PollTimer {
public:
    virtual ~PollTimer() = default;
    virtual void Set(int ms) = 0;
    virtual void Kill() = 0;
};

// The phones' diagnostic COM numbers for the COM list, from the port discovery (never from the
// engine, which a poll may be inside).
class ComPortSource {
public:
    virtual ~ComPortSource() = default;
    virtual std::vector<int> ListPhonePorts() = 0;
};

enum class LineImage { Information = 0, Warning = 1, Error = 2 };

// The answer of the "IMEI missing" question and the file dialog that follows a "YES".
struct ImeiQuestionAnswer {
    enum class Result { Yes, No, Other };
    Result result = Result::No;
    bool fileChosen = false;  // "YES" and the file dialog's OK
    std::string path;         // the chosen file's full path when fileChosen
};

// What the update dialog and the developer sheet both show as their controllers drive them. Every
// call may come from any thread (the workers run the engine and its callback); the view shows each
// change later on its own thread, in call order, except where said.
class UpdateDialogView {
public:
    virtual ~UpdateDialogView() = default;
    virtual void SetProgress(int percent) = 0;
    // Appended at the end of the list.
    virtual void AddLine(const std::string& text, LineImage image) = 0;
    virtual void ScrollToEnd() = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void SetStatusColor(uint32_t colourWord) = 0;
    virtual void StartStatusBlink(uint32_t colour0, uint32_t colour1, int intervalMs) = 0;
    virtual void StopStatusBlink() = 0;
    virtual void EnableUpdate(bool enabled) = 0;
    // "Close", the window's close item and the COM combo, together.
    virtual void EnableCloseAndCom(bool enabled) = 0;
    // The COM combo's edit field.
    virtual void ShowComText(const std::string& text) = 0;
    // A message box with caption "3GDovrel2"; called on the view's own thread only.
    virtual void ShowMessage(const std::string& text) = 0;
    // The close sequence has ended: the view ends the dialog with this result.
    virtual void CloseFinished(int result) = 0;
};

// The update dialog as its controller drives it.
class QuiltorView : public UpdateDialogView {
public:
    // The phone picture of a model index (0..5).
    virtual void ShowPicture(int modelIndex) = 0;
    // Asks the view to close the dialog as its close box does (a posted WM_CLOSE).
    virtual void PostClose() = 0;
    // The "IMEI missing" question and, after a "YES", the file dialog. Called on a worker inside an
    // engine call, which it blocks until the user answered; never called on the view's own thread.
    virtual ImeiQuestionAnswer AskImeiRestore() = 0;
};

// Phone pictures by the hardware model text of code 903: index 0..5 and bitmap id.
int ModelIndexOf(const std::string& modelText);
int PictureIdOf(int modelIndex);

// The window titles' prefixes: the update dialog's and the developer sheet's.
inline constexpr char kDialogTitlePrefix[] = "3GDovrelFU ver.";
inline constexpr char kSheetTitlePrefix[] = "3GDovrel ver.";
// prefix, "%d.%d.%d " (the version part empty when unreadable), then " :%d" above 1.
std::string WindowTitle(std::string_view prefix, bool versionRead, int major, int minor, int build,
                        int instanceNumber);

// The engine's 980 text after the question: the chosen path (".brt" appended to a name without an
// extension, cut to the engine's 1,024-byte buffer), or empty for every other answer.
std::string ImeiAnswerText(const ImeiQuestionAnswer& answer);

// The COM text as a port for Engine_Initialization: 1..99, else 0 (the engine searches).
int ComPortOf(const std::string& comText);

struct ControllerOptions {
    CommandSwitch commandSwitch = CommandSwitch::None;
    // The start directory: the auto-destruction clean-up deletes nothing outside it.
    std::string workFolder;
    // Deleted at the end of an auto-destruction; empty: none. The program passes /proc/self/exe's.
    std::string ownProgramPath;
};

// Dialog results.
inline constexpr int kResultOk = 1;
inline constexpr int kResultCancel = 2;
inline constexpr int kResultTooMany = 8;

class QuiltorController {
public:
    // slots may be null (no table: the copy runs as if alone). One controller at a time per
    // process: the engine's callback has no context, so CallbackEntry reaches the one made last.
    QuiltorController(ServiceEngineApi& engine, QuiltorView& view, PollTimer& timer, PortSlots* slots,
                      ComPortSource& ports, ControllerOptions options);
    // Joins the workers; by then the view no longer serves them, so the close sequence must have ended.
    ~QuiltorController();
    QuiltorController(const QuiltorController&) = delete;
    QuiltorController& operator=(const QuiltorController&) = delete;

    // The dialog's initialisation after its widgets exist: the purple "Connecting...", the engine
    // callback, and the first tick at once.
    void OnInitDialog();
    // The view's handlers, on its own thread.
    void OnTimer();
    void OnUpdate();
    std::vector<int> OnDropDownCom();
    void OnSelChangeCom(const std::string& comText);
    // The combo's edit field as typed, exchanged at every tick.
    void SetTypedComText(const std::string& comText);
    // "Close" (with its pauses), the close box and log-off (without), or Escape (without pauses and
    // without the auto-destruction deletions). False, and nothing done, while an update runs.
    // Otherwise polling stops and the rest of the sequence runs off the view's thread once no
    // worker is inside the engine; CloseFinished ends it.
    enum class CloseKind { CloseButton, CloseBox, Escape };
    bool RequestClose(CloseKind kind);
    // An update is running (Escape and the close box are refused meanwhile).
    bool UpdateRunning() const;

    // The workers' bodies and the engine callback, callable directly by tests.
    void PollThreadProc();
    void UpdateThreadProc();
    int64_t ServiceCallback(int progress, int code, const char* text);
    static int64_t CallbackEntry(int progress, int code, const char* text);

    // Waits until no worker runs and a close sequence begun has ended. For tests; never on the view's
    // thread while it serves a worker.
    void WaitForWorkers();

    struct Snapshot {
        bool pollingEnabled, phoneReady, phoneAbsent, updateSucceeded, engineUsed, closing;
        std::string comText, imei;
        int modelIndex;
        std::vector<std::string> storedPaths;
    };
    Snapshot State() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quiltor
