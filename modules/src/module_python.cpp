// Python.h first: it sets feature macros the standard headers depend on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "modules/module_python.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace modules {

namespace {

constexpr const char* kNoModuleTail =
    " ERROR: No own module existing in PYTHON environment! Ensure that CModulePython::OnInit() is called immediatly "
    "in OnInit() of your CModulePython-derived class!";
constexpr const char* kCloseBruteForce = "CModulePython::OnClose(): PYTHON interpreter thread killed with brute force!";

// Gives the scripts' standard streams to the module's log. stdin is an empty stream, so input()
// raises EOFError at once instead of waiting for a console that is not there.
constexpr const char* kRedirectText =
    "import sys, io\n"
    "class RedirectIOStream:\n"
    "    def __init__(self, AsStdOut=True):\n"
    "        self.m_AsStdOut = AsStdOut\n"
    "    def write(self, message):\n"
    "        RedirectOut(self.m_AsStdOut, message)\n"
    "    def flush(self):\n"
    "        pass\n"
    "    def isatty(self):\n"
    "        return False\n"
    "sys.stdout = RedirectIOStream()\n"
    "sys.stderr = RedirectIOStream(False)\n"
    "sys.stdin = io.StringIO()\n";

void Log(CModuleBase& module, int logId, int line, const std::string& text) {
    module.WriteLog(logId, SourceFileName(__FILE__), line, kLevelAlways, "%s", text.c_str());
}

// The interpreter state, the idle "event" and the module that the interpreter's callbacks reach.
// Made once and never destroyed: a left-alive interpreter thread may use it up to process exit.
struct ProcessState {
    // Guards `current`; a callback holds it while it uses the module, so a module that clears the
    // pointer before its memory goes never meets a late callback.
    std::mutex currentMutex;
    CModulePython* current = nullptr;

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    int state = kInterpreterIdle;
    std::string runningScript;
    bool abandoned = false;
};

ProcessState& Process() {
    static ProcessState* state = new ProcessState;
    return *state;
}

struct Task {
    std::function<void()> work;
    std::function<void()> onDrop;  // for work that must leave a trace when it never runs
    bool done = false;
    bool dropped = false;
    std::exception_ptr failure;
};

struct Command {
    const char* name;
    PythonCFunction function;
    int flags;
    const char* doc;
};

// Everything the interpreter may still reach. The owner thread holds a reference, so a left-alive
// interpreter keeps its method table, texts and buffers after its module is gone.
struct HostState {
    std::string moduleName;
    std::atomic<std::chrono::milliseconds::rep> idleWaitMs{5000};

    std::thread thread;
    std::thread::id ownerId;  // set when the owner starts: a host has one owner in its life
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::shared_ptr<Task>> queue;
    bool accepting = false;
    bool stop = false;
    std::atomic<bool> abandoned{false};

    // Guarded by queueMutex: set once the interpreter is up, cleared before it shuts down.
    bool interpreterUp = false;

    // Owner thread only.
    bool pythonUp = false;
    unsigned long pythonThread = 0;
    PyObject* module = nullptr;
    PyObject* ourStderr = nullptr;
    std::deque<std::string> texts;  // command names and documentation, at fixed addresses
    std::vector<Command> commands;
    std::vector<PyMethodDef> table;  // never changes once handed to Python
    bool tableHandedOver = false;
    std::string outBuffer;
    std::string traceFile;
    int traceLine = 0;
    bool traceInfo = false;

    bool suspended = false;  // guarded by Process().stateMutex

    std::mutex lastErrorMutex;
    std::string lastErrorOutput;

