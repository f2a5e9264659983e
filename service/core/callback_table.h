#pragma once
// What one engine message does to the dialog, by its code: the table behind ServiceCallback.
#include <string>

#include "quiltor/quiltor_controller.h"

namespace quiltor::detail {

struct CodeEffect {
    bool hasLine = false;
    std::string line;
    LineImage image = LineImage::Information;
    bool error = false;                 // red status and "Update" disabled
    const char* statusText = nullptr;   // the status text the code sets, if any
    bool picture = false;               // 903: the model text picks the phone picture
    bool imei = false;                  // 905: the text is the IMEI
    bool storePath = false;             // 935-979: a found file, kept by an unattended station
    bool question = false;              // 980: the IMEI-restore question
};

CodeEffect EffectOf(int code, const std::string& text, bool autoDestruction);

}  // namespace quiltor::detail
