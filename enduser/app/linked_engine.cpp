/*
 * Forwards each call to its matching Engine_ function and hands back the result, keeping no state.
 */
#include "linked_engine.h"

#include "engine.h"

void LinkedEngine::SetCallBack(enduser::EngineCallbackFn fn) { Engine_SetCallBack(fn); }

int LinkedEngine::Initialization(int port) { return Engine_Initialization(port); }

int LinkedEngine::Update() { return Engine_Update(); }

void LinkedEngine::BeforeExit() { Engine_BeforeExit(); }