    void SetLastError(std::string text) {
        std::lock_guard<std::mutex> lock(lastErrorMutex);
        lastErrorOutput = std::move(text);
    }
};

// The host whose interpreter is up; the callbacks run only while it is.
std::atomic<HostState*> g_liveHost{nullptr};

// The host whose owner thread this is. A thread id is no mark of the owner: once the owner has
// ended, a new thread may get the same id.
thread_local const HostState* t_ownedHost = nullptr;

// Runs f(module) with the current module, under the lock that keeps it alive; nothing without one.
template <class F>
void WithCurrent(F&& f) {
    ProcessState& process = Process();
    std::lock_guard<std::mutex> lock(process.currentMutex);
    if (process.current != nullptr) f(*process.current);
}

// Reports to the owner module travel as messages; this program has no delivery for them.
bool PostToParent(const CModuleMessage&) { return true; }

void PostExecuteError(const std::string& text) {
    CModuleMessage message(CMD_PYTHON2PARENT_EXECUTEERROR);
    message.SetText(1, text);
    PostToParent(message);
}

void PostExecutionFinished(const std::string& script, bool cancelled) {
    CModuleMessage message(CMD_PYTHON2PARENT_EXECUTIONFINISHED);
    message.SetText(1, script);
    message.SetNumberParam(1, cancelled ? 1 : 0);
    PostToParent(message);
}

std::string ExceptionText(PyObject* type, PyObject* value) {
    std::string text = type != nullptr && PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "Exception";
    if (value != nullptr) {
        PyObject* str = PyObject_Str(value);
        std::string message;
        if (str != nullptr && CModulePython::TextFromPython(str, message) && !message.empty()) text += ": " + message;
        Py_XDECREF(str);
        PyErr_Clear();
    }
    return text;
}

// The interpreter's own display of an error, through our stderr stream when it is in place.
std::string ReportError(HostState& host) {
    if (!PyErr_Occurred()) return {};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    const std::string text = ExceptionText(type, value);
    if (host.ourStderr != nullptr && PySys_GetObject("stderr") == host.ourStderr) {
        PyErr_Display(type, value, traceback);
        PyErr_Clear();
    } else {
        host.SetLastError(text);
        WithCurrent([&](CModulePython& module) { Log(module, kModuleLog, __LINE__, "PYTHON ERR:\n" + text); });
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

bool RunCode(HostState& host, const std::string& code) {
    if (code.find('\0') != std::string::npos) {
        WithCurrent([&](CModulePython& module) {
            Log(module, kModuleErrorLog, __LINE__, "CModulePython::RunStatement(): ERROR: Statement holds a NUL byte!");
        });
        return false;
    }
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* result = PyRun_StringFlags(code.c_str(), Py_file_input, globals, globals, nullptr);
    if (result == nullptr) {
        ReportError(host);
        return false;
    }
    Py_DECREF(result);
    return true;
}

enum class OpenResult { kOpened, kMissing, kNotAFile };

std::string OpenFailureText(OpenResult result, const std::string& path) {
    return result == OpenResult::kMissing ? "File [" + path + "] not found!"
                                          : "Script [" + path + "] couldn't be opened: Error opening file!";
}

// Scripts are read only from regular files; a FIFO or device must not block or feed the run.
FILE* OpenScript(const std::string& path, OpenResult& result) {
    result = OpenResult::kMissing;
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    int fd = -1;
    std::uint64_t size = 0;
    const platform::OpenReadResult opened =
        platform::OpenRegularFileForRead(path, std::numeric_limits<std::uint64_t>::max(), fd, size);
    if (opened == platform::OpenReadResult::OpenFailed) return nullptr;
    FILE* file = opened == platform::OpenReadResult::Ok ? ::fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        result = OpenResult::kNotAFile;
        return nullptr;
    }
    result = OpenResult::kOpened;
    return file;
}

// Runs an opened script in __main__ with its __file__ set for the run; closes the file. On failure
// the exception stays set for the caller.
bool ExecuteFile(FILE* file, const std::string& path) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* name = CModulePython::TextToPython(path);
    if (name == nullptr || PyDict_SetItemString(globals, "__file__", name) != 0) {
        Py_XDECREF(name);
        std::fclose(file);
        return false;
    }
    Py_DECREF(name);
    PyObject* result = PyRun_FileExFlags(file, path.c_str(), Py_file_input, globals, globals, 1, nullptr);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_DelItemString(globals, "__file__") != 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (result == nullptr) return false;
    Py_DECREF(result);
    return true;
}

// Called by scripts: LOG(*args) writes the str() of every argument, joined, to log 0.
PyObject* CommandLog(PyObject*, PyObject* args) {
    std::string text;
    const Py_ssize_t count = PyTuple_Size(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* str = PyObject_Str(PyTuple_GetItem(args, i));
        std::string piece;
        if (str != nullptr && CModulePython::TextFromPython(str, piece)) text += piece;
        Py_XDECREF(str);
        PyErr_Clear();
    }
    HostState* host = g_liveHost.load();
    WithCurrent([&](CModulePython& module) {
        const char* file = host != nullptr ? host->traceFile.c_str() : "";
        const int line = host != nullptr ? host->traceLine : 0;
        module.WriteLog(kModuleLog, file, line, kLevelAlways, "%s", text.c_str());
    });
    Py_RETURN_NONE;
}

// Called by RedirectIOStream.write: text collects until a lone line feed, which logs it as one entry.
PyObject* CommandRedirectOut(PyObject*, PyObject* args) {
    int asStdOut = 0;
    PyObject* object = nullptr;
    std::string text;
    if (!PyArg_ParseTuple(args, "iO", &asStdOut, &object) || !CModulePython::TextFromPython(object, text)) {
        PyErr_Clear();
        WithCurrent([](CModulePython& module) {
            Log(module, kModuleErrorLog, __LINE__, "CModulePython::CommandRedirectOut: PyArg_ParseTuple() failed!");
        });
        Py_RETURN_NONE;
    }
    HostState* host = g_liveHost.load();
    if (host == nullptr) Py_RETURN_NONE;
    if (text != "\n") {
        host->outBuffer += text;
        Py_RETURN_NONE;
    }
    if (asStdOut == 0) host->SetLastError(host->outBuffer);
    WithCurrent([&](CModulePython& module) {
        Log(module, kModuleLog, __LINE__, std::string(asStdOut != 0 ? "PYTHON OUT:\n" : "PYTHON ERR:\n") + host->outBuffer);
    });
    host->outBuffer.clear();
    Py_RETURN_NONE;
}

// Pauses a suspended script at a line boundary with the interpreter released; resume, cancel and
// close end the pause.
void WaitWhileSuspended(HostState& host) {
    ProcessState& process = Process();
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        if (!host.suspended || process.state == kInterpreterCancelRequested) return;
    }
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(process.stateMutex);
        process.stateChanged.wait(
            lock, [&] { return !host.suspended || process.state == kInterpreterCancelRequested; });
    }
    Py_END_ALLOW_THREADS
}

