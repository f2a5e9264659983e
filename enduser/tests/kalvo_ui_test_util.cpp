#include "kalvo_ui_test_util.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "kalvo_app.h"
#include "main_frame.h"

namespace kalvotest {

namespace {
void Say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// An engine that finds no phone and says when it is shut down.
class AbsentEngine : public enduser::EngineApi {
public:
    void SetCallBack(enduser::EngineCallbackFn) override {}
    int Initialization(int) override { return -1; }
    int Update() override { return -1; }
    void BeforeExit() override { Say("engine shut down"); }
};
}  // namespace

int RunProgramCopy(int argc, char** argv) {
    AbsentEngine engine;
    KalvoHooks hooks;
    hooks.engine = &engine;
    hooks.started = [](CKalvoApp& app) {
        // The process outlives its frame, as a closing program may.
        app.setQuitOnLastWindowClosed(false);
        QObject::connect(&app.instance(), &enduser::SingleInstance::raiseRequested, [] { Say("raise"); });
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, [&app, input] {
            char buffer[64];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input->setEnabled(false);
                app.quit();
            } else if (std::string(buffer, static_cast<size_t>(n)).find("close") != std::string::npos) {
                Say(app.frame()->close() ? "closed" : "refused");
            }
        });
        Say("ready");
    };
    return KalvoMain(argc, argv, hooks);
}

InTempFolder::InTempFolder() {
    char* cwd = ::getcwd(nullptr, 0);
    previous_ = cwd ? cwd : "/";
    std::free(cwd);
    if (::chdir(dir_.path().c_str()) != 0) std::perror("chdir");
}

InTempFolder::~InTempFolder() {
    if (::chdir(previous_.c_str()) != 0) std::perror("chdir");
}

void OnNextModal(std::function<void(QWidget*)> action) {
    QTimer::singleShot(0, [action] { action(QApplication::activeModalWidget()); });
}

}  // namespace kalvotest
