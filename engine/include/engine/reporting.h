#pragma once
// Everything the engine tells its caller: messages, progress mapped into each step's window of
// the overall bar, and the engine log "updateFU.log".
#include <cstdint>
#include <string>

#include "engine/messages.h"
#include "qlib.h"

namespace engine {

// type 100: a message (value = code); the step codes and 101: progress 0..100 in that window.
void ReportStatus(unsigned type, unsigned value, const char* text = "");
inline void ReportMessage(const Message& m) { ReportStatus(100, static_cast<unsigned>(m.code), m.text); }
inline void ReportMessage(int code, const std::string& text) { ReportStatus(100, static_cast<unsigned>(code), text.c_str()); }
// A message whose text is a question: the callback gets the buffer itself, not a copy, and may
// write its answer into it (within the buffer the engine gave) before it returns.
void ReportQuestion(int code, char* text);

inline constexpr const char* kLogFileName = "updateFU.log";
// One line into the engine log "updateFU.log" in the work directory: "MM/DD/YY HH:MM:SS text".
// The end-user engine writes only into a log that exists; the service engine creates it.
void WriteLog(const std::string& text);
// The clock of the log lines (nullptr: the system's); tests fix it.
using LogClock = long long (*)();
void SetLogClock(LogClock clock);

// The callbacks the engine hands to the libraries it drives.
void KLIBMessageCallback(int step, int status, int itemBytes, int totalBytes);
int UCEMessageCallback(int status, const char* partName, const void* data, int size, int partType, int partPercent,
                       int totalPercent);
void NVProgressCallback(int nvId, int percent);
unsigned char EFSProgressCallback(const char* localName, const char* efsName, int operation, int reserved,
                                  uint32_t bytesDone, uint32_t fileBytes, ResourceContext handle);
// A programmer may log without end: of one download's programmer log frames, the first
// kKeptProgrammerLogLines are log lines and the rest one line that counts them, written when the
// download (the life of this object) ends.
inline constexpr int kKeptProgrammerLogLines = 20;
class ProgrammerLogTally {
public:
    ProgrammerLogTally();
    ~ProgrammerLogTally();
    ProgrammerLogTally(const ProgrammerLogTally&) = delete;
    ProgrammerLogTally& operator=(const ProgrammerLogTally&) = delete;
};
// The three parts of an EFS download (1 unpacking, 2 folders, 3 files) within step 3's window.
void ReportEFSProgress(int subStep, uint32_t total, uint32_t done);

}  // namespace engine