// Line events of a script run: the position for LOG, the cooperative pause, and the cancel.
int TraceHook(PyObject*, PyFrameObject* frame, int what, PyObject*) {
    if (what != PyTrace_LINE) return 0;
    HostState* host = g_liveHost.load();
    if (host != nullptr && frame != nullptr) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_filename");
        Py_DECREF(code);
        std::string file;
        const bool haveFile = name != nullptr && CModulePython::TextFromPython(name, file);
        Py_XDECREF(name);
        PyErr_Clear();
        if (haveFile && file != "<string>") {
            PyFrameObject* outer = frame;
            Py_INCREF(outer);
            while (PyFrameObject* back = PyFrame_GetBack(outer)) {
                Py_DECREF(outer);
                outer = back;
            }
            host->traceFile = file;
            host->traceLine = PyFrame_GetLineNumber(outer);
            Py_DECREF(outer);
            if (host->traceInfo) {
                CModuleMessage message(CMD_PYTHON2PARENT_TRACEINFO);
                message.SetText(1, host->traceFile);
                message.SetNumberParam(1, host->traceLine);
                PostToParent(message);
            }
        }
        WaitWhileSuspended(*host);
    }
    if (CModulePython::GetInterpreterState() == kInterpreterCancelRequested) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return -1;
    }
    return 0;
}

// The second way a cancel reaches a script: one KeyboardInterrupt raised asynchronously in the
// owner thread, for scripts that run without the trace hook (it was removed, or they sit in C
// code). Pending calls cannot do this: the interpreter runs them only on the process's main thread.
class CancelWatcher {
public:
    explicit CancelWatcher(unsigned long target) : target_(target) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the trace hook alone cancels this run.
        }
    }
    // Owner thread, holding the interpreter: ends the watcher and drops an exception it raised late.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(Process().stateMutex);
            done_ = true;
        }
        Process().stateChanged.notify_all();
        if (!thread_.joinable()) return;
        Py_BEGIN_ALLOW_THREADS thread_.join();
        Py_END_ALLOW_THREADS
        if (raised_) {
            // The exception may have come after the script's last check for it: a statement of
            // its own takes it now, so no later command meets it. (Clearing it with a null
            // exception would leave the interpreter's check flag set and spin the next code.)
            PyObject* scratch = PyDict_New();
            PyObject* result = scratch != nullptr ? PyRun_String("pass", Py_file_input, scratch, scratch) : nullptr;
            Py_XDECREF(result);
            Py_XDECREF(scratch);
            PyErr_Clear();
        }
    }

private:
    void Run() {
        ProcessState& process = Process();
        {
            std::unique_lock<std::mutex> lock(process.stateMutex);
            process.stateChanged.wait(lock, [&] { return done_.load() || process.state == kInterpreterCancelRequested; });
            if (done_) return;
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        if (!done_) raised_ = PyThreadState_SetAsyncExc(target_, PyExc_KeyboardInterrupt) == 1;
        PyGILState_Release(gil);
    }

    unsigned long target_;
    std::atomic<bool> done_{false};
    bool raised_ = false;  // read by the owner after the join
    std::thread thread_;
};

// The asynchronous script run of OnCmdRunScript, on the owner thread. It never touches the module
// object: the module may be gone when a left-alive script ends.
void RunScriptTask(HostState& host, const std::string& path) {
    ProcessState& process = Process();
    // However the run ends, the interpreter is idle and unpaused afterwards.
    struct EndOfRun {
        HostState& host;
        ~EndOfRun() {
            {
                std::lock_guard<std::mutex> lock(Process().stateMutex);
                host.suspended = false;
            }
            CModulePython::SetInterpreterState(kInterpreterIdle);
        }
    } endOfRun{host};
    bool cancelledEarly = false;
    {
        // A cancel that came before the first line wins over the start.
        std::lock_guard<std::mutex> lock(process.stateMutex);
        cancelledEarly = process.state == kInterpreterCancelRequested;
        if (!cancelledEarly) process.state = kInterpreterRunning;
    }
    process.stateChanged.notify_all();
    if (cancelledEarly) {
        PostExecutionFinished(path, true);
    } else {
        OpenResult opened;
        FILE* file = OpenScript(path, opened);
        if (file == nullptr) {
            PostExecuteError(OpenFailureText(opened, path));
        } else {
            PyEval_SetTrace(TraceHook, nullptr);
            CancelWatcher watcher(host.pythonThread);
            const bool ok = ExecuteFile(file, path);
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            // Untraced and with no cancel in flight before the error is written through Python code.
            PyEval_SetTrace(nullptr, nullptr);
            watcher.Stop();
            PyErr_Restore(type, value, traceback);
            if (ok) {
                PostExecutionFinished(path, false);
            } else {
                ReportError(host);
                if (CModulePython::GetInterpreterState() == kInterpreterCancelRequested) {
                    PostExecutionFinished(path, true);
                } else {
                    PostExecuteError("ERROR in [" + path + "]! See PYTHON logs for details!");
                }
            }
        }
    }
}

