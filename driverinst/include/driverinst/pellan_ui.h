#pragma once
// What the installer's run needs of its dialogs; the Qt program and the tests each implement it.
#include <string>

namespace driverinst {

class PellanUi {
public:
    enum class Icon { None, Information, Warning, Error };
    enum class Buttons { Ok, YesNo };
    enum class Answer { Ok, Yes, No };

    virtual ~PellanUi() = default;
    virtual Answer MessageBox(const std::string& text, const std::string& caption, Icon icon,
                              Buttons buttons) = 0;
    // The question dialog: 0x1000 | remove << 1 | install after OK, 2 after Cancel.
    virtual int RunScenario(const std::string& oldVersion, const std::string& newVersion) = 0;
    virtual void ShowStatus() = 0;
    // Shows text in the status window and returns the text it replaced.
    virtual std::string SetStatus(const std::string& text) = 0;
};

}  // namespace driverinst
