#pragma once
// The messages only the service program's engine sends, each code with its text.
#include "engine/messages.h"

namespace service::msg {

inline constexpr engine::Message kDownloadingNvItems{915, "Downloading NV-items ..."};
inline constexpr engine::Message kDownloadingNvFile{915, "Downloading NV-items"};
inline constexpr engine::Message kNvItemsError{815, "Error during downloading NV-items"};
// The question for the NV backup file to use: the text is a writable buffer of kAnswerSize bytes
// holding kBackupFilePattern, into which the program writes the chosen path (or nothing).
inline constexpr int kChooseBackupFile = 980;
inline constexpr const char* kBackupFilePattern = "*.brt";
inline constexpr size_t kAnswerSize = 1024;
// Found files, the text is the path: the flash programmers from 935 on (one code per slot), the
// image and support files from 950 on (one code per record, the factory NV backup left out).
inline constexpr int kFoundProgrammer = 935;
inline constexpr int kFoundFile = 950;

}  // namespace service::msg