// The threads that scripts started and that still run, the owner aside, as new references: the
// interpreter's shut-down waits for every one of them (daemon threads aside) without limit.
// Owner thread.
std::vector<PyObject*> LiveScriptThreads() {
    std::vector<PyObject*> threads;
    PyObject* name = PyUnicode_FromString("threading");
    PyObject* threading = name != nullptr ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject* all = threading != nullptr ? PyObject_CallMethod(threading, "enumerate", nullptr) : nullptr;
    Py_XDECREF(threading);
    PyObject* items = all != nullptr ? PySequence_Fast(all, "threading.enumerate()") : nullptr;
    Py_XDECREF(all);
    if (items == nullptr) {
        PyErr_Clear();
        return threads;
    }
    const unsigned long owner = PyThread_get_thread_ident();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
        PyObject* thread = PySequence_Fast_GET_ITEM(items, i);
        PyObject* daemon = PyObject_GetAttrString(thread, "daemon");
        PyObject* ident = PyObject_GetAttrString(thread, "ident");
        PyObject* alive = PyObject_CallMethod(thread, "is_alive", nullptr);
        const bool counts = daemon != nullptr && ident != nullptr && alive != nullptr && PyObject_IsTrue(daemon) == 0 &&
                            PyObject_IsTrue(alive) == 1 && PyLong_Check(ident) && PyLong_AsUnsignedLong(ident) != owner;
        Py_XDECREF(daemon);
        Py_XDECREF(ident);
        Py_XDECREF(alive);
        PyErr_Clear();
        if (counts) {
            Py_INCREF(thread);
            threads.push_back(thread);
        }
    }
    Py_DECREF(items);
    return threads;
}

// Lets the script threads run (the interpreter released while joining) for at most the timeout;
// true when none is left. Owner thread.
bool JoinScriptThreads(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (PyObject* thread : LiveScriptThreads()) {
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        PyObject* result = PyObject_CallMethod(thread, "join", "d", std::max(0.0, left.count()));
        Py_XDECREF(result);
        PyErr_Clear();
        Py_DECREF(thread);
    }
    std::vector<PyObject*> left = LiveScriptThreads();
    for (PyObject* thread : left) Py_DECREF(thread);
    return left.empty();
}

// The cancel of a script thread: a KeyboardInterrupt raised in it. Owner thread.
void InterruptScriptThreads() {
    for (PyObject* thread : LiveScriptThreads()) {
        PyObject* ident = PyObject_GetAttrString(thread, "ident");
        const unsigned long id = ident != nullptr && PyLong_Check(ident) ? PyLong_AsUnsignedLong(ident) : 0;
        Py_XDECREF(ident);
        PyErr_Clear();
        if (id != 0) PyThreadState_SetAsyncExc(id, PyExc_KeyboardInterrupt);
        Py_DECREF(thread);
    }
}

void ShutDownPython(HostState& host) {
    if (!host.pythonUp) return;
    {
        std::lock_guard<std::mutex> lock(host.queueMutex);
        host.interpreterUp = false;
    }
    PyEval_SetTrace(nullptr, nullptr);
    Py_CLEAR(host.ourStderr);
    Py_CLEAR(host.module);
    // A failed flush of the streams at exit is the scripts' business; nothing to report it to.
    (void)Py_FinalizeEx();
    host.pythonUp = false;
    g_liveHost.store(nullptr);
}

// Marks every queued task dropped; their waiters return false and the work never runs.
void DropQueued(HostState& host) {
    for (auto& task : host.queue) {
        task->dropped = true;
        if (task->onDrop) task->onDrop();
    }
    host.queue.clear();
}

void OwnerMain(std::shared_ptr<HostState> host) {
    t_ownedHost = host.get();
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(host->queueMutex);
            host->queueChanged.wait(lock, [&] { return host->stop || !host->queue.empty(); });
            if (host->stop) break;
            task = host->queue.front();
            host->queue.pop_front();
        }
        std::exception_ptr failure;
        try {
            task->work();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(host->queueMutex);
            task->done = true;
            task->failure = failure;
        }
        host->queueChanged.notify_all();
    }
    ShutDownPython(*host);
    if (host->abandoned) {
        {
            std::lock_guard<std::mutex> lock(Process().stateMutex);
            Process().abandoned = false;
        }
        Process().stateChanged.notify_all();
    }
    t_ownedHost = nullptr;
}

}  // namespace

struct CModulePython::Host : HostState {};

CModulePython::CModulePython(std::string name, std::string suffix)
    : CModuleBase(std::move(name), std::move(suffix)), host_(std::make_shared<Host>()) {
    host_->moduleName = GetName();
    ProcessState& process = Process();
    std::lock_guard<std::mutex> lock(process.currentMutex);
    if (process.current == nullptr && !InterpreterAbandoned()) process.current = this;
}

CModulePython::~CModulePython() {
    if (host_->thread.joinable()) {
        if (!host_->abandoned) CloseDown();
        if (host_->abandoned) {
            // The owner thread keeps the host alive and shuts the interpreter down when the script ends.
            host_->thread.detach();
        } else {
            StopOwner();
            host_->thread.join();
        }
    }
    ProcessState& process = Process();
    std::lock_guard<std::mutex> lock(process.currentMutex);
    if (process.current == this) process.current = nullptr;
}

