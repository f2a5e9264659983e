// The Engine_ C functions and the facade behind them, which creates the engine on first use.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <mutex>

#include "engine.h"
#include "engine/engine_factory.h"
#include "engine/reporting.h"

namespace engine {

namespace {

// Keeps one engine for the whole process and passes the C calls on to it. The exported functions
// go through static methods to the engine held in G(), which the factory builds when a callback,
// initialization or port call finds none. Update and exit calls never build one. After the exit
// call the slot is empty, so the next building call starts a fresh engine.
std::unique_ptr<CUpdateEngine> DefaultEngine() { return std::make_unique<CUpdateEngine>(); }

struct Globals {
    EngineFactory factory = &DefaultEngine;
    std::string ownProgramPath;
    std::unique_ptr<CUpdateEngine> engine;  // set: the "created" flag
};

// Built on the first call, so code running during static initialization elsewhere can already use
// it.
Globals& G() {
    static Globals g;
    return g;
}

}  // namespace

// Affects only the next creation: an engine that already exists stays until BeforeExit. Null
// restores the default factory.
void SetEngineFactory(EngineFactory factory) { G().factory = factory != nullptr ? factory : &DefaultEngine; }

// Borrowed pointer: null before creation, and dangling once BeforeExit destroys the engine.
CUpdateEngine* CurrentEngine() { return G().engine.get(); }

void SetOwnProgramPath(const std::string& path) { G().ownProgramPath = path; }

std::string OwnProgramPath() {
    if (!G().ownProgramPath.empty()) return G().ownProgramPath;
    std::error_code ec;
    // With the error code, a failed read gives an empty string instead of throwing.
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// One method per C function; the engine pointer is the only state.
class CUpdateEngineApp {
public:
    static CUpdateEngine& Created() {
        if (!G().engine) G().engine = G().factory();
        return *G().engine;
    }
    static void SetCallBack(EngineCallback fn) { Created()._SetCallBack(fn); }
    static int Initialization(int port) { return Created()._Initialization(port); }
    static int GetAvailablePorts(char* ports, int* count) { return Created()._GetAvailablePorts(ports, count); }
    // Nothing to update before any engine was made.
    static int Update() { return G().engine ? G().engine->_Update() : -1; }
    // The engine's own exit work runs while CurrentEngine() still returns it; only then is it
    // destroyed. A repeated call does nothing.
    static void BeforeExit() {
        if (!G().engine) return;
        G().engine->_BeforeExit();
        G().engine.reset();
    }
    static int UpdateDeveloper() {
        WriteLog("Function: _UpdateDeveloper(): ZONK");
        return -1;
    }
    static int CheckSWVersion() {
        WriteLog("Function: _CheckSWVersion(): ZONK");
        return -1;
    }
    static int NVItemBackupRestore() {
        WriteLog("Function: _NVItemBackupRestore(): ZONK");
        return -1;
    }
};

}  // namespace engine

using engine::CUpdateEngineApp;

extern "C" {

void Engine_SetCallBack(EngineCallback fn) { CUpdateEngineApp::SetCallBack(fn); }
int Engine_Initialization(int port) { return CUpdateEngineApp::Initialization(port); }
int Engine_GetAvailablePorts(char* ports, int* count) { return CUpdateEngineApp::GetAvailablePorts(ports, count); }
// Returns -1 if no earlier call has created the engine.
int Engine_Update(void) { return CUpdateEngineApp::Update(); }
void Engine_BeforeExit(void) { CUpdateEngineApp::BeforeExit(); }
int Engine_UpdateDeveloper(int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                           int, int, int, int, int, int, int, int) {
    return CUpdateEngineApp::UpdateDeveloper();
}
int Engine_CheckSWVersion(int) { return CUpdateEngineApp::CheckSWVersion(); }
int Engine_NVItemBackupRestore(int, int, int, int) { return CUpdateEngineApp::NVItemBackupRestore(); }

}  // extern "C"
