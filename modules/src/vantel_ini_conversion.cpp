// Running a customisation script over a plain ini file: the conversion (ini lines to the NV array
// through the script's download hook), the upload (the script's values to a content ini) and
// both for a script that comes inside a ZIP archive.
// Python.h first: it sets feature macros the standard headers depend on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "engine/zip_archive.h"
#include "modules/plain_ini.h"
#include "modules/vantel_python_module.h"
#include "platform/file_io.h"
#include "platform/hex_text.h"
#include "platform/private_file.h"
#include "vantel_local_copies.h"

namespace modules {

namespace {

// Scripts are small text files; a larger one is no script.
constexpr std::uint64_t kMaxScriptSize = 16u << 20;
constexpr const char* kConvertTag = "VantelPythonModule: OnCmdConvertPlainIni(): ";
constexpr const char* kUploadTag = "VantelPythonModule: OnCmdUploadContentIni(): ";
constexpr const char* kDefaultContentIni = "NVContentIni.ini";

// Counts up for the life of the process, so the first script runs as vantel_script_1 and a later
// one cannot meet a sys.modules entry that an earlier script left under its name.
std::atomic<unsigned long> g_scriptNumber{0};

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "unknown";
    return platform::BytesToHex(digest, length);
}

// "/x/y.py" gives "/x", "/y.py" gives "/" and "y.py" gives an empty text, for which
// AddSearchFolder adds nothing.
std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The index of the sys.path entry equal to folder, or -1.
Py_ssize_t SearchFolderIndex(PyObject* path, const std::string& folder) {
    for (Py_ssize_t i = 0; i < PyList_Size(path); ++i) {
        std::string item;
        if (CModulePython::TextFromPython(PyList_GetItem(path, i), item) && item == folder) return i;
    }
    return -1;
}

// A new reference that goes with its holder.
struct PyRef {
    PyObject* object = nullptr;
    explicit PyRef(PyObject* o) : object(o) {}
    // A copy would release the same reference twice. A null object is allowed, so the result of
    // Hook can be stored before it is tested.
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object); }
    PyObject* get() const { return object; }
};

}  // namespace

// A script loaded from its file as a module of a fresh name, so no other module (of the standard
// library, or an earlier script) stands in for it. The module, and the search folder it added,
// are dropped when this goes: a removed extraction folder must not stay where imports look.
struct CVantelPythonModule::Script {
    PyObject* module = nullptr;
    std::string name;
    // Filled only when AddSearchFolder really appended the folder; for an entry that was already
    // there it stays empty, and the destructor leaves that entry alone.
    std::string addedFolder;

    Script() = default;
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    ~Script() {
        PyObject* path = PySys_GetObject("path");
        const Py_ssize_t at = !addedFolder.empty() && path != nullptr && PyList_Check(path)
                                  ? SearchFolderIndex(path, addedFolder)
                                  : -1;
        if (at >= 0 && PySequence_DelItem(path, at) != 0) PyErr_Clear();
        if (module == nullptr) return;
        PyObject* modules = PyImport_GetModuleDict();
        // The entry goes only while it still holds this very module, because a script can put
        // another object under the name.
        if (PyDict_GetItemString(modules, name.c_str()) == module && PyDict_DelItemString(modules, name.c_str()) != 0)
            PyErr_Clear();
        Py_DECREF(module);
    }
    // A callable of the script's own dictionary as a new reference; null when missing. Held while
    // it runs: a script may remove its own names.
    PyObject* Hook(const char* hook) const {
        // A dictionary lookup only lends its result, so a reference is taken below and the caller
        // must release it, here through PyRef. A name that holds something not callable counts as
        // missing.
        PyObject* function = PyDict_GetItemString(PyModule_GetDict(module), hook);
        if (function == nullptr || !PyCallable_Check(function)) return nullptr;
        Py_INCREF(function);
        return function;
    }
    // Appends the script's folder to sys.path unless an entry equals it; false without sys.path.
    bool AddSearchFolder(const std::string& folder) {
        PyObject* path = PySys_GetObject("path");
        if (path == nullptr || !PyList_Check(path)) return false;
        if (folder.empty() || SearchFolderIndex(path, folder) >= 0) return true;
        PyObject* text = CModulePython::TextToPython(folder);
        // A folder that can't be converted or appended is no failure: the script still runs, only
        // without imports from there. The error is cleared so that it can't surface in a later
        // Python call.
        if (text != nullptr && PyList_Append(path, text) == 0) addedFolder = folder;
        PyErr_Clear();
        Py_XDECREF(text);
        return true;
    }
};

