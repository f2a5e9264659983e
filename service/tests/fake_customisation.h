#pragma once
// A stand-in for the customisation module: it answers the customisation step's calls as a test
// sets them, reports progress and messages through the callbacks it was given as the module
// would, and lists every call, with whether the engine's phone handle was still open when it
// was closed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/update_engine.h"
#include "service/customisation_module.h"

namespace servicetest {

using ProgressSteps = std::vector<std::pair<int, int>>;  // (total, current), in order

// What the stand-in answers; shared with the test, which may change it between calls.
struct FakeCustomisationScript {
    int init = 0;
    int convert = 0;
    int file = 0;
    std::vector<int> toMobile;  // the results of successive array downloads (0 once they run out)
    int lastCode = 0;
    std::string lastText = "No Error";
    // Reported while the commands run.
    ProgressSteps convertProgress;
    std::vector<std::string> convertMessages;
    ProgressSteps toMobileProgress;
};

struct FakeCustomisationLog {
    std::vector<std::string> calls;
    // The engine whose diagHandle the calls are judged against (set once it exists).
    const engine::CUpdateEngine* engine = nullptr;
    service::CustomisationProgressFn progress = nullptr;
    service::CustomisationMessageFn message = nullptr;
    ResourceContext openedOn = nullptr;

    std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

class FakeCustomisation : public service::CustomisationModule {
public:
    FakeCustomisation(std::shared_ptr<FakeCustomisationScript> script, std::shared_ptr<FakeCustomisationLog> log)
        : script_(std::move(script)), log_(std::move(log)) {}

    int InitWithHandle(ResourceContext handle, int downloadMode) override {
        const bool engines = log_->engine != nullptr && handle != nullptr && handle == log_->engine->diagHandle;
        log_->calls.push_back(std::string("InitWithHandle(") + (engines ? "diag" : "other") + ", " +
                              std::to_string(downloadMode) + ")");
        log_->openedOn = handle;
        return script_->init;
    }
    void SetCallbacks(service::CustomisationProgressFn progress, service::CustomisationMessageFn message) override {
        log_->calls.push_back("SetCallbacks");
        log_->progress = progress;
        log_->message = message;
    }
    int ConvertPlainIni(const std::string& plainIni, const std::string& archive, const std::string& tempFolder) override {
        log_->calls.push_back("ConvertPlainIni(" + plainIni + ", " + archive + ", " + tempFolder + ")");
        for (const std::string& text : script_->convertMessages) Message(text);
        Report(script_->convertProgress);
        return script_->convert;
    }
    int File2NVArray(const std::string& customisationFile) override {
        log_->calls.push_back("File2NVArray(" + customisationFile + ")");
        return script_->file;
    }
    int NVArray2Mobile() override {
        log_->calls.push_back("NVArray2Mobile");
        Report(script_->toMobileProgress);
        if (toMobileCalls_ >= script_->toMobile.size()) return 0;
        return script_->toMobile[toMobileCalls_++];
    }
    int GetLastMessage(char* buffer, size_t bufferSize) override {
        log_->calls.push_back("GetLastMessage");
        if (bufferSize > 0) {
            const size_t length = std::min(script_->lastText.size(), bufferSize - 1);
            std::memcpy(buffer, script_->lastText.data(), length);
            buffer[length] = '\0';
        }
        return script_->lastCode;
    }
    void Close() override {
        // The module must go while the handle it works on is still open.
        const bool open = log_->engine != nullptr && log_->engine->diagHandle != nullptr &&
                          log_->engine->diagHandle == log_->openedOn;
        log_->calls.push_back(open ? "Close(handle open)" : "Close(handle gone)");
    }

private:
    void Report(const ProgressSteps& steps) const {
        if (log_->progress == nullptr) return;
        for (const auto& [total, current] : steps) log_->progress(total, current);
    }
    void Message(const std::string& text) const {
        if (log_->message != nullptr) log_->message(text.c_str());
    }

    std::shared_ptr<FakeCustomisationScript> script_;
    std::shared_ptr<FakeCustomisationLog> log_;
    size_t toMobileCalls_ = 0;
};

}  // namespace servicetest
