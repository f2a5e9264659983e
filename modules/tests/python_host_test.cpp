/*
 * Drives a real embedded interpreter through CModulePython: start-up, statements, script files,
 * output, cancelling, closing and scripts that cannot be stopped. Hosted builds a module whose
 * logs lie in a temporary folder, Start brings up the interpreter, and the test then runs code and
 * reads the .log and .err files back to judge the result. The interpreter state is static and just
 * one module at a time can hold the interpreter, so a test has to leave it idle and free for the
 * next one. Many tests leave that to the destruction of Hosted.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/module_python.h"
#include "testsupport/test_env.h"

namespace modules {
namespace {

using namespace std::chrono_literals;

// ECHO(x): gives its argument back through the text conversions; anything but text gives None.
PyObject* Echo(PyObject*, PyObject* args) {
    // Borrowed from the argument tuple, so it is not released here.
    PyObject* object = nullptr;
    std::string bytes;
    if (!PyArg_ParseTuple(args, "O", &object)) {
        // A function that returns a value must not leave an exception set; Python would turn that
        // into a SystemError.
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    // Bytes count as text as well as str does; a number such as 5 is refused and comes back as
    // None.
    if (!CModulePython::TextFromPython(object, bytes)) Py_RETURN_NONE;
    return CModulePython::TextToPython(bytes);
}

// VIA_OWNER(): whether the current module ran a piece of owner work for the calling thread.
PyObject* ViaOwner(PyObject*, PyObject*) {
    // Current is null when there is no module, and RunOnOwner gives false when it refuses the
    // work. In both cases the script sees False and no exception.
    CModulePython* module = CModulePython::Current();
    return PyBool_FromLong(module != nullptr && module->RunOnOwner([] {}));
}

// A module whose command table is chosen by the test. Start-up calls InscribeOwnPythonIdentifiers,
// which adds the names in the order given, and scripts find them in that order in their globals.
// The using lines make RunFile and RunStatement callable from the tests.
class EchoModule : public CModulePython {
public:
    // Name and suffix together form the log names, TEST_PYTHON0.log and TEST_PYTHON0.err.
    explicit EchoModule(std::vector<std::string> commands = {"ECHO"})
        : CModulePython("TEST_PYTHON", "0"), commands_(std::move(commands)) {}
    bool InscribeOwnPythonIdentifiers() override {
        for (const std::string& name : commands_) {
            // Just VIA_OWNER is bound to ViaOwner; every other name, even one that Python cannot
            // import, goes to Echo. Returning false makes OnInit, and with it the start, fail.
            if (!AddPythonCommand(name.c_str(), name == "VIA_OWNER" ? ViaOwner : Echo)) return false;
        }
        return true;
    }
    using CModulePython::RunFile;
    using CModulePython::RunStatement;

private:
    std::vector<std::string> commands_;
};

// A module with its log files in the test's folder; Start registers and starts it.
template <class Module = EchoModule>
struct Hosted {
    // The arguments go on to the module's constructor: Hosted<CModulePython> passes a name and a
    // suffix, while Hosted<> without arguments gets the default command list.
    template <class... Args>
    explicit Hosted(const testsupport::TempDir& dir, Args&&... args)
        : module(std::make_unique<Module>(std::forward<Args>(args)...)), folder(dir.path()) {
        // No registry is needed: the module gets its log folder directly, and the same folder
        // serves as its module folder.
        module->Register(nullptr, folder, folder);
        module->SetIdleWaitTimeout(300ms);
    }
    // The second step runs only when Startup succeeded, so a false result can come from either
    // step.
    bool Start() { return module->Startup() && module->OnStartupCompleted(); }
    std::string Log() const { return Read(".log"); }
    std::string Err() const { return Read(".err"); }
    // A file that was never made reads as empty text, so a test can also check that nothing was
    // logged.
    std::string Read(const char* ext) const {
        const std::string path = folder + "/" + module->GetName() + module->GetSuffix() + ext;
        return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
    }
    std::unique_ptr<Module> module;
    std::string folder;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits for a condition that depends on another thread, for at most a few seconds.
template <class F>
bool Eventually(F&& condition) {
    // 500 rounds of 10 ms make about 5 s. The condition is tried before the first sleep, so one
    // that already holds costs no wait.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(PythonHost, ImportsCommandsInTableOrderAndDocumentsThem) {
    // Declared before the host here and in the other tests, so that the folder still exists while
    // the module is destroyed.
    testsupport::TempDir dir;
    // ZED before ECHO is not alphabetical, so the expected LOG,RedirectOut,ZED,ECHO can come only
    // from the table's order, behind the two names that the module brings itself.
    Hosted<> host(dir, std::vector<std::string>{"ZED", "ECHO"});
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(host.module->RunStatement(
        "LOG(','.join(k for k in globals() if k in ('LOG', 'RedirectOut', 'ZED', 'ECHO')))\n"
        "LOG(ZED.__doc__)\n"));
    EXPECT_TRUE(Contains(host.Log(), "LOG,RedirectOut,ZED,ECHO\n"));
    EXPECT_TRUE(Contains(host.Log(), "ORB Python Module [TEST_PYTHON] extension command [ZED]\n"));
    EXPECT_EQ(host.Err(), "");
}

TEST(PythonHost, StartFailuresAreLoggedAndLeaveNoInterpreter) {
    testsupport::TempDir dir;
    {
        // The plain base class runs its default InscribeOwnPythonIdentifiers, which logs an error
        // and fails the start.
        Hosted<CModulePython> base(dir, "BASE_PYTHON", "0");
        EXPECT_FALSE(base.Start());
        EXPECT_TRUE(Contains(base.Err(), "THIS IS DEFAULT InscribeOwnPythonIdentifiers()! Derive this in own module!"));
        EXPECT_TRUE(Contains(base.Err(), "OnInit() ERROR: InscribeOwnPythonIdentifiers() failed!"));
        EXPECT_FALSE(base.module->RunOnOwner([] {}));
        // A new thread may get the id of the owner that has ended; it is no owner.
        bool ran = false;
        // Starts as true, so that the false expected below must come from the call itself.
        bool accepted = true;
        std::thread([&] { accepted = base.module->RunOnOwner([&] { ran = true; }); }).join();
        EXPECT_FALSE(accepted);
        EXPECT_FALSE(ran);
    }
    {
        // A name that cannot be imported fails the import statement, which the log shows whole.
        Hosted<> bad(dir, std::vector<std::string>{"ECHO", "not valid"});
        EXPECT_FALSE(bad.Start());
        EXPECT_TRUE(Contains(bad.Err(), "PyRun_SimpleString(from TEST_PYTHON import LOG, RedirectOut, ECHO, not valid) failed!"));
    }
    // A start after two failed ones shows that each of them gave the interpreter back.
    Hosted<> good(dir);
    EXPECT_TRUE(good.Start());
}

TEST(PythonHost, OnlyOneModuleAtATime) {
    testsupport::TempDir first;
    testsupport::TempDir second;
    Hosted<> one(first);
    Hosted<> two(second);
    // The module made first is the current one even before it starts, and making a second does not
    // take that place from it.
    EXPECT_EQ(CModulePython::Current(), one.module.get());
    ASSERT_TRUE(one.Start());
    EXPECT_FALSE(two.Start());
    EXPECT_TRUE(Contains(two.Err(), "only one may exist at a time"));
    // The refused module must not put its variable into the interpreter that the other module is
    // running.
    EXPECT_FALSE(two.module->AddPythonVariableInt("X", 1));
}

TEST(PythonHost, OutputBecomesLogEntries) {
    struct Case {
        const char* code;
        // What RunStatement has to return: false for code that ends in an uncaught exception, and
        // SystemExit and KeyboardInterrupt count as such.
        bool ok;
        std::vector<std::string> inLog;
        const char* lastError;  // part of GetLastErrorOutput, "" for none
    };
    // print writes its text and its line feed separately, and the lone line feed completes the
    // entry, so 'par' and 'tial' give one entry, 'partial'. The flushes must not add entries of
    // their own. sys.exit(3) must not end the test process: it is logged like any other exception.
    const Case cases[] = {
        {"print('x')", true, {"PYTHON OUT:\nx\n\n"}, ""},
        {"import sys\nsys.stdout.write('par')\nprint('tial')", true, {"PYTHON OUT:\npartial\n\n"}, ""},
        {"print('a', flush=True)\nimport sys\nsys.stdout.flush()\nprint(sys.stdout.isatty())", true,
         {"PYTHON OUT:\na\n\n", "PYTHON OUT:\nFalse\n\n"}, ""},
        {"LOG(1, 'a', 2.5)", true, {"1a2.5\n\n"}, ""},
        {"raise ValueError('boom')", false, {"PYTHON ERR:\nTraceback (most recent call last):\n", "ValueError: boom\n\n"},
         "ValueError: boom"},
        {"import sys\nsys.exit(3)", false, {"PYTHON ERR:\n", "SystemExit: 3\n\n"}, "SystemExit: 3"},
        {"raise KeyboardInterrupt", false, {"PYTHON ERR:\n", "KeyboardInterrupt\n\n"}, "KeyboardInterrupt"},
        {"input('?')", false, {"EOFError"}, "EOFError"},
        {"RedirectOut('x')", true, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        testsupport::TempDir dir;
        Hosted<> host(dir);
        ASSERT_TRUE(host.Start());
        EXPECT_EQ(host.module->RunStatement(c.code), c.ok);
        const std::string log = host.Log();
        for (const std::string& part : c.inLog) EXPECT_TRUE(Contains(log, part)) << log;
        // An empty part is found in every text, so for cases without an error it is the next check
        // that proves the error output is empty.
        EXPECT_TRUE(Contains(host.module->GetLastErrorOutput(), c.lastError));
        EXPECT_EQ(std::string(c.lastError).empty(), host.module->GetLastErrorOutput().empty());
        // The interpreter lives on after every case, with no exception left behind.
        EXPECT_TRUE(host.module->RunStatement("print('after')"));
    }
}

TEST(PythonHost, PartialWriteIsHeldUntilLoneLineFeed) {
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    // The text is held across two RunStatement calls; the end of the first statement does not
    // write it out.
    ASSERT_TRUE(host.module->RunStatement("import sys\nsys.stdout.write('held')"));
    EXPECT_FALSE(Contains(host.Log(), "held"));
    // sys needs no second import, because both statements run in the same globals.
    ASSERT_TRUE(host.module->RunStatement("sys.stdout.write('\\n')"));
    EXPECT_TRUE(Contains(host.Log(), "PYTHON OUT:\nheld\n\n"));
}

TEST(PythonHost, RedirectParseFailureIsLoggedAndCleared) {
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    // Two numbers fail the argument parsing inside RedirectOut. The script still gets None and
    // carries on, so the failure shows in the .err file and not as a Python exception.
    EXPECT_TRUE(host.module->RunStatement("r = RedirectOut(1, 5)\nassert r is None"));
    EXPECT_TRUE(Contains(host.Err(), "CModulePython::CommandRedirectOut: PyArg_ParseTuple() failed!"));
}

TEST(PythonHost, TextCrossesUnchanged) {
    struct Case {
        const char* argument;
        std::string logged;
    };
    // The arguments are Python source, so a doubled backslash reaches Python as an escape, while
    // the expected text holds raw bytes. The bytes e9 ff pass as they are and U+00E9 becomes the
    // UTF-8 pair c3 a9. A lone surrogate has no UTF-8 form and comes out as the six characters of
    // its escape.
    const Case cases[] = {
        {"b'\\xe9\\xff'", "<\xe9\xff>"},
        {"'h\\u00e9'", "<h\xc3\xa9>"},
        {"'\\ud800'", "<\\ud800>"},
        {"5", "<None>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        testsupport::TempDir dir;
        Hosted<> host(dir);
        ASSERT_TRUE(host.Start());
        EXPECT_TRUE(host.module->RunStatement(std::string("LOG('<', ECHO(") + c.argument + "), '>')"));
        EXPECT_TRUE(Contains(host.Log(), c.logged + "\n\n"));
    }
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    // The bytes e9 ff are not valid UTF-8, so ECHO returns a str with surrogate escapes, and
    // encoding it the same way has to give back the same two bytes.
    EXPECT_TRUE(host.module->RunStatement("assert ECHO(b'\\xe9\\xff').encode('utf-8', 'surrogateescape') == b'\\xe9\\xff'"));
    EXPECT_TRUE(host.module->AddPythonVariableText("RAW", "a\xff"));
    EXPECT_TRUE(host.module->AddPythonVariableInt("NUM", -7));
    // The byte ff, invalid in UTF-8, is held as dc00 + ff = dcff.
    EXPECT_TRUE(host.module->RunStatement("assert RAW == 'a\\udcff' and NUM == -7"));
}

TEST(PythonHost, CreateCloseCreateAndCallsFromOtherThreads) {
    // Three rounds in one process show that no globals survive a close: counter starts from 0 in
    // each round, so 1 is logged and 2 never is.
    for (int round = 0; round < 3; ++round) {
        testsupport::TempDir dir;
        std::unique_ptr<Hosted<>> host;
        // Made and started on a thread that ends before the module is used.
        std::thread([&] {
            host = std::make_unique<Hosted<>>(dir);
            ASSERT_TRUE(host->Start());
        }).join();
        // A failed ASSERT inside the lambda ends just the lambda, so this check guards the uses of
        // host below.
        ASSERT_TRUE(host);
        bool ok = false;
        std::thread([&] { ok = host->module->RunStatement("counter = globals().get('counter', 0) + 1\nprint(counter)"); })
            .join();
        EXPECT_TRUE(ok);
        // The main thread sees the counter that another thread has set: callers on different
        // threads share one interpreter and its globals.
        EXPECT_TRUE(host->module->RunStatement("print(counter)"));
        EXPECT_TRUE(Contains(host->Log(), "PYTHON OUT:\n1\n\n"));
        EXPECT_FALSE(Contains(host->Log(), "PYTHON OUT:\n2\n\n"));
        EXPECT_TRUE(host->module->OnClose());
        // Destroying the module clears Current, which makes room for the module of the next round.
        host.reset();
        EXPECT_EQ(CModulePython::Current(), nullptr);
    }
}

// A script's own thread must not wait for the owner thread: the owner needs the interpreter that
// thread holds, so both would wait for ever.
TEST(PythonHost, OwnerWorkFromAScriptThreadIsRefused) {
    testsupport::TempDir dir;
    Hosted<> host(dir, std::vector<std::string>{"VIA_OWNER"});
    ASSERT_TRUE(host.Start());
    // Runs on its own thread so that the wait below can notice a deadlock after 5 s.
    auto run = std::async(std::launch::async, [&] {
        return host.module->RunStatement(
            "import threading\n"
            "result = []\n"
            "t = threading.Thread(target=lambda: result.append(VIA_OWNER()))\n"
            "t.start()\n"
            "t.join()\n"
            "assert result == [False], result\n"
            "assert VIA_OWNER()\n");
    });
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    // True means that both asserts in the script held: the work was refused on the thread the
    // script made, and done for the thread that runs the statement.
    EXPECT_TRUE(run.get());
    EXPECT_TRUE(Contains(host.Err(), "CModulePython::RunOnOwner(): ERROR: Called from a thread of a PYTHON script"));
    bool ran = false;
    // Threads outside the script are still served, and the work is finished when RunOnOwner
    // returns, so ran can be read at once.
    EXPECT_TRUE(host.module->RunOnOwner([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(PythonHost, InterpreterStateTransitions) {
    struct Case {
        int from;
        int to;
        bool ok;
    };
    // State 0 is idle and can be entered from each state. State 2 can be entered from each state
    // too, itself included, state 1 only from 0, and state 3 only from 2. The last two cases show
    // that values outside 0 to 3 are refused.
    const Case cases[] = {
        {0, 0, true}, {0, 1, true},  {0, 2, true},  {0, 3, false}, {1, 0, true},  {1, 1, false}, {1, 2, true},
        {1, 3, false}, {2, 0, true}, {2, 1, false}, {2, 2, true},  {2, 3, true},  {3, 0, true},  {3, 1, false},
        {3, 2, true},  {3, 3, false}, {0, 4, false}, {2, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        // The state is static, so each case first clears what the case before it left.
        ASSERT_TRUE(CModulePython::SetInterpreterState(kInterpreterIdle));
        // Reach the start state through allowed steps only.
        const std::vector<int> path = c.from == 1 ? std::vector<int>{1} : c.from == 2 ? std::vector<int>{2}
                                    : c.from == 3 ? std::vector<int>{2, 3} : std::vector<int>{};
        for (int step : path) ASSERT_TRUE(CModulePython::SetInterpreterState(step));
        EXPECT_EQ(CModulePython::SetInterpreterState(c.to), c.ok);
        // A refused change must leave the state as it was.
        EXPECT_EQ(CModulePython::GetInterpreterState(), c.ok ? c.to : c.from);
        // No other thread changes the state here, so the result depends on the current state alone
        // and 1 ms is enough.
        EXPECT_EQ(CModulePython::WaitForIdle(1ms), CModulePython::GetInterpreterState() == kInterpreterIdle);
    }
    // Later tests share this state and need it idle.
    CModulePython::SetInterpreterState(kInterpreterIdle);
}

TEST(PythonHost, RunsScriptFilesAsynchronously) {
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    const std::string script = dir / "job.py";
    testsupport::WriteFile(script,
                           "import sys\n"
                           "print(sys.path.count(" + std::string("'") + dir.path() + "/a'), sys.path.count('" + dir.path() +
                               "/b'))\n"
                           "LOG('at', __file__)\n"
                           "raise ValueError('late')\n");
    // This spells a;b,,a; with both separators, two empty entries and folder a named twice. Each
    // folder must still be in sys.path just once, hence the 1 1 expected below.
    const std::string folders = dir / "a" + ";" + dir / "b" + ",," + dir / "a" + ";";
    ASSERT_TRUE(host.module->OnCmdRunScript(script, folders));
    // The command returns while the script may still be running; the logs are complete only when
    // the interpreter is idle again.
    ASSERT_TRUE(CModulePython::WaitForIdle(5s));
    const std::string log = host.Log();
    EXPECT_TRUE(Contains(log, "PYTHON OUT:\n1 1\n\n")) << log;
    // LOG is on the third line of the script, and the entry names that file and line. LOG puts no
    // blank between its arguments, so 'at' and the path run together.
    EXPECT_TRUE(Contains(log, "file " + script + ", line 3\nat" + script + "\n\n")) << log;
    EXPECT_TRUE(Contains(log, "ValueError: late\n\n"));
    EXPECT_TRUE(Contains(host.module->GetLastErrorOutput(), "ValueError: late"));
    // A new run starts with no error output; __file__ does not outlive a run.
    const std::string good = dir / "good.py";
    testsupport::WriteFile(good, "print('fine')\n");
    ASSERT_TRUE(host.module->OnCmdRunScript(good, ""));
    ASSERT_TRUE(CModulePython::WaitForIdle(5s));
    EXPECT_EQ(host.module->GetLastErrorOutput(), "");
    EXPECT_TRUE(host.module->RunStatement("assert '__file__' not in globals()"));
}

TEST(PythonHost, UnreadableScriptsEndTheRunAtOnce) {
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does.
    // The run has to end all the same.
    ASSERT_EQ(::mkfifo((dir / "fifo.py").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.py");
    for (const char* name : {"missing.py", "fifo.py", "folder.py"}) {
        SCOPED_TRACE(name);
        // The command itself accepts a bad path; the failure comes in the run and shows in the
        // .err file. A direct RunFile returns false instead.
        ASSERT_TRUE(host.module->OnCmdRunScript(dir / name, ""));
        EXPECT_TRUE(CModulePython::WaitForIdle(5s));
        EXPECT_FALSE(host.module->RunFile(dir / name));
    }
    EXPECT_TRUE(Contains(host.Err(), "File [" + dir / "missing.py" + "] not found!"));
    EXPECT_TRUE(Contains(host.Err(), "Script [" + dir / "fifo.py" + "] couldn't be opened: Error opening file!"));
}

TEST(PythonHost, BusySuspendResumeAndCancel) {
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    // With no script running there is nothing to cancel, suspend or resume, so all three calls are
    // refused.
    EXPECT_FALSE(host.module->OnCmdCancelExecution());
    EXPECT_FALSE(host.module->SuspendInterpreterThread());
    EXPECT_FALSE(host.module->ResumeInterpreterThread());
    const std::string counter = dir / "counter";
    const std::string script = dir / "loop.py";
    // Each pass rewrites the counter file, so a changing file means that the script runs and an
    // unchanged one that it is paused.
    testsupport::WriteFile(script, "i = 0\nwhile True:\n    i += 1\n    open('" + counter + "', 'w').write(str(i))\n");
    ASSERT_TRUE(host.module->OnCmdRunScript(script, ""));
    EXPECT_FALSE(host.module->OnCmdRunScript(script, ""));
    EXPECT_TRUE(Contains(host.Err(), "Interpreter already busy with script [" + script + "]!"));
    // The file appears once the loop has begun, so the pause below meets a script that is really
    // running.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(counter); }));

    ASSERT_TRUE(host.module->SuspendInterpreterThread());
    // Gives a pass that is already under way time to end before the paused value is read.
    std::this_thread::sleep_for(50ms);
    const std::string paused = testsupport::ReadFile(counter);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testsupport::ReadFile(counter), paused);
    ASSERT_TRUE(host.module->ResumeInterpreterThread());
    EXPECT_TRUE(Eventually([&] { return testsupport::ReadFile(counter) != paused; }));

    // Cancel also ends a pause.
    ASSERT_TRUE(host.module->SuspendInterpreterThread());
    ASSERT_TRUE(host.module->OnCmdCancelExecution());
    ASSERT_TRUE(CModulePython::WaitForIdle(5s));
    EXPECT_TRUE(Contains(host.Log(), "KeyboardInterrupt\n\n"));
    // Cancel ends the script but not the interpreter, which still takes statements.
    EXPECT_TRUE(host.module->RunStatement("print('still here')"));
    EXPECT_TRUE(host.module->OnClose());
}

// Without the trace hook the cancel still arrives, once, as an exception.
TEST(PythonHost, CancelAndCloseStopRunningScripts) {
    struct Case {
        // Put in front of the endless loop. With sys.settrace(None) the script removes the trace
        // hook, so close and cancel are each tried with and without it.
        const char* prelude;
        bool byClose;
    };
    const Case cases[] = {
        {"", true},
        {"", false},
        {"import sys\nsys.settrace(None)\n", true},
        {"import sys\nsys.settrace(None)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prelude << (c.byClose ? "close" : "cancel"));
        testsupport::TempDir dir;
        Hosted<> host(dir);
        ASSERT_TRUE(host.Start());
        const std::string ready = dir / "ready";
        testsupport::WriteFile(dir / "spin.py",
                               std::string(c.prelude) + "open('" + ready + "', 'w').close()\nwhile True: pass\n");
        ASSERT_TRUE(host.module->OnCmdRunScript(dir / "spin.py", ""));
        // The script makes this file after its prelude, so the stop comes only when the hook is
        // already gone in the cases that remove it.
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
        if (c.byClose) {
            // Stopping the script by force still counts as a successful close; only a script that
            // survives this makes OnClose return false.
            EXPECT_TRUE(host.module->OnClose());
            EXPECT_TRUE(Contains(host.Err(), "CModulePython::OnClose(): PYTHON interpreter thread killed with brute force!"));
        } else {
            EXPECT_TRUE(host.module->OnCmdCancelExecution());
            EXPECT_TRUE(CModulePython::WaitForIdle(5s));
        }
        EXPECT_EQ(CModulePython::GetInterpreterState(), kInterpreterIdle);
        EXPECT_TRUE(Contains(host.Log(), "KeyboardInterrupt\n\n"));
    }
}

TEST(PythonHost, StuckScriptAbandonsTheModuleUntilItEnds) {
    testsupport::TempDir dir;
    const std::string flag = dir / "flag";
    const std::string ready = dir / "ready";
    const std::string script = dir / "stuck.py";
    // Just the flag file ends this script: it removes the trace hook and swallows every
    // KeyboardInterrupt, so cancelling leads straight back into the loop. The last two lines then
    // try to write when the module is already destroyed.
    testsupport::WriteFile(script,
                           "import os, sys\n"
                           "sys.settrace(None)\n"
                           "open('" + ready + "', 'w').close()\n"
                           "def wait():\n"
                           "    while not os.path.exists('" + flag + "'):\n"
                           "        pass\n"
                           "while True:\n"
                           "    try:\n"
                           "        wait()\n"
                           "        break\n"
                           "    except KeyboardInterrupt:\n"
                           "        pass\n"
                           "print('late')\n"
                           "LOG('late')\n");
    auto first = std::make_unique<Hosted<>>(dir);
    ASSERT_TRUE(first->Start());
    ASSERT_TRUE(first->module->OnCmdRunScript(script, ""));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
    // The script outlives the attempt to stop it, so close gives up. The module is then marked as
    // abandoned, and so is the interpreter, through a static call that still answers after the
    // module is gone.
    EXPECT_FALSE(first->module->OnClose());
    EXPECT_TRUE(first->module->IsAbandoned());
    EXPECT_TRUE(CModulePython::InterpreterAbandoned());
    EXPECT_TRUE(Contains(first->Err(), "The module is abandoned"));
    EXPECT_FALSE(first->module->RunStatement("print('refused')"));
    // Destroying the module while its script still runs must not wait for that script, nor lift
    // the block on new interpreters.
    first.reset();

    testsupport::TempDir other;
    {
        Hosted<> refused(other);
        EXPECT_FALSE(refused.Start());
        EXPECT_TRUE(Contains(refused.Err(), "no new interpreter can start until that script ends"));
    }
    // The flag lets the script leave its loop. The block is lifted on another thread, so the test
    // has to poll for it.
    testsupport::WriteFile(flag, "");
    ASSERT_TRUE(Eventually([] { return !CModulePython::InterpreterAbandoned(); }));
    EXPECT_EQ(CModulePython::GetInterpreterState(), kInterpreterIdle);
    // The late output must not reach the old log file, nor the log of the next module, which is
    // checked below.
    EXPECT_FALSE(Contains(testsupport::ReadFile(dir / "TEST_PYTHON0.log"), "late"));

    Hosted<> next(other);
    ASSERT_TRUE(next.Start());
    EXPECT_TRUE(next.module->RunStatement("print('next')"));
    EXPECT_FALSE(Contains(next.Log(), "late"));
    EXPECT_TRUE(next.module->OnClose());
}

// Threads that a script leaves running would hold up the interpreter's shut-down for ever: close
// waits for them, cancels them and, when they still run, leaves the interpreter alive.
TEST(PythonHost, CloseEndsThreadsThatScriptsLeftRunning) {
    struct Case {
        // The indented body of a Python function that runs on a thread of its own.
        const char* body;
        // What OnClose has to return; false means that the module ends up abandoned.
        bool closes;
        bool cancelled;
    };
    // The first thread ends by itself after 0.05 s and needs no cancel, the second ends when
    // cancelled, and the third swallows the cancel and stops only once the flag file exists.
    const Case cases[] = {
        {"    time.sleep(0.05)\n", true, false},
        {"    while True:\n        pass\n", true, true},
        {"    while True:\n"
         "        try:\n"
         "            while not os.path.exists(FLAG):\n"
         "                time.sleep(0.001)\n"
         "            break\n"
         "        except KeyboardInterrupt:\n"
         "            pass\n",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testsupport::TempDir dir;
        const std::string flag = dir / "flag";
        auto host = std::make_unique<Hosted<>>(dir);
        ASSERT_TRUE(host->Start());
        // The statement starts the thread without joining it, so RunStatement returns while body
        // still runs and close has to deal with it.
        ASSERT_TRUE(host->module->RunStatement("import os, threading, time\nFLAG = '" + flag + "'\ndef body():\n" +
                                               c.body + "threading.Thread(target=body).start()\n"));
        EXPECT_EQ(host->module->OnClose(), c.closes);
        EXPECT_EQ(Contains(host->Err(), "PYTHON interpreter thread killed with brute force!"), c.cancelled);
        EXPECT_EQ(host->module->IsAbandoned(), !c.closes);
        EXPECT_EQ(CModulePython::InterpreterAbandoned(), !c.closes);
        // The steps below concern only the thread that did not stop: new starts stay refused until
        // its flag file lets it end.
        if (c.closes) continue;
        EXPECT_TRUE(Contains(host->Err(), "Threads of the PYTHON script did not stop when cancelled!"));
        host.reset();
        testsupport::TempDir other;
        {
            Hosted<> refused(other);
            EXPECT_FALSE(refused.Start());
        }
        testsupport::WriteFile(flag, "");
        ASSERT_TRUE(Eventually([] { return !CModulePython::InterpreterAbandoned(); }));
        Hosted<> next(other);
        EXPECT_TRUE(next.Start());
        EXPECT_TRUE(next.module->OnClose());
    }
}

TEST(PythonHost, HandlersAreRegistered) {
    testsupport::TempDir dir;
    Hosted<> host(dir);
    ASSERT_TRUE(host.Start());
    struct Case {
        MessageTypeGetter type;
        const char* text;
    };
    const Case cases[] = {
        {CMD_PYTHON2PARENT_EXECUTEERROR, "ERROR in [x.py]! See PYTHON logs for details!"},
        {CMD_PYTHON2PARENT_EXECUTIONFINISHED, "x.py"},
        {CMD_PYTHON2PARENT_TRACEINFO, "x.py"},
    };
    for (const Case& c : cases) {
        CModuleMessage message(c.type);
        // Text 1 carries the report; for the error type it has to turn up in the .err file.
        message.SetText(1, c.text);
        EXPECT_TRUE(host.module->DispatchMessage(message));
    }
    EXPECT_TRUE(Contains(host.Err(), "ERROR in [x.py]! See PYTHON logs for details!"));
    // A type without a handler would leave this line in the .err file.
    EXPECT_FALSE(Contains(host.Err(), "No message handler"));
}

}  // namespace
}  // namespace modules