namespace {

// Compiles and runs the source as the script's module; false with the Python error set.
bool ExecuteScript(const std::vector<std::uint8_t>& source, const std::string& path, PyObject* module) {
    // One dictionary serves as globals and locals, so functions the script defines at its top
    // level land in the module, where Hook looks for them.
    PyObject* dict = PyModule_GetDict(module);
    PyObject* file = CModulePython::TextToPython(path);
    if (file == nullptr || PyDict_SetItemString(dict, "__file__", file) != 0 ||
        PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) != 0) {
        Py_XDECREF(file);
        return false;
    }
    // The built-in compile takes the raw bytes, so Python itself applies a coding line or a byte
    // order mark. The last two arguments below mean no flags and no inherited future statements.
    PyObject* compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile");
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(source.data()),
                                                static_cast<Py_ssize_t>(source.size()));
    PyObject* code = compile != nullptr && bytes != nullptr
                         ? PyObject_CallFunction(compile, "OOsii", bytes, file, "exec", 0, 1)
                         : nullptr;
    Py_XDECREF(bytes);
    Py_DECREF(file);
    if (code == nullptr) return false;
    PyObject* result = PyEval_EvalCode(code, dict, dict);
    Py_DECREF(code);
    Py_XDECREF(result);
    return result != nullptr;
}

}  // namespace

bool CVantelPythonModule::LoadScript(const std::string& script, Script& loaded) {
    std::vector<std::uint8_t> source;
    if (platform::ReadRegularFile(script, kMaxScriptSize, source) != platform::OpenReadResult::Ok) {
        WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways, "Script [%s] couldn't be read!", script.c_str());
        SetError(-234);
        return false;
    }
    // What runs is known afterwards: the digest of exactly the bytes that are compiled.
    WriteModuleLog(kLevelAlways, "VantelPythonModule: Script [" + script + "] SHA-256: " + Sha256Hex(source));
    if (!loaded.AddSearchFolder(ParentFolder(script))) {
        WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways, "%s",
                 "Error getting 'path' variable from dictionary of PYTHON module sys!");
    }
    loaded.name = "vantel_script_" + std::to_string(++g_scriptNumber);
    PyObject* module = PyModule_New(loaded.name.c_str());
    // The module enters sys.modules before its code runs, as in an ordinary import, so code that
    // looks itself up by __name__ finds it.
    bool ok = module != nullptr && PyDict_SetItemString(PyImport_GetModuleDict(), loaded.name.c_str(), module) == 0;
    loaded.module = module;
    if (ok) ok = ExecuteScript(source, script, module);
    // Script code can change the current folder, so each call into it in these commands is
    // followed by RestoreFolder, before errors are handled.
    RestoreFolder();
    if (!ok) {
        ReportPythonError();
        SetError(-234);
    }
    return ok;
}

