/*
 * Forwards the sheet's engine interface to the linked Engine_ functions, one call each. Paths,
 * file names and the code are reduced to presence flags on the way, so those functions learn that
 * a text was given but not what it says.
 */
#include "quiltor/sheet_engine.h"

#include "engine.h"

namespace quiltor {

namespace {

class LinkedSheetEngine : public SheetEngineApi {
public:
    void SetCallBack(EngineCallbackFn fn) override { Engine_SetCallBack(fn); }
    int Initialization(int port) override { return Engine_Initialization(port); }
    int UpdateDeveloper(const DeveloperArgs& args) override {
        // The arguments are positional, so this unpacking relies on the order in which
        // DeveloperArgInts fills the array.
        const auto a = DeveloperArgInts(args);
        return Engine_UpdateDeveloper(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                                      a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23],
                                      a[24], a[25], a[26]);
    }
    int CheckSWVersion(const std::string& amssPath) override { return Engine_CheckSWVersion(!amssPath.empty()); }
    int NVItemBackupRestore(bool restore, NvMethod method, const std::string& fileName,
                            const std::string& code) override {
        // The method crosses as its enum value, so renumbering NvMethod changes the request.
        return Engine_NVItemBackupRestore(restore, static_cast<int>(method), !fileName.empty(), !code.empty());
    }
    void BeforeExit() override { Engine_BeforeExit(); }
};

}  // namespace

std::unique_ptr<SheetEngineApi> MakeLinkedSheetEngine() { return std::make_unique<LinkedSheetEngine>(); }

}  // namespace quiltor