CModulePython* CModulePython::Current() {
    ProcessState& process = Process();
    std::lock_guard<std::mutex> lock(process.currentMutex);
    return process.current;
}

bool CModulePython::OnInit() {
    ProcessState& process = Process();
    bool isCurrent = false;
    {
        std::lock_guard<std::mutex> lock(process.currentMutex);
        if (process.current == nullptr && !InterpreterAbandoned()) process.current = this;
        isCurrent = process.current == this;
    }
    if (InterpreterAbandoned()) {
        Log(*this, kModuleErrorLog, __LINE__,
            "OnInit() ERROR: The PYTHON interpreter of an earlier module still runs a script that could not be "
            "stopped; no new interpreter can start until that script ends!");
        return false;
    }
    if (!isCurrent) {
        Log(*this, kModuleErrorLog, __LINE__,
            "OnInit() ERROR: Another PYTHON module exists in this process; only one may exist at a time!");
        return false;
    }
    if (host_->thread.joinable()) {
        Log(*this, kModuleErrorLog, __LINE__, "OnInit() ERROR: The PYTHON interpreter of this module is already running!");
        return false;
    }
    if (host_->ownerId != std::thread::id()) {
        // A failed start leaves its host behind; every start gets a fresh one.
        auto fresh = std::make_shared<Host>();
        fresh->moduleName = GetName();
        fresh->idleWaitMs.store(host_->idleWaitMs.load());
        host_ = fresh;
    }

    {
        std::lock_guard<std::mutex> lock(host_->queueMutex);
        host_->stop = false;
        host_->accepting = true;
        host_->thread = std::thread(OwnerMain, std::static_pointer_cast<HostState>(host_));
        host_->ownerId = host_->thread.get_id();
    }
    bool started = false;
    RunOnOwner([&] { started = InitOnOwner(); });
    if (!started) {
        StopOwner();
        host_->thread.join();
        return false;
    }
    RegisterMessageHandler(CMD_PYTHON2PARENT_EXECUTEERROR, [](CModuleBase* module, CModuleMessage& message) {
        return static_cast<CModulePython*>(module)->OnCmdPython2ParentExecuteError(message);
    });
    RegisterMessageHandler(CMD_PYTHON2PARENT_EXECUTIONFINISHED, [](CModuleBase* module, CModuleMessage& message) {
        return static_cast<CModulePython*>(module)->OnCmdPython2ParentExecutionFinished(message);
    });
    RegisterMessageHandler(CMD_PYTHON2PARENT_TRACEINFO, [](CModuleBase* module, CModuleMessage& message) {
        return static_cast<CModulePython*>(module)->OnCmdPython2ParentTraceInfo(message);
    });
    return true;
}