// Runs HandleOnBegin or HandleOnFinish and turns the answer into go on or stop. A script without
// the hook goes on. Otherwise only the exact text "OK" lets the run continue: other text becomes
// the status text and the run ends with -413. A hook without a return statement gives None, which
// is not text, so it stops the run with an empty status text. The direction changes only what is
// logged.
bool CVantelPythonModule::CallBoundaryHook(Script& loaded, const char* name, Direction direction) {
    const bool convert = direction == Direction::Convert;
    const std::string hook = name;
    const PyRef function(loaded.Hook(name));
    if (function.get() == nullptr) {
        if (convert && hook == "HandleOnBegin")
            WriteModuleLog(kLevelAlways, std::string(kConvertTag) + "cant find HandleOnBegin function in PYTHON script");
        return true;
    }
    PyObject* argument = TextToPython("");
    if (argument == nullptr) {
        PyErr_Clear();
        if (convert) WriteModuleLog(kLevelAlways, kConvertTag + ("error, cant convert value to python format to " + hook + " function"));
        SetError(-413);
        return false;
    }
    PyObject* result = PyObject_CallOneArg(function.get(), argument);
    Py_DECREF(argument);
    RestoreFolder();
    if (result == nullptr) {
        ReportPythonError();
        if (convert) WriteModuleLog(kLevelAlways, kConvertTag + ("error, cant run " + hook + " function in PYTHON script"));
        SetError(-413);
        return false;
    }
    // In Python bool is a kind of int, so True is refused here just like 0 or 1. The status text
    // stays as it was.
    if (PyLong_Check(result)) {
        Py_DECREF(result);
        if (convert) WriteModuleLog(kLevelAlways, kConvertTag + ("error, " + hook + " function in PYTHON script returned wrong data"));
        SetError(-413);
        return false;
    }
    std::string text;
    if (!TextFromPython(result, text)) text.clear();
    Py_DECREF(result);
    if (text == "OK") return true;
    SetStatusText(text);
    WriteModuleLog(kLevelAlways, (convert ? kConvertTag : kUploadTag) + text);
    SetError(-413);
    return false;
}

// Common start of both commands. It returns false without marking the command as failed; the
// callers' fail does that. The refusal for an abort or an unusable phone comes before the lists
// are emptied, so a run that doesn't start keeps the items of the one before.
bool CVantelPythonModule::StartScriptRun(VantelCommand command, Direction direction, const std::string& plainIni,
                                         const std::string& script, Script& loaded) {
    // In these commands 0 stands for a started run, 1 for one that finished and -1 for one that
    // failed.
    SetStatus(command, 0);
    if (IsAbortSet() || PhoneUnusable()) return false;
    // The NV array holds the result of the latest run only; a failed file read before it no
    // longer speaks for the array.
    itemList_.RemoveAll();
    namedList_.RemoveAll();
    if (GetCommandStatus(VantelCommand::FileRead) < 0) SetStatus(VantelCommand::FileRead, 0);
    SetPlainIniPath(plainIni);
    return LoadScript(script, loaded) && CallBoundaryHook(loaded, "HandleOnBegin", direction);
}

bool CVantelPythonModule::ConvertOnOwner(const std::string& plainIni, const std::string& script) {
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnCmdConvertPlainIni()...");
    // Sets only the status: the error code was set where the step failed, and an abort sets none.
    const auto fail = [this] {
        SetStatus(VantelCommand::ConvertPlainIni, -1);
        return false;
    };
    // Declared before the hook reference and so destroyed after it: the hook is released first,
    // then the module and its search folder.
    Script loaded;
    if (!StartScriptRun(VantelCommand::ConvertPlainIni, Direction::Convert, plainIni, script, loaded)) return fail();
    const PyRef download(loaded.Hook("HandleNVItemDownload"));
    if (download.get() == nullptr) {
        SetError(-400);
        WriteModuleLog(kLevelAlways, std::string(kConvertTag) + "cant find HandleNVItemDownload function in PYTHON script");
        return fail();
    }
    std::vector<std::string> lines;
    // The ini is read after HandleOnBegin, so changes that hook makes to the file still count.
    if (!ReadPlainIniLines(plainIni, lines)) {
        SetError(-235);
        WriteModuleLog(kLevelAlways, std::string(kConvertTag) + "cant open plainini file");
        return fail();
    }
    const int total = CountPlainIniItems(lines);
    ReportProgress(total, 0);
    int count = 0;
    for (const std::string& line : lines) {
        const std::optional<PlainIniItem> item = ParsePlainIniItem(line);
        if (!item) continue;
        PyObject* key = TextToPython(item->key);
        PyObject* value = key != nullptr ? TextToPython(item->value) : nullptr;
        // The value isn't converted once the key has failed, so this one test covers both; the key
        // then tells -411 from -412.
        if (value == nullptr) {
            PyErr_Clear();
            SetError(key == nullptr ? -411 : -412);
            WriteModuleLog(kLevelAlways, kConvertTag + std::string(key == nullptr ? "error, convert strKey to PYTHON string"
                                                                                   : "error, convert strValue to PYTHON string"));
            Py_XDECREF(key);
            return fail();
        }
        // The hook's result does not count, and its failure ends nothing: the error is logged.
        PyObject* result = PyObject_CallFunctionObjArgs(download.get(), key, value, nullptr);
        Py_DECREF(key);
        Py_DECREF(value);
        RestoreFolder();
        if (result == nullptr) ReportPythonError();
        Py_XDECREF(result);
        // With 25 items this reports 10 and 20, and the call after the loop reports 25.
        if (++count % 10 == 0) ReportProgress(total, count);
        // Tested after each hook call, so an abort takes effect once the running call returns.
        // HandleOnFinish is then skipped, and what earlier calls stored is not undone here.
        if (IsAbortSet()) return fail();
    }
    ReportProgress(total, total);
    if (!CallBoundaryHook(loaded, "HandleOnFinish", Direction::Convert)) return fail();
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnCmdConvertPlainIni(): DONE");
    SetStatus(VantelCommand::ConvertPlainIni, 1);
    return true;
}

