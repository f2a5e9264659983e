#pragma once
// The service engine the programs link: the Engine_ functions behind the dialog's seam, made as the
// service build of the engine.
#include "quiltor/quiltor_controller.h"

class LinkedServiceEngine final : public quiltor::ServiceEngineApi {
public:
    // Selects the service engine before any Engine_ call.
    LinkedServiceEngine();
    void SetCallBack(quiltor::EngineCallbackFn fn) override;
    int Initialization(int port) override;
    int Update() override;
    void BeforeExit() override;
};
