// The callbacks the engine hands to the download library, the package reader, the NV worker and
// the diagnostic link's EFS transfers. The download library calls its callback on its response
// thread while the engine thread reports too: each callback decides under the state's lock and
// reports after releasing it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "engine/engine_state.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "klib.h"
#include "engine/klib_texts.h"
#include "part_names.h"
#include "uce.h"

namespace engine {

namespace {

constexpr int kStepSendAmss = int{KLIB_STEP_IMAGE_BASE} + KLIB_IMAGE_AMSS;
constexpr int kStepSendCefs = int{KLIB_STEP_IMAGE_BASE} + KLIB_IMAGE_CEFS;
// Part names longer than the package's name field are cut there.
constexpr size_t kMaxPartName = UCE_NAME_SIZE;

// What a download library error turns into: a message for the caller (or none), a log line (or none).
struct KlibError {
    const Message* message = nullptr;
    std::string log;
};

const Message* ErrorMessage(int cls, int number, int step) {
    // A lost answer is a broken connection only while the big images stream.
    const bool streamingImage = step == kStepSendAmss || step == kStepSendCefs;
    if (cls == KLIB_CLASS_DOWNLOAD) {
        switch (number) {
            case 1: case 4: return &msg::kCommunicationError;
            case 7: return &msg::kOperationFailed;
            case 15: return streamingImage ? &msg::kConnectionInterrupted : nullptr;
            case 20: return nullptr;
            default: return &msg::kCriticalError;
        }
    }
    switch (number) {
        case 0: return nullptr;
        case 4: return &msg::kCommunicationError;
        case 16: return &msg::kOperationFailed;
        case 22: return streamingImage ? &msg::kConnectionInterrupted : nullptr;
        default: return &msg::kCriticalError;
    }
}

KlibError DescribeError(int cls, int number, int step, bool initialising) {
    char head[48];
    std::snprintf(head, sizeof head, "\tKLIB ERROR: %d, %d: ", cls, number);
    KlibError e;
    switch (cls) {
        case KLIB_CLASS_DOWNLOAD:
            e.log = std::string(head) + "DOWNLOAD: " + DownloadErrorText(number);
            break;
        case KLIB_CLASS_STREAMING:
            // While the phone is searched for, streaming errors are expected and not even logged.
            if (!initialising) e.log = std::string(head) + "STREAMING DOWNLOAD: " + StreamingErrorText(number);
            break;
        case KLIB_CLASS_DIAG:
            e.log = std::string(head) + "DIAG: " + DiagErrorText(number);
            return e;
        default:
            return e;
    }
    if (!initialising) e.message = ErrorMessage(cls, number, step);
    return e;
}

struct PhaseReport {
    unsigned type = 0;
    unsigned value = 0;
};

}  // namespace

void KLIBMessageCallback(int step, int status, int /*itemBytes*/, int totalBytes) {
    // The library's step is a byte and its status a 16-bit word.
    const int stepByte = step & 0xFF;
    const unsigned word = static_cast<unsigned>(status) & 0xFFFFu;
    const int cls = static_cast<int>(word >> 8);
    EngineState& s = State();
    if (word != 0 && cls >= KLIB_CLASS_DOWNLOAD && cls <= KLIB_CLASS_DIAG) {
        bool initialising = false;
        {
            std::lock_guard lock(s.mutex);
            initialising = s.initialising;
        }
        const KlibError e = DescribeError(cls, static_cast<int>(word & 0xFFu), stepByte, initialising);
        bool logged = !e.log.empty();
        if (logged && word == KLIB_STRDL_ERR_LOG_MSG) {
            std::lock_guard lock(s.mutex);
            logged = ++s.programmerLogFrames <= kKeptProgrammerLogLines;
        }
        if (e.message != nullptr) ReportMessage(*e.message);
        if (logged) WriteLog(e.log);
        return;
    }

    bool stepChanged = false;
    bool announceReset = false;
    PhaseReport reports[2];
    int reportCount = 0;
    {
        std::lock_guard lock(s.mutex);
        if (stepByte != s.lastDownloadStep) {
            s.lastDownloadStep = stepByte;
            stepChanged = true;
            announceReset = s.announcesStreamingReset && stepByte == KLIB_STEP_RESET_STREAMING;
        }
        // A download of no bytes has no share to measure.
        if (!s.initialising && s.downloadTotal != 0) {
            const uint64_t done = static_cast<uint32_t>(totalBytes);
            int percent = 0;
            if (s.downloadPercentToFull) {
                percent = static_cast<int>(std::min<uint64_t>(done * 100 / s.downloadTotal, 100));
            } else {
                const double share = static_cast<double>(done) * 100.0 / static_cast<double>(s.downloadTotal);
                percent = share < 100.0 ? static_cast<int>(share) : 100;
            }
            const int top = s.downloadPercentToFull ? 100 : 99;
            if (percent != s.lastDownloadPercent && percent > 0 && percent <= top) {
                s.lastDownloadPercent = percent;
                if (s.cefsDownloadActive) reports[reportCount++] = {6, static_cast<unsigned>(percent)};
                if (s.swDownloadActive) reports[reportCount++] = {2, static_cast<unsigned>(percent)};
            }
        }
    }
    if (stepChanged) {
        char head[24];
        std::snprintf(head, sizeof head, "\tKLIB MSG: %d: ", stepByte);
        WriteLog(std::string(head) + StepText(stepByte));
    }
    if (announceReset) ReportMessage(msg::kResetting);
    for (int i = 0; i < reportCount; ++i) ReportStatus(reports[i].type, reports[i].value);
}

ProgrammerLogTally::ProgrammerLogTally() {
    std::lock_guard lock(State().mutex);
    State().programmerLogFrames = 0;
}

ProgrammerLogTally::~ProgrammerLogTally() {
    int frames = 0;
    {
        std::lock_guard lock(State().mutex);
        frames = std::exchange(State().programmerLogFrames, 0);
    }
    if (frames <= kKeptProgrammerLogLines) return;
    WriteLog("\t... " + std::to_string(frames - kKeptProgrammerLogLines) + " more programmer log frames");
}

int UCEMessageCallback(int status, const char* partName, const void* data, int size, int partType, int /*partPercent*/,
                       int totalPercent) {
    const std::string name = partName != nullptr ? std::string(partName, ::strnlen(partName, kMaxPartName)) : "";
    bool reportPercent = false;
    bool refused = false;
    bool statusChanged = false;
    {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        if (totalPercent > 0 && totalPercent < 102 && totalPercent != s.lastExtractPercent) {
            s.lastExtractPercent = totalPercent;
            reportPercent = true;
        }
        const bool toFiles = IsExtractedToFiles(s.packageKind);
        const bool toMemory = IsMemoryPackage(s.packageKind);
        const bool partStatus = status == UCE_BeginOfExtracting || status == UCE_ExtractingInProgress ||
                                status == UCE_EndOfExtracting || (toMemory && status == UCE_ExtractingToMemory);
        const uint32_t type = static_cast<uint32_t>(partType);
        if ((toFiles || toMemory) && partStatus && type != s.lastPartType) {
            s.lastPartType = type;
            // These names are deleted from the work directory at exit: only plain names are kept.
            if (toFiles && !IsPlainFileName(name)) {
                refused = true;
            } else if (s.parts.size() < static_cast<size_t>(kMaxExtractedParts)) {
                ExtractedPart part;
                part.partType = type;
                if (toFiles) {
                    part.fileName = name;
                } else {
                    part.name = name;
                    part.data = data;
                    part.size = size > 0 ? static_cast<uint32_t>(size) : 0;
                }
                s.parts.push_back(std::move(part));
            }
        }
        if (status != s.lastExtractStatus) {
            s.lastExtractStatus = status;
            statusChanged = true;
        }
    }
    if (reportPercent) ReportStatus(kFreeWindow, static_cast<unsigned>(totalPercent));
    if (refused) WriteLog("\tFunction: UCEMessageCallback(): ERROR, part name refused");
    if (statusChanged) {
        char text[256] = {};
        if (UCE_GetStatusText(status, text, sizeof text) != 0) return 0;
        WriteLog(std::string("\tUCE_MSG: ") + text);
    }
    return 1;
}

void NVProgressCallback(int /*nvId*/, int percent) {
    unsigned type = 0;
    {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        if (percent == s.lastNvPercent) return;
        s.lastNvPercent = percent;
        if (s.brtBackupActive)
            type = 7;
        else if (s.brtRestoreActive)
            type = 8;
        else if (s.templateDownloadActive)
            type = 13;
    }
    // A percentage outside 0 to 100 would move the bar out of the step's window.
    if (type != 0 && percent >= 0 && percent <= 100) ReportStatus(type, static_cast<unsigned>(percent));
}

unsigned char EFSProgressCallback(const char* /*localName*/, const char* efsName, int /*operation*/, int /*reserved*/,
                                  uint32_t bytesDone, uint32_t fileBytes, ResourceContext /*handle*/) {
    const std::string name = efsName != nullptr ? efsName : "";
    uint64_t total = 0;
    uint64_t done = 0;
    {
        EngineState& s = State();
        std::lock_guard lock(s.mutex);
        total = s.efsTotal;
        done = s.efsCounted + bytesDone;
        // A file counts once, when its last chunk is near; unsigned, so a file under 32 bytes never does.
        if (name != s.lastEfsFile && bytesDone >= fileBytes - 32u) {
            s.lastEfsFile = name;
            s.efsCounted += fileBytes;
        }
    }
    ReportEFSProgress(3, static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)),
                      static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX)));
    return 1;
}

void ReportEFSProgress(int subStep, uint32_t total, uint32_t done) {
    // Unpacking, creating folders and writing files take 5, 10 and 85 % of the EFS step.
    int base = 0;
    float width = 0.0f;
    switch (subStep) {
        case 1: base = 0; width = 5.0f; break;
        case 2: base = 5; width = 10.0f; break;
        case 3: base = 15; width = 85.0f; break;
        default: return;
    }
    // Nothing to count gives a fraction of 0; more than counted stays within the sub-step.
    const float fraction = total == 0 ? 0.0f : static_cast<float>(std::min(done, total)) / static_cast<float>(total);
    ReportStatus(3, static_cast<unsigned>(base + static_cast<int>(fraction * width)));
}

}  // namespace engine