bool CModulePython::InitOnOwner() {
    Host& host = *host_;
    if (Py_IsInitialized()) {
        Log(*this, kModuleErrorLog, __LINE__, "OnInit() ERROR: A PYTHON interpreter already runs in this process!");
        return false;
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.write_bytecode = 0;
    config.site_import = 0;
    config.parse_argv = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    host.pythonUp = Py_IsInitialized() != 0;
    if (PyStatus_Exception(status)) {
        Log(*this, kModuleErrorLog, __LINE__,
            std::string("OnInit() ERROR: Py_InitializeFromConfig() failed: ") +
                (status.func != nullptr ? std::string(status.func) + ": " : std::string()) +
                (status.err_msg != nullptr ? status.err_msg : "exit requested"));
        return false;
    }
    host.pythonThread = PyThread_get_thread_ident();
    g_liveHost.store(&host);
    {
        std::lock_guard<std::mutex> lock(host.queueMutex);
        host.interpreterUp = true;
    }

    PyObject* module = PyImport_AddModule(host.moduleName.c_str());
    if (module == nullptr) {
        ReportError(host);
        Log(*this, kModuleErrorLog, __LINE__, "OnInit() ERROR: PyImport_AddModule(\"" + host.moduleName + "\" failed!");
        return false;
    }
    Py_INCREF(module);
    host.module = module;

    AddPythonCommand("LOG", CommandLog, METH_VARARGS);
    AddPythonCommand("RedirectOut", CommandRedirectOut, METH_VARARGS);
    if (!InscribeOwnPythonIdentifiers()) {
        Log(*this, kModuleErrorLog, __LINE__, "OnInit() ERROR: InscribeOwnPythonIdentifiers() failed!");
        return false;
    }

    host.table.reserve(host.commands.size() + 1);
    for (const Command& command : host.commands) {
        host.table.push_back(PyMethodDef{command.name, command.function, command.flags, command.doc});
    }
    host.table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    host.tableHandedOver = true;
    if (PyModule_AddFunctions(module, host.table.data()) != 0) {
        ReportError(host);
        Log(*this, kModuleErrorLog, __LINE__, "OnInit() ERROR: Py_InitModule() failed!");
        return false;
    }

    if (!RunCode(host, kRedirectText)) {
        Log(*this, kModuleErrorLog, __LINE__, std::string("OnInit() ERROR: PyRun_SimpleString(") + kRedirectText + ") failed!");
        return false;
    }
    host.ourStderr = PySys_GetObject("stderr");
    Py_XINCREF(host.ourStderr);

    if (!host.commands.empty()) {
        std::string statement = "from " + host.moduleName + " import ";
        for (std::size_t i = 0; i < host.commands.size(); ++i) {
            if (i > 0) statement += ", ";
            statement += host.commands[i].name;
        }
        if (!RunCode(host, statement)) {
            Log(*this, kModuleErrorLog, __LINE__, "OnInit() ERROR: PyRun_SimpleString(" + statement + ") failed!");
            return false;
        }
    }
    return true;
}

bool CModulePython::OnStartupCompleted() {
    if (GetPythonModule() != nullptr) return true;
    Log(*this, kModuleErrorLog, __LINE__, std::string("CModulePython::OnStartupCompleted()") + kNoModuleTail);
    return false;
}

bool CModulePython::OnClose() { return CloseDown(); }

bool CModulePython::CloseDown() {
    if (!EndScript(kCloseBruteForce)) return false;
    if (!host_->thread.joinable() || IsOwnerThread()) return true;
    // Threads that a script started and left running hold up the interpreter's shut-down just as
    // the script would: the same wait, cancel and wait again.
    const std::chrono::milliseconds wait(host_->idleWaitMs.load());
    bool ended = true;
    RunOnOwner([&] {
        if (JoinScriptThreads(wait)) return;
        Log(*this, kModuleErrorLog, __LINE__, kCloseBruteForce);
        InterruptScriptThreads();
        ended = JoinScriptThreads(wait);
    });
    if (ended) return true;
    Abandon(
        "CModulePython::OnClose(): ERROR: Threads of the PYTHON script did not stop when cancelled! The module is "
        "abandoned; its interpreter stays alive until they end and no new PYTHON module can start before that.");
    return false;
}

bool CModulePython::EndScript(const char* bruteForceLine) {
    if (host_->abandoned) return false;
    if (!host_->thread.joinable() || IsOwnerThread()) return true;
    ProcessState& process = Process();
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        host_->suspended = false;
    }
    process.stateChanged.notify_all();
    const std::chrono::milliseconds wait(host_->idleWaitMs.load());
    if (WaitForIdle(wait)) return true;
    Log(*this, kModuleErrorLog, __LINE__, bruteForceLine);
    {
        // Also a script that has not reached its first line yet: it sees the cancel when it starts.
        std::lock_guard<std::mutex> lock(process.stateMutex);
        if (process.state == kInterpreterStarting || process.state == kInterpreterRunning) {
            process.state = kInterpreterCancelRequested;
        }
    }
    process.stateChanged.notify_all();
    if (WaitForIdle(wait)) return true;

    Abandon(
        "CModulePython::OnClose(): ERROR: The PYTHON script did not stop when cancelled! The module is abandoned; its "
        "interpreter stays alive until the script ends and no new PYTHON module can start before that.");
    return false;
}

void CModulePython::Abandon(const char* line) {
    ProcessState& process = Process();
    Log(*this, kModuleErrorLog, __LINE__, line);
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        process.abandoned = true;
    }
    {
        std::lock_guard<std::mutex> lock(host_->queueMutex);
        host_->abandoned = true;
        host_->stop = true;
        host_->accepting = false;
        DropQueued(*host_);
    }
    host_->queueChanged.notify_all();
    std::lock_guard<std::mutex> lock(process.currentMutex);
    if (process.current == this) process.current = nullptr;
}

void CModulePython::StopOwner() {
    {
        std::lock_guard<std::mutex> lock(host_->queueMutex);
        host_->stop = true;
        host_->accepting = false;
        DropQueued(*host_);
    }
    host_->queueChanged.notify_all();
}

bool CModulePython::InscribeOwnPythonIdentifiers() {
    Log(*this, kModuleErrorLog, __LINE__,
        "CModulePython::InscribeOwnPythonIdentifiers(): THIS IS DEFAULT InscribeOwnPythonIdentifiers()! Derive this in "
        "own module!");
    return false;
}

bool CModulePython::AddPythonCommand(const char* name, PythonCFunction function, int flags) {
    Host& host = *host_;
    if (!IsOwnerThread() || host.module == nullptr) {
        Log(*this, kModuleErrorLog, __LINE__, std::string("CModulePython::AddPythonCommand()") + kNoModuleTail);
        return false;
    }
    if (host.tableHandedOver || name == nullptr || function == nullptr) {
        Log(*this, kModuleErrorLog, __LINE__,
            "CModulePython::AddPythonCommand() ERROR: Commands are added only from InscribeOwnPythonIdentifiers(), "
            "before PYTHON holds the command table!");
        return false;
    }
    const char* storedName = host.texts.emplace_back(name).c_str();
    const char* doc =
        host.texts.emplace_back("ORB Python Module [" + host.moduleName + "] extension command [" + name + "]").c_str();
    host.commands.push_back(Command{storedName, function, flags, doc});
    return true;
}

