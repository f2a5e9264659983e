#pragma once
// The customisation module's error codes and their fixed texts, and the module's last error.
#include <string>

namespace modules {

class CModuleBase;

class CErrorTable {
public:
    struct Entry {
        int code;
        const char* text;  // null in an empty slot
    };
    static constexpr int kSlots = 64;
    static constexpr int kFilled = 56;

    CErrorTable();
    // The text of the code, or "NOT DEFINED ERROR".
    const char* GetErrorText(int code) const;
    const Entry& GetEntry(int slot) const { return slots_[slot]; }

private:
    Entry slots_[kSlots];
};

// An NV read the phone did not answer gives -510, one answered with status s gives -510 - s;
// writes the same from -530.
constexpr int NvReadErrorCode(int status) { return status <= 0 ? -510 : -510 - status; }
constexpr int NvWriteErrorCode(int status) { return status <= 0 ? -530 : -530 - status; }

// The code of the most recent error; it stays until set again (0 clears it). Every code but 0 is
// written to the module's log, NV codes with the item being worked on.
class CModuleErrorState {
public:
    CModuleErrorState() = default;
    // Where Set writes, and the current key text and NV id its NV lines name; all may be null.
    void SetContext(CModuleBase* module, const std::string* currentKey, const int* currentNvId);

    void Set(int code);
    // The current code; text gets its table text.
    int Get(std::string& text) const;
    int GetCode() const { return code_; }

private:
    int code_ = 0;
    CErrorTable table_;
    CModuleBase* module_ = nullptr;
    const std::string* currentKey_ = nullptr;
    const int* currentNvId_ = nullptr;
};

}  // namespace modules
