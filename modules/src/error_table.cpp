/*
 * Translates numeric error codes into fixed texts and holds the last code set for a module. The
 * table is copied into slots once and then searched linearly, while the error state stores a code,
 * looks up its text and writes a line to the module's log. A code stays current until the next one
 * is set, because reading it does not clear it.
 */
#include "modules/error_table.h"

#include "modules/module_base.h"

namespace modules {

namespace {

// The order is free because lookup goes by code. Codes -510 to -520 and -530 to -540 carry
// matching texts 20 apart for reads and writes, so -515 and -535 both say "NV Item was not active"
// and the number alone tells them apart.
constexpr CErrorTable::Entry kEntries[CErrorTable::kFilled] = {
    {0, "No Error"},
    {-200, "Error during ORB startup"},
    {-210, "Error during VANTEL_PYTHON module load"},
    {-220, "Error during VANTEL_DLG module load"},
    {-231, "Cant create VANTEL file"},
    {-232, "Cant read VANTEL file"},
    {-233, "Cant create NVContentIni file"},
    {-234, "Loading PythonScript failed"},
    {-235, "Loading PlainIni file failed"},
    {-236, "Cant read ZIP file"},
    {-237, "Error during unzip Zip file"},
    {-238, "Cant create file on PC"},
    {-239, "Cant parse arguments from Python format to C format"},
    {-300, "Bad first parameter: should be -NOGUI"},
    {-301, "Bad function: available CONV_DL, COMPLETE_DL, UPLOAD"},
    {-302, "Bad communication port: available COM1, COM2 ..."},
    {-400, "Cant find HandleNVItemDownload function in PYTHON script"},
    {-401, "Cant find HandleNVItemUpload function in PYTHON script"},
    {-411, "Cant convert Key"},
    {-412, "Cant convert Value"},
    {-500, "Port server connection: FAIL"},
    {-501, "Phone connection status: FAIL"},
    {-510, "Cant read NV Item"},
    {-511, "NV_BUSY_S"},
    {-512, "NV_BADCMD_S"},
    {-513, "NV_FULL_S"},
    {-514, "NV_FAIL_S"},
    {-515, "NV Item was not active"},
    {-516, "NV_BADPARM_S"},
    {-517, "NV Item is read only"},
    {-518, "NV_BADTG_S"},
    {-519, "NV_NOMEM_S"},
    {-520, "NV_NOTALLOC_S"},
    {-530, "Cant write NV Item"},
    {-531, "NV_BUSY_S"},
    {-532, "NV_BADCMD_S"},
    {-533, "NV_FULL_S"},
    {-534, "NV_FAIL_S"},
    {-535, "NV Item was not active"},
    {-536, "NV_BADPARM_S"},
    {-537, "NV Item is read only"},
    {-538, "NV_BADTG_S"},
    {-539, "NV_NOMEM_S"},
    {-540, "NV_NOTALLOC_S"},
    {-550, "Error during write EFS file to phone"},
    {-551, "Error during read EFS file from phone"},
    {-215, "Error during VANTEL_DOWN module load"},
    {-240, "NV Item length cant be <=0"},
    {-241, "Incorrect ZIP format"},
    {-560, "Error during CEFS download"},
    {-561, "Error during backup BRT, not all NV items was backuped"},
    {-562, "Error during restore BRT"},
    {-402, "Cant find HandleOnBegin function in PYTHON script"},
    {-403, "Cant find HandleOnFinish function in PYTHON script"},
    {-413, "Error during Python executing"},
    {-563, "Can not read IMEI"},
};

constexpr const char* kNotDefined = "NOT DEFINED ERROR";

}  // namespace

CErrorTable::CErrorTable() {
    // Slots past the filled entries get code 0 and a null text, which the lookup skips, so its
    // result is never null.
    for (int i = 0; i < kSlots; ++i) slots_[i] = i < kFilled ? kEntries[i] : Entry{0, nullptr};
}

const char* CErrorTable::GetErrorText(int code) const {
    for (const Entry& entry : slots_) {
        if (entry.text != nullptr && entry.code == code) return entry.text;
    }
    return kNotDefined;
}

// Only the pointers are kept, and the key and id are read at the moment an error is set. They must
// therefore outlive this object or be replaced first.
void CModuleErrorState::SetContext(CModuleBase* module, const std::string* currentKey, const int* currentNvId) {
    module_ = module;
    currentKey_ = currentKey;
    currentNvId_ = currentNvId;
}

void CModuleErrorState::Set(int code) {
    code_ = code;
    // Code 0 clears the error silently, and without a module the code is stored but not logged.
    if (code == 0 || module_ == nullptr) return;
    std::string line = "Msg: " + std::string(table_.GetErrorText(code)) + ", MsgNr: " + std::to_string(code);
    // Only the NV item codes name the key and item in progress: -515 adds SKey and QNVId, while
    // -550 ends after MsgNr.
    if (code >= -540 && code <= -510) {
        line += ", SKey: " + (currentKey_ != nullptr ? *currentKey_ : std::string()) +
                ", QNVId: " + std::to_string(currentNvId_ != nullptr ? *currentNvId_ : 0);
    }
    module_->WriteLog(kModuleLog, MODULE_SOURCE, kLevelAlways, "%s", line.c_str());
}

int CModuleErrorState::Get(std::string& text) const {
    text = table_.GetErrorText(code_);
    return code_;
}

}  // namespace modules
