#pragma once
// The two engine threads and the engine's callback. The initialisation thread identifies the phone
// while the first pages show; the transmission thread identifies it again and runs the update.
// The callback turns the engine's message codes into the wizard's texts, states and version
// texts. Workers hand back to the UI thread only through UiShared and the thread-end poster.
#include <cstdint>
#include <functional>
#include <memory>

#include "enduser/exit_seam.h"

namespace enduser {

struct UiShared;

// The engine's callback type: overall percentage, message code, message text.
using EngineCallbackFn = int64_t (*)(int progress, int code, const char* text);

// The engine's C functions as the program uses them; tests replay a scripted engine through it.
class EngineApi {
public:
    virtual ~EngineApi() = default;
    virtual void SetCallBack(EngineCallbackFn fn) = 0;
    virtual int Initialization(int port) = 0;
    virtual int Update() = 0;
    virtual void BeforeExit() = 0;
};

// Hands "thread ended in this state" (WM_USER+5) to the UI thread; called on the worker thread,
// so it must queue, never call the view directly.
using ThreadEndPoster = std::function<void(int state)>;

// Fixed pauses of the transmission thread, slept through the platform sleeper in short slices so
// that a stop ends them at once.
inline constexpr int kBeforeSameVersionCheckMs = 3000;
inline constexpr int kBeforeUpdateMs = 5000;
inline constexpr int kAnswerPollMs = 10;

class EngineGlue : public EngineWorkers {
public:
    // One glue at a time per process: the engine's callback has no context, so LibCallbackEntry
    // reaches the glue made last.
    EngineGlue(UiShared& shared, EngineApi& engine, ThreadEndPoster post);
    ~EngineGlue() override;  // stops and joins the workers

    // Each starts its thread once; nothing starts after RequestStop.
    void StartInitThread();
    void StartTransThread();

    // The threads' work, callable directly by tests.
    void InitThreadProc();
    void TransThreadProc();

    // The callback: progress, trace, the code table. Returns 0.
    int64_t LibCallback(int progress, int code, const char* text);
    // What is registered with the engine: LibCallback of the current glue, from any thread. A
    // report while no glue exists is ignored; a glue going away waits for reports that reached it.
    static int64_t LibCallbackEntry(int progress, int code, const char* text);

    // EngineWorkers: no engine call starts after RequestStop; pauses and the answer wait end at
    // once; WaitForStop joins the threads.
    void RequestStop() override;
    void WaitForStop() override;
    bool stopping() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace enduser
