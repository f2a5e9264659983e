#pragma once
// The engine the programs link: the Engine_ functions behind the glue's seam.
#include "enduser/engine_glue.h"

class LinkedEngine final : public enduser::EngineApi {
public:
    void SetCallBack(enduser::EngineCallbackFn fn) override;
    int Initialization(int port) override;
    int Update() override;
    void BeforeExit() override;
};
