/*
 * Passes each call of the dialog's engine seam straight on to the matching free Engine_ function,
 * arguments and results unchanged, holding no state itself.
 */
#include "linked_service_engine.h"

#include "engine.h"
#include "service/service_update_engine.h"

LinkedServiceEngine::LinkedServiceEngine() { service::UseServiceEngine(); }

void LinkedServiceEngine::SetCallBack(quiltor::EngineCallbackFn fn) { Engine_SetCallBack(fn); }

int LinkedServiceEngine::Initialization(int port) { return Engine_Initialization(port); }

int LinkedServiceEngine::Update() { return Engine_Update(); }

void LinkedServiceEngine::BeforeExit() { Engine_BeforeExit(); }