bool CModulePython::AddPythonVariable(const char* name, PyObject* value) {
    bool ok = false;
    bool haveModule = false;
    RunOnOwner([&] {
        if (host_->module == nullptr || name == nullptr) {
            Py_XDECREF(value);
            return;
        }
        haveModule = true;
        if (value == nullptr || PyModule_AddObjectRef(host_->module, name, value) != 0) {
            Py_XDECREF(value);
            ReportError(*host_);
            return;
        }
        Py_DECREF(value);
        ok = RunCode(*host_, "from " + host_->moduleName + " import " + name);
    });
    if (!haveModule) {
        Log(*this, kModuleErrorLog, __LINE__, std::string("CModulePython::AddPythonVariable()") + kNoModuleTail);
    }
    return ok;
}

bool CModulePython::AddPythonVariableText(const char* name, std::string_view value) {
    PyObject* object = nullptr;
    // Made on the owner thread; without a running interpreter AddPythonVariable reports the failure.
    RunOnOwner([&] { object = TextToPython(value); });
    return AddPythonVariable(name, object);
}

bool CModulePython::AddPythonVariableInt(const char* name, long value) {
    PyObject* object = nullptr;
    RunOnOwner([&] { object = PyLong_FromLong(value); });
    return AddPythonVariable(name, object);
}

bool CModulePython::OnCmdRunScript(const std::string& scriptPath, const std::string& searchFolders) {
    ProcessState& process = Process();
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        if (process.state != kInterpreterIdle) {
            Log(*this, kModuleErrorLog, __LINE__,
                "CModulePython::OnCmdRunScript(): ERROR: Interpreter already busy with script [" +
                    process.runningScript + "]!");
            return false;
        }
        process.state = kInterpreterStarting;
        process.runningScript = scriptPath;
    }
    process.stateChanged.notify_all();
    host_->SetLastError({});

    Host* host = host_.get();
    bool posted = false;
    RunOnOwner([&] {
        PyObject* path = PySys_GetObject("path");
        if (path == nullptr || !PyList_Check(path)) {
            Log(*this, kModuleErrorLog, __LINE__, "Error getting 'path' variable from dictionary of PYTHON module sys!");
        } else {
            std::size_t start = 0;
            while (start <= searchFolders.size()) {
                const std::size_t end = std::min(searchFolders.find_first_of(";,", start), searchFolders.size());
                const std::string folder = searchFolders.substr(start, end - start);
                start = end + 1;
                if (folder.empty()) continue;
                bool present = false;
                for (Py_ssize_t i = 0; i < PyList_Size(path) && !present; ++i) {
                    std::string item;
                    present = TextFromPython(PyList_GetItem(path, i), item) && item == folder;
                }
                PyObject* text = present ? nullptr : TextToPython(folder);
                if (text != nullptr) {
                    if (PyList_Append(path, text) != 0) PyErr_Clear();
                    Py_DECREF(text);
                }
                PyErr_Clear();
            }
        }
        auto task = std::make_shared<Task>();
        task->work = [host, scriptPath] { RunScriptTask(*host, scriptPath); };
        task->onDrop = [scriptPath] {
            PostExecutionFinished(scriptPath, true);
            SetInterpreterState(kInterpreterIdle);
        };
        std::lock_guard<std::mutex> lock(host->queueMutex);
        host->queue.push_back(std::move(task));
        posted = true;
    });
    if (!posted) {
        SetInterpreterState(kInterpreterIdle);
        Log(*this, kModuleErrorLog, __LINE__, "CModulePython::OnCmdRunScript(): ERROR: Creating interpreter thread failed!");
        return false;
    }
    host->queueChanged.notify_all();
    return true;
}

bool CModulePython::OnCmdCancelExecution() {
    if (GetInterpreterState() == kInterpreterIdle) {
        Log(*this, kModuleErrorLog, __LINE__, "CModulePython::OnCmdCancelExecution(): ERROR: Interpreter not running!");
        return false;
    }
    if (!SetInterpreterState(kInterpreterCancelRequested)) {
        Log(*this, kModuleErrorLog, __LINE__, "CModulePython::OnCmdCancelExecution() ERROR: SetInterpreterState() failed!");
        return false;
    }
    return true;
}

bool CModulePython::SuspendInterpreterThread() {
    ProcessState& process = Process();
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        if (process.state != kInterpreterIdle && host_->thread.joinable()) {
            host_->suspended = true;
            return true;
        }
    }
    Log(*this, kModuleErrorLog, __LINE__, "CModulePython::SuspendInterpreterThread() ERROR: Interpreter not running!");
    return false;
}

bool CModulePython::ResumeInterpreterThread() {
    ProcessState& process = Process();
    bool resumed = false;
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        if (process.state != kInterpreterIdle && host_->thread.joinable()) {
            host_->suspended = false;
            resumed = true;
        }
    }
    if (resumed) {
        process.stateChanged.notify_all();
        return true;
    }
    Log(*this, kModuleErrorLog, __LINE__, "CModulePython::ResumeInterpreterThread() ERROR: No exisiting interpreter thread!");
    return false;
}

