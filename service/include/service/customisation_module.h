#pragma once
// The customisation module as the service engine's customisation step sees it: the seven calls
// it makes, so that the step can run against a stand-in as well as against the module itself.
#include <cstddef>
#include <memory>
#include <string>

#include "klib.h"

namespace service {

// The module reports progress and messages through plain functions; they run on the engine's
// thread, or on the module's script thread while the engine waits for the command.
using CustomisationProgressFn = void (*)(int total, int current);
using CustomisationMessageFn = void (*)(const char* text);

// Every int result is 0 on success and non-zero on failure, as the module's C interface gives it.
class CustomisationModule {
public:
    virtual ~CustomisationModule() = default;

    // Creates the module and connects it to the open phone handle, which it never closes.
    virtual int InitWithHandle(ResourceContext handle, int downloadMode) = 0;
    virtual void SetCallbacks(CustomisationProgressFn progress, CustomisationMessageFn message) = 0;
    // The plain ini through the script the archive carries, unpacked under tempFolder: the NV array.
    virtual int ConvertPlainIni(const std::string& plainIni, const std::string& archive,
                                const std::string& tempFolder) = 0;
    // The customisation file read into the NV array.
    virtual int File2NVArray(const std::string& customisationFile) = 0;
    // The NV array written into the phone.
    virtual int NVArray2Mobile() = 0;
    // The last error's code; its text into the buffer, cut to fit and terminated.
    virtual int GetLastMessage(char* buffer, size_t bufferSize) = 0;
    // Closes the module; nothing happens when there is none.
    virtual void Close() = 0;
};

// The customisation module of this program, through its Vantel_ functions.
std::unique_ptr<CustomisationModule> MakeVantelModule();

}  // namespace service
