// The customisation step's calls passed to the customisation module's C interface.
#include "modules/vantel_api.h"
#include "service/customisation_module.h"

namespace service {

namespace {

// Forwards the customisation step's calls to a C interface and hands its result codes back
// unchanged; the engine takes 0 as success. The object holds no state, and apart from the opening
// call the C functions take no handle, so two objects would drive the same module.
class VantelModule final : public CustomisationModule {
public:
    int InitWithHandle(ResourceContext handle, int downloadMode) override {
        return Vantel_InitWithHandle(handle, downloadMode);
    }
    void SetCallbacks(CustomisationProgressFn progress, CustomisationMessageFn message) override {
        Vantel_SetCallbacks(progress, message);
    }
    int ConvertPlainIni(const std::string& plainIni, const std::string& archive, const std::string& tempFolder) override {
        // The C side gets pointers into the caller's strings, which stay valid for the length of
        // this call.
        return Vantel_ConvertPlainIni(plainIni.c_str(), archive.c_str(), tempFolder.c_str());
    }
    int File2NVArray(const std::string& customisationFile) override {
        return Vantel_File2NVArray(customisationFile.c_str());
    }
    int NVArray2Mobile() override { return Vantel_NVArray2Mobile(); }
    int GetLastMessage(char* buffer, size_t bufferSize) override { return Vantel_GetLastMessage(buffer, bufferSize); }
    void Close() override { Vantel_Close(); }
};

}  // namespace

std::unique_ptr<CustomisationModule> MakeVantelModule() { return std::make_unique<VantelModule>(); }

}  // namespace service