bool CModulePython::SetInterpreterState(int state) {
    ProcessState& process = Process();
    {
        std::lock_guard<std::mutex> lock(process.stateMutex);
        switch (state) {
            case kInterpreterIdle:
                process.runningScript.clear();
                break;
            case kInterpreterStarting:
                if (process.state != kInterpreterIdle) return false;
                break;
            case kInterpreterRunning:
                break;
            case kInterpreterCancelRequested:
                if (process.state != kInterpreterRunning) return false;
                break;
            default:
                return false;
        }
        process.state = state;
    }
    process.stateChanged.notify_all();
    return true;
}

int CModulePython::GetInterpreterState() {
    ProcessState& process = Process();
    std::lock_guard<std::mutex> lock(process.stateMutex);
    return process.state;
}

bool CModulePython::WaitForIdle(std::chrono::milliseconds timeout) {
    ProcessState& process = Process();
    std::unique_lock<std::mutex> lock(process.stateMutex);
    return process.stateChanged.wait_for(lock, timeout, [&] { return process.state == kInterpreterIdle; });
}

bool CModulePython::OnCmdPython2ParentExecuteError(CModuleMessage& message) {
    Log(*this, kModuleErrorLog, __LINE__, message.GetText(1));
    EndScript("CModulePython::OnCmdPython2ParentExecuteError(): PYTHON interpreter thread killed with brute force!");
    CModuleMessage report(MSG_PYTHON_EXECUTEERROR);
    report.SetText(1, message.GetText(1));
    report.SetText(2, GetLastErrorOutput());
    return true;
}

bool CModulePython::OnCmdPython2ParentExecutionFinished(CModuleMessage& message) {
    CModuleMessage report(MSG_PYTHON_EXECUTION_ENDED);
    report.SetText(1, message.GetText(1));
    report.SetNumberParam(1, message.GetNumberParam(1));
    EndScript("CModulePython::OnCmdPython2ParentExecutionFinished(): PYTHON interpreter thread killed with brute force!");
    return true;
}

bool CModulePython::OnCmdPython2ParentTraceInfo(CModuleMessage& message) {
    CModuleMessage report(MSG_PYTHON_TRACEINFO);
    report.SetText(1, message.GetText(1));
    report.SetNumberParam(1, message.GetNumberParam(1));
    return true;
}

std::string CModulePython::GetLastErrorOutput() const {
    std::lock_guard<std::mutex> lock(host_->lastErrorMutex);
    return host_->lastErrorOutput;
}

bool CModulePython::RunOnOwner(const std::function<void()>& work) {
    if (IsOwnerThread()) {
        work();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->work = work;
    std::unique_lock<std::mutex> lock(host_->queueMutex);
    if (!host_->accepting) return false;
    // A thread that a script started holds the interpreter, which the owner needs to go on: its
    // wait would never end. (Asked only while the interpreter is up: before and after, Python
    // says every thread holds it.)
    if (host_->interpreterUp && PyGILState_Check() != 0) {
        lock.unlock();
        Log(*this, kModuleErrorLog, __LINE__,
            "CModulePython::RunOnOwner(): ERROR: Called from a thread of a PYTHON script; refused, as that thread "
            "holds the interpreter the owner thread needs!");
        return false;
    }
    host_->queue.push_back(task);
    host_->queueChanged.notify_all();
    host_->queueChanged.wait(lock, [&] { return task->done || task->dropped; });
    if (task->failure) std::rethrow_exception(task->failure);
    return task->done;
}

bool CModulePython::IsOwnerThread() const { return t_ownedHost == host_.get(); }

void CModulePython::SetIdleWaitTimeout(std::chrono::milliseconds timeout) { host_->idleWaitMs.store(timeout.count()); }

bool CModulePython::IsAbandoned() const { return host_->abandoned; }

bool CModulePython::InterpreterAbandoned() {
    ProcessState& process = Process();
    std::lock_guard<std::mutex> lock(process.stateMutex);
    return process.abandoned;
}

PyObject* CModulePython::TextToPython(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return nullptr;
    }
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
}

bool CModulePython::TextFromPython(PyObject* object, std::string& bytes) {
    if (object == nullptr) return false;
    if (PyBytes_Check(object)) {
        bytes.assign(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        return true;
    }
    if (!PyUnicode_Check(object)) return false;
    PyObject* encoded = PyUnicode_AsEncodedString(object, "utf-8", "surrogateescape");
    if (encoded == nullptr) {
        // A surrogate that no undecodable byte made: kept visible as its escape.
        PyErr_Clear();
        encoded = PyUnicode_AsEncodedString(object, "utf-8", "backslashreplace");
    }
    if (encoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
}

std::string CModulePython::ReportPythonError() { return ReportError(*host_); }

bool CModulePython::RunStatement(const std::string& code) {
    bool ok = false;
    RunOnOwner([&] { ok = RunCode(*host_, code); });
    return ok;
}

bool CModulePython::RunFile(const std::string& path) {
    bool ok = false;
    RunOnOwner([&] {
        OpenResult opened;
        FILE* file = OpenScript(path, opened);
        if (file == nullptr) {
            Log(*this, kModuleErrorLog, __LINE__, OpenFailureText(opened, path));
            return;
        }
        ok = ExecuteFile(file, path);
        if (!ok) ReportError(*host_);
    });
    return ok;
}

PyObject* CModulePython::GetPythonModule() const { return host_->module; }

}  // namespace modules
