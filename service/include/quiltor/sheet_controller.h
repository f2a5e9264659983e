#pragma once
// The developer sheet without its widgets: its poll, update and NV workers, its timer, its close
// sequence and its engine callback. It follows the update dialog's controller, with the sheet's own
// rules: the developer entry points, the programmer list, the path slots, two questions and no
// unattended switches (nothing sets them here, so there is no clean-up to run).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quiltor/quiltor_controller.h"
#include "quiltor/sheet_controls.h"
#include "quiltor/sheet_engine.h"
#include "quiltor/sheet_messages.h"
#include "quiltor/sheet_requests.h"

namespace quiltor {

// The sheet as its controller drives it: the update dialog's view with the sheet's own controls.
class SheetView : public UpdateDialogView {
public:
    virtual void EnableNvButtons(bool enabled) = 0;
    // The ARM programmer list's entries and the selected row (-1: none).
    virtual void ShowProgrammers(const std::vector<ProgrammerEntry>& entries, int row) = 0;
    virtual void EnableProgrammerList(bool enabled) = 0;
    // "Software mismatch!" or "Uninitialized NV-Items", answered YES (true) or NO. Called on a worker
    // inside an engine call, which it blocks until answered; never on the view's own thread.
    virtual bool AskQuestion(SheetQuestion question) = 0;
};

class ServiceSheetController {
public:
    // slots may be null (no table: the copy runs as if alone). One sheet at a time per process:
    // the engine's callback has no context, so CallbackEntry reaches the one made last.
    ServiceSheetController(SheetEngineApi& engine, SheetView& view, PollTimer& timer, PortSlots* portSlots,
                           SheetControls controls);
    // Joins every thread; the close sequence must have ended (or no worker be waiting on the view).
    ~ServiceSheetController();
    ServiceSheetController(const ServiceSheetController&) = delete;
    ServiceSheetController& operator=(const ServiceSheetController&) = delete;

    // The purple "Connecting...", the engine callback, a warning line when one is given, and the
    // first tick at once.
    void OnInitDialog(const std::string& warning = {});

    // The view's handlers, on its own thread; none waits for a worker.
    void OnTimer();
    void OnUpdate();
    // "NV Backup" (restore false) or "NV Restore": refused (nullopt) on a port clash or while the
    // phone is not ready; otherwise the controls are disabled and the plan says whether the view
    // asks for a file before StartNv, or CancelNv when the user declines.
    std::optional<NvPlan> OnNvButton(bool restore);
    void StartNv(const NvPlan& plan, const std::string& fileName);
    void CancelNv();
    void OnDropDownCom();
    void OnSelChangeCom(const std::string& comText);
    void SetTypedComText(const std::string& comText);
    void OnProgrammerChosen(int slot);
    // Engine_CheckSWVersion with an AMSS image path, on a worker.
    void CheckSwVersion(const std::string& amssPath);

    // The controls: a change runs under the controller's lock and returns what the view shows.
    SheetControls Controls() const;
    SheetControls ChangeControls(const std::function<void(SheetControls&)>& change);

    // "Close" (800 and 200 ms pauses around the engine's shut-down) or the close box and Escape
    // (100 ms each). False, and nothing done, while an update or an NV backup/restore runs.
    // Otherwise polling stops and the rest runs off the view's thread once no worker is inside the
    // engine; CloseFinished ends it.
    enum class CloseKind { CloseButton, CloseBox, Escape };
    bool RequestClose(CloseKind kind);
    // An update or an NV backup/restore has been started and not yet ended.
    bool Busy() const;

    // The workers' bodies and the engine callback, callable directly by tests.
    void PollThreadProc();
    int64_t ServiceCallback(int progress, int code, const char* text);
    static int64_t CallbackEntry(int progress, int code, const char* text);

    // Waits until no worker runs. For tests; never on the view's thread while it serves a worker.
    void WaitForWorkers();

    struct Snapshot {
        bool pollingEnabled, phoneReady, phoneAbsent, updateSucceeded, engineUsed, closing, programmerKnown;
        int programmerIndex;
        std::string comText;
        std::vector<std::string> storedPaths;  // kSheetPathSlots entries
    };
    Snapshot State() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quiltor