// The output is built in memory and written in one go after the last item, so an abort or a failed
// key conversion writes no partial text. The script is given only the key, and its answer replaces
// the old value: "K=1" becomes "K=2" when the hook returns "2".
bool CVantelPythonModule::UploadOnOwner(const std::string& plainIni, const std::string& script,
                                        const std::string& contentIni) {
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnCmdUploadContentIni()...");
    const auto fail = [this] {
        SetStatus(VantelCommand::UploadContentIni, -1);
        return false;
    };
    Script loaded;
    if (!StartScriptRun(VantelCommand::UploadContentIni, Direction::Upload, plainIni, script, loaded)) return fail();
    const PyRef upload(loaded.Hook("HandleNVItemUpload"));
    if (upload.get() == nullptr) {
        SetError(-401);
        return fail();
    }
    std::vector<std::string> lines;
    if (!ReadPlainIniLines(plainIni, lines)) {
        SetError(-235);
        return fail();
    }
    const int total = CountPlainIniItems(lines);
    ReportProgress(total, 0);
    // Opened before the first call of the upload hook, so a path that can't be opened ends the run
    // before that work is done.
    platform::UniqueFd content(platform::OpenPrivateFileForWrite(contentIni, true));
    if (!content.valid()) {
        SetError(-233);
        return fail();
    }
    std::string text;
    int count = 0;
    for (const std::string& line : lines) {
        const std::optional<PlainIniItem> item = ParsePlainIniItem(line);
        if (!item) {
            text += line + "\n";
            continue;
        }
        PyObject* key = TextToPython(item->key);
        if (key == nullptr) {
            PyErr_Clear();
            SetError(-411);
            return fail();
        }
        PyObject* result = PyObject_CallOneArg(upload.get(), key);
        Py_DECREF(key);
        RestoreFolder();
        std::string value;
        // Unlike a failed key conversion, a failed call doesn't end the run: the item is written
        // as "K=" and the error is logged.
        if (result == nullptr) ReportPythonError();
        // Anything but text (None, a number, a failed call) leaves the value empty.
        if (result == nullptr || PyLong_Check(result) || !TextFromPython(result, value)) value.clear();
        Py_XDECREF(result);
        text += item->key + "=" + value + "\n";
        if (++count % 10 == 0) ReportProgress(total, count);
        if (IsAbortSet()) return fail();
    }
    // The result of close counts too, because some file systems report a failed write only then.
    if (!platform::WriteAllFd(content.get(), text.data(), text.size()) || !content.close()) {
        SetError(-233);
        return fail();
    }
    ReportProgress(total, total);
    // The content ini is complete and closed by now, so HandleOnFinish can read it. A refusal
    // fails the command but leaves the file in place.
    if (!CallBoundaryHook(loaded, "HandleOnFinish", Direction::Upload)) return fail();
    WriteModuleLog(kLevelAlways, "VantelPythonModule: OnCmdUploadContentIni(): DONE");
    SetStatus(VantelCommand::UploadContentIni, 1);
    return true;
}

