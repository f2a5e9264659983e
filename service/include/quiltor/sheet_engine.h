#pragma once
// The engine as the developer sheet calls it: its poll, the three developer entry points and the
// shut-down. Tests script an engine through it; the linked one calls the engine's C functions.
#include <memory>
#include <string>

#include "quiltor/quiltor_controller.h"
#include "quiltor/sheet_requests.h"

namespace quiltor {

class SheetEngineApi {
public:
    virtual ~SheetEngineApi() = default;
    virtual void SetCallBack(EngineCallbackFn fn) = 0;
    virtual int Initialization(int port) = 0;
    virtual int UpdateDeveloper(const DeveloperArgs& args) = 0;
    virtual int CheckSWVersion(const std::string& amssPath) = 0;
    virtual int NVItemBackupRestore(bool restore, NvMethod method, const std::string& fileName,
                                    const std::string& code) = 0;
    virtual void BeforeExit() = 0;
};

// Engine_SetCallBack, Engine_Initialization, Engine_UpdateDeveloper, Engine_CheckSWVersion,
// Engine_NVItemBackupRestore and Engine_BeforeExit. The developer entry points take ints only, so
// paths and the code travel as "given" flags (DeveloperArgInts); they answer -1 whatever they get.
std::unique_ptr<SheetEngineApi> MakeLinkedSheetEngine();

}  // namespace quiltor
