#pragma once
// How the Engine_ functions make their engine: the end-user engine unless a program registered
// another maker before its first call.
#include <memory>
#include <string>

#include "engine/update_engine.h"

namespace engine {

using EngineFactory = std::unique_ptr<CUpdateEngine> (*)();

// nullptr restores the end-user engine. Takes effect for the next engine created.
void SetEngineFactory(EngineFactory factory);
// The engine the Engine_ functions use, or nullptr before the first one was created.
CUpdateEngine* CurrentEngine();

// The file the engine opens its package from: the running program's own file unless a path was
// set here (tests and tools that carry their package beside them). Empty restores the default.
void SetOwnProgramPath(const std::string& path);
std::string OwnProgramPath();

}  // namespace engine
