// What the libraries report to the phone layer: download steps, errors and progress from the
// download library, EFS transfer progress from the diagnostic link, item progress from the NV
// worker. None of these callbacks carries a context, so they reach the one layer that exists
// through process-wide state; they run on the libraries' threads.
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/klib_texts.h"
#include "modules/vantel_phone_layer.h"
#include "modules/vantel_python_module.h"

namespace modules {

namespace {

struct CallbackState {
    // Held while a callback uses the layer, so the layer never goes away under one.
    std::mutex mutex;
    CVantelPhoneLayer* layer = nullptr;
    CVantelPythonModule* module = nullptr;
    std::uint64_t downloadTotal = 0;
    int lastPercent = 0;
    int lastStep = -1;
    std::string lastEfsName;
};

CallbackState& Callbacks() {
    static CallbackState state;
    return state;
}

constexpr int kStepSendAmss = int{KLIB_STEP_IMAGE_BASE} + KLIB_IMAGE_AMSS;
constexpr int kStepSendCefs = int{KLIB_STEP_IMAGE_BASE} + KLIB_IMAGE_CEFS;
constexpr int kLastProgrammerReason = 36;
// A file counts as written once its last chunk (at most 128 bytes short of its size) has gone.
constexpr std::uint32_t kLastChunkSlack = 128;

// "KLIB ERROR: " with the class and reason texts of a status below 0x400.
std::string KlibErrorText(int status) {
    std::string text = "KLIB ERROR: ";
    if (status < 0x200) return text + "DOWNLOAD: " + engine::DownloadErrorText(status - 0x100);
    if (status < 0x300) {
        // The library's own codes (128 and up) have no text in this table.
        const int reason = status - 0x200;
        return text + "STREAMING DOWNLOAD: " +
               (reason <= kLastProgrammerReason ? engine::StreamingErrorText(reason) : engine::kUnknownNumberText);
    }
    return text + "DIAG: " + engine::DiagErrorText(status - 0x300);
}

}  // namespace

CVantelPhoneLayer::CVantelPhoneLayer(CVantelPythonModule& module) : module_(module) {
    CallbackState& state = Callbacks();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.layer = this;
    state.module = &module;
}

CVantelPhoneLayer::~CVantelPhoneLayer() {
    Disconnect();
    CallbackState& state = Callbacks();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.layer == this) {
        state.layer = nullptr;
        state.module = nullptr;
    }
}

void CVantelPhoneLayer::SetDownloadByteTotal(std::uint64_t total) {
    CallbackState& state = Callbacks();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.downloadTotal = total;
    state.lastPercent = 0;
}

void CVantelPhoneLayer::KlibEventCallback(int step, int status, int /*itemBytes*/, int totalBytes) {
    CallbackState& state = Callbacks();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.module == nullptr) return;
    CVantelPythonModule& module = *state.module;
    const int word = static_cast<std::int16_t>(static_cast<std::uint16_t>(status));
    if (word != 0 && word < 0x400) {
        const std::string text = KlibErrorText(word);
        module.LogLine(text);
        if (word < 0x300 && (step == kStepSendAmss || step == kStepSendCefs)) module.SetStatusText(text);
        return;
    }
    if (step != state.lastStep) {
        state.lastStep = step;
        module.LogLine(std::string("KLIB MSG: ") + engine::StepText(step));
    }
    // In 64 bits: a running total above 42.9 MB times 100 passes 32 bits.
    if (state.downloadTotal == 0) return;
    const std::uint64_t percent = std::uint64_t{static_cast<std::uint32_t>(totalBytes)} * 100 / state.downloadTotal;
    if (percent >= 1 && percent <= 101 && static_cast<int>(percent) != state.lastPercent) {
        state.lastPercent = static_cast<int>(percent);
        module.ReportProgress(100, state.lastPercent);
    }
}

unsigned char CVantelPhoneLayer::EfsProgressCallback(const char* /*localName*/, const char* phoneName,
                                                     int /*operation*/, int /*reserved*/, std::uint32_t bytesDone,
                                                     std::uint32_t fileSize, ResourceContext /*handle*/) {
    CallbackState& state = Callbacks();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.module == nullptr) return 1;
    CVantelPythonModule& module = *state.module;
    module.ReportEfsProgress(3, module.GetEfsTotalBytes(), module.GetEfsCompletedBytes() + bytesDone);
    const std::string name = phoneName != nullptr ? phoneName : "";
    // A download with nothing counted yet is a new one: its first file may share the last one's name.
    if (module.GetEfsCompletedBytes() == 0) state.lastEfsName.clear();
    if (name != state.lastEfsName && std::uint64_t{bytesDone} + kLastChunkSlack >= fileSize) {
        state.lastEfsName = name;
        module.AddEfsCompletedBytes(fileSize);
    }
    return 1;
}

void CVantelPhoneLayer::WorkerProgress(int /*nvId*/, int percent) {
    CallbackState& state = Callbacks();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.module != nullptr) state.module->ReportProgress(100, percent);
}

}  // namespace modules
