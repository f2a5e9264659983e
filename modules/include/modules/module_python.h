#pragma once
// A module that embeds the Python interpreter: a built-in Python module named after the module
// holds the module's commands, the scripts' standard output and error go to the module's log, and
// scripts may run on the interpreter while the module lives.
//
// The interpreter is tied to the thread that set it up, so each module lifetime has one owner
// thread: it starts the interpreter, runs every call that touches Python and shuts it down; other
// threads hand their work to it and wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modules/module_base.h"

// CPython's object type, declared here so users of this header need not include Python.h.
struct _object;
typedef struct _object PyObject;

namespace modules {

// A C function offered to scripts: (self, argument tuple) -> new reference or null.
using PythonCFunction = PyObject* (*)(PyObject* self, PyObject* args);

enum InterpreterState : int {
    kInterpreterIdle = 0,
    kInterpreterStarting = 1,
    kInterpreterRunning = 2,
    kInterpreterCancelRequested = 3,
};

class CModulePython : public CModuleBase {
public:
    // Becomes the process's current Python module unless another one is.
    CModulePython(std::string name, std::string suffix);
    // Shuts the interpreter down on its owner thread, unless a script still runs on it (then the
    // interpreter is left alive and shut down when that script ends).
    ~CModulePython() override;

    bool OnInit() override;
    bool OnStartupCompleted() override;
    // Waits for a running script and for threads that scripts left running, cancels them if
    // needed; false only when they could not be stopped.
    bool OnClose() override;
    // Derived modules add their commands here (the base version fails).
    virtual bool InscribeOwnPythonIdentifiers();

    // Only from InscribeOwnPythonIdentifiers: the table must not change once Python holds it.
    bool AddPythonCommand(const char* name, PythonCFunction function, int flags = 1);
    // Steals the reference to value.
    bool AddPythonVariable(const char* name, PyObject* value);
    bool AddPythonVariableText(const char* name, std::string_view value);
    bool AddPythonVariableInt(const char* name, long value);

    // Runs the script file on the owner thread without waiting for it; false when busy.
    bool OnCmdRunScript(const std::string& scriptPath, const std::string& searchFolders);
    bool OnCmdCancelExecution();
    // Cooperative: a running script pauses at its next line until resumed.
    bool SuspendInterpreterThread();
    bool ResumeInterpreterThread();

    static bool SetInterpreterState(int state);
    static int GetInterpreterState();
    // Waits until the state is idle; false after the timeout.
    static bool WaitForIdle(std::chrono::milliseconds timeout);

    // The text last written to the scripts' standard error (a whole line group).
    std::string GetLastErrorOutput() const;
    // The process's current Python module, or null. Commands called by scripts find their module
    // here: an abandoned module is no longer current, so a late call finds none.
    static CModulePython* Current();

    // Runs work on the owner thread and waits for it; inline when already on it. False (work not
    // run) before OnInit started the interpreter, after shut-down, while abandoned, or on a thread
    // that a script started (it holds the interpreter the owner needs).
    bool RunOnOwner(const std::function<void()>& work);
    bool IsOwnerThread() const;
    // The waits of OnClose (5,000 ms each unless set); tests shorten them.
    void SetIdleWaitTimeout(std::chrono::milliseconds timeout);
    // True once a script could not be stopped: the module no longer touches the interpreter.
    bool IsAbandoned() const;
    // True while a script of an earlier module still runs on a left-alive interpreter; no new
    // interpreter can start until it ends.
    static bool InterpreterAbandoned();

    // Text crosses into Python as UTF-8 with undecodable bytes kept (surrogateescape), so any byte
    // string comes back unchanged. Owner thread only; a new reference, null with an exception set.
    static PyObject* TextToPython(std::string_view bytes);
    // Accepts str (encoded back the same way) and bytes; false for anything else, with no Python
    // exception left set.
    static bool TextFromPython(PyObject* object, std::string& bytes);
    // Owner thread, with a Python exception set: writes it to the scripts' standard error as the
    // interpreter would (so it is logged as ERR), clears it and returns its text. SystemExit and
    // KeyboardInterrupt are reported like any other error and never end the process.
    std::string ReportPythonError();

protected:
    // Runs Python statements in __main__ on the owner thread; an error is reported and gives false.
    bool RunStatement(const std::string& code);
    // Runs a script file in __main__ (its __file__ set for the run); an error is reported and gives
    // false.
    bool RunFile(const std::string& path);
    PyObject* GetPythonModule() const;

private:
    bool InitOnOwner();
    // Waits for a running script as OnClose does; the line is written when the wait runs out.
    bool EndScript(const char* bruteForceLine);
    // OnClose: the script as EndScript, then threads that scripts left running.
    bool CloseDown();
    // Leaves the interpreter alive on its owner thread, which shuts it down once Python lets it.
    void Abandon(const char* line);
    void StopOwner();
    bool OnCmdPython2ParentExecuteError(CModuleMessage& message);
    bool OnCmdPython2ParentExecutionFinished(CModuleMessage& message);
    bool OnCmdPython2ParentTraceInfo(CModuleMessage& message);

    struct Host;
    std::shared_ptr<Host> host_;
};

}  // namespace modules