bool CVantelPythonModule::OnCmdConvertPlainIni(const std::string& plainIni, const std::string& script) {
    bool ok = false;
    const std::string plain = AbsolutePath(plainIni);
    const std::string file = AbsolutePath(script);
    // The work captures locals by reference, so RunOnOwner has to finish it before returning. When
    // RunOnOwner returns false, the result in ok is not used and the failed status is set here.
    if (RunOnOwner([&] { ok = ConvertOnOwner(plain, file); })) return ok;
    SetStatus(VantelCommand::ConvertPlainIni, -1);
    return false;
}

bool CVantelPythonModule::OnCmdUploadContentIni(const std::string& plainIni, const std::string& script,
                                                const std::string& contentIni) {
    bool ok = false;
    const std::string plain = AbsolutePath(plainIni);
    const std::string file = AbsolutePath(script);
    const std::string content = AbsolutePath(contentIni.empty() ? std::string(kDefaultContentIni) : contentIni);
    if (RunOnOwner([&] { ok = UploadOnOwner(plain, file, content); })) return ok;
    SetStatus(VantelCommand::UploadContentIni, -1);
    return false;
}

// Unpacks the archive into a private folder, hands the script's path to run and removes the folder
// whether run succeeded or not. run must be done with the folder when it returns. The conversion
// and the upload are: their Script object is destroyed by then and has taken the folder out of
// sys.path.
bool CVantelPythonModule::RunArchive(const char* command, const std::string& archive, const std::string& tempFolder,
                                     const std::function<bool(const std::string& script)>& run) {
    const std::string tag = std::string("VantelPythonModule: ") + command + "()";
    WriteModuleLog(kLevelAlways, tag + "...");
    // A code of 0 keeps whatever was set before: the command run inside reports its own error,
    // which must not be replaced.
    const auto fail = [&](int code) {
        if (code != 0) SetError(code);
        WriteModuleLog(kLevelAlways, tag + ": ERROR");
        return false;
    };
    if (PhoneUnusable()) return fail(0);
    // The whole archive is checked before anything is written: an entry that would land outside
    // the folder refuses it, as a missing or unreadable archive does.
    engine::ZipArchive zip;
    const std::string archivePath = AbsolutePath(archive);
    if (zip.OpenFile(archivePath) != engine::ZipOpenResult::Ok) return fail(-236);

    // The named folder is only the prefix of a fresh private one.
    engine::PrivateTempFolder extracted;
    if (!CreateNamedTempFolder(extracted, tempFolder.empty()
                                              ? "tempNVRoot" + std::to_string(phoneLayer_->GetComNumber())
                                              : tempFolder))
        return fail(-238);
    for (std::size_t i = 0; i < zip.Entries().size(); ++i) {
        if (!zip.ExtractTo(i, extracted.path())) return fail(-237);
    }
    zip.Close();

    // "/x/cust.v2.zip" gives "cust.v2", so the script has to be cust.v2.py at the top level of the
    // archive; if it isn't there, LoadScript fails with -234. Without a separator, npos + 1 is 0
    // and the whole path is the name.
    std::string name = archivePath.substr(archivePath.find_last_of("/\\") + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    const bool ok = run(extracted.path() + "/" + name + ".py");
    extracted.Remove();
    if (!ok) return fail(0);
    WriteModuleLog(kLevelAlways, tag + ": DONE");
    return true;
}

// The extraction leaves the current folder alone: the commands run take the paths as given.
bool CVantelPythonModule::OnCmdConvertNVZip(const std::string& plainIni, const std::string& archive,
                                            const std::string& tempFolder) {
    return RunArchive("OnCmdConvertNVZip", archive, tempFolder,
                      [&](const std::string& script) { return OnCmdConvertPlainIni(plainIni, script); });
}

bool CVantelPythonModule::OnCmdUploadingNVZip(const std::string& plainIni, const std::string& archive,
                                              const std::string& tempFolder, const std::string& contentIni) {
    return RunArchive("OnCmdUploadingNVZip", archive, tempFolder, [&](const std::string& script) {
        return OnCmdUploadContentIni(plainIni, script, contentIni);
    });
}

}  // namespace modules
