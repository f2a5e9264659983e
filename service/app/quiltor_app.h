#pragma once
// The service program: the start directory, one of the four instance slots claimed before the
// dialog exists, the command line's switch, and the update dialog run modally; its end ends the
// process and frees the slot.
#include <QApplication>
#include <QString>
#include <functional>
#include <memory>

#include "quiltor/instance_slots.h"
#include "quiltor/quiltor_controller.h"

class CQuiltorDlg;

struct QuiltorHooks {
    quiltor::ServiceEngineApi* engine = nullptr;  // the Engine_ functions in the program
    quiltor::ComPortSource* ports = nullptr;      // null: the port discovery
    // After the dialog is made and before it runs (the autopilot's driver).
    std::function<void(CQuiltorDlg&)> started;
};

class CQuiltorApp : public QApplication {
    Q_OBJECT
public:
    CQuiltorApp(int& argc, char** argv);
    ~CQuiltorApp() override;

    // The dialog's result.
    int InitInstance(const QuiltorHooks& hooks);
    // Frees the own slot and the shared table.
    int ExitInstance();

    const QString& startDirectory() const { return startDirectory_; }
    quiltor::CInstanceSlots* instanceSlots() const { return slots_.get(); }

private:
    QString startDirectory_;
    std::unique_ptr<quiltor::CInstanceSlots> slots_;
};

// The program: its exit code; the dialog's result in dialogResult when given.
int QuiltorMain(int argc, char** argv, const QuiltorHooks& hooks, int* dialogResult = nullptr);
