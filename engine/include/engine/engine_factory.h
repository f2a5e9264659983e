#pragma once
// How the Engine_ functions make their engine: the end-user engine unless a program registered
// another maker before its first call.
#include <memory>

#include "engine/update_engine.h"

namespace engine {

using EngineFactory = std::unique_ptr<CUpdateEngine> (*)();

// nullptr restores the end-user engine. Takes effect for the next engine created.
void SetEngineFactory(EngineFactory factory);
// The engine the Engine_ functions use, or nullptr before the first one was created.
CUpdateEngine* CurrentEngine();

}  // namespace engine
